// The director of the built veskd, end to end: the account "acc" with
// emitter E, worker W and consumer C, the pipeline "line" E -> W -> C
// active, W and C served over TLS by the test actors; each test takes one
// envelope through and watches the process, its jobs and its log in the
// database.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "client/api/records.h"
#include "client/client.h"
#include "sentry/testing/store_server.h"
#include "server/testing/http.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/road.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "storage/actor_storage.h"
#include "storage/process_storage.h"

namespace vesk::director {
namespace {

using namespace std::chrono_literals;
using server::testing::Has;
using services::testing::Behaviour;
using services::testing::Emit;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::ItemsOf;
using services::testing::NewEvent;
using services::testing::NewID;
using services::testing::RPCFailure;
using services::testing::TestActor;
using services::testing::WaitForProcess;

constexpr auto kDONE = vesk::Process_Status_DONE;
constexpr auto kSUCCESS = vesk::ActorProcessingState::SUCCESS;

// A test moves through SetUp (the account), Start (the daemon and the account's connection) and
// StartActors (W and C on the account's bus), in that order, since the actors are started on
// acc->bus once acc has connected. It then emits an envelope and follows the stored process,
// polling wherever the daemon writes in its own time.
class DirectorE2ETest : public services::testing::ServeFixture {
 protected:
  DirectorE2ETest() : ServeFixture("/tmp/vesk-director.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    // The base SetUp may skip or fail, and a gtest skip or fatal assertion there only returns from
    // that function. Without this check the account would be made on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
  }

