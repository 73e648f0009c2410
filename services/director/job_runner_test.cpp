// The job runner through an actor handler, against an ActorAgent service
// in the test: the ends an actor reports, the retries by kind of failure,
// cancellations by the process, by the inputs and by the handler's stop,
// and a database failure in the middle of a run.
#include "services/director/job_runner.h"

#include <gtest/gtest.h>

#include "client/api/busrpc/rpc.h"
#include "client/api/enum_text.h"
#include "client/api/control/control.pb.h"
#include "services/director/handler_fixture_test.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"

namespace vesk::services::director {
namespace {

using namespace std::chrono_literals;
using testfix::Agent;
using testfix::Gate;
using testfix::HandlerTest;
using testing::Eventually;
using S = vesk::ActorProcessingState;

TEST(TooBusyDelayTest, GrowsByTheFactorUpToTheMaximum) {
  struct Case {
    std::chrono::nanoseconds max;
    int64_t factor;
    std::vector<std::chrono::nanoseconds> waits;  // for attempt counts 1, 2, ...
  };
  const std::vector<Case> cases = {
      {30min, 100, {1s, 2s, 4s, 8s}},
      {3s, 100, {1s, 2s, 3s, 3s}},
      {30min, 50, {1s, 1500ms, 2250ms}},
      // The first wait is 1 s whatever the maximum.
      {0s, 100, {1s, 0s, 0s}},
      {500ms, 100, {1s, 500ms}},
      // A huge factor reaches the maximum instead of overflowing.
      {30min, int64_t(1) << 40, {1s, 30min, 30min}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(TooBusyDelay(static_cast<unsigned>(i + 1), c.max, c.factor), c.waits[i])
          << "max " << c.max.count() << " factor " << c.factor << " attempt " << i + 1;
    }
  }
  EXPECT_EQ(utils::FormatDuration(TooBusyDelay(7, 30min, 100)), "1m4s");
  EXPECT_EQ(utils::FormatDuration(TooBusyDelay(20, 30min, 100)), "30m0s");
}

class JobRunnerTest : public HandlerTest {
 protected:
  // Starts the worker's handler, online, and gives it the job.
  void Run(const storage::Job& job) {
    presence->Set(wID, true);
    if (handler) {
      handler->Submit(job);
    } else {
      // A new handler finds the stored job itself.
      MakeHandler();
    }
    handler->Start();
  }
  bool WaitStatus(const storage::JobID& id, S::Status status) {
    return Eventually([&] { return Status(id) == status; });
  }
  bool Queued() {
    auto s = handler->queue().State();
    return s.HasCurrent || s.Buffered > 0;
  }
};

TEST_F(JobRunnerTest, AnEndInTheReplyEndsTheJob) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS));
  // The reply's end is saved at once; the call's bookkeeping after it.
  ASSERT_TRUE(Eventually([&] { return handler->RunningCount() == 0; }));
  auto state = State(job);
  EXPECT_FALSE(state.Detached);
  EXPECT_EQ(state.AttemptCount, 1u);
  EXPECT_FALSE(state.FirstAttempt.IsZero());
  EXPECT_EQ(state.EnvelopeIDs, std::vector<api::UUID>{inputEnvelope});
  // The request carried the job's context and the first fragment of its input.
  auto reqs = agent->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].context().processid(), processID.ToBytes());
  EXPECT_EQ(reqs[0].context().nodeid(), "w");
  ASSERT_EQ(reqs[0].inputs_size(), 1);
  EXPECT_EQ(reqs[0].inputs(0).envelope().id(), inputEnvelope.ToBytes());
  EXPECT_EQ(reqs[0].inputs(0).position().envelopeid(), inputEnvelope.ToBytes());
}

