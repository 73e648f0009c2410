// A job of the worker W of the line E -> W -> C called again after its
// output was recorded (the daemon died before it recorded W's end, or W
// died before it answered): the process still ends DONE, C is given the
// output once, and what the call made again is not stored. Two outputs of
// one call still fail the process. On the built veskd.
#include <gtest/gtest.h>

#include <signal.h>

#include "client/api/records.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/road.h"
#include "services/testing/serve.h"

namespace vesk::broker {
namespace {

using namespace std::chrono_literals;
using services::testing::Behaviour;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::NewID;
using services::testing::OutputOf;
using services::testing::TestActor;

class RerunTest : public services::testing::ServeFixture {
 protected:
  RerunTest() : ServeFixture("/tmp/vesk-rerun.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(acc->Connect(At()));
  }

  void TearDown() override {
    actors.clear();
    apart = services::testing::BusClient();
    acc.reset();
    ServeFixture::TearDown();
  }

  TestActor& Start(const std::string& name, Behaviour b) { return Start(name, b, acc->bus); }
  TestActor& Start(const std::string& name, Behaviour b, const services::testing::BusClient& bus) {
    auto a = TestActor::Start(bus, acc->ActorID(name), b);
    EXPECT_TRUE(a.ok()) << a.error().message();
    actors.push_back(std::move(a).value());
    return *actors.back();
  }

  // On a connection of its own, which outlives W's.
  TestActor& StartApart(const std::string& name, Behaviour b) {
    if (!apart.nc) {
      apart = std::move(acc->bus);
      EXPECT_FALSE(acc->Connect(At()));
    }
    return Start(name, b, apart);
  }

  // W's connection (the account's) dies as with a kill: nothing more goes
  // out of it, its held call included; then W's actor is dropped and the
  // account connects again.
  void KillW() {
    services::testing::BusClient dead = std::move(acc->bus);
    dead.nc->Close();
    for (auto it = actors.begin(); it != actors.end();) {
      it = (*it)->ID() == acc->ActorID("W") ? actors.erase(it) : it + 1;
    }
    ASSERT_FALSE(acc->Connect(At()));
  }

  // The attempt count stored with the job of the node.
  int JobAttempts(const api::UUID& process, const std::string& node) {
    return Count("SELECT attempt_count FROM job WHERE process_id = '" + process.String() + "' AND node_id = '" +
                 node + "'");
  }

  // The trigger of one fragment emitted by E; its process.
  api::UUID Emit() {
    const api::UUID id = NewID();
    auto ack = acc->Broker("E").Output(OutputOf(Fragments(id, "vesk.test", 1, 100).front()));
    EXPECT_TRUE(ack.ok() && ack->status() == vesk::EnvelopeAck::ACCEPTED)
        << (ack.ok() ? ack->reason() : ack.error().message());
    std::optional<storage::Process> p;
    EXPECT_TRUE(Eventually([&] { return (p = services::testing::ProcessOfTrigger(*storages_, id)).has_value(); }));
    return p ? p->ID : api::UUID();
  }

  // An envelope sent as W on its output, in the context of its job.
  vesk::EnvelopeAck::ReceptionStatus SendAsW(const vesk::ProcessingContext& context, const api::UUID& id) {
    vesk::OutputRequest req = OutputOf(Fragments(id, "vesk.test", 1, 100).front());
    *req.mutable_context() = context;
    auto ack = acc->Broker("W").Output(req);
    EXPECT_TRUE(ack.ok()) << ack.error().message();
    return ack.ok() ? ack->status() : vesk::EnvelopeAck::NOSTATUS;
  }

  static vesk::ProcessingContext ContextOfW(const api::UUID& process) {
    vesk::ProcessingContext context;
    context.set_processid(process.ToBytes());
    context.set_nodeid("w");
    return context;
  }

  int Count(const std::string& sql) { return std::stoi(storages_->Raw(sql)); }
  // W's outputs routed into the process.
  int RoutesOfW(const api::UUID& process) {
    return Count("SELECT count(*) FROM route WHERE process_id = '" + process.String() +
                 "' AND source LIKE '%\"NodeID\":\"w\"%'");
  }
  int Stored(const api::UUID& envelope) {
    return Count("SELECT count(*) FROM envelope WHERE id = '" + envelope.String() + "'");
  }
  std::string Everything() { return "\n--- veskd killed\n" + EarlierLogs() + "--- veskd\n" + Log(); }

