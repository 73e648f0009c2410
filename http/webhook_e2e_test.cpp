// Webhook actors served by the gateway's webhook clients against the built
// veskd serve, as an installation runs them: the actor account "acme" with
// e -> w -> c, the webhook URL of w in its configuration entries, a local
// endpoint answering by a script, and the gateway account "gw".
#include "http/webhook_clients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/actor.h"
#include "client/api/json_forms.h"
#include "client/client.h"
#include "client/logger/writer.h"
#include "client/processing_context.h"
#include "client/send_fragment.h"
#include "client/services.h"
#include "client/settings.h"
#include "http/gateway.h"
#include "http/testing/endpoint.h"
#include "http/webhook.h"
#include "services/testing/client.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/road.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using testing::Answer;
using testing::Endpoint;
using testing::Post;
using testing::StateAnswer;
using utils::Error;
using Entries = std::vector<std::pair<std::string, std::string>>;

class Sink : public client::ActorService, public client::ActorProcessService {
 public:
  Error Process(std::shared_ptr<client::ActorProcessingContext>) override { return Error(); }
};
const client::ActorServiceRegistration sinkRegistration{
    "webhook-e2e.sink", [](std::shared_ptr<client::Actor>, const client::Settings&)
                            -> utils::Result<std::shared_ptr<client::ActorService>> {
      return std::shared_ptr<client::ActorService>(std::make_shared<Sink>());
    }};

class WebHookE2ETest : public services::testing::ServeFixture {
 protected:
  WebHookE2ETest() : ServeFixture("/tmp/vesk-webhook.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    acme_ = RegisterAccount("acme", {{"e", vesk::Actor::EMITTER}, {"w", vesk::Actor::WORKER},
                                     {"c", vesk::Actor::CONSUMER}});
    ASSERT_FALSE(HasFatalFailure());
    auto p = services::testing::ActivatePipeline(*storages_, "line",
                                                 services::testing::LinePipeline("e", "w", "c", "vesk.test"));
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The same road for envelopes of two message types.
    p = services::testing::ActivatePipeline(*storages_, "line2",
                                            services::testing::LinePipeline("e", "w", "c", "vesk.test, vesk.other"));
    ASSERT_TRUE(p.ok()) << p.error().message();
    gw_ = NewAccount("gw", vesk::Account::GATEWAY);
    ASSERT_NE(gw_, nullptr);

    // acme's own program: emits with e and consumes with c.
    auto o = services::testing::ActorClientOptions(At(), acme_, {{"c", "webhook-e2e.sink"}}, dir_);
    ASSERT_TRUE(o.ok()) << o.error().message();
    auto c = client::NewClient(logs_, std::move(o).value(), logger::Logger(logger::BaseLogger(logs_)));
    ASSERT_TRUE(c.ok()) << c.error().message();
    acmeClient_ = *c;
    ASSERT_FALSE(acmeClient_->Startup(false)) << logs_->Contents();
  }

  void TearDown() override {
    if (hooks_) hooks_->Shutdown();
    hooks_.reset();
    if (acmeClient_) acmeClient_->Shutdown();
    acmeClient_.reset();
    ServeFixture::TearDown();
  }

  // Replaces the configuration entries of an actor, as `veskctl actor
  // config set` stores them.
  void Configure(const std::string& actor, const Entries& entries) {
    auto a = storages_->actors->GetByName(utils::Context::Background(), actor);
    ASSERT_TRUE(a.has_value()) << actor;
    a->clear_config();
    for (const auto& [k, v] : entries) {
      auto* e = a->add_config();
      e->set_key(k);
      e->set_value(v);
    }
    auto stored = storages_->actors->Update(utils::Context::Background(), *a);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
  }

  client::COptions GatewayOptions(bool no_reconnect = false) {
    auto o = services::testing::ClientOptions(
        At(),
        services::testing::ClientAccount{gw_->ID(), "gw", vesk::Account::GATEWAY, gw_->account().cert(),
                                         gw_->KeyPEM()},
        dir_);
    EXPECT_TRUE(o.ok()) << o.error().message();
    o->NoReconnect = no_reconnect;
    return *o;
  }

  // Starts the webhook clients anew (they read the actors at start).
  Error StartHooks(bool no_reconnect = false) {
    if (hooks_) hooks_->Shutdown();
    hooks_ = std::make_unique<WebHookClients>();
    return hooks_->Startup(GatewayOptions(no_reconnect), logger::Logger(logger::BaseLogger(logs_)), logs_);
  }

  // e emits one envelope with these (type, content) events; gives the
  // process it started.
  api::UUID Emit(const std::vector<std::pair<std::string, std::string>>& messages = {{"vesk.test", "hello"}}) {
    auto e = acmeClient_->GetActorByName("e");
    EXPECT_TRUE(e);
    if (!e) return {};
    std::vector<services::testing::TestEvent> events;
    for (const auto& [type, content] : messages) events.push_back(services::testing::NewEvent(type, {content}));
    const api::UUID envelope = services::testing::NewID();
    for (const auto& f : services::testing::Fragments(envelope, events, 1 << 20)) {
      auto [ack, err] = client::sendEnvelopeFragment(*acmeClient_, nullptr, "default", &f, e->ID);
      EXPECT_FALSE(err) << err.message();
    }
    std::optional<storage::Process> p;
    EXPECT_TRUE(Eventually([&] {
      p = services::testing::ProcessOfTrigger(*storages_, envelope);
      return p.has_value();
    }));
    return p ? p->ID : api::UUID();
  }

  vesk::Process_Status Ends(const api::UUID& process) {
    auto st = services::testing::WaitForProcess(*storages_, process);
    return st.Status;
  }
  std::string Log(const api::UUID& process) { return services::testing::ProcessLog(*storages_, process); }

  // Prints the gaps between the posts, for the report (never asserted).
  static void PrintGaps(const std::vector<Post>& posts, const char* what) {
    std::string out;
    for (size_t i = 1; i < posts.size(); ++i) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(posts[i].at - posts[i - 1].at).count();
      out += (out.empty() ? "" : ", ") + std::to_string(ms) + " ms";
    }
    std::printf("[ gaps ] %s: %s\n", what, out.c_str());
  }

  services::testing::RegisteredAccount acme_;
  std::unique_ptr<services::testing::TestAccount> gw_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<client::Client> acmeClient_;
  std::unique_ptr<WebHookClients> hooks_;
};

