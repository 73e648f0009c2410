#pragma once
// The gateway serving on a free loopback port in front of the built veskd
// serve: an actor account "acme" with emitter e, worker w and consumer c
// (c served by acme's own client), the pipeline "line" e -> w -> c for
// "vesk.test", the gateway account "gw" configured with e and w, and
// acme's API key made by the control API's renew-apikey.
#include <future>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/logger/writer.h"
#include "http/gateway.h"
#include "http/testing/client.h"
#include "services/testing/account.h"
#include "services/testing/registration.h"
#include "services/testing/serve.h"

namespace vesk::http::testing {

class GatewayFixture : public services::testing::ServeFixture {
 protected:
  explicit GatewayFixture(std::string dir_prefix) : ServeFixture(std::move(dir_prefix)) {}

  void SetUp() override;
  // Also checks that no line of the gateway shows the key.
  void TearDown() override;

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             Headers headers = {});
  // The same with acme's key in "Vesk-API-Key".
  Reply WithKey(const std::string& method, const std::string& target, const std::string& body = "",
                Headers headers = {});

  services::testing::RegisteredAccount acc_;
  std::unique_ptr<services::testing::TestAccount> admin_, gw_;
  std::shared_ptr<client::Client> ctl_, consumer_;
  std::string key_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<logger::BufferWriter> clientLogs_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<Gateway> gateway_;
  std::unique_ptr<Server> server_;
  std::future<vesk::utils::Error> served_;
  int port_ = 0;
};

}  // namespace vesk::http::testing