  // Serves with the metrics endpoint and connects the account.
  void Start() {
    // Kept in a member because the metrics test reads from this port and the restart test serves
    // on it a second time.
    metrics_port = sentry::testing::UnusedPort();
    Serve({"--metrics-http-port", std::to_string(metrics_port)});
    // A fatal failure inside Serve ends Serve alone, so it is looked for here before the account
    // tries to connect.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(acc->Connect(At()));
  }
  // W and C served by the test actors.
  void StartActors(Behaviour w_behaviour, Behaviour c_behaviour = Behaviour::kSucceed) {
    auto w_actor = TestActor::Start(acc->bus, acc->ActorID("W"), w_behaviour);
    ASSERT_TRUE(w_actor.ok()) << w_actor.error().message();
    // Moved into the fixture so that the actor goes on serving after this method returns, until
    // the test ends or resets it.
    W = std::move(*w_actor);
    auto c_actor = TestActor::Start(acc->bus, acc->ActorID("C"), c_behaviour);
    ASSERT_TRUE(c_actor.ok()) << c_actor.error().message();
    C = std::move(*c_actor);
  }
  // Sets one configuration entry of an actor in the storage (read by the
  // director when it makes the actor's handler).
  void Configure(const std::string& actor, const std::string& key, const std::string& value) {
    auto a = storages_->actors->Get(ctx, acc->ActorID(actor));
    ASSERT_TRUE(a);
    // This appends an entry and writes the whole actor record back; an entry already there with
    // the same key is not replaced. Call it before Start, so that the value is stored by the time
    // the handler is made.
    auto* e = a->add_config();
    e->set_key(key);
    e->set_value(value);
    auto r = storages_->actors->Update(ctx, *a);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // E emits the fragments; gives the process they started.
  api::UUID EmitThrough(const std::vector<vesk::Envelope>& fragments) {
    // EXPECT rather than ASSERT throughout, as gtest's fatal assertions need a function returning
    // void. The fragments must not be empty: the first one gives the envelope ID by which the
    // process is found.
    auto err = Emit(acc->Broker("E"), fragments);
    EXPECT_FALSE(err) << err.message();
    std::optional<storage::Process> p;
    const api::UUID envelope = api::MustUUIDFromBytes(fragments.front().id());
    EXPECT_TRUE(Eventually([&] {
      p = services::testing::ProcessOfTrigger(*storages_, envelope);
      return p.has_value();
    }));
    // If no process turned up in time, the failure is already recorded and the caller gets the
    // zero ID.
    return p ? p->ID : api::UUID();
  }
  // A small envelope of one fragment.
  api::UUID EmitSmall() { return EmitThrough(Fragments(NewID(), "vesk.test", 1, 100)); }

  std::optional<storage::JobState> Job(const api::UUID& process, const std::string& actor, const std::string& node) {
    return services::testing::JobOf(*storages_, process, acc->ActorID(actor), node);
  }
  ::testing::AssertionResult JobIs(const api::UUID& process, const std::string& actor, const std::string& node,
                                   vesk::ActorProcessingState_Status status) {
    // An AssertionResult converts to bool, so the same check serves in EXPECT_TRUE, where its
    // message shows the status found, and as a condition polled by Eventually.
    auto j = Job(process, actor, node);
    if (!j) return ::testing::AssertionFailure() << "no job for " << actor << "/" << node;
    if (j->Status != status) {
      return ::testing::AssertionFailure() << "job " << actor << "/" << node << " is "
                                           << vesk::ActorProcessingState_Status_Name(j->Status)
                                           << (j->Detached ? " (detached)" : "");
    }
    return ::testing::AssertionSuccess();
  }
  std::string ProcessLog(const api::UUID& process) { return services::testing::ProcessLog(*storages_, process); }
  bool Online(const std::string& actor) {
    auto a = storages_->actors->Get(ctx, acc->ActorID(actor));
    // An actor missing from the storage counts as offline too.
    return a && a->online();
  }
  // Names a job by process and node only. The actor is not part of it: the director gets the actor
  // ID as a separate argument and joins the two into the job's ID.
  static vesk::ProcessingContext Context(const api::UUID& process, const std::string& node) {
    vesk::ProcessingContext c;
    c.set_processid(process.ToBytes());
    c.set_nodeid(node);
    return c;
  }
  // Every match of the pattern's first group in the text, in order.
  static std::vector<std::string> All(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    // The iterator keeps a pointer to the regex, so the regex has to be a named object that
    // outlives the loop. The pattern needs at least one group, as group 1 is what is collected.
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  utils::Context ctx = utils::Context::Background();
  int metrics_port = 0;
  std::unique_ptr<services::testing::TestAccount> acc;
  // Members are destroyed in reverse order, so C and W go before acc, on whose bus they were
  // started.
  std::unique_ptr<TestActor> W, C;
};

TEST_F(DirectorE2ETest, AnEnvelopeOf300KiBGoesThroughTheEchoWorkerToDone) {
  Start();
  StartActors(Behaviour::kEcho);
  const api::UUID envelope = NewID();
  // 300 items of 1 KiB, cut at 102400 bytes: three stored fragments.
  const auto fragments = Fragments(envelope, {NewEvent("vesk.test", services::testing::Items(300, 1024))}, 102400);
  ASSERT_EQ(fragments.size(), 3u);
  const api::UUID process = EmitThrough(fragments);
  auto st = WaitForProcess(*storages_, process);
  ASSERT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(process) << Log();

  auto calls = W->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.failure, "");
  ASSERT_EQ(call.request.inputs_size(), 1);
  EXPECT_EQ(api::MustUUIDFromBytes(call.request.context().processid()), process);
  EXPECT_EQ(call.request.context().nodeid(), "w");
  EXPECT_EQ(call.request.inputs(0).name(), "default");
  EXPECT_EQ(api::MustUUIDFromBytes(call.request.inputs(0).envelope().id()), envelope);
  // The request carries what fits in 102400 bytes of the stored envelope.
  EXPECT_LE(call.request.inputs(0).envelope().ByteSizeLong(), 102400u);
  // The lower bound is 102400 - 2048 = 100352 bytes. With items of 1 KiB, a request below it would
  // have left out items that still fitted.
  EXPECT_GT(call.first_bytes, 102400u - 2 * 1024) << call.first_bytes;
  // An incomplete position tells W that more is to be fetched. The read total of 300 * 1024 =
  // 307200 bytes then proves that it fetched the rest, and the item comparison that nothing was
  // lost or reordered.
  EXPECT_FALSE(call.request.inputs(0).position().complete());
  EXPECT_EQ(call.read_bytes, 300u * 1024);
  EXPECT_EQ(call.items, ItemsOf(fragments));

  ASSERT_TRUE(C->WaitForCalls(1));
  auto c_calls = C->Calls();
  ASSERT_EQ(c_calls.size(), 1u);
  // C's input has to be the envelope W recorded as its output, which ties the two steps of the
  // pipeline together.
  EXPECT_EQ(api::MustUUIDFromBytes(c_calls[0].request.inputs(0).envelope().id()), call.output);

  EXPECT_TRUE(JobIs(process, "W", "w", kSUCCESS)) << ProcessLog(process);
  EXPECT_TRUE(JobIs(process, "C", "c", kSUCCESS)) << ProcessLog(process);

  // The job metrics of the default registry, on the daemon's endpoint.
  const std::regex total(
      "\nvesk_service_director_job_total_time_seconds\\{actor=\"W\",node=\"w\",pipeline=\"line\","
      "pipeline_version=\"1\",service=\"director\",status=\"success\",quantile=\"0.9\"\\} [0-9.e+-]+\n");
  std::string body;
  // The value pattern does not match NaN, which a Prometheus summary reports for a quantile
  // without observations, so a match means that a job time was really observed.
  EXPECT_TRUE(Eventually([&] {
    body = server::testing::HTTPGet(metrics_port, "/metrics").body;
    return std::regex_search(body, total);
  })) << body;
}

TEST_F(DirectorE2ETest, ADetachedJobIsEndedByProcessingEnd) {
  Start();
  StartActors(Behaviour::kDetach);
  const api::UUID process = EmitSmall();
  ASSERT_TRUE(W->WaitForCalls(1));
  // That W recorded the call does not mean that the director has stored its outcome yet, so the
  // job's state is polled.
  ASSERT_TRUE(Eventually([&] {
    auto j = Job(process, "W", "w");
    return j && j->Detached && j->Status == vesk::ActorProcessingState::RUNNING;
  })) << ProcessLog(process);

  auto running = W->RunningRequests();
  ASSERT_TRUE(running.ok()) << running.error().message();
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ(api::MustUUIDFromBytes((*running)[0].context().processid()), process);
  EXPECT_EQ((*running)[0].context().nodeid(), "w");
  ASSERT_EQ((*running)[0].inputs_size(), 1);
  // The listing is built anew from the stored job and its inputs, so it has to lead to the same
  // envelope as the original call.
  EXPECT_EQ((*running)[0].inputs(0).envelope().id(), W->Calls()[0].request.inputs(0).envelope().id());

  // Refused ends change nothing.
  EXPECT_EQ(RPCFailure(W->End(Context(process, "w"), vesk::ActorProcessingState::RUNNING)),
            "CLIENT: invalid status: RUNNING");
  // The director checks the process first, then the status, then the job. An unknown process
  // therefore fails on the process even with a valid status, while RUNNING on a known process
  // fails on the status.
  const api::UUID nowhere = NewID();
  EXPECT_EQ(RPCFailure(W->End(Context(nowhere, "w"), kSUCCESS)), "CLIENT: no such process: " + nowhere.String());
  // Node "c" exists in the pipeline, but its job belongs to C. The job ID is made from the calling
  // actor, so W asking for it finds no job.
  EXPECT_EQ(RPCFailure(W->End(Context(process, "c"), kSUCCESS)),
            "CLIENT: no such job: " + process.String() + "/" + acc->ActorID("W").String() + "/c");
  EXPECT_TRUE(JobIs(process, "W", "w", vesk::ActorProcessingState::RUNNING));
  EXPECT_EQ(storages_->processes->GetState(ctx, process).Status, vesk::Process_Status_RUNNING);

  auto err = W->End(Context(process, "w"), kSUCCESS, {"done later"});
  ASSERT_FALSE(err) << err.message();
  auto st = WaitForProcess(*storages_, process);
  ASSERT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(process);
  // No polling is needed: the node end is recorded before the job's state is saved, but End has
  // returned by now, and it returns after both.
  EXPECT_TRUE(JobIs(process, "W", "w", kSUCCESS));
  EXPECT_TRUE(Has(ProcessLog(process), "done later")) << ProcessLog(process);
  running = W->RunningRequests();
  ASSERT_TRUE(running.ok()) << running.error().message();
  EXPECT_TRUE(running->empty());

  // A second end is harmless.
  err = W->End(Context(process, "w"), kSUCCESS);
  // The stored status equals the one sent, so the director answers without an error before it logs
  // or records anything.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(storages_->processes->GetState(ctx, process).Status, kDONE);
  EXPECT_EQ(C->CallCount(), 0u);  // W sent nothing on
}

// A pause does not stop a detached job at its actor: the resume leaves it
// there and offers the process's open jobs only.
TEST_F(DirectorE2ETest, AResumeDoesNotCallADetachedJobAgain) {
  Start();
  StartActors(Behaviour::kDetach);
  auto detached = [&](const api::UUID& p) {
    auto j = Job(p, "W", "w");
    return j && j->Detached && j->Status == vesk::ActorProcessingState::RUNNING;
  };
  const api::UUID process = EmitSmall();
  ASSERT_TRUE(Eventually([&] { return detached(process); })) << ProcessLog(process);

  std::unique_ptr<services::testing::TestAccount> admin;
  auto ctl = ConnectOperator("admin", admin);
  ASSERT_TRUE(ctl);
  // The job is RUNNING and detached through both cycles. A resume that submitted it again would
  // show up below as a further call for this process.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_FALSE(ctl->ProcessControl(process, vesk::control::ProcessControlRequest::PAUSE));
    ASSERT_FALSE(ctl->ProcessControl(process, vesk::control::ProcessControlRequest::RESUME));
  }
  ctl->Close();
  EXPECT_EQ(storages_->processes->GetState(ctx, process).Status, vesk::Process_Status_RUNNING);