TEST_F(WebHookE2ETest, TheEndpointsAnswerEndsTheJob) {
  Endpoint ep([](const Post&, size_t) { return StateAnswer("SUCCESS"); });
  Configure("w", {{"http.webhook.url", ep.URL("/hook")}});
  ASSERT_FALSE(StartHooks()) << logs_->Contents();
  ASSERT_EQ(hooks_->Clients().size(), 1u);

  // 200 with a SUCCESS state: DONE.
  api::UUID p = Emit();
  EXPECT_EQ(Ends(p), vesk::Process_Status_DONE) << Log(p) << logs_->Contents();
  ASSERT_EQ(ep.Count(), 1u);
  vesk::ActorProcessRequest posted;
  {
    auto first = ep.Posts()[0];
    client::utils::JSONReader r(first.body);
    api::UnmarshalJSONStream(&posted, r);
    ASSERT_FALSE(r.Err()) << r.Err().message();
    EXPECT_EQ(posted.context().processid(), p.ToBytes());
    ASSERT_EQ(posted.inputs_size(), 1);
    EXPECT_EQ(posted.inputs(0).envelope().events(0).items(0), "hello");
  }

  // 500: ERROR, with the endpoint's answer in the process log.
  ep.SetScript([](const Post&, size_t) { return Answer{500, {}, "database down"}; });
  p = Emit();
  EXPECT_EQ(Ends(p), vesk::Process_Status_ERROR);
  EXPECT_NE(Log(p).find("ERROR [http.webhook] Invalid http status. Expected one of [200], got 500 Internal Server "
                        "Error.\nThe response body is:\ndatabase down"),
            std::string::npos)
      << Log(p);

  // A success answer with a charset parameter: ERROR.
  ep.SetScript([](const Post&, size_t) {
    return Answer{200, {{"Content-Type", "application/json; charset=utf-8"}}, "{\"status\":\"SUCCESS\"}"};
  });
  p = Emit();
  EXPECT_EQ(Ends(p), vesk::Process_Status_ERROR);
  EXPECT_NE(Log(p).find("[http.webhook] invalid Content-Type header in the response from the webhook. Expected "
                        "'application/json' or 'application/x-protobuf', got application/json; charset=utf-8"),
            std::string::npos)
      << Log(p);

  // PENDING leaves the job open until the endpoint ends it.
  ep.SetScript([](const Post&, size_t) { return StateAnswer("PENDING"); });
  const size_t before = ep.Count();
  p = Emit();
  ASSERT_TRUE(ep.WaitForPosts(before + 1, 20s));
  auto w_record = storages_->actors->GetByName(utils::Context::Background(), "w");
  ASSERT_TRUE(w_record.has_value());
  const api::UUID w = api::MustUUIDFromBytes(w_record->id());
  ASSERT_TRUE(Eventually([&] {
    auto j = services::testing::JobOf(*storages_, p, w, "w");
    return j && j->Detached;
  })) << Log(p);
  EXPECT_EQ(services::testing::WaitForProcess(*storages_, p, vesk::Process_Status_RUNNING).Status,
            vesk::Process_Status_RUNNING);
  {
    auto last = ep.Posts().back();
    client::utils::JSONReader r(last.body);
    vesk::ActorProcessRequest req;
    api::UnmarshalJSONStream(&req, r);
    ASSERT_FALSE(r.Err()) << r.Err().message();
    auto actor = hooks_->Clients()[0]->GetActorByName("w");
    ASSERT_TRUE(actor);
    ASSERT_FALSE(actor->ProcessingSuccess(req.context()));
  }
  EXPECT_EQ(Ends(p), vesk::Process_Status_DONE) << Log(p);
}

