// The built veskd and vesk-client killed with SIGKILL in the middle of
// their work, then started again: every envelope the bus accepted still
// ends its process DONE, each job ends once, and what an actor ended while
// the daemon was away reaches it when it is back. Counted from the
// database and the programs' outputs.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <mutex>

#include "client/actor.h"
#include "client/client.h"
#include "client/emission.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "services/testing/actors.h"
#include "services/testing/client.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"

namespace vesk::director {
namespace {

using namespace std::chrono_literals;
using server::testing::ReadFile;
using services::testing::Eventually;

// The jobs of the consumer "d", detached and left for the test to end.
struct Held {
  std::mutex mu;
  std::vector<std::shared_ptr<client::ActorProcessingContext>> jobs;

  size_t Count() {
    std::lock_guard lk(mu);
    return jobs.size();
  }
  void EndAll() {
    std::vector<std::shared_ptr<client::ActorProcessingContext>> all;
    {
      std::lock_guard lk(mu);
      all.swap(jobs);
    }
    for (auto& j : all) j->Done();
  }
};

Held& held() {
  static Held h;
  return h;
}

class Hold : public client::ActorService, public client::ActorProcessService {
 public:
  utils::Error Process(std::shared_ptr<client::ActorProcessingContext> ctx) override {
    ctx->Detach();
    std::lock_guard lk(held().mu);
    held().jobs.push_back(std::move(ctx));
    return {};
  }
};

class Sink : public client::ActorService, public client::ActorProcessService {
 public:
  utils::Error Process(std::shared_ptr<client::ActorProcessingContext>) override { return {}; }
};

const client::ActorServiceRegistration holdRegistration{
    "faults.hold", [](std::shared_ptr<client::Actor>, const client::Settings&)
                       -> utils::Result<std::shared_ptr<client::ActorService>> {
      return std::shared_ptr<client::ActorService>(std::make_shared<Hold>());
    }};
const client::ActorServiceRegistration sinkRegistration{
    "faults.sink", [](std::shared_ptr<client::Actor>, const client::Settings&)
                       -> utils::Result<std::shared_ptr<client::ActorService>> {
      return std::shared_ptr<client::ActorService>(std::make_shared<Sink>());
    }};

// The envelope file of `vesk-client emit`: one event of that type whose
// items are `count` texts of `size` bytes.
std::string EnvelopeJSON(const std::string& type, size_t count, size_t size, char fill = 'x') {
  std::string items;
  for (size_t i = 0; i < count; ++i) items += (i ? ",\"" : "\"") + std::string(size, fill) + "\"";
  return R"({"events":[{"type":")" + type + R"(","encoding":"text","items":[)" + items + "]}]}\n";
}

// The acme account's vesk-client: em emits, w relays after `seconds` of
// work (or, with `hello`, answers each message with a greeting of its
// own, in an envelope of its own), p prints.
std::string AcmeActors(int seconds, bool hello = false) {
  const std::string w = hello ? "  w:\n    kind: worker\n    service:\n      type: demo.hello\n"
                              : "  w:\n    kind: worker\n    service:\n      type: demo.relay\n      settings:\n"
                                "        processing-duration: " +
                                    std::to_string(seconds) + "\n";
  return "  em:\n    kind: emitter\n" + w + "  p:\n    kind: consumer\n    service:\n      type: demo.print-to-console\n";
}

class FaultsE2ETest : public services::testing::ServeFixture {
 protected:
  FaultsE2ETest() : ServeFixture("/tmp/vesk-faults.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    acme = NewVeskClient(VESK_CLIENT_BINARY, "acme", AcmeActors(WorkSeconds(), Greets()));
    ASSERT_TRUE(acme);
    auto line = services::testing::ActivatePipeline(*storages_, "relay",
                                                    services::testing::LinePipeline("em", "w", "p", "demo.simplemessage"));
    ASSERT_TRUE(line.ok()) << line.error().message();
  }

  // How long w works on a job: long enough for a test to strike in the middle.
  virtual int WorkSeconds() const { return 3; }
  // Whether w answers with envelopes of its own rather than relaying.
  virtual bool Greets() const { return false; }

  void TearDown() override {
    held().EndAll();
    if (lib) lib->Shutdown();
    lib.reset();
    ServeFixture::TearDown();
  }