  // W's jobs are called in turn: once the next process's job is called,
  // whatever the resumes submitted was called before it.
  const api::UUID next = EmitSmall();
  // Counts W's calls for one process; each comparison adds 0 or 1.
  auto calls = [&](const api::UUID& p) {
    size_t n = 0;
    for (const auto& c : W->Calls()) n += api::MustUUIDFromBytes(c.request.context().processid()) == p;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return detached(next); })) << ProcessLog(next) << Log();
  EXPECT_EQ(calls(next), 1u);
  EXPECT_EQ(calls(process), 1u);
  EXPECT_EQ(W->CallCount(), 2u);

  // Still the actor's: listed, and ended by it.
  auto running = W->RunningRequests();
  ASSERT_TRUE(running.ok()) << running.error().message();
  EXPECT_EQ(running->size(), 2u);
  for (const auto& p : {process, next}) {
    auto err = W->End(Context(p, "w"), kSUCCESS);
    ASSERT_FALSE(err) << err.message();
    auto st = WaitForProcess(*storages_, p);
    EXPECT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(p);
  }
}

// W ends its job through the Director before it answers RUNNING, as the
// client library does for a handler that detached and ended before it
// returned: the end stands. A second end is checked against it.
TEST_F(DirectorE2ETest, AnEndBeforeTheReplyStandsAndASecondEndIsChecked) {
  Start();
  StartActors(Behaviour::kEndEarly);
  const api::UUID process = EmitSmall();
  // DONE can be reached while W's call is still open, because the end sent by the actor records
  // the node end by itself. That is why the test goes on to a second process before it looks at
  // the job.
  auto st = WaitForProcess(*storages_, process);
  ASSERT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(process) << Log();
  // W's jobs run in turn: once the next one is done, the first run is over.
  W->Set(Behaviour::kEcho);
  const api::UUID next = EmitSmall();
  st = WaitForProcess(*storages_, next);
  ASSERT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(next) << Log();
  EXPECT_TRUE(JobIs(process, "W", "w", kSUCCESS)) << ProcessLog(process);
  auto running = W->RunningRequests();
  ASSERT_TRUE(running.ok()) << running.error().message();
  EXPECT_TRUE(running->empty());

  const std::string job = process.String() + "/" + acc->ActorID("W").String() + "/w";
  EXPECT_EQ(RPCFailure(W->End(Context(process, "w"), vesk::ActorProcessingState::ERROR, {"late"})),
            "CLIENT: job " + job + " has ended already: SUCCESS");
  // The same status is accepted as a retry and answered before the messages are logged, so "again"
  // must not appear in the process log. "late" is missing because its end was refused.
  auto err = W->End(Context(process, "w"), kSUCCESS, {"again"});
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(JobIs(process, "W", "w", kSUCCESS));
  EXPECT_EQ(storages_->processes->GetState(ctx, process).Status, kDONE);
  size_t ends = 0;
  // Just one node end may be in the log, the early one. Neither the reply RUNNING nor the two
  // later ends may add another.
  for (const auto& e : storages_->processes->GetProcessLogEntries(ctx, process)) ends += e.ProcessNodeEnd.has_value();
  EXPECT_EQ(ends, 1u);
  EXPECT_FALSE(Has(ProcessLog(process), "late")) << ProcessLog(process);
  EXPECT_FALSE(Has(ProcessLog(process), "again")) << ProcessLog(process);
}