// What recovery and the end checks read is the status, the detached flag,
// the first attempt and the envelopes: a job ended in its reply is saved
// RUNNING (offered, with its inputs) and then ended, and nothing more,
// however many progress replies come before its end. The actor's last-seen
// time is stored once for answers that follow each other closely.
TEST_F(JobRunnerTest, AJobEndedInItsReplyIsSavedTwice) {
  struct Case {
    std::string name;
    int progress;  // RUNNING replies before the end
    S::Status end;
  };
  const std::vector<Case> cases = {
      {"success", 0, S::SUCCESS},
      {"error", 0, S::ERROR},
      {"success after progress", 3, S::SUCCESS},
  };
  st->Raw("CREATE TABLE writes (what text NOT NULL)");
  st->Raw(
      "CREATE FUNCTION count_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO writes VALUES "
      "(TG_TABLE_NAME || ' ' || TG_OP); RETURN NULL; END $$");
  st->Raw("CREATE TRIGGER count_job AFTER UPDATE ON job FOR EACH ROW EXECUTE FUNCTION count_write()");
  st->Raw(
      "CREATE TRIGGER count_seen AFTER UPDATE OF last_seen ON actor FOR EACH ROW EXECUTE FUNCTION count_write()");
  const S::Status* end = nullptr;
  const int* progress = nullptr;
  Serve(std::make_shared<Agent>([&](auto&, auto&, auto& send) {
    for (int i = 0; i < *progress; ++i) Reply(send, S::RUNNING);
    return Reply(send, *end);
  }));
  auto hs = Settings();
  hs.SeenInterval = 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    end = &c.end;
    progress = &c.progress;
    st->Raw("DELETE FROM writes WHERE what LIKE 'job %'");
    auto job = WorkerJob();
    presence->Set(wID, true);
    if (handler) {
      handler->Submit(job);
    } else {
      MakeHandler(hs);
      handler->Start();
    }
    ASSERT_TRUE(WaitStatus(job, c.end));
    ASSERT_TRUE(Eventually([&] { return handler->RunningCount() == 0 && !Queued(); }));
    EXPECT_EQ(st->Raw("SELECT count(*) FROM writes WHERE what = 'job UPDATE'"), "2");
    auto state = State(job);
    EXPECT_FALSE(state.Detached);
    EXPECT_EQ(state.AttemptCount, 1u);
    EXPECT_FALSE(state.FirstAttempt.IsZero());
    EXPECT_EQ(state.EnvelopeIDs, std::vector<api::UUID>{inputEnvelope});
  }
  EXPECT_EQ(st->Raw("SELECT count(*) FROM writes WHERE what = 'actor UPDATE'"), "1");
}

TEST_F(JobRunnerTest, ARunningReplyDetachesTheJob) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::RUNNING); }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(Eventually([&] { return State(job).Detached; }));
  EXPECT_EQ(Status(job), S::RUNNING);
}

// A job can reach the queue twice (a resume submits it while a copy
// waits): once its first call detached it, the second copy is not called.
TEST_F(JobRunnerTest, ADetachedJobQueuedTwiceIsCalledOnce) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::RUNNING); }));
  auto detached = WorkerJob();
  MakeHandler();  // loads it
  handler->Submit(detached);
  auto next = WorkerJob();
  handler->Submit(next);
  presence->Set(wID, true);
  handler->Start();
  auto calls = [&](const api::UUID& process) {
    int n = 0;
    for (const auto& r : agent->Requests()) n += r.context().processid() == process.ToBytes();
    return n;
  };
  // Jobs run in queue order: once the last one is called, both copies were
  // taken.
  ASSERT_TRUE(Eventually([&] { return calls(next.ProcessID) == 1; }));
  EXPECT_EQ(calls(detached.ProcessID), 1);
  auto state = State(detached);
  EXPECT_EQ(state.Status, S::RUNNING);
  EXPECT_TRUE(state.Detached);
  EXPECT_EQ(state.AttemptCount, 1u);
}

// The actor ends its job through the Director service before its call's
// stream ends, then answers (the client library's end of a handler that
// detached, or a gateway's end racing its call): its end stands, whatever
// the stream says afterwards, and the node is ended once.
TEST_F(JobRunnerTest, AnEndBeforeTheStreamEndsStands) {
  struct Case {
    std::string name;
    std::optional<S::Status> reply;  // none: the call returns without a reply
  };
  const std::vector<Case> cases = {
      {"then detaches", S::RUNNING},
      {"then ends again", S::SUCCESS},
      {"then fails", S::ERROR},
      {"then returns", std::nullopt},
  };
  std::atomic<int> reply{-1};  // the case's reply, -1 for none
  std::atomic<int> ends{0};
  Serve(std::make_shared<Agent>([&](auto&, const vesk::ActorProcessRequest& req, auto& send) {
    S end;
    *end.mutable_context() = req.context();
    end.set_status(S::SUCCESS);
    if (auto err = server->ProcessingEnd(ctx, wID.String(), end)) return err;
    ends++;
    if (reply < 0) return utils::Error();
    return Reply(send, static_cast<S::Status>(reply.load()));
  }));
  presence->Set(wID, true);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reply = tc.reply ? *tc.reply : -1;
    auto job = WorkerJob();
    const int before = agent->Calls();
    Run(job);
    ASSERT_TRUE(Eventually([&] { return agent->Calls() == before + 1 && handler->RunningCount() == 0; }));
    EXPECT_EQ(ends.load(), before + 1);
    auto state = State(job);
    EXPECT_EQ(state.Status, S::SUCCESS);
    int nodeEnds = 0;
    for (const auto& e : st->processes->GetProcessLogEntries(ctx, processID)) {
      if (e.ProcessNodeEnd) {
        nodeEnds++;
        EXPECT_EQ(e.ProcessNodeEnd->Status, S::SUCCESS);
      }
    }
    EXPECT_EQ(nodeEnds, 1);
    std::vector<vesk::ActorProcessRequest> running;
    ASSERT_FALSE(server->GetRunningActorRequestList(ctx, wID.String(),
                                                    [&](const vesk::ActorProcessRequest& r) { running.push_back(r); }));
    EXPECT_TRUE(running.empty());
  }
}

