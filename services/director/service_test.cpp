// The director service on the SQL storages of a test database and a real
// NATS server, with the sentinel for its actor map and core events
// published by the test: jobs from ready nodes, a doubled event, pause and
// resume (detached jobs left to their actors), a failing actor read that
// the loop survives and retries, and hand-overs once the service stopped.
#include "services/director/service.h"

#include <gtest/gtest.h>

#include "client/api/busrpc/rpc.h"
#include "services/director/handler_fixture_test.h"
#include "services/sentinel/sentinel.h"
#include "storage/actor_storage.h"

namespace vesk::services::director {
namespace {

using namespace std::chrono_literals;
using testfix::Agent;
using testfix::HandlerTest;
using testing::Eventually;
using S = vesk::ActorProcessingState;

// The actor storage, failing the first reads of one actor.
class FlakyActors : public storage::ActorStorage {
 public:
  FlakyActors(std::shared_ptr<storage::ActorStorage> s, api::UUID failing) : s_(std::move(s)), failing_(failing) {}
  utils::Result<vesk::Actor> Create(const utils::Context& c, const vesk::Actor& a) override { return s_->Create(c, a); }
  void Delete(const utils::Context& c, const api::UUID& id) override { s_->Delete(c, id); }
  std::optional<vesk::Actor> Get(const utils::Context& c, const api::UUID& id) override {
    if (id == failing_ && failures > 0) {
      failures--;
      throw utils::Exception("actor read failed");
    }
    return s_->Get(c, id);
  }
  std::optional<vesk::Actor> GetByName(const utils::Context& c, const std::string& n) override {
    return s_->GetByName(c, n);
  }
  utils::Error JustSeen(const utils::Context& c, const api::UUID& id) override { return s_->JustSeen(c, id); }
  std::vector<vesk::Actor> List(const utils::Context& c) override { return s_->List(c); }
  std::vector<vesk::Actor> ListAccount(const utils::Context& c, const api::UUID& a) override {
    return s_->ListAccount(c, a);
  }
  std::vector<vesk::Actor> ListKind(const utils::Context& c, vesk::Actor_Kind k) override { return s_->ListKind(c, k); }
  std::vector<vesk::Actor> ListRole(const utils::Context& c, vesk::Actor_Kind k, const std::string& r) override {
    return s_->ListRole(c, k, r);
  }
  utils::Error MarkUnresponsive(const utils::Context& c, const api::UUID& id, const utils::Time& d) override {
    return s_->MarkUnresponsive(c, id, d);
  }
  void SetEventHandlers(storage::ActorEventHandler up, storage::ActorEventHandler down) override {
    s_->SetEventHandlers(std::move(up), std::move(down));
  }
  utils::Error SetOnline(const utils::Context& c, const api::UUID& id, bool online) override {
    return s_->SetOnline(c, id, online);
  }
  utils::Result<vesk::Actor> Update(const utils::Context& c, const vesk::Actor& a) override { return s_->Update(c, a); }
  std::atomic<int> failures{1};

 private:
  std::shared_ptr<storage::ActorStorage> s_;
  api::UUID failing_;
};

// The job storage, failing the first NewJob calls as a database that went
// away does: before storing the job, or after (the commit never heard of).
class FlakyJobs : public storage::JobStorage {
 public:
  FlakyJobs(std::shared_ptr<storage::JobStorage> s, bool storedAnyway) : s_(std::move(s)), storedAnyway_(storedAnyway) {}
  storage::JobState GetState(const utils::Context& c, const storage::JobID& id) override { return s_->GetState(c, id); }
  std::optional<storage::JobState> FindState(const utils::Context& c, const storage::JobID& id) override {
    return s_->FindState(c, id);
  }
  utils::Result<std::unique_ptr<storage::JobList>> ListDetachedJobByActor(const utils::Context& c,
                                                                         const api::UUID& a) override {
    return s_->ListDetachedJobByActor(c, a);
  }
  std::vector<storage::Job> ListJobByProcess(const utils::Context& c, const api::UUID& p) override {
    return s_->ListJobByProcess(c, p);
  }
  std::vector<storage::Job> ListPendingJobByActor(const utils::Context& c, const api::UUID& a,
                                                  const std::optional<storage::JobID>& after, size_t limit) override {
    return s_->ListPendingJobByActor(c, a, after, limit);
  }
  std::vector<storage::Job> ListRunningJobByEnvelopeID(const utils::Context& c, const api::UUID& e) override {
    return s_->ListRunningJobByEnvelopeID(c, e);
  }
  void NewJob(const utils::Context& c, const storage::JobID& id, const storage::JobState& st) override {
    if (failures > 0) {
      failures--;
      if (storedAnyway_) s_->NewJob(c, id, st);
      throw utils::Exception("connection to the database lost");
    }
    s_->NewJob(c, id, st);
  }
  utils::Error Purge(const utils::Context& c, const std::vector<api::UUID>& p) override { return s_->Purge(c, p); }
  void SetState(const utils::Context& c, const storage::JobID& id, const storage::JobState& st) override {
    s_->SetState(c, id, st);
  }
  std::vector<storage::Job> TakeOverAbandonedJobs(const utils::Context& c) override {
    return s_->TakeOverAbandonedJobs(c);
  }
  std::atomic<int> failures{0};

