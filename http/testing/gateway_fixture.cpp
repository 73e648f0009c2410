/*
 * Starts a gateway in front of a test pipeline and sends it HTTP requests. Setup builds on the
 * base fixture's server: it registers an account, activates a pipeline, renews the API key, starts
 * a client for the consumer, then serves the gateway on a free port from a background task.
 * Teardown stops the HTTP server first, then the gateway, the consumer and the operator
 * connection.
 */
#include "http/testing/gateway_fixture.h"

#include <gtest/gtest.h>

#include "client/actor.h"
#include "client/api/uuid.h"
#include "client/logger/logger.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "client/settings.h"
#include "services/testing/client.h"
#include "services/testing/pipeline.h"

namespace vesk::http::testing {

namespace {

using namespace std::chrono_literals;
using Err = vesk::utils::Error;

class Sink : public client::ActorService, public client::ActorProcessService {
 public:
  // A default Err means success, so messages are accepted without being looked at.
  Err Process(std::shared_ptr<client::ActorProcessingContext>) override { return Err(); }
};

// The name must match the one SetUp gives for actor c.
const client::ActorServiceRegistration sinkRegistration{
    "gateway-test.sink",
    [](std::shared_ptr<client::Actor>, const client::Settings&)
        -> vesk::utils::Result<std::shared_ptr<client::ActorService>> {
      return std::shared_ptr<client::ActorService>(std::make_shared<Sink>());
    }};

}  // namespace

void GatewayFixture::SetUp() {
  ServeFixture::SetUp();
  // A skip or fatal assertion in the base only returns from the base's SetUp, so it has to be
  // checked here before going on.
  if (IsSkipped() || HasFatalFailure()) return;
  Serve();
  ASSERT_FALSE(HasFatalFailure());
  acc_ = RegisterAccount("acme", {{"e", vesk::Actor::EMITTER}, {"w", vesk::Actor::WORKER},
                                  {"c", vesk::Actor::CONSUMER}});
  ASSERT_FALSE(HasFailure());

  ctl_ = ConnectOperator("admin", admin_);
  ASSERT_TRUE(ctl_);
  Err activated =
      services::testing::ActivatePipelineWith(*ctl_, "line", services::testing::LinePipeline("e", "w", "c", "vesk.test"));
  ASSERT_FALSE(activated) << activated.message();
  auto renewed = ctl_->AccountRenewAPIKey(api::MustUUIDFromString(acc_.id));
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  key_ = renewed->apikey();
  ASSERT_FALSE(key_.empty());

  // c is served by acme's own client; e and w are the gateway's.
  auto o = services::testing::ActorClientOptions(At(), acc_, {{"c", "gateway-test.sink"}}, dir_);
  ASSERT_TRUE(o.ok()) << o.error().message();
  // Picked out before o is moved into the client below. Of e, w and c, this keeps e and w.
  std::vector<client::ActorOptions> gateway_actors;
  for (const auto& a : o->ActorList) {
    if (a.Actor.name() != "c") gateway_actors.push_back(a);
  }
  auto c = client::NewClient(clientLogs_, std::move(o).value(), logger::Logger());
  ASSERT_TRUE(c.ok()) << c.error().message();
  consumer_ = *c;
  ASSERT_FALSE(consumer_->Startup(true)) << clientLogs_->Contents();

  gw_ = NewAccount("gw", vesk::Account::GATEWAY);
  ASSERT_TRUE(gw_);
  auto go = services::testing::ClientOptions(
      At(),
      services::testing::ClientAccount{gw_->ID(), "gw", vesk::Account::GATEWAY, gw_->account().cert(), gw_->KeyPEM()},
      dir_);
  ASSERT_TRUE(go.ok()) << go.error().message();
  // The gateway connects with the gw account's identity but works for acme's actors e and w.
  go->ActorList = gateway_actors;
  gateway_ = NewGateway(std::move(go).value(), logger::BaseLogger(logs_), logs_);
  server_ = std::make_unique<Server>(gateway_->GetRouter(), logger::BaseLogger(logs_));
  // The port is known only after Listen, so port_ is read afterwards and Serve starts last.
  ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
  port_ = server_->Port();
  served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
}

void GatewayFixture::TearDown() {
  // TearDown also runs when SetUp stopped early, so members may still be unset.
  if (server_) {
    EXPECT_FALSE(server_->Shutdown(5s));
    served_.wait();
  }
  if (gateway_) gateway_->Shutdown();
  // No line of the gateway shows the caller's key.
  if (!key_.empty()) {
    EXPECT_EQ(logs_->Contents().find(key_), std::string::npos) << logs_->Contents();
  }
  // The server goes before the gateway because it was built on the gateway's router.
  server_.reset();
  gateway_.reset();
  if (consumer_) consumer_->Shutdown();
  if (ctl_) ctl_->Close();
  ServeFixture::TearDown();
}


Reply GatewayFixture::Call(const std::string& method, const std::string& target, const std::string& body,
                           Headers headers) {
  // Each call uses a connection of its own. Send builds the request because the name Call means
  // this method here.
  return Fetch(port_, Send(method, target, body, std::move(headers)));
}

Reply GatewayFixture::WithKey(const std::string& method, const std::string& target, const std::string& body,
                              Headers headers) {
  headers.emplace_back("Vesk-API-Key", key_);
  return Call(method, target, body, std::move(headers));
}

}  // namespace vesk::http::testing