// Once the job's end is recorded, in the call's reply or by the actor
// through the Director, the call breaking after it (the actor's
// connection died, a busy answer, a failure) calls the actor no more.
TEST_F(JobRunnerTest, NoAttemptAfterTheEndIsRecorded) {
  enum class After { kSilence, kTooBusy, kFailure };
  struct Case {
    std::string name;
    bool inReply;  // the end in the reply, or through the Director
    After after;
  };
  const std::vector<Case> cases = {
      {"reply then silence", true, After::kSilence},
      {"director then silence", false, After::kSilence},
      {"director then too busy", false, After::kTooBusy},
      {"director then failure", false, After::kFailure},
  };
  std::atomic<size_t> current{0};
  std::atomic<int> finished{0};
  Serve(std::make_shared<Agent>([&](const utils::Context& callCtx, const vesk::ActorProcessRequest& req, auto& send) {
    struct Finished {
      std::atomic<int>& n;
      ~Finished() { n++; }
    } count{finished};
    const Case& c = cases[current.load()];
    S end;
    *end.mutable_context() = req.context();
    end.set_status(S::SUCCESS);
    if (c.inReply) {
      send(end);
    } else if (auto err = server->ProcessingEnd(ctx, wID.String(), end)) {
      return err;
    }
    switch (c.after) {
      case After::kSilence:
        // Longer than the call's time-out: the caller hears nothing more.
        callCtx.WaitFor(1s);
        return utils::Error();
      case After::kTooBusy:
        return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "later");
      case After::kFailure:
        return utils::Error::New("broken actor");
    }
    return utils::Error();
  }));
  presence->Set(wID, true);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    current = i;
    auto job = WorkerJob();
    const int before = agent->Calls();
    Run(job);
    // The actor done with its call too, so that it serves the next case.
    ASSERT_TRUE(Eventually([&] {
      return agent->Calls() >= before + 1 && finished.load() == agent->Calls() && handler->RunningCount() == 0 &&
             !Queued();
    })) << lines->Contents();
    EXPECT_EQ(agent->Calls(), before + 1);
    EXPECT_EQ(Status(job), S::SUCCESS);
    for (const auto& t : ProcessLog(processID)) {
      EXPECT_EQ(t.find("unexpected low-level error"), std::string::npos) << t;
      EXPECT_EQ(t.find("agent is unresponsive"), std::string::npos) << t;
    }
  }
}

TEST_F(JobRunnerTest, ACallEndedWithoutAnEndLeavesTheJobInError) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto&) { return utils::Error::New("broken actor"); }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(WaitStatus(job, S::ERROR));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& t : ProcessLog(processID)) {
      if (t.rfind("unexpected low-level error: ", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_FALSE(Queued());
}

TEST_F(JobRunnerTest, ActorLeavingIsToldToTheActorMap) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) {
    S s;
    s.set_status(S::SUCCESS);
    s.set_actorleaving(true);
    send(s);
    return utils::Error();
  }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS));
  EXPECT_EQ(presence->Downs(), 1);
}

TEST_F(JobRunnerTest, AJobOfAPausedProcessIsDroppedWithoutACall) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  auto job = WorkerJob();
  ASSERT_FALSE(st->processes->SetStatus(ctx, processID, vesk::Process::RUNNING, ""));
  ASSERT_FALSE(st->processes->SetStatus(ctx, processID, vesk::Process::PAUSED, ""));
  Run(job);
  ASSERT_TRUE(Eventually([&] { return LogHas("process is not running. job ignored"); }));
  EXPECT_EQ(agent->Calls(), 0);
  EXPECT_EQ(Status(job), S::PENDING);
  EXPECT_FALSE(Queued());
}