TEST_F(WebHookE2ETest, ABusyEndpointGetsTheJobAgainOrTheMessageRetriedInPlace) {
  Endpoint ep([](const Post&, size_t i) { return Answer{i == 0 ? 503 : 204}; });
  Configure("w", {{"http.webhook.url", ep.URL("/c/{msgtype}")},
                  {"http.webhook.payload-type", "message-content"},
                  {"http.webhook.http-codes.temporary-failure", "503"},
                  {"http.webhook.retry.initial-delay", "200ms"},
                  {"http.webhook.retry.backoff", "50%"}});
  ASSERT_FALSE(StartHooks()) << logs_->Contents();

  // 503 on the first message: the bus offers the job again later.
  api::UUID p = Emit({{"vesk.test", "one"}});
  EXPECT_EQ(Ends(p), vesk::Process_Status_DONE) << Log(p) << logs_->Contents();
  auto posts = ep.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/c/vesk.test");
  EXPECT_EQ(posts[1].body, "one");
  EXPECT_NE(Log(p).find("Actor too busy"), std::string::npos) << Log(p);
  PrintGaps(posts, "job offered again");

  // The second message meets 503 three times, then 204: retried in place.
  Endpoint ep2([](const Post&, size_t i) { return Answer{i >= 1 && i <= 3 ? 503 : 204}; });
  Configure("w", {{"http.webhook.url", ep2.URL("/c/{msgtype}")},
                  {"http.webhook.payload-type", "message-content"},
                  {"http.webhook.http-codes.temporary-failure", "503"},
                  {"http.webhook.retry.initial-delay", "200ms"},
                  {"http.webhook.retry.backoff", "50%"}});
  ASSERT_FALSE(StartHooks()) << logs_->Contents();
  p = Emit({{"vesk.test", "first"}, {"vesk.other", "second"}});
  EXPECT_EQ(Ends(p), vesk::Process_Status_DONE) << Log(p) << logs_->Contents();
  posts = ep2.Posts();
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[0].target, "/c/vesk.test");
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(posts[i].target, "/c/vesk.other");
    EXPECT_EQ(posts[i].body, "second");
  }
  std::vector<Post> retried(posts.begin() + 1, posts.end());
  PrintGaps(retried, "second message retried in place (waits 200, 300, 450 ms)");
}