TEST_F(DirectorE2ETest, ASilentWorkerIsMarkedOfflineAfterFiveTimeOutsAndServedWhenBack) {
  Start();
  StartActors(Behaviour::kSilent);
  const api::UUID process = EmitSmall();
  // Five calls of 5 s each.
  ASSERT_TRUE(Eventually([&] { return !Online("W"); }, 60s)) << ProcessLog(process) << Log();
  // Polled on its own, as seeing W offline does not yet prove that the job was stored as PENDING.
  ASSERT_TRUE(Eventually([&] { return JobIs(process, "W", "w", vesk::ActorProcessingState::PENDING); }))
      << ProcessLog(process);
  const std::string log = ProcessLog(process);
  // Comparing the whole list catches a counter that starts over, a skipped number and a sixth
  // attempt alike.
  EXPECT_EQ(All(log, "WARNING agent is unresponsive, ([0-9]+) time"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}))
      << log;
  EXPECT_EQ(W->CallCount(), 5u);

  // Back and answering: the pushed-back job runs again.
  W->Set(Behaviour::kEcho);
  // Ready comes after the change of behaviour; the other way round, the waiting job could meet the
  // silent worker again.
  ASSERT_FALSE(W->Ready());
  auto st = WaitForProcess(*storages_, process);
  EXPECT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(process);
}