TEST_F(JobRunnerTest, TooBusyWaitsThenRetries) {
  std::atomic<int> n{0};
  Serve(std::make_shared<Agent>([&](auto&, auto&, auto& send) {
    if (n++ == 0) return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "queue full");
    return Reply(send, S::SUCCESS);
  }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS));
  EXPECT_TRUE(ProcessLogHas(processID, "Actor too busy. Waiting 1s before next attempt. Reason given: queue full"));
  EXPECT_TRUE(Eventually([&] { return State(job).AttemptCount == 2u; }));
}

// A job called before (its earlier run's calls, a call that died with its
// daemon) runs each call under a higher stored count than the call before,
// stored before the call, where the broker reads it; the too-busy back-off
// counts this run's calls only.
TEST_F(JobRunnerTest, EachCallRunsUnderAHigherStoredAttemptCount) {
  auto job = WorkerJob();
  storage::JobState before = State(job);
  before.AttemptCount = 3;
  before.FirstAttempt = utils::Time::Now();
  st->jobs->SetState(ctx, job, before);
  std::mutex mu;
  std::vector<unsigned> seen;
  Serve(std::make_shared<Agent>([&](auto&, auto&, auto& send) {
    {
      std::lock_guard lk(mu);
      seen.push_back(State(job).AttemptCount);
      if (seen.size() == 1) return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "queue full");
    }
    Reply(send, S::RUNNING);
    return Reply(send, S::SUCCESS);
  }));
  Run(job);
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS)) << lines->Contents();
  ASSERT_TRUE(Eventually([&] { return handler->RunningCount() == 0; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<unsigned>{3, 4}));
  }
  EXPECT_EQ(State(job).AttemptCount, 5u);
  EXPECT_TRUE(ProcessLogHas(processID, "Actor too busy. Waiting 1s before next attempt. Reason given: queue full"));
}

