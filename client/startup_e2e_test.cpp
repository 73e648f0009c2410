// A client started against the built veskd serve, as a new user's program
// does: its services serve the jobs of a pipeline, and it rides out a stop
// and a restart of the daemon.
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/actor.h"
#include "client/api/busrpc/conn.h"
#include "client/client.h"
#include "client/processing_context.h"
#include "client/processing_end.h"
#include "client/send_fragment.h"
#include "client/services.h"
#include "client/settings.h"
#include "client/store.h"
#include "client/tools/keys.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/road.h"
#include "services/testing/serve.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using vesk::utils::Error;
using vesk::utils::Result;

// The worker's jobs: each sends one output and detaches; the test ends
// them when it wants.
struct Jobs {
  // Guards held, which the client's threads fill while the test thread polls Count.
  std::mutex mu;
  // Jobs stand in order of arrival and are not removed when they end. The tests therefore emit one
  // envelope at a time and wait for the count to grow, which ties each index to a known process.
  std::vector<std::shared_ptr<ActorProcessingContext>> held;
  size_t Count() {
    std::lock_guard lk(mu);
    return held.size();
  }
};
// The factories below receive only an actor and its settings, so the worker and the tests meet
// through this object. It outlives a single test, so TearDown must empty it.
Jobs jobs;

// Leaves the end of each job to the test: Process returns after Detach, and the stored shared
// pointer keeps the context until the test calls Done on it.
class DetachingWorker : public ActorService, public ActorProcessService {
 public:
  Error Process(std::shared_ptr<ActorProcessingContext> ctx) override {
    vesk::Envelope out = ForgeEnvelopeFromItems("vesk.test", {"Hello"});
    out.set_last(true);
    // The output goes out before the job is detached. If sending fails, the error is returned and
    // the job never appears in held.
    if (auto [status, err] = ctx->Actor->SendEnvelope(ctx->Request.context(), "default", out); err) return err;
    ctx->Detach();
    // Recorded only after Detach, so a test that sees the job here can call Done on a job that is
    // already detached.
    std::lock_guard lk(jobs.mu);
    jobs.held.push_back(ctx);
    return Error();
  }
};

// Succeeds at once without detaching, so the tests have no consumer jobs to end.
class Consumer : public ActorService, public ActorProcessService {
 public:
  Error Process(std::shared_ptr<ActorProcessingContext>) override { return Error(); }
};

// The names must equal the service types that MakeClient gives w and c, because StartServices
// makes each service by its type.
const ActorServiceRegistration startupRegistrations[] = {
    {"e2e.detaching", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
       return std::shared_ptr<ActorService>(std::make_shared<DetachingWorker>());
     }},
    {"e2e.consumer", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
       return std::shared_ptr<ActorService>(std::make_shared<Consumer>());
     }},
};

// Sets up a daemon, a registered account and an active pipeline from em through w to c before each
// test. The test then makes its own client, so it can choose the options and the moment of the
// start.
class StartupE2ETest : public services::testing::ServeFixture {
 protected:
  StartupE2ETest() : ServeFixture("/tmp/vesk-startup.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // checked here before going on. The same holds for the helpers called below.
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    // MakeClient and the pipeline below use these same three actor names.
    acc_ = RegisterAccount("acme", {{"em", vesk::Actor::EMITTER}, {"w", vesk::Actor::WORKER},
                                    {"c", vesk::Actor::CONSUMER}});
    ASSERT_FALSE(HasFatalFailure());
    auto p = services::testing::ActivatePipeline(*storages_, "line",
                                                 services::testing::LinePipeline("em", "w", "c", "vesk.test"));
    ASSERT_TRUE(p.ok()) << p.error().message();
  }
  void TearDown() override {
    // Dropping the pointer alone would not end a started client, because its supervisor thread
    // holds another reference. Shutdown joins that thread first. The pointer is null when SetUp
    // was skipped.
    if (client_) client_->Shutdown();
    {
      std::lock_guard lk(jobs.mu);
      jobs.held.clear();
    }
    client_.reset();
    ServeFixture::TearDown();
  }