  // The account "lib" served in this process by the client library: le
  // emits, d holds its jobs (detached), sink ends them at once.
  void StartLib() {
    libAcc = RegisterAccount("lib", {{"le", vesk::Actor::EMITTER},
                                     {"d", vesk::Actor::CONSUMER},
                                     {"sink", vesk::Actor::CONSUMER}});
    ASSERT_FALSE(HasFailure());
    auto o = services::testing::ActorClientOptions(At(), libAcc, {{"d", "faults.hold"}, {"sink", "faults.sink"}},
                                                   dir_);
    ASSERT_TRUE(o.ok()) << o.error().message();
    o->ConnOptions.timeout = 2s;
    auto c = client::NewClient(logs, std::move(o).value(),
                               logger::Logger(logger::BaseLogger(logs)).WithMinLevel(logger::Level::Info));
    ASSERT_TRUE(c.ok()) << c.error().message();
    lib = *c;
    ASSERT_FALSE(lib->Startup(true)) << logs->Contents();
  }

  std::string Raw(const std::string& sql) { return storages_->Raw(sql); }
  int Count(const std::string& sql) { return std::stoi(Raw(sql)); }

  // Processes whose trigger the bus accepted, and those of them DONE.
  int Accepted() {
    return Count(
        "SELECT count(*) FROM process p JOIN envelope e ON e.id = p.trigger_envelope_id WHERE e.status = 'complete'");
  }
  int AcceptedDone() {
    return Count(
        "SELECT count(*) FROM process p JOIN envelope e ON e.id = p.trigger_envelope_id "
        "JOIN process_state s ON s.process_id = p.id WHERE e.status = 'complete' AND s.status = 'DONE'");
  }
  // "<process>/<node> <n>" of the nodes ended more than once.
  std::string EndedTwice() {
    auto rows = storages_->RawColumn(
        "SELECT process_id::text || ' ' || (data::json->'ProcessNodeEnd'->>'Node') || ' ' || count(*)::text "
        "FROM process_log_entry WHERE data::json->'ProcessNodeEnd' IS NOT NULL "
        "GROUP BY process_id, data::json->'ProcessNodeEnd'->>'Node' HAVING count(*) > 1");
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
  }
  std::string State() {
    auto rows = storages_->RawColumn(
        "SELECT p.id::text || ' ' || e.status || ' ' || coalesce(s.status, '-') || ' jobs:' || "
        "coalesce((SELECT string_agg(j.node_id || '=' || j.status || CASE WHEN j.detached THEN '(d)' ELSE '' END, ',') "
        "FROM job j WHERE j.process_id = p.id), '') FROM process p JOIN envelope e ON e.id = p.trigger_envelope_id "
        "LEFT JOIN process_state s ON s.process_id = p.id ORDER BY p.created_at");
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
  }
  // The statuses of the jobs of the actor, in creation order.
  std::string JobStatus(const std::string& actor) {
    return Raw(
        "SELECT string_agg(j.status || CASE WHEN j.detached THEN '(d)' ELSE '' END, ',' ORDER BY j.id) FROM job j "
        "JOIN actor a ON a.id = j.actor_id WHERE a.name = '" +
        actor + "'");
  }
  std::string Everything() {
    return "\n--- state\n" + State() + "--- veskd killed\n" + EarlierLogs() + "--- veskd\n" + Log() +
           "--- acme\n" + acme->ServeErr() + "--- lib\n" + logs->Contents();
  }