// Pausing the process ends a too-busy wait: the job stays PENDING for the
// resume to submit it again, and is not given back to the queue.
TEST_F(JobRunnerTest, ASoftCancelEndsATooBusyWait) {
  Serve(std::make_shared<Agent>(
      [](auto&, auto&, auto&) { return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "later"); }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(Eventually([&] { return agent->Calls() >= 1 && handler->RunningCount() == 1; }));
  handler->CancelProcessJobs(processID, true);
  ASSERT_TRUE(Eventually([&] { return handler->RunningCount() == 0; }));
  EXPECT_EQ(Status(job), S::PENDING);
  EXPECT_FALSE(Queued());
  handler->Stop();
  EXPECT_EQ(Status(job), S::PENDING);
}

TEST_F(JobRunnerTest, AStopDuringATooBusyWaitGivesTheJobBack) {
  Serve(std::make_shared<Agent>(
      [](auto&, auto&, auto&) { return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "later"); }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(Eventually([&] { return ProcessLogHas(processID, "Actor too busy. Waiting 1s before next attempt. Reason given: later"); }));
  handler->Stop();
  EXPECT_EQ(Status(job), S::PENDING);
  EXPECT_TRUE(Queued());
}

// The actor went offline or the daemon stops during the call: the job runs
// again once the handler starts again; the process is not told.
TEST_F(JobRunnerTest, AStopDuringTheCallGivesTheJobBack) {
  // Held by the agent too: its call may still be leaving the gate when
  // the test ends.
  auto gate = std::make_shared<Gate>();
  std::atomic<int> n{0};
  Serve(std::make_shared<Agent>([&, gate](const utils::Context& c, auto&, auto& send) {
    if (n++ == 0) {
      gate->Wait(c);
      return utils::Error::New("first call ended");
    }
    return Reply(send, S::SUCCESS);
  }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(Eventually([&] { return agent->Calls() == 1; }));
  handler->Stop();
  gate->Open();
  EXPECT_EQ(Status(job), S::PENDING);
  EXPECT_TRUE(Queued());
  for (const auto& t : ProcessLog(processID)) EXPECT_EQ(t.find("job canceled"), std::string::npos) << t;
  handler->Start();
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS));
  EXPECT_EQ(agent->Calls(), 2);
}

// A process that fails cancels its running calls hard: the job ends as a
// cancelled call, in ERROR, and is not run again.
TEST_F(JobRunnerTest, AHardCancelEndsTheCall) {
  // Held by the agent too: its call may still be leaving the gate when
  // the test ends.
  auto gate = std::make_shared<Gate>();
  Serve(std::make_shared<Agent>([&, gate](const utils::Context& c, auto&, auto&) {
    gate->Wait(c);
    return utils::Error::New("ended");
  }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(Eventually([&] { return agent->Calls() == 1 && handler->RunningCount() == 1; }));
  handler->CancelProcessJobs(processID, false);
  ASSERT_TRUE(WaitStatus(job, S::ERROR));
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return ProcessLogHas(processID, "job canceled: Call canceled"); }));
  EXPECT_FALSE(Queued());
}

TEST_F(JobRunnerTest, AStalledInputCancelsTheCallAndFailsTheProcess) {
  // Held by the agent too: its call may still be leaving the gate when
  // the test ends.
  auto gate = std::make_shared<Gate>();
  Serve(std::make_shared<Agent>([&, gate](const utils::Context& c, auto&, auto&) {
    gate->Wait(c);
    return utils::Error::New("ended");
  }));
  auto job = WorkerJob();
  Run(job);
  ASSERT_TRUE(Eventually([&] { return agent->Calls() == 1 && watcher->SubscriptionCount() == 1; }));
  vesk::EnvelopeEvent receiving;
  receiving.set_envelopeid(inputEnvelope.ToBytes());
  receiving.set_status(vesk::EnvelopeEvent::RECEIVING);
  watcher->PushEvent(receiving);
  EXPECT_EQ(handler->RunningCount(), 1u);
  vesk::EnvelopeEvent stalled = receiving;
  stalled.set_status(vesk::EnvelopeEvent::STALLED);
  watcher->PushEvent(stalled);
  ASSERT_TRUE(WaitStatus(job, S::ERROR));
  gate->Open();
  auto state = st->processes->GetState(ctx, processID);
  EXPECT_EQ(state.Status, vesk::Process::ERROR);
  EXPECT_EQ(state.StatusReason, "Canceled: Envelope " + inputEnvelope.String() + " status is STALLED");
  EXPECT_TRUE(Eventually([&] { return watcher->SubscriptionCount() == 0; }));
}

// The stall of an input comes while the database refuses to record it:
// the process's failure is recorded once it can be, as a node end is.
TEST_F(JobRunnerTest, AStallTheDatabaseFailedToRecordIsRecordedLater) {
  // Held by the agent too: its call may still be leaving the gate when
  // the test ends.
  auto gate = std::make_shared<Gate>();
  Serve(std::make_shared<Agent>([&, gate](const utils::Context& c, auto&, auto&) {
    gate->Wait(c);
    return utils::Error::New("ended");
  }));
  auto hs = Settings();
  hs.FailedRunDelay = 50ms;
  auto job = WorkerJob();
  MakeHandler(hs);  // loads the job
  presence->Set(wID, true);
  handler->Start();
  ASSERT_TRUE(Eventually([&] { return agent->Calls() == 1 && watcher->SubscriptionCount() == 1; }));
  st->Raw("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  st->Raw("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON process_state FOR EACH ROW EXECUTE FUNCTION refuse()");
  vesk::EnvelopeEvent stalled;
  stalled.set_envelopeid(inputEnvelope.ToBytes());
  stalled.set_status(vesk::EnvelopeEvent::STALLED);
  watcher->PushEvent(stalled);
  ASSERT_TRUE(Eventually([&] { return LogHas("error canceling process"); })) << lines->Contents();
  st->Raw("DROP TRIGGER refuse ON process_state");
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return st->processes->GetState(ctx, processID).Status == vesk::Process::ERROR; }))
      << lines->Contents();
  EXPECT_EQ(st->processes->GetState(ctx, processID).StatusReason,
            "Canceled: Envelope " + inputEnvelope.String() + " status is STALLED");
  EXPECT_TRUE(WaitStatus(job, S::ERROR));
}

// An actor that never answers, or is not there: five warnings, then it is
// marked offline and the job goes back to the queue, PENDING.
TEST_F(JobRunnerTest, FiveUnansweredAttemptsMarkTheActorOffline) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "time-outs" : "no responders");
    std::unique_ptr<busrpc::Subscription> silent;
    if (listening) {
      auto sub = nc->Subscribe("vesk.default.actoragent." + wID.String() + ".>", [](busrpc::Msg) {});
      ASSERT_TRUE(sub.ok());
      silent = std::move(*sub);
      nc->Flush();
    }
    ASSERT_FALSE(st->actors->SetOnline(ctx, wID, true));
    presence->Set(wID, true);
    auto job = WorkerJob();
    Run(job);
    ASSERT_TRUE(Eventually([&] { return ProcessLogHas(processID, "agent is unresponsive, 5 time"); }, 30s));
    ASSERT_TRUE(Eventually([&] { return !st->actors->Get(ctx, wID)->online(); }));
    // The runner tells the actor map at once, not only through the storage.
    EXPECT_FALSE(presence->IsOnline(wID));
    ASSERT_TRUE(Eventually([&] { return Queued(); }));
    handler->Stop();
    EXPECT_EQ(Status(job), S::PENDING);
    auto log = ProcessLog(processID);
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(log.at(i - 1), "agent is unresponsive, " + std::to_string(i) + " time");
    }
    EXPECT_TRUE(LogHas("marking actor offline after 5 timeouts on process attempts"));
    handler.reset();
    // Ended, so that the next round's handler does not load it first.
    storage::JobState ended = State(job);
    ended.Status = S::ERROR;
    st->jobs->SetState(ctx, job, ended);
  }
}