TEST_F(DirectorE2ETest, ATooBusyWorkerIsWaitedForUpToTheConfiguredMaximum) {
  // Stored before the daemon starts, because the delay limit is read when W's handler is made.
  Configure("W", "vesk.director.delay.max", "3s");
  Start();
  StartActors(Behaviour::kTooBusy);
  W->SetBusyReason("busy with a test");
  const api::UUID process = EmitSmall();
  std::string log;
  // The fourth message is due after waits of 1 + 2 + 3 = 6 s, well within the 60 s. The log is
  // kept outside the lambda so that the text checked below is the one that met the condition.
  ASSERT_TRUE(Eventually(
      [&] {
        log = ProcessLog(process);
        return All(log, "Actor too busy\\. Waiting ([0-9a-z.]+) before next attempt").size() >= 4;
      },
      60s))
      << log << Log();
  auto waits = All(log,
                   "WARNING Actor too busy\\. Waiting ([0-9a-z.]+) before next attempt\\. "
                   "Reason given: busy with a test\n");
  ASSERT_GE(waits.size(), 4u) << log;
  // A fifth wait may have been logged before the poll saw the fourth, so only the first four are
  // compared: 1s, 2s, then 3s where doubling would give 4s, and 3s again.
  waits.resize(4);
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "3s", "3s"})) << log;

  // No Ready is needed here: a busy worker is still called after each wait, so the next attempt
  // finds it answering.
  W->Set(Behaviour::kEcho);
  auto st = WaitForProcess(*storages_, process);
  EXPECT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(process);
  EXPECT_TRUE(JobIs(process, "W", "w", kSUCCESS));
}