  // Each client of one test uses the same account, log buffer and store file, so a second client
  // finds what the first one left in the store.
  std::shared_ptr<Client> MakeClient(bool no_reconnect = false) {
    COptions o;
    o.ID = api::MustUUIDFromString(acc_.id);
    o.Name = acc_.name;
    o.NoReconnect = no_reconnect;
    // The address is fixed when the client is made. A restarted daemon must therefore listen on
    // the same port to be found again.
    o.ConnOptions.url = "nats://localhost:" + std::to_string(nats_port_);
    o.ConnOptions.ca_pem = At().ca_pem;
    auto cert = tools::ParsePEM("CERTIFICATE", acc_.cert_pem);
    EXPECT_TRUE(cert.ok()) << cert.error().message();
    o.TLS.Certificate = *cert;
    auto key = tools::ParsePEMPrivateKey(acc_.key_pem);
    EXPECT_TRUE(key.ok()) << key.error().message();
    // Ownership of the key passes from the parsed result to the client's options, so it is freed
    // once, by the deleter given here.
    o.TLS.PrivKey = PKey(key->release(), EVP_PKEY_free);
    auto store = FilePersistentStore::New(dir_ + "/pstore.db");
    EXPECT_TRUE(store.ok());
    o.PersistentStore = std::make_shared<FilePersistentStore>(std::move(store).value());
    // em has no service type, so StartServices passes over it and the test itself emits in its
    // name. That leaves two services to start, those of w and c.
    for (auto [name, kind, type] : {std::tuple{"em", vesk::Actor::EMITTER, ""},
                                    std::tuple{"w", vesk::Actor::WORKER, "e2e.detaching"},
                                    std::tuple{"c", vesk::Actor::CONSUMER, "e2e.consumer"}}) {
      ActorOptions a;
      a.Actor.set_name(name);
      a.Actor.set_kind(kind);
      a.Service.Type = type;
      o.ActorList.push_back(a);
    }
    auto c = NewClient(logs_, std::move(o), logger::Logger(logger::BaseLogger(logs_)));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  }

  // A started client whose w holds the job of one emitted envelope, the
  // daemon then stopped under it; gives the process.
  void StartAJobThenStopTheDaemon(api::UUID* process) {
    // The process comes back through a pointer because ASSERT macros need a function returning
    // void. Callers must check HasFatalFailure, as a failure here returns only from this helper.
    client_ = MakeClient();
    ASSERT_FALSE(client_->Startup(true)) << logs_->Contents();
    *process = Emit();
    // The daemon may stop only once w holds the job; otherwise there might be no job left to end.
    ASSERT_TRUE(Eventually([] { return jobs.Count() == 1; })) << logs_->Contents() << Log();
    Terminate();
    // The supervisor logs this line before it stops the services, so they may still be stopping
    // when this helper returns.
    ASSERT_TRUE(AwaitClientLog("Got disconnected. Stopping services.")) << logs_->Contents();
  }

  // em emits one small envelope; gives the process it started.
  api::UUID Emit() {
    auto em = client_->GetActorByName("em");
    EXPECT_TRUE(em);
    // A new ID for each call lets the process be found by the envelope that triggered it.
    const api::UUID envelope = services::testing::NewID();
    for (const auto& f : services::testing::Fragments(envelope, "vesk.test", 1, 100)) {
      auto [ack, err] = sendEnvelopeFragment(*client_, nullptr, "default", &f, em->ID);
      EXPECT_FALSE(err) << err.message();
    }
    std::optional<storage::Process> p;
    // The process is looked up by polling, since it need not be in storage yet when the send
    // returns.
    EXPECT_TRUE(Eventually([&] {
      p = services::testing::ProcessOfTrigger(*storages_, envelope);
      return p.has_value();
    }));
    return p ? p->ID : api::UUID();
  }
  bool ClientLogHas(const std::string& text) { return logs_->Contents().find(text) != std::string::npos; }
  // Searches the whole log from its beginning, so it cannot wait for a second occurrence: a line
  // logged once matches at once from then on.
  bool AwaitClientLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return Eventually([&] { return ClientLogHas(text); }, limit);
  }
  // The next serve listens on the port of the first.
  void KeepPort() {
    // Replaces the port 0 of the configuration, which lets the system choose, with the port in
    // use. Call it before the next Serve, while nats_port_ still holds the first port.
    std::ifstream in(dir_ + "/veskd.yaml");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string yaml = std::regex_replace(ss.str(), std::regex("port: 0\n"), "port: " + std::to_string(nats_port_) + "\n");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it again.
    std::ofstream(dir_ + "/veskd.yaml") << yaml;
  }
  // Gives the store file as raw text. It is read as a journal of "put:" and "del:" lines, in which
  // a delivered end leaves both, so the tests can check that it was recorded and then confirmed.
  std::string Store() {
    std::ifstream in(dir_ + "/pstore.db");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  services::testing::RegisteredAccount acc_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<Client> client_;
};