  // The next writes on `table` (`event`: "INSERT", "UPDATE") held in their
  // trigger, their transactions open, until Release; with `when`, only the
  // rows it holds for.
  void Hold(const std::string& table, const std::string& event, const std::string& when = "") {
    Raw("CREATE OR REPLACE FUNCTION test_hold() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "LOOP PERFORM pg_sleep(0.02); END LOOP; END $$");
    Raw("CREATE TRIGGER test_hold BEFORE " + event + " ON " + table + " FOR EACH ROW " +
        (when.empty() ? "" : "WHEN (" + when + ") ") + "EXECUTE FUNCTION test_hold()");
  }
  int Held() {
    return Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND pid <> pg_backend_pid()");
  }
  // Ends the held sessions (their transactions roll back) and the hold.
  void Release(const std::string& table) {
    Raw("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND pid <> "
        "pg_backend_pid()");
    Raw("DROP TRIGGER test_hold ON " + table);
  }

  std::unique_ptr<services::testing::VeskClient> acme;
  services::testing::RegisteredAccount libAcc;
  std::shared_ptr<logger::BufferWriter> logs = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<client::Client> lib;
};

// w holds its job until the test lets it go, so that the detached job and
// the big emission start while it is at it however slow the machine is.
class VeskdKilledTest : public FaultsE2ETest {
 protected:
  int WorkSeconds() const override { return 0; }
  void SetUp() override {
    FaultsE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acme->SetEnv("VESK_TEST_HOLD_RELAY", RelayGo());
  }
  std::string RelayGo() const { return dir_ + "/relay-go"; }
  void LetRelayGo() { std::ofstream(RelayGo()).put('\n'); }
};

TEST_F(VeskdKilledTest, MidJobAndMidEmission) {
  StartLib();
  ASSERT_FALSE(HasFatalFailure());
  auto held_line = services::testing::ActivatePipeline(
      *storages_, "held", services::testing::EmitterConsumerPipeline("le", "d", {"faults.held"}));
  ASSERT_TRUE(held_line.ok()) << held_line.error().message();
  auto big_line = services::testing::ActivatePipeline(
      *storages_, "big", services::testing::EmitterConsumerPipeline("em", "sink", {"faults.big"}));
  ASSERT_TRUE(big_line.ok()) << big_line.error().message();
  ASSERT_TRUE(acme->Serve());

  // w at work, held.
  auto small = acme->Run({"emit", "em"}, EnvelopeJSON("demo.simplemessage", 1, 5));
  ASSERT_EQ(small.status, 0) << small.err;
  ASSERT_TRUE(Eventually([&] { return JobStatus("w") == "RUNNING"; })) << Everything();

  // d holding its job, detached.
  auto le = lib->GetActorByName("le");
  ASSERT_TRUE(le);
  auto msg = envelope::NewBytesMessage("faults.held", "keep");
  ASSERT_TRUE(msg.ok());
  auto env = envelope::NewEnvelope({*msg});
  ASSERT_TRUE(env.ok());
  auto emitted = le->Emit(utils::Context::Background(), *env);
  ASSERT_TRUE(emitted.ok()) << emitted.error().message();
  (*emitted)->Close();
  ASSERT_TRUE(Eventually([&] { return held().Count() == 1 && JobStatus("d") == "RUNNING(d)"; })) << Everything();

  // A 16 MB envelope on its way, fragment by fragment. Items well below a
  // fragment's size: an item is never split, and one of 1 MiB could make a
  // fragment over the server's payload limit.
  testutils::StartedProgram big;
  ASSERT_TRUE(big.Start(acme->Command({"emit", "em"}, EnvelopeJSON("faults.big", 64, 256 << 10))));
  ASSERT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM envelope WHERE status = 'receiving'") == 1; }, 60s))
      << big.Err() << Everything();

  ASSERT_EQ(JobStatus("w"), "RUNNING") << Everything();
  ASSERT_EQ(Kill(), 1000 + SIGKILL);
  // Ended while the daemon is away: the end waits at the client.
  held().EndAll();
  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  LetRelayGo();

  const int emit_status = big.Wait(60s);
  ASSERT_TRUE(emit_status == 0 || emit_status == 1) << emit_status << big.Err();
  if (emit_status == 1) { EXPECT_NE(big.Err().find("Error sending"), std::string::npos) << big.Err(); }
  const int expected = emit_status == 0 ? 3 : 2;
  EXPECT_TRUE(Eventually([&] { return Accepted() == expected && AcceptedDone() == expected; }, 60s))
      << "emit exited " << emit_status << Everything();
  EXPECT_EQ(JobStatus("w"), "SUCCESS") << Everything();
  EXPECT_EQ(JobStatus("d"), "SUCCESS(d)") << Everything();
  EXPECT_EQ(EndedTwice(), "") << Everything();
  EXPECT_NE(Log().find("running jobs left by a stopped daemon set PENDING"), std::string::npos) << Log();
}

// The daemon killed while a ready node's job is on its way: its state is
// committed, its job is not. Nothing brings that node's event again; the
// next start makes the job and the process ends.
class LostReadyNodeTest : public FaultsE2ETest {
 protected:
  int WorkSeconds() const override { return 1; }