TEST_F(DirectorE2ETest, AWorkerLeavingDuringACallGetsTheJobAgainWhenBack) {
  Start();
  StartActors(Behaviour::kLeave);
  const api::UUID process = EmitSmall();
  ASSERT_TRUE(W->WaitForTaken(1));
  ASSERT_TRUE(Eventually([&] { return !Online("W"); })) << ProcessLog(process);
  ASSERT_TRUE(Eventually([&] { return JobIs(process, "W", "w", vesk::ActorProcessingState::PENDING); }))
      << ProcessLog(process) << Log();
  // Losing the worker puts the job back but must not end the process.
  EXPECT_EQ(storages_->processes->GetState(ctx, process).Status, vesk::Process_Status_RUNNING);

  W->Set(Behaviour::kEcho);
  ASSERT_FALSE(W->Ready());
  auto st = WaitForProcess(*storages_, process);
  EXPECT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(process) << Log();
  // Two calls are expected, the one W left and the repeat. The last one must have run with the new
  // behaviour.
  ASSERT_TRUE(W->WaitForCalls(2));
  EXPECT_EQ(W->Calls().back().behaviour, Behaviour::kEcho);
  EXPECT_TRUE(JobIs(process, "W", "w", kSUCCESS));
}

TEST_F(DirectorE2ETest, ADaemonRestartedDuringACallRunsTheJobAgain) {
  Start();
  StartActors(Behaviour::kHold);
  const api::UUID process = EmitSmall();
  ASSERT_TRUE(W->WaitForTaken(1));
  // The daemon has to exit with 0 even though W still holds a call.
  ASSERT_EQ(Terminate(), 0) << Log();
  W.reset();
  C.reset();
  // Checked without polling: the daemon has exited and writes nothing more, so the job must have
  // been put back before it went.
  EXPECT_TRUE(JobIs(process, "W", "w", vesk::ActorProcessingState::PENDING)) << ProcessLog(process);

  // Does the steps of Start again but keeps the metrics port chosen earlier. The account has to
  // reconnect before the actors are made anew on its bus.
  Serve({"--metrics-http-port", std::to_string(metrics_port)});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(acc->Connect(At()));
  StartActors(Behaviour::kEcho);
  auto st = WaitForProcess(*storages_, process, std::nullopt, 60s);
  EXPECT_EQ(st.Status, kDONE) << st.Fmt() << ProcessLog(process) << Log();
  EXPECT_TRUE(JobIs(process, "W", "w", kSUCCESS));
  EXPECT_TRUE(JobIs(process, "C", "c", kSUCCESS));
}

TEST_F(DirectorE2ETest, AStalledInputCancelsTheJobAndFailsTheProcess) {
  Start();
  StartActors(Behaviour::kEcho);
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 2, 100);
  ASSERT_EQ(fragments.size(), 2u);
  // Only the first fragment: W reads it, then waits on Retrieve for the
  // rest, which never comes; after 30 s the envelope is declared stalled.
  const api::UUID process = EmitThrough({fragments[0]});
  ASSERT_TRUE(W->WaitForTaken(1));
  // The limit of 90 s leaves room for the 30 s after which the envelope is declared stalled.
  auto st = WaitForProcess(*storages_, process, std::nullopt, 90s);
  ASSERT_EQ(st.Status, vesk::Process_Status_ERROR) << st.Fmt() << ProcessLog(process) << Log();
  EXPECT_EQ(st.StatusReason, "Canceled: Envelope " + envelope.String() + " status is STALLED");
  // W's job was cancelled before it finished, so nothing may have reached C.
  EXPECT_EQ(C->CallCount(), 0u);
}

}  // namespace
}  // namespace vesk::director