TEST_F(StartupE2ETest, JobsEndedWhileTheDaemonIsAwayAreDeliveredOnceItIsBack) {
  client_ = MakeClient();
  // Startup returns an Error, which tests true on failure. The argument true makes the supervisor
  // start the services again after each reconnection.
  ASSERT_FALSE(client_->Startup(true)) << logs_->Contents();

  // A job that detaches and ends later ends its process DONE.
  api::UUID first = Emit();
  ASSERT_TRUE(Eventually([] { return jobs.Count() == 1; })) << logs_->Contents() << Log();
  jobs.held[0]->Done();
  auto st = services::testing::WaitForProcess(*storages_, first);
  ASSERT_EQ(st.Status, vesk::Process_Status_DONE) << st.Fmt() << services::testing::ProcessLog(*storages_, first);

  // Three more jobs held, then the daemon goes away.
  std::vector<api::UUID> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back(Emit());
    // The first job stays in held after its end, so the count goes to 2, 3 and 4 while i goes from
    // 0 to 2.
    ASSERT_TRUE(Eventually([i] { return jobs.Count() == static_cast<size_t>(i + 2); })) << logs_->Contents();
  }
  KeepPort();
  Terminate();
  ASSERT_TRUE(AwaitClientLog("Got disconnected. Stopping services.")) << logs_->Contents();
  EXPECT_TRUE(AwaitClientLog("Will reconnect"));
  EXPECT_TRUE(AwaitClientLog("Reconnecting"));
  // Waiting for a failed attempt makes sure that the client is cut off before the jobs end, so
  // that their ends cannot be delivered yet.
  EXPECT_TRUE(AwaitClientLog("Error reconnecting"));
  // Ended meanwhile: each gets a connection failure, retried later.
  for (int i = 1; i <= 3; ++i) jobs.held[i]->Done();
  // All three ends must be queued for another attempt, none dropped.
  EXPECT_TRUE(Eventually([&] { return client_->processingEndDelivery()->Waiting() == 3; })) << logs_->Contents();
  EXPECT_TRUE(ClientLogHas("error calling processingEnd"));

  // The supervisor tries to connect again 1 s after each failure. Once connected it calls
  // ForceRetry, which sets off the waiting ends.
  Serve();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& p : later) {
    auto s = services::testing::WaitForProcess(*storages_, p);
    EXPECT_EQ(s.Status, vesk::Process_Status_DONE) << s.Fmt() << services::testing::ProcessLog(*storages_, p)
                                                   << logs_->Contents();
  }
  // The daemon records each end before it answers: the client's own
  // bookkeeping follows the answer.
  EXPECT_TRUE(Eventually([&] { return client_->processingEndDelivery()->Waiting() == 0; })) << logs_->Contents();
  const std::string w = client_->GetActorByName("w")->ID.String();
  // Each key is the actor ID, the process ID, the node w and the word processingend. The newline
  // in the search makes the whole line match.
  EXPECT_TRUE(Eventually([&] {
    const std::string s = Store();
    for (const auto& p : later)
      if (s.find("del:" + w + "/" + p.String() + "/w/processingend\n") == std::string::npos) return false;
    return true;
  }));
  const std::string store = Store();
  for (const auto& p : later) {
    const std::string key = w + "/" + p.String() + "/w/processingend";
    EXPECT_NE(store.find("put:" + key + ":SUCCESS\n"), std::string::npos) << key << "\n" << store;
    EXPECT_NE(store.find("del:" + key + "\n"), std::string::npos) << key << "\n" << store;
  }
  // The services run again after the reconnection.
  api::UUID again = Emit();
  // The fifth job follows one before the stop and three during it, so it is held[4]. It arrives
  // only if the reconnection started w's service again.
  ASSERT_TRUE(Eventually([] { return jobs.Count() == 5; })) << logs_->Contents();
  jobs.held[4]->Done();
  EXPECT_EQ(services::testing::WaitForProcess(*storages_, again).Status, vesk::Process_Status_DONE);
  // The connections the supervisor closed itself raised no alarm.
  const std::string log = logs_->Contents();
  size_t losses = 0;
  // Counts each loss the supervisor reported, stepping one character past each match. The
  // supervisor raises the generation when it closes a connection or gives up on one, so late
  // notices from those are dropped and only the daemon's stop counts.
  for (size_t at = log.find("Got disconnected"); at != std::string::npos; at = log.find("Got disconnected", at + 1)) {
    ++losses;
  }
  EXPECT_EQ(losses, 1u) << log;
}