// A job storage that fails the first save of a RUNNING state.
class FailingJobs : public storage::JobStorage {
 public:
  explicit FailingJobs(std::shared_ptr<storage::JobStorage> s) : s_(std::move(s)) {}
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
    s_->NewJob(c, id, st);
  }
  utils::Error Purge(const utils::Context& c, const std::vector<api::UUID>& p) override { return s_->Purge(c, p); }
  std::vector<storage::Job> TakeOverAbandonedJobs(const utils::Context& c) override {
    return s_->TakeOverAbandonedJobs(c);
  }
  void SetState(const utils::Context& c, const storage::JobID& id, const storage::JobState& st) override {
    if (st.Status == failStatus && failures.load() > 0) {
      failures--;
      throw utils::Exception("connection lost");
    }
    s_->SetState(c, id, st);
  }
  std::atomic<int> failures{1};
  vesk::ActorProcessingState_Status failStatus = vesk::ActorProcessingState_Status_RUNNING;

 private:
  std::shared_ptr<storage::JobStorage> s_;
};

TEST_F(JobRunnerTest, ADatabaseFailureInARunGivesTheJobBack) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  auto hs = Settings();
  auto failing = std::make_shared<FailingJobs>(st->jobs);
  hs.JobStorage = failing;
  hs.FailedRunDelay = 100ms;
  auto job = WorkerJob();
  MakeHandler(hs);  // loads the job
  presence->Set(wID, true);
  handler->Start();
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS));
  EXPECT_EQ(failing->failures.load(), 0);
  EXPECT_TRUE(LogHas("job run failed"));
  EXPECT_TRUE(LogHas("connection lost"));
  EXPECT_EQ(agent->Calls(), 1);
}

// Reads of envelopes fail `failures` times, as with the database away.
class FailingEnvelopes : public storage::EnvelopeStorage {
 public:
  explicit FailingEnvelopes(std::shared_ptr<storage::EnvelopeStorage> inner) : inner_(std::move(inner)) {}
  bool CheckStalled(const utils::Context& c, const api::UUID& id, std::chrono::nanoseconds d) override {
    return inner_->CheckStalled(c, id, d);
  }
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& c, const api::UUID& id) override {
    return inner_->GetEventTypes(c, id);
  }
  void Purge(const utils::Context& c, const storage::EnvelopeFilter& f) override { inner_->Purge(c, f); }
  storage::ReadEnvelopeResult ReadEnvelope(const utils::Context& c, const api::UUID& id,
                                           const storage::EnvelopeReadPos& pos, int64_t budget) override {
    if (failures.load() > 0) {
      failures--;
      storage::ReadEnvelopeResult r;
      r.Err = utils::Error::New("connection lost");
      return r;
    }
    return inner_->ReadEnvelope(c, id, pos, budget);
  }
  utils::Result<storage::EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& c,
                                                                         const api::UUID& id) override {
    return inner_->ReceptionStatus(c, id);
  }
  void SetEventHandler(storage::EnvelopeStorageEventHandler h) override { inner_->SetEventHandler(std::move(h)); }
  utils::Result<storage::StorageStatEntries> Stat(const utils::Context& c) override { return inner_->Stat(c); }
  storage::StoreEnvelopeResult StoreEnvelope(const utils::Context& c, const vesk::Envelope& f) override {
    return inner_->StoreEnvelope(c, f);
  }
  std::atomic<int> failures{3};

 private:
  std::shared_ptr<storage::EnvelopeStorage> inner_;
};