  void KilledWhileHeld(const std::string& table, const std::string& event, const std::string& when = "") {
    ASSERT_TRUE(acme->Serve());
    Hold(table, event, when);
    auto small = acme->Run({"emit", "em"}, EnvelopeJSON("demo.simplemessage", 1, 5));
    ASSERT_EQ(small.status, 0) << small.err;
    ASSERT_TRUE(Eventually([&] { return Held() > 0; })) << Everything();
    ASSERT_EQ(Kill(), 1000 + SIGKILL);
    Release(table);
    ServeAgain();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(Eventually([&] { return Accepted() == 1 && AcceptedDone() == 1; }, 60s)) << Everything();
    EXPECT_EQ(JobStatus("w"), "SUCCESS") << Everything();
    EXPECT_EQ(EndedTwice(), "") << Everything();
    EXPECT_TRUE(acme->WaitForServeErr("print-to-console - demo.simplemessage: " +
                                      std::string(Greets() ? "Hello " : "") + "xxxxx"))
        << Everything();
  }
};

// Killed as the director stores w's job: the core applied the node's
// state and published its event, the job never got in.
TEST_F(LostReadyNodeTest, KilledBeforeTheJobWasStored) {
  KilledWhileHeld("job", "INSERT");
  EXPECT_NE(Log().find("job of a ready node made, its ready event was lost"), std::string::npos) << Log();
}

// Killed as the core applies the emission: its entries are left
// unapplied, and the next start applies them before the director listens.
TEST_F(LostReadyNodeTest, EntriesLeftUnappliedAreReplayedAtStart) {
  KilledWhileHeld("process_log_entry", "UPDATE");
  EXPECT_NE(Log().find("job of a ready node made, its ready event was lost"), std::string::npos) << Log();
}

// Killed as w's job is read and saved offered in one statement: the offer
// is not committed, the job is still PENDING, and the next start runs it
// once.
TEST_F(LostReadyNodeTest, KilledAsTheJobIsOffered) { KilledWhileHeld("job", "UPDATE"); }

// w answers with an envelope of its own. Killed as that output is
// recorded received, its envelope written in the same transaction: neither
// is committed, and w's job, run again, sends the one output the bus keeps
// (the envelope of the first attempt is not left stored behind).
class LostOutputTest : public LostReadyNodeTest {
 protected:
  bool Greets() const override { return true; }
};

TEST_F(LostOutputTest, KilledAsAnOutputIsRecordedWithItsEnvelope) {
  KilledWhileHeld("process_log_entry", "INSERT", R"(NEW.data LIKE '%"SourceOutputRef":{"NodeID":"w"%')");
  EXPECT_EQ(Count("SELECT count(*) FROM envelope"), 2) << Everything();
}

TEST_F(FaultsE2ETest, WorkerClientKilledMidJob) {
  ASSERT_TRUE(acme->Serve());
  auto small = acme->Run({"emit", "em"}, EnvelopeJSON("demo.simplemessage", 1, 5));
  ASSERT_EQ(small.status, 0) << small.err;
  ASSERT_TRUE(Eventually([&] { return JobStatus("w") == "RUNNING"; })) << Everything();

  EXPECT_EQ(acme->Kill(), 1000 + SIGKILL);
  ASSERT_TRUE(acme->Serve()) << Everything();

  EXPECT_TRUE(Eventually([&] { return Accepted() == 1 && AcceptedDone() == 1; }, 90s)) << Everything();
  EXPECT_EQ(JobStatus("w"), "SUCCESS") << Everything();
  EXPECT_EQ(EndedTwice(), "") << Everything();
  EXPECT_TRUE(acme->WaitForServeErr("print-to-console - demo.simplemessage: xxxxx")) << Everything();
}

// W answers SUCCESS and its replies stop there, as when its connection
// dies before the stream's end: the daemon records the end, its call
// times out, and W, which is done with the job, is not called again.
class CutReplyTest : public services::testing::ServeFixture {
 protected:
  CutReplyTest() : ServeFixture("/tmp/vesk-cutreply.") {}
};

TEST_F(CutReplyTest, AnActorWhoseRepliesStopAfterItsEndIsNotCalledAgain) {
  auto acc = NewLineAccount();
  ASSERT_TRUE(acc);
  Serve();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(acc->Connect(At()));
  using services::testing::Behaviour;
  using services::testing::TestActor;
  auto w = TestActor::Start(acc->bus, acc->ActorID("W"), Behaviour::kSucceedThenCut);
  ASSERT_TRUE(w.ok()) << w.error().message();
  // W sends nothing on: C's node ends without a job.
  const auto id = services::testing::NewID();
  ASSERT_FALSE(services::testing::Emit(acc->Broker("E"), services::testing::Fragments(id, "vesk.test", 1, 10)));
  auto processDone = [&] {
    return storages_->Raw("SELECT count(*) FROM process p JOIN process_state s ON s.process_id = p.id WHERE "
                          "p.trigger_envelope_id = '" + id.String() + "' AND s.status = 'DONE'") == "1";
  };
  ASSERT_TRUE(Eventually([&] { return processDone(); }, 30s)) << Log();
  // The call's time-out comes next: then the runner either stops or calls
  // W again.
  ASSERT_TRUE(Eventually([&] {
    return (*w)->CallCount() > 1 || Log().find("job ended before its call failed, not called again") != std::string::npos;
  }, 30s)) << Log();
  EXPECT_EQ((*w)->CallCount(), 1u) << Log();
  EXPECT_EQ(storages_->Raw("SELECT string_agg(j.status, ',') FROM job j JOIN actor a ON a.id = j.actor_id "
                           "WHERE a.name = 'W'"),
            "SUCCESS");
}

}  // namespace
}  // namespace vesk::director