TEST_F(WebHookE2ETest, AccountsGetAClientEachAndAnEndedClientIsNoticed) {
  auto other = RegisterAccount("other", {{"w2", vesk::Actor::WORKER}, {"w3", vesk::Actor::WORKER}});
  ASSERT_FALSE(HasFatalFailure());
  Endpoint ep([](const Post&, size_t) { return StateAnswer("SUCCESS"); });
  Configure("w", {{"http.webhook.url", ep.URL("/a")}});
  Configure("w2", {{"http.webhook.url", ep.URL("/b")}});
  // Present but empty: not a webhook actor.
  Configure("w3", {{"http.webhook.url", ""}, {"http.webhook.url", ep.URL("/never")}});

  ASSERT_FALSE(StartHooks(true)) << logs_->Contents();
  auto clients = hooks_->Clients();
  ASSERT_EQ(clients.size(), 2u);
  // Each client serves its account's webhook actors; the others it only
  // knows of.
  std::vector<std::string> tokens, served;
  for (const auto& c : clients) {
    tokens.push_back(c->GetOptions().ConnOptions.token);
    for (const auto& a : c->GetActorOptionsList()) {
      if (a.Service.Type == "http.webhook") served.push_back(a.Actor.name());
      else EXPECT_TRUE(a.Service.Type.empty()) << a.Actor.name() << " " << a.Service.Type;
    }
  }
  std::sort(tokens.begin(), tokens.end());
  std::vector<std::string> want = {"webhook:" + acme_.id, "webhook:" + other.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tokens, want);
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::string>{"w", "w2"})) << "w3's URL is empty";
  for (const std::string name : {"acme", "other"}) {
    EXPECT_TRUE(Eventually([&] {
      const std::string log = ServeFixture::Log();
      return log.find("gateway connects on behalf of another account") != std::string::npos &&
             log.find("\"account-name\":\"" + name + "\"") != std::string::npos;
    })) << name << "\n" << ServeFixture::Log();
  }

  // Without reconnection, a lost daemon ends the clients, which is noticed.
  EXPECT_FALSE(hooks_->ClientDone().Done());
  Terminate();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(hooks_->ClientDone().WaitFor(20s)) << logs_->Contents();
  std::printf("[ noticed ] client end noticed %lld ms after the daemon stopped\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - stopped)
                                         .count()));
}

TEST_F(WebHookE2ETest, TheGatewayRunsTheWebHookActors) {
  Endpoint ep([](const Post&, size_t) { return StateAnswer("SUCCESS"); });
  Configure("w", {{"http.webhook.url", ep.URL("/hook")}});
  auto gw = NewGateway(GatewayOptions(true), logger::Logger(logger::BaseLogger(logs_)), logs_);
  ASSERT_FALSE(gw->Startup()) << logs_->Contents();
  api::UUID p = Emit();
  EXPECT_EQ(Ends(p), vesk::Process_Status_DONE) << Log(p) << logs_->Contents();
  EXPECT_EQ(ep.Count(), 1u);
  EXPECT_FALSE(gw->ClientDone().Done());
  gw->Shutdown();
}

TEST_F(WebHookE2ETest, ABadWebHookConfigurationFailsTheStart) {
  const std::vector<std::pair<Entries, std::string>> cases = {
      {{{"http.webhook.url", "http://127.0.0.1:1/x"}, {"http.webhook.content-type", "text/plain"}},
       "no marshaler for contenttype: text/plain"},
      {{{"http.webhook.url", "http://127.0.0.1:1/x"}, {"http.webhook.retry.backoff", "-50%"}},
       "error parsing http.webhook.retry.backoff: "},
  };
  for (const auto& [entries, want] : cases) {
    Configure("w", entries);
    Error err = StartHooks();
    ASSERT_TRUE(err) << want;
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
    EXPECT_TRUE(hooks_->Clients().empty());
  }
  // No webhook actor at all: nothing runs, and nothing ends.
  Configure("w", {});
  ASSERT_FALSE(StartHooks(true));
  EXPECT_TRUE(hooks_->Clients().empty());
  EXPECT_FALSE(hooks_->ClientDone().Done());
}

}  // namespace
}  // namespace vesk::http