// The read before a run saves the job offered. A run that then finds it
// cannot call the actor ends the job in error, as it did before the read
// saved anything; one stopped before the call saves the job back as it
// was read.
TEST_F(JobRunnerTest, AJobNotCalledAfterItsReadIsSavedAsIfNeverOffered) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  auto hs = Settings();
  auto failing = std::make_shared<FailingEnvelopes>(hs.EnvelopeStorage);
  hs.EnvelopeStorage = failing;
  hs.FailedRunDelay = 5ms;
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    bool stop;  // the handler stops while the inputs are read again
  };
  // The process's rows of `table` (by `key`) point at an ID nothing has.
  auto pointAway = [&](const std::string& table, const std::string& column, const std::string& key) {
    failing->failures = 0;
    st->Raw("UPDATE " + table + " SET " + column + " = '" + testing::NewID().String() + "' WHERE " + key + " = '" +
            processID.String() + "'");
  };
  const std::vector<Case> cases = {
      {"input envelope gone", [&] { pointAway("route", "envelope_id", "process_id"); }, false},
      {"pipeline gone", [&] { pointAway("process", "pipeline_id", "id"); }, false},
      {"stopped while the inputs are read again", [&] { failing->failures = 1000000; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = WorkerJob();
    storage::JobState want = State(job);
    c.breakIt();
    handler.reset();
    MakeHandler(hs);  // loads the job
    presence->Set(wID, true);
    handler->Start();
    if (c.stop) {
      ASSERT_TRUE(Eventually([&] { return LogHas("could not load the job's inputs, trying again"); }));
      handler->Stop();
    } else {
      want.Status = S::ERROR;
      ASSERT_TRUE(WaitStatus(job, S::ERROR)) << lines->Contents();
    }
    EXPECT_TRUE(Eventually([&] { return State(job) == want; }))
        << api::String(State(job).Status) << ", first attempt unset " << State(job).FirstAttempt.IsZero();
    EXPECT_EQ(agent->Calls(), 0);
  }
}

// The inputs cannot be read for a moment: the job waits for the database
// and runs, instead of failing the process.
TEST_F(JobRunnerTest, InputsTheDatabaseFailedToReadAreReadAgain) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  auto hs = Settings();
  auto failing = std::make_shared<FailingEnvelopes>(hs.EnvelopeStorage);
  hs.EnvelopeStorage = failing;
  hs.FailedRunDelay = 50ms;
  auto job = WorkerJob();
  MakeHandler(hs);  // loads the job
  presence->Set(wID, true);
  handler->Start();
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS)) << lines->Contents();
  EXPECT_EQ(failing->failures.load(), 0);
  EXPECT_TRUE(LogHas("could not load the job's inputs, trying again"));
  EXPECT_EQ(agent->Calls(), 1);
}

// The actor's end arrives while the database fails: the end is recorded
// again, and the node is ended once. An end without messages is saved with
// its job in one statement, here refused by the database (and then nothing
// of it is written); one with messages is saved by the runner after the node
// end, here refused by the job storage.
TEST_F(JobRunnerTest, AnEndTheDatabaseFailedToRecordEndsTheNode) {
  struct Case {
    std::string name;
    bool messages;
  };
  const std::vector<Case> cases = {{"without messages", false}, {"with messages", true}};
  std::atomic<bool> messages{false};
  Serve(std::make_shared<Agent>([&](auto&, auto&, auto& send) {
    S s;
    s.set_status(S::SUCCESS);
    if (messages) {
      auto* m = s.add_messages();
      m->set_level(vesk::NOTICE);
      m->set_text("done");
    }
    send(s);
    return utils::Error();
  }));
  st->Raw("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  auto hs = Settings();
  auto failing = std::make_shared<FailingJobs>(st->jobs);
  failing->failStatus = vesk::ActorProcessingState_Status_SUCCESS;
  hs.JobStorage = failing;
  hs.FailedRunDelay = 100ms;
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages = c.messages;
    failing->failures = c.messages ? 1 : 0;
    if (!c.messages) {
      st->Raw("CREATE TRIGGER refuse BEFORE UPDATE ON job FOR EACH ROW WHEN (NEW.status = 'SUCCESS') EXECUTE "
              "FUNCTION refuse()");
    }
    auto job = WorkerJob();
    MakeHandler(hs);  // loads the job
    presence->Set(wID, true);
    handler->Start();
    const std::string ends = "SELECT count(*) FROM process_log_entry WHERE process_id = '" + processID.String() +
                             "' AND data LIKE '%\"ProcessNodeEnd\"%'";
    if (!c.messages) {
      ASSERT_TRUE(Eventually([&] { return LogHas("error calling ProcessingEnd, trying again"); }))
          << lines->Contents();
      EXPECT_EQ(st->Raw(ends), "0");
      EXPECT_EQ(Status(job), S::RUNNING);
      st->Raw("DROP TRIGGER refuse ON job");
    }
    ASSERT_TRUE(Eventually([&] { return st->Raw(ends) == "1"; })) << lines->Contents();
    ASSERT_TRUE(WaitStatus(job, S::SUCCESS));
    ASSERT_TRUE(Eventually([&] { return handler->RunningCount() == 0; }));
    EXPECT_EQ(failing->failures.load(), 0);
    EXPECT_EQ(agent->Calls(), ++calls);
    EXPECT_EQ(st->Raw(ends), "1");
    EXPECT_EQ(State(job).AttemptCount, 1u);
    if (c.messages) { EXPECT_EQ(ProcessLog(processID), std::vector<std::string>{"done"}); }
    handler.reset();
  }
}

