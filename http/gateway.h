#pragma once
// The gateway: HTTP routes through which callers emit envelopes, make
// requests and take and end processing jobs for the actors configured in
// the gateway's client options. Each HTTP request gets a bus connection of
// its own (the gateway's certificate, the caller's API key as token),
// closed when the request is done.
//
//   auto gw = http::NewGateway(opts, log, log_output);
//   gw->GetRouter().HandlePrefix("/ui", ui);     // serve adds its routes
//   if (auto err = gw->Startup()) ...;
//   http::Server srv(gw->GetRouter(), log);
//   if (auto err = srv.Listen(host, port)) ...;  // exit 1
//   srv.Serve();                                 // until srv.Shutdown(1s)
//   gw->Shutdown();
#include <chrono>
#include <memory>
#include <string>

#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "client/options.h"
#include "http/server.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client {
class Client;
class Actor;
}  // namespace vesk::client

namespace vesk::http {

// What a request carries to authenticate its caller.
struct Credentials {
  std::string APIKey;
  std::string User;
  std::string Password;
};

// "no API key found in the request"
extern const vesk::utils::Error ErrNoAPIKey;

// The API key (header "Vesk-API-Key", replaced by a non-empty query
// parameter "key") or Basic credentials of "Authorization". A key that
// could name an account without a secret ("gateway", a PEM text, ":" or
// control characters) is refused as "invalid APIKey" without repeating it.
vesk::utils::Result<Credentials> ExtractCredentials(const Request& r);
// The credentials into the NATS token, user and password of opts.
vesk::utils::Error SetupCredentials(const Request& r, busrpc::ConnectOptions& opts);

// Knobs that only tests change.
struct GatewayTimings {
  // How long "/{actor}/processrequest" waits for a job before 204.
  std::chrono::milliseconds ProcessRequestWait{30000};
  // How long after "/{actor}/processrequest" returns its client stays
  // open, so that the reply to the bus for the detached job goes out.
  std::chrono::milliseconds ProcessRequestCloseDelay{1000};
};

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  const client::COptions& VeskOptions() const { return veskOptions_; }
  const logger::Logger& Log() const { return log_; }
  // The router holding the four actor routes; serve adds its own before
  // the server starts (never while serving).
  Router& GetRouter() { return router_; }

  // Starts the webhook clients (none yet).
  vesk::utils::Error Startup();
  // Done when the first webhook client ends under NoReconnect; never done
  // while there are none.
  vesk::utils::Context ClientDone() const;
  // Stops the webhook clients and waits for the delayed closes of the
  // per-request clients.
  void Shutdown();

  // The routes (public for tests and for serve's own wiring).
  void RequestHandler(ResponseWriter& w, Request& r);
  void OutputHandler(ResponseWriter& w, Request& r);
  void ProcessRequestHandler(ResponseWriter& w, Request& r);
  void ProcessingEndHandler(ResponseWriter& w, Request& r);

  GatewayTimings Timings;

  struct Impl;

 private:
  friend std::shared_ptr<Gateway> NewGateway(client::COptions, logger::Logger,
                                             std::shared_ptr<logger::Writer>);
  Gateway() = default;

  // A connected client for this request's caller.
  vesk::utils::Result<std::shared_ptr<client::Client>> newClient(const Request& r);
  // The configured actor named by the path variable "actor", bound to a
  // new per-request client (returned beside it).
  struct BoundActor {
    std::shared_ptr<client::Client> client;
    std::shared_ptr<client::Actor> actor;
  };
  vesk::utils::Result<BoundActor> getActor(const Request& r);
  bool configured(const client::Actor& actor) const;
  void returnError(ResponseWriter& w, int status, const std::string& message);

  client::COptions veskOptions_;
  logger::Logger log_;
  std::shared_ptr<logger::Writer> logOutput_;
  Router router_;
  std::shared_ptr<Impl> impl_;
};

// A gateway whose router holds "/{actor}/request", "/{actor}/output",
// "/{actor}/processrequest" and "/{actor}/processingend".
std::shared_ptr<Gateway> NewGateway(client::COptions options, logger::Logger log,
                                    std::shared_ptr<logger::Writer> log_output);

}  // namespace vesk::http