  // The process ended DONE with W called once more, C called `cCalls`
  // times in all, one route from W and the re-run's output not stored.
  void ExpectDoneWithOneRerun(const api::UUID& process, TestActor& w, TestActor& c, size_t cCalls) {
    auto st = services::testing::WaitForProcess(*storages_, process, std::nullopt, 60s);
    EXPECT_EQ(st.Status, vesk::Process_Status_DONE) << st.StatusReason << Everything();
    ASSERT_EQ(w.Calls().size(), 1u) << Everything();
    EXPECT_EQ(c.CallCount(), cCalls);
    EXPECT_EQ(RoutesOfW(process), 1);
    EXPECT_EQ(Stored(w.Calls().front().output), 0);
  }

  std::unique_ptr<services::testing::TestAccount> acc;
  services::testing::BusClient apart;
  std::vector<std::unique_ptr<TestActor>> actors;
};

// veskd is killed while it records W's SUCCESS (the statement is held by a
// trigger of the test): the next daemon takes the job over and calls W
// again; W sends its output anew, as a new envelope.
TEST_F(RerunTest, AJobCalledAgainAfterTheDaemonLostItsEndEndsDone) {
  const api::UUID w = acc->ActorID("W");
  storages_->Raw("CREATE TABLE test_hold (held boolean)");
  storages_->Raw("INSERT INTO test_hold VALUES (true)");
  storages_->Raw(
      "CREATE FUNCTION test_hold() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
      "PERFORM set_config('application_name', 'test-held', true); "
      "WHILE EXISTS (SELECT 1 FROM test_hold) LOOP PERFORM pg_sleep(0.01); END LOOP; RETURN NEW; END $f$");
  storages_->Raw("CREATE TRIGGER test_hold BEFORE INSERT ON process_log_entry FOR EACH ROW WHEN (NEW.data LIKE "
                 "'%ProcessNodeEnd%" + w.String() + "/%') EXECUTE FUNCTION test_hold()");
  TestActor& w1 = Start("W", Behaviour::kEcho);
  TestActor& c1 = Start("C", Behaviour::kSucceed);
  ASSERT_FALSE(HasFailure());

  const api::UUID process = Emit();
  auto held = [&] { return Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'test-held'"); };
  ASSERT_TRUE(Eventually([&] { return held() == 1; }, 30s)) << Everything();
  ASSERT_TRUE(w1.WaitForCalls(1));
  ASSERT_TRUE(c1.WaitForCalls(1));
  // C's end recorded: only W's job is the next daemon's to run again.
  ASSERT_TRUE(Eventually([&] {
    return storages_->Raw("SELECT status FROM job WHERE process_id = '" + process.String() + "' AND node_id = 'c'") ==
           "SUCCESS";
  })) << Everything();
  ASSERT_EQ(Kill(), 1000 + SIGKILL);
  // The held end dies with its session: it is never recorded.
  storages_->Raw("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'test-held'");
  ASSERT_TRUE(Eventually([&] { return held() == 0; }));
  storages_->Raw("DROP TRIGGER test_hold ON process_log_entry");
  storages_->Raw("DELETE FROM test_hold");
  actors.clear();

  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(acc->Connect(At()));
  TestActor& w2 = Start("W", Behaviour::kEcho);
  TestActor& c2 = Start("C", Behaviour::kSucceed);
  ASSERT_FALSE(HasFailure());
  ExpectDoneWithOneRerun(process, w2, c2, 0);
  if (HasFatalFailure()) return;
  EXPECT_NE(Log().find("Output of a job run again"), std::string::npos) << Log();
}

// W's connection dies after its output is stored, before it answers; the
// daemon's call times out and calls it again once it is back on a new
// connection. The connection goes before anything of W's ends: a held
// call ended by its actor first reads as W detaching the job.
TEST_F(RerunTest, AJobCalledAgainAfterItsActorDiedBeforeAnsweringEndsDone) {
  TestActor& c = StartApart("C", Behaviour::kSucceed);
  TestActor& w1 = Start("W", Behaviour::kHold);
  ASSERT_FALSE(HasFailure());
  const api::UUID process = Emit();
  ASSERT_TRUE(w1.WaitForTaken(1));
  const api::UUID first = NewID();
  ASSERT_EQ(SendAsW(ContextOfW(process), first), vesk::EnvelopeAck::ACCEPTED);
  ASSERT_TRUE(c.WaitForCalls(1));

  KillW();
  TestActor& w2 = Start("W", Behaviour::kEcho);
  ASSERT_FALSE(HasFailure());

  ExpectDoneWithOneRerun(process, w2, c, 1);
  if (HasFatalFailure()) return;
  // Called under a higher attempt count than the call that died.
  EXPECT_GE(JobAttempts(process, "w"), 2);
}

// W dies between two fragments of its output: C is given the cut envelope
// and reads it. The daemon calls W again, W sends its output anew as a new
// envelope: the cut one is given up, C is called again with the new one
// alone and reads it whole, and the process ends DONE.
TEST_F(RerunTest, AnOutputCutByItsActorsDeathIsGivenUpForTheOneItsJobSendsAgain) {
  TestActor& c = StartApart("C", Behaviour::kRead);
  TestActor& w1 = Start("W", Behaviour::kHold);
  ASSERT_FALSE(HasFailure());
  const api::UUID process = Emit();
  ASSERT_TRUE(w1.WaitForTaken(1));
  const api::UUID cut = NewID();
  const auto fragments = Fragments(cut, "vesk.test", 3, 100);
  vesk::OutputRequest req = OutputOf(fragments.front());
  *req.mutable_context() = ContextOfW(process);
  auto ack = acc->Broker("W").Output(req);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  ASSERT_EQ(ack->status(), vesk::EnvelopeAck::RECEIVING) << ack->reason();
  // C reads the cut envelope, waiting for its rest.
  ASSERT_TRUE(c.WaitForTaken(1)) << Everything();

  KillW();
  TestActor& w2 = Start("W", Behaviour::kEcho);
  ASSERT_FALSE(HasFailure());

  auto st = services::testing::WaitForProcess(*storages_, process, std::nullopt, 60s);
  EXPECT_EQ(st.Status, vesk::Process_Status_DONE) << st.StatusReason << Everything();
  ASSERT_EQ(w2.Calls().size(), 1u) << Everything();
  const api::UUID again = w2.Calls().front().output;
  EXPECT_EQ(Stored(again), 1);
  // What C got: the first call, on the cut envelope, never read it whole;
  // the next one read the new envelope whole, alone.
  ASSERT_TRUE(c.WaitForCalls(2)) << Everything();
  const auto calls = c.Calls();
  ASSERT_EQ(calls.size(), 2u) << Everything();
  EXPECT_EQ(api::MustUUIDFromBytes(calls[0].request.inputs(0).envelope().id()), cut);
  EXPECT_NE(calls[0].failure, "");
  ASSERT_EQ(calls[1].request.inputs_size(), 1) << Everything();
  EXPECT_EQ(api::MustUUIDFromBytes(calls[1].request.inputs(0).envelope().id()), again);
  EXPECT_EQ(calls[1].failure, "");
  EXPECT_EQ(calls[1].items, w2.Calls().front().items);
  EXPECT_NE(Log().find("Output cut by an earlier attempt of a job run again"), std::string::npos) << Log();
}

// Two envelopes on W's one output in one call (its second attempt, after
// a too-busy answer) fail the process as before.
TEST_F(RerunTest, TwoOutputsOfOneCallFailTheProcess) {
  TestActor& w = Start("W", Behaviour::kTooBusy);
  Start("C", Behaviour::kSucceed);
  ASSERT_FALSE(HasFailure());
  const api::UUID process = Emit();
  ASSERT_TRUE(w.WaitForCalls(1));
  w.Set(Behaviour::kHold);
  ASSERT_TRUE(w.WaitForTaken(2));
  const vesk::ProcessingContext context = ContextOfW(process);
  EXPECT_EQ(SendAsW(context, NewID()), vesk::EnvelopeAck::ACCEPTED);
  EXPECT_EQ(SendAsW(context, NewID()), vesk::EnvelopeAck::ACCEPTED);
  auto st = services::testing::WaitForProcess(*storages_, process, std::nullopt, 30s);
  EXPECT_EQ(st.Status, vesk::Process_Status_ERROR) << Everything();
  EXPECT_EQ(RoutesOfW(process), 2);
  w.Release();
}

}  // namespace
}  // namespace vesk::broker
