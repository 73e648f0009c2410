#pragma once
// The gateway's webhook clients: every actor whose configuration entries
// hold a non-empty "http.webhook.url" is served by the gateway, through
// one long-lived client per account (token "webhook:<account UUID>"),
// each actor with the service "http.webhook".
//
//   http::WebHookClients hooks;
//   if (auto err = hooks.Startup(opts, log, output)) ...;   // serve exits 1
//   ... hooks.ClientDone().Wait() ...                      // NoReconnect only
//   hooks.Shutdown();
#include <memory>
#include <mutex>
#include <vector>

#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "client/options.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client {
class Client;
}  // namespace vesk::client

namespace vesk::http {

class WebHookClients {
 public:
  WebHookClients();
  ~WebHookClients();
  WebHookClients(const WebHookClients&) = delete;
  WebHookClients& operator=(const WebHookClients&) = delete;

  // Lists the actors with a short-lived main client (token "gateway") and
  // starts one client per account that has webhook actors, each
  // restarting its services after a reconnection. A failure shuts down
  // the clients started so far and is the result. Call once.
  vesk::utils::Error Startup(const client::COptions& gateway_options, const logger::Logger& log,
                             std::shared_ptr<logger::Writer> log_output);
  // Done once the first webhook client has ended, which only happens
  // under NoReconnect; never done without webhook clients.
  vesk::utils::Context ClientDone() const;
  // Shuts the clients down in start order. Call once, after Startup.
  void Shutdown();

  // The started clients, in start order.
  std::vector<std::shared_ptr<client::Client>> Clients() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<client::Client>> clients_;
  vesk::utils::Context anyClientDone_;
  vesk::utils::Context::CancelFunc closeAnyClientDone_;
};

}  // namespace vesk::http