// A worker reconnected to a daemon whose director is not subscribed yet
// meets nobody serving its end: that is no answer, so the end waits and
// goes once the director serves.
TEST_F(StartupE2ETest, AnEndNobodyServedYetIsDeliveredOnceTheDirectorServes) {
  api::UUID p;
  StartAJobThenStopTheDaemon(&p);
  ASSERT_FALSE(HasFatalFailure());
  // The daemon runs without its director, so the client can connect but nobody answers an end.
  ServeAgain({"--director=false"});
  ASSERT_FALSE(HasFatalFailure());
  // Connected again, and nobody serves the director.
  const api::UUID w = client_->GetActorByName("w")->ID;
  // A probe with a new process ID, which leaves the held job alone. Until the client is connected
  // the call fails in other ways; ErrNoResponders shows that it is connected and that nobody
  // serves the request.
  vesk::ProcessingContext none;
  none.set_processid(services::testing::NewID().ToBytes());
  none.set_nodeid("w");
  Error err;
  ASSERT_TRUE(Eventually([&] {
    err = client_->RawProcessingEnd(w, none, vesk::ActorProcessingState::SUCCESS, {});
    return err.Is(busrpc::ErrNoResponders);
  }, 20s)) << err.message() << logs_->Contents();

  // The real job ends only now, so its end meets the missing director and not a lost connection.
  jobs.held[0]->Done();
  // The end must stay queued: having no responder counts as a failure to retry, not as a refusal.
  EXPECT_TRUE(Eventually([&] { return client_->processingEndDelivery()->Waiting() == 1; }, 5s)) << logs_->Contents();
  const std::string key = w.String() + "/" + p.String() + "/w/processingend";
  EXPECT_NE(Store().find("put:" + key + ":SUCCESS\n"), std::string::npos) << Store();

  // This second stop makes the client reconnect once more, this time to a daemon that has its
  // director.
  Terminate();
  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  auto st = services::testing::WaitForProcess(*storages_, p);
  EXPECT_EQ(st.Status, vesk::Process_Status_DONE) << st.Fmt() << services::testing::ProcessLog(*storages_, p)
                                                 << logs_->Contents();
  EXPECT_TRUE(Eventually([&] { return Store().find("del:" + key + "\n") != std::string::npos; })) << Store();
  EXPECT_EQ(client_->processingEndDelivery()->Waiting(), 0u);
}