// The last save of a run fails: the end is saved again, the job not run again.
TEST_F(JobRunnerTest, AFailedSaveOfTheEndIsTriedAgain) {
  // Held by the agent too: its call may still be leaving the gate when
  // the test ends.
  auto gate = std::make_shared<Gate>();
  Serve(std::make_shared<Agent>([&, gate](const utils::Context& c, auto&, auto&) {
    gate->Wait(c);
    return utils::Error::New("ended");
  }));
  auto hs = Settings();
  auto failing = std::make_shared<FailingJobs>(st->jobs);
  failing->failStatus = vesk::ActorProcessingState_Status_ERROR;
  hs.JobStorage = failing;
  hs.FailedRunDelay = 100ms;
  auto job = WorkerJob();
  MakeHandler(hs);  // loads the job
  presence->Set(wID, true);
  handler->Start();
  ASSERT_TRUE(Eventually([&] { return agent->Calls() == 1 && handler->RunningCount() == 1; }));
  handler->CancelProcessJobs(processID, false);
  ASSERT_TRUE(Eventually([&] { return Status(job) == S::ERROR; })) << lines->Contents();
  gate->Open();
  EXPECT_EQ(failing->failures.load(), 0);
  EXPECT_TRUE(LogHas("job run failed"));
  EXPECT_FALSE(Queued());
  EXPECT_EQ(agent->Calls(), 1);
}

// The job's input, cut by an attempt of its producer's job, is sent anew by
// a later attempt while the job reads it, and the job fails on it: it runs
// again on the new one alone instead of failing its process.
TEST_F(JobRunnerTest, AFailureOnAnInputGivenUpForALaterOneRunsTheJobAgain) {
  auto job = WorkerJob();
  auto p = st->processManager->Get(ctx, processID);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // `id` sent on em's output under `attempt`, routed to w.
  auto give = [&](const api::UUID& id, unsigned attempt, storage::ReceptionStatus status) {
    auto fragments = testing::Fragments(id, testfix::kType, 2, 10);
    if (auto r = st->envelopes->StoreEnvelope(ctx, fragments[0]); r.Err) return r.Err;
    if (status == storage::ReceptionDone) {
      if (auto r = st->envelopes->StoreEnvelope(ctx, fragments[1]); r.Err) return r.Err;
    }
    storage::FragmentSteps steps;
    steps.Route = true;
    steps.Received = storage::Reception{processID, id, api::GetIDAsUUID(em), p->SourceRef, attempt};
    steps.Status = status;
    auto r = p->processStorage().RecordFragment(ctx, steps, [&] { return p->ResolveTargets(ctx, p->SourceRef); });
    return r.ok() ? utils::Error() : r.error();
  };
  const api::UUID cut = testing::NewID(), again = testing::NewID();
  ASSERT_FALSE(give(cut, 0, storage::ReceptionOngoing));
  Serve(std::make_shared<Agent>([&](auto&, auto&, auto& send) {
    if (agent->Calls() > 1) return Reply(send, S::SUCCESS);
    if (auto err = give(again, 1, storage::ReceptionDone)) return err;
    return Reply(send, S::ERROR);
  }));
  Run(job);
  ASSERT_TRUE(WaitStatus(job, S::SUCCESS)) << lines->Contents();
  auto inputs = [](const vesk::ActorProcessRequest& r) {
    std::set<api::UUID> ids;
    for (const auto& in : r.inputs()) ids.insert(api::MustUUIDFromBytes(in.envelope().id()));
    return ids;
  };
  const auto reqs = agent->Requests();
  ASSERT_EQ(reqs.size(), 2u) << lines->Contents();
  EXPECT_EQ(inputs(reqs[0]), (std::set<api::UUID>{inputEnvelope, cut}));
  EXPECT_EQ(inputs(reqs[1]), (std::set<api::UUID>{inputEnvelope, again}));
  int ends = 0;
  for (const auto& e : st->processManager->processStorage().GetProcessLogEntries(ctx, processID)) {
    if (!e.ProcessNodeEnd) continue;
    ++ends;
    EXPECT_EQ(e.ProcessNodeEnd->Status, S::SUCCESS);
  }
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(LogHas("an input was given up for a later one: the job runs again")) << lines->Contents();
}

}  // namespace
}  // namespace vesk::services::director