 private:
  std::shared_ptr<storage::JobStorage> s_;
  bool storedAnyway_;
};

class DirectorServiceTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sentinel::Options so;
    so.Conn = nc;
    so.Logger = log;
    so.ActorStorage = st->actors;
    sentinelSvc = sentinel::NewService(ctx, so);
    ASSERT_FALSE(sentinelSvc->Startup());
    events = std::make_shared<api::CoreEventsHandler>(ctx, nc, std::make_shared<api::UnimplementedCoreEventsServer>());
  }
  void TearDown() override {
    if (director) director->Shutdown();
    if (sentinelSvc) sentinelSvc->Shutdown();
    HandlerTest::TearDown();
  }

  void StartDirector(std::shared_ptr<storage::ActorStorage> actors = nullptr,
                     std::shared_ptr<storage::JobStorage> jobs = nullptr) {
    Options o;
    o.Conn = nc;
    o.Logger = log;
    o.ActorStorage = actors ? actors : st->actors;
    o.EnvelopeStorage = st->envelopes;
    o.LogStorage = st->logs;
    o.ProcessManager = st->processManager;
    o.JobStorage = jobs ? jobs : st->jobs;
    o.CallTimeout = 1s;
    o.ReadyNodeSweepInterval = sweepInterval;
    o.ReadyNodeSweepGrace = sweepGrace;
    director = NewService(ctx, o);
    ASSERT_FALSE(director->Startup());
  }

  void ActorUp(const vesk::Actor& a) {
    vesk::CoreEvent ev;
    ev.set_name("up");
    *ev.mutable_actor() = a;
    ASSERT_FALSE(events->ActorPublish(ev));
  }
  vesk::ProcessNodeReadyEvent Ready(const api::UUID& process) {
    vesk::ProcessNodeReadyEvent ev;
    ev.set_processid(process.ToBytes());
    ev.set_actorid(wID.ToBytes());
    ev.set_nodeid("w");
    return ev;
  }
  void PublishStatus(const api::UUID& process, vesk::Process_Status old, vesk::Process_Status now) {
    ASSERT_FALSE(st->processes->SetStatus(ctx, process, now, ""));
    vesk::CoreEvent ev;
    ev.set_name("status");
    ev.mutable_process()->set_id(process.ToBytes());
    ev.mutable_process()->set_status(now);
    ev.set_processoldstatus(old);
    ASSERT_FALSE(events->ProcessPublish(ev));
  }
  // A routed process for the worker, with no job yet.
  api::UUID Routed() {
    auto fragments = testing::Fragments(testing::NewID(), testfix::kType, 1, 10);
    auto p = testing::RoutedProcess(*st, em, fragments, testfix::kType);
    if (!p.ok()) throw utils::Exception(p.error());
    return p->ID;
  }
  storage::JobID WorkerJobID(const api::UUID& process) const { return {process, {wID, "w"}}; }
  // The process's state as the core leaves it once the worker's node is
  // ready: the node active with its input started, changed at `changed`.
  void ReadyState(const api::UUID& process, vesk::Process_Status status, const utils::Time& changed) {
    storage::ProcessState state;
    state.Status = status;
    state.NodeStatesChanged = changed;
    auto& node = state.NodeStates[{wID, "w"}];
    node.Status = storage::ProcessNodeActive;
    node.Input = storage::ProcessNodeIOStarted;
    auto up = st->processes->GetStateUpdater(ctx, process);
    ASSERT_FALSE(up->Set(ctx, state));
    ASSERT_FALSE(up->Unlock());
  }

  std::chrono::nanoseconds sweepInterval{0};
  std::chrono::nanoseconds sweepGrace{0};

  std::shared_ptr<sentinel::Service> sentinelSvc;
  std::shared_ptr<api::CoreEventsHandler> events;
  std::shared_ptr<Service> director;
};