// An end the daemon never took outlives the program in its store: the
// next start of the program sends it.
TEST_F(StartupE2ETest, AnEndLeftInTheStoreByAStoppedProgramIsSentAtTheNextStart) {
  api::UUID p;
  StartAJobThenStopTheDaemon(&p);
  ASSERT_FALSE(HasFatalFailure());
  jobs.held[0]->Done();
  // Shutting down before the end is queued could stop the client with nothing tried or recorded.
  EXPECT_TRUE(Eventually([&] { return client_->processingEndDelivery()->Waiting() == 1; })) << logs_->Contents();
  const std::string key = client_->GetActorByName("w")->ID.String() + "/" + p.String() + "/w/processingend";
  client_->Shutdown();
  client_.reset();
  // These two checks establish the premise: the end was recorded and not confirmed, so only the
  // next start can deliver it.
  ASSERT_NE(Store().find("put:" + key + ":SUCCESS\n"), std::string::npos) << Store();
  ASSERT_EQ(Store().find("del:" + key + "\n"), std::string::npos) << Store();

  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  client_ = MakeClient();
  // Startup reads the unconfirmed ends of the actors that have a service type, here w and c, and
  // hands them to the delivery worker. The new client needs nothing from the old one but the file.
  ASSERT_FALSE(client_->Startup(true)) << logs_->Contents();
  EXPECT_TRUE(Eventually([&] { return Store().find("del:" + key + "\n") != std::string::npos; }, 20s))
      << Store() << logs_->Contents();
  auto st = services::testing::WaitForProcess(*storages_, p);
  EXPECT_EQ(st.Status, vesk::Process_Status_DONE) << st.Fmt() << services::testing::ProcessLog(*storages_, p)
                                                 << logs_->Contents();
}

TEST_F(StartupE2ETest, WithoutTheRestartFlagServicesStartOnlyOnce) {
  client_ = MakeClient();
  ASSERT_FALSE(client_->Startup(false)) << logs_->Contents();
  auto count = [this](const std::string& text) {
    const std::string log = logs_->Contents();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // One line each for w and c; em has no service.
  EXPECT_EQ(count("Actor service is a ActorProcessService, registering."), 2u);
  KeepPort();
  Terminate();
  ASSERT_TRUE(AwaitClientLog("Got disconnected. Stopping services.")) << logs_->Contents();
  Serve();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return client_->API() != nullptr; }, 20s)) << logs_->Contents();
  // Connected again: the daemon answers once its director serves (it
  // refuses an end of no job, for good), but nothing serves the actors.
  vesk::ProcessingContext pc;
  pc.set_processid(services::testing::NewID().ToBytes());
  pc.set_nodeid("w");
  Error err;
  // While the director is not serving yet, the error is retryable and the poll goes on. A final
  // error means that the daemon has answered, and the check below makes sure that it is the
  // expected refusal.
  EXPECT_TRUE(Eventually([&] {
    err = client_->RawProcessingEnd(client_->GetActorByName("w")->ID, pc, vesk::ActorProcessingState::SUCCESS, {});
    return !IsRetryableEndError(err);
  }, 20s)) << err.message();
  EXPECT_NE(err.message().find("no such process"), std::string::npos) << err.message();
  // The supervisor logs this text only when it starts services after a reconnection, and Startup
  // does not log it, so even the first start adds nothing to the count.
  EXPECT_EQ(count("Start services"), 0u);
  // Still the two registrations of the first start.
  EXPECT_EQ(count("Actor service is a ActorProcessService, registering."), 2u);
}

TEST_F(StartupE2ETest, UnderNoReconnectTheFirstLossStopsTheClient) {
  client_ = MakeClient(true);
  ASSERT_FALSE(client_->Startup(true)) << logs_->Contents();
  EXPECT_FALSE(client_->Done().Done());
  Terminate();
  // The supervisor cancels this context itself, after it has stopped the services and closed the
  // connection, so a program waiting on Done wakes without calling Shutdown.
  EXPECT_TRUE(client_->Done().WaitFor(20s)) << logs_->Contents();
  // Needs no polling, because the line is logged before the context is cancelled.
  EXPECT_TRUE(ClientLogHas("NoReconnect is set, shutting down"));
  // Joins the supervisor thread, so no later line of its can slip past the check below. TearDown
  // calls Shutdown again, which then finds no thread left to join.
  client_->Shutdown();
  EXPECT_FALSE(ClientLogHas("Reconnecting"));
}

}  // namespace
}  // namespace vesk::client