TEST_F(DirectorServiceTest, ANodeReadyEventBecomesAJobThatRuns) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  StartDirector();
  EXPECT_EQ(director->GetName(), "director");
  EXPECT_EQ(director->ShutdownTimeout(), std::chrono::seconds(60));
  ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
  ActorUp(*st->actors->Get(ctx, wID));
  auto process = Routed();
  ASSERT_FALSE(events->ProcessNodeReadyPublish(Ready(process)));
  ASSERT_TRUE(Eventually([&] { return Status(WorkerJobID(process)) == S::SUCCESS; }));
  // The same event again: the job exists, the event is dropped.
  ASSERT_FALSE(events->ProcessNodeReadyPublish(Ready(process)));
  ASSERT_TRUE(Eventually([&] { return LogHas("could not store the job of a ready node, event dropped"); }));
  EXPECT_TRUE(LogHas(R"("process-id":")" + process.String()));
  EXPECT_TRUE(LogHas(R"("node-id":"w")"));
  EXPECT_EQ(agent->Calls(), 1);
  EXPECT_FALSE(director->Shutdown());
  EXPECT_FALSE(director->MainLoopRunning());
}

// A ready node whose event never came gets its job: at start, whatever
// the age of its state; later, once its state is older than the grace.
// Not for a paused process, and not again for a node that has its job.
TEST_F(DirectorServiceTest, ReadyNodesWithoutAnEventGetTheirJobs) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
  const auto atStart = Routed();
  ReadyState(atStart, vesk::Process::RUNNING, utils::Time::Now().Add(-1ms));
  const auto paused = Routed();
  ReadyState(paused, vesk::Process::PAUSED, utils::Time::Now().Add(-2h));
  sweepInterval = 100ms;
  sweepGrace = 1h;
  StartDirector();
  ASSERT_TRUE(Eventually([&] { return Status(WorkerJobID(atStart)) == S::SUCCESS; })) << lines->Contents();
  EXPECT_TRUE(LogHas("job of a ready node made, its ready event was lost"));

  // Stored first, so that the sweep that finds the old one looked at it.
  const auto recent = Routed();
  ReadyState(recent, vesk::Process::RUNNING, utils::Time::Now());
  const auto old = Routed();
  ReadyState(old, vesk::Process::RUNNING, utils::Time::Now().Add(-2h));
  ASSERT_TRUE(Eventually([&] { return Status(WorkerJobID(old)) == S::SUCCESS; })) << lines->Contents();
  EXPECT_FALSE(st->jobs->FindState(ctx, WorkerJobID(recent)));
  EXPECT_FALSE(st->jobs->FindState(ctx, WorkerJobID(paused)));
  EXPECT_EQ(agent->Calls(), 2);
  EXPECT_FALSE(LogHas("could not store the job of a ready node"));
}

// A ready node whose job could not be stored is not lost: the job is
// stored again until the database answers, then runs once. The failure
// came before the job was stored, or after (its commit never heard of).
class JobStoredAgainTest : public DirectorServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JobStoredAgainTest, AfterTheDatabaseFailed) {
  const bool storedAnyway = GetParam();
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  auto flaky = std::make_shared<FlakyJobs>(st->jobs, storedAnyway);
  flaky->failures = storedAnyway ? 1 : 2;
  ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
  StartDirector(nullptr, flaky);
  auto process = Routed();
  ASSERT_FALSE(events->ProcessNodeReadyPublish(Ready(process)));
  ASSERT_TRUE(Eventually([&] { return Status(WorkerJobID(process)) == S::SUCCESS; }, 30s)) << lines->Contents();
  EXPECT_TRUE(LogHas("could not store the job of a ready node, trying again"));
  EXPECT_FALSE(LogHas("event dropped"));
  EXPECT_EQ(agent->Calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Failures, JobStoredAgainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StoredButNotHeard" : "NotStored"; });

// An actor online when the director starts gets its handler before any
// event, and its stored pending jobs run.
TEST_F(DirectorServiceTest, ActorsOnlineAtStartRunTheirPendingJobs) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
  auto job = WorkerJob();
  StartDirector();
  ASSERT_TRUE(Eventually([&] { return Status(job) == S::SUCCESS; }));
}

// A pause ends the wait after a too-busy answer; the resume submits the
// job again and it runs.
TEST_F(DirectorServiceTest, PauseGivesUpAndResumeRunsAgain) {
  std::atomic<bool> resumed{false};
  Serve(std::make_shared<Agent>([&](auto&, auto&, auto& send) {
    if (!resumed) return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "later");
    return Reply(send, S::SUCCESS);
  }));
  ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
  StartDirector();
  auto process = Routed();
  ASSERT_FALSE(st->processes->SetStatus(ctx, process, vesk::Process::RUNNING, ""));
  ASSERT_FALSE(events->ProcessNodeReadyPublish(Ready(process)));
  ASSERT_TRUE(Eventually([&] { return agent->Calls() >= 1; }));
  PublishStatus(process, vesk::Process::RUNNING, vesk::Process::PAUSED);
  ASSERT_TRUE(Eventually([&] { return LogHas("job given up: its process was paused or cancelled"); }, 30s));
  EXPECT_EQ(Status(WorkerJobID(process)), S::PENDING);
  resumed = true;
  PublishStatus(process, vesk::Process::PAUSED, vesk::Process::RUNNING);
  ASSERT_TRUE(Eventually([&] { return LogHas("rescheduling processings"); }));
  ASSERT_TRUE(Eventually([&] { return Status(WorkerJobID(process)) == S::SUCCESS; }));
}

// A resume submits the process's open jobs again, but not one its actor
// took and detached: that one still runs at the actor.
TEST_F(DirectorServiceTest, AResumeLeavesTheDetachedJobsToTheirActors) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::RUNNING); }));
  ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
  StartDirector();
  auto detached = Routed();
  ASSERT_FALSE(st->processes->SetStatus(ctx, detached, vesk::Process::RUNNING, ""));
  ASSERT_FALSE(events->ProcessNodeReadyPublish(Ready(detached)));
  // The job is stored by the director: not there at first.
  auto isDetached = [&](const api::UUID& process) {
    return Status(WorkerJobID(process)) == S::RUNNING && State(WorkerJobID(process)).Detached;
  };
  ASSERT_TRUE(Eventually([&] { return isDetached(detached); }));
  // A job left PENDING while its process was paused.
  auto pending = Routed();
  ASSERT_FALSE(st->processes->SetStatus(ctx, pending, vesk::Process::RUNNING, ""));
  PublishStatus(pending, vesk::Process::RUNNING, vesk::Process::PAUSED);
  storage::Job job;
  static_cast<storage::JobID&>(job) = WorkerJobID(pending);
  job.CreatedAt = utils::Time::Now();
  job.Status = S::PENDING;
  st->jobs->NewJob(ctx, job, job);

  PublishStatus(detached, vesk::Process::RUNNING, vesk::Process::PAUSED);
  PublishStatus(detached, vesk::Process::PAUSED, vesk::Process::RUNNING);
  PublishStatus(pending, vesk::Process::PAUSED, vesk::Process::RUNNING);
  // The status events are handled in turn: the second resume's job ran
  // after the first resume was handled.
  ASSERT_TRUE(Eventually([&] { return isDetached(pending); }));
  const std::string text = lines->Contents();
  size_t resubmitted = 0;
  for (size_t at = text.find("rescheduling processings"); at != std::string::npos;
       at = text.find("rescheduling processings", at + 1)) {
    resubmitted++;
  }
  EXPECT_EQ(resubmitted, 1u);
  EXPECT_EQ(agent->Calls(), 2);
}

// The first read of the actor fails: the event is dropped, the loop goes
// on, and the actor, still online, gets its handler a little later.
TEST_F(DirectorServiceTest, AFailedActorReadIsRetriedWhileTheActorIsOnline) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  auto flaky = std::make_shared<FlakyActors>(st->actors, wID);
  auto job = WorkerJob();
  StartDirector(flaky);
  ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
  ActorUp(*st->actors->Get(ctx, wID));
  ASSERT_TRUE(Eventually([&] { return LogHas("director: event dropped after a failure"); }));
  EXPECT_TRUE(LogHas("actor read failed"));
  EXPECT_TRUE(director->MainLoopRunning());
  ASSERT_TRUE(Eventually([&] { return Status(job) == S::SUCCESS; }, 30s));
  EXPECT_EQ(flaky->failures.load(), 0);
}

// Once the service stopped, the core-event handlers return at once; the
// job stays in the storage.
TEST_F(DirectorServiceTest, HandOversGiveUpOnceStopped) {
  StartDirector();
  ASSERT_FALSE(director->Shutdown());
  auto process = Routed();
  director->handleProcessNodeReady(Ready(process));
  vesk::CoreEvent paused;
  paused.set_name("status");
  paused.mutable_process()->set_id(process.ToBytes());
  paused.mutable_process()->set_status(vesk::Process::PAUSED);
  director->handleProcess(paused);
  vesk::CoreEvent resumed = paused;
  resumed.mutable_process()->set_status(vesk::Process::RUNNING);
  resumed.set_processoldstatus(vesk::Process::PAUSED);
  director->handleProcess(resumed);
  EXPECT_FALSE(director->MainLoopRunning());
}

}  // namespace
}  // namespace vesk::services::director
