// The core service on the SQL storages of a test database, publishing on a
// real NATS server: batches applied under the row lock, the events and
// their order, the failure step, a doubled node end, the start-up replay,
// and a batch handed over after the close.
#include "services/core/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "client/api/busrpc/testing_helpers.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "pipeline/manager.h"
#include "process/process.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"
#include "client/api/enum_text.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using services::testing::NewID;
using services::testing::Storages;

// Core events as they arrive, in order.
class Events {
 public:
  explicit Events(const std::shared_ptr<busrpc::NatsConn>& nc) {
    auto sub = nc->Subscribe("vesk.default.core.events.>", [this](busrpc::Msg m) {
      std::lock_guard lk(mu_);
      got_.push_back(std::move(m));
      cv_.notify_all();
    });
    if (!sub.ok()) throw utils::Exception(sub.error());
    sub_ = std::move(*sub);
    nc->Flush();
  }
  // Waits until n events arrived; gives them all.
  std::vector<busrpc::Msg> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<busrpc::Msg> Take() {
    std::lock_guard lk(mu_);
    auto out = std::move(got_);
    got_.clear();
    return out;
  }

 private:
  std::unique_ptr<busrpc::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<busrpc::Msg> got_;
};

// "ready <node>" or "status FROM->TO" for each event of the process.
std::vector<std::string> Describe(const std::vector<busrpc::Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m.subject == "vesk.default.core.events.processnodeready") {
      vesk::ProcessNodeReadyEvent ev;
      ev.ParseFromString(m.data);
      out.push_back("ready " + ev.nodeid());
    } else if (m.subject == "vesk.default.core.events.process") {
      vesk::CoreEvent ev;
      ev.ParseFromString(m.data);
      out.push_back(ev.name() + " " + api::String(ev.processoldstatus()) + "->" + api::String(ev.process().status()));
    }
  }
  return out;
}

class CoreTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_ = logger::BaseLogger(lines_);
    auto s = Storages::Open(Dsn(), true, log_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    st = *s;
    nc = busrpc::testing::Connect();
    emitter = AddActor("em", vesk::Actor::EMITTER);
    consumer = AddActor("cs", vesk::Actor::CONSUMER);
    auto p = services::testing::ActivatePipeline(*st, "e-c", R"(
nodes:
  - id: e
    type: emitter
    actors: [em]
    sourcematch: {eventtypes: [vesk.test]}
    outputs: [default]
  - id: c
    type: consumer
    actors: [cs]
    inputs: [default]
edges:
  - e -> c
)");
    ASSERT_TRUE(p.ok()) << p.error().message();
  }
  void TearDown() override {
    if (core) core->Shutdown();
    PgTest::TearDown();
  }

  vesk::Actor AddActor(const std::string& name, vesk::Actor_Kind kind) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    a.set_status(vesk::Actor::ENABLED);
    return st->actors->Create(ctx, a).value();
  }

  void StartCore(const std::function<void(Options&)>& tweak = nullptr) {
    Options o;
    o.Common.Conn = nc;
    o.Common.Logger = log_;
    o.ActorStorage = st->actors;
    o.ProcessStorage = st->processes;
    o.ProcessManager = st->processManager;
    o.PipelineManager = st->pipelineManager;
    o.LogStorage = st->logs;
    o.EnvelopeStorage = st->envelopes;
    if (tweak) tweak(o);
    core = NewService(ctx, std::move(o));
    ASSERT_FALSE(core->Startup());
  }

  // A process of the emitter bound to the pipeline; no entry written yet.
  process::Process NewProcess() {
    auto p = st->processManager->LookupOrCreate(ctx, emitter, "default", NewID()).value();
    EXPECT_FALSE(p.MatchPipeline(ctx, "default", {"vesk.test"}));
    return p;
  }
  // The emission to the consumer (one entry).
  void Route(const process::Process& p) { ASSERT_TRUE(p.GetTargets(ctx, p.SourceRef, p.TriggerEnvelopeID, false).ok()); }
  void Received(const process::Process& p) {
    ASSERT_FALSE(p.UpdateReceiveStatus(ctx, p.TriggerEnvelopeID, api::GetIDAsUUID(emitter), p.SourceRef,
                                       storage::ReceptionDone));
  }
  void EndConsumer(const process::Process& p, const std::string& node = "c") {
    ASSERT_FALSE(st->processes->ProcessNodeEnd(ctx, p.ID, storage::ProcessNode{api::GetIDAsUUID(consumer), node},
                                               vesk::ActorProcessingState::SUCCESS));
  }

  // Makes the entries the process storage writes inside `produce` one
  // batch handed to the core, instead of one batch per transaction.
  void AsOneBatch(const std::function<void()>& produce) {
    std::vector<storage::ProcessLogEntry> held;
    st->processes->SetProcessLogEntryHandler(
        [&](const std::vector<storage::ProcessLogEntry>& e) { held.insert(held.end(), e.begin(), e.end()); });
    produce();
    st->processes->SetProcessLogEntryHandler(
        [this](const std::vector<storage::ProcessLogEntry>& e) { core->processLogEntryHandler(e); });
    core->processLogEntryHandler(held);
  }

  // "<processed>/<in error>" per entry of the process, in order.
  std::string Marks(const api::UUID& process) {
    return st->Raw("SELECT string_agg(log_processed::text || '/' || processing_error::text, ',' ORDER BY id) "
                   "FROM process_log_entry WHERE process_id = '" + process.String() + "'");
  }
  bool AllProcessed(const api::UUID& process) {
    return st->Raw("SELECT count(*) FROM process_log_entry WHERE NOT log_processed AND process_id = '" +
                   process.String() + "'") == "0";
  }

  utils::Context ctx = utils::Context::Background();
  std::shared_ptr<logger::BufferWriter> lines_ = std::make_shared<logger::BufferWriter>();
  logger::BaseLogger log_;
  std::shared_ptr<Storages> st;
  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<Service> core;
  vesk::Actor emitter, consumer;
};

TEST_F(CoreTest, NodeReadyBeforeItsStatusEventThenDone) {
  StartCore();
  Events events(nc);
  auto p = NewProcess();
  AsOneBatch([&] {
    Route(p);
    Received(p);
  });
  EXPECT_EQ(Describe(events.WaitFor(2)), (std::vector<std::string>{"ready c", "status INITIAL->RUNNING"}));
  events.Take();
  auto state = st->processes->GetState(ctx, p.ID);
  EXPECT_EQ(state.Status, vesk::Process_Status_RUNNING);

  EndConsumer(p);
  EXPECT_EQ(Describe(events.WaitFor(1)), (std::vector<std::string>{"status RUNNING->DONE"}));
  EXPECT_EQ(Marks(p.ID), "true/false,true/false,true/false");
}

TEST_F(CoreTest, OneBatchThroughSeveralStatusesPublishesEachStep) {
  StartCore();
  Events events(nc);
  auto p = NewProcess();
  AsOneBatch([&] {
    Route(p);
    Received(p);
    EndConsumer(p);
  });
  // The consumer became ready and ended inside the batch: no node is
  // ready at its end, and both steps are published in order.
  EXPECT_EQ(Describe(events.WaitFor(2)), (std::vector<std::string>{"status INITIAL->RUNNING", "status RUNNING->DONE"}));
  EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, vesk::Process_Status_DONE);
}

TEST_F(CoreTest, EngineFailureOnTheSecondEntryOfThree) {
  StartCore();
  Events events(nc);
  auto p = NewProcess();
  Route(p);
  events.WaitFor(2);  // ready c, INITIAL -> RUNNING
  events.Take();
  AsOneBatch([&] {
    st->processes->AckResult(ctx, p.ID);
    EndConsumer(p, "nope");  // no such node: the engine fails
    st->processes->AckResult(ctx, p.ID);
  });
  EXPECT_EQ(Describe(events.WaitFor(1)), (std::vector<std::string>{"status RUNNING->ERROR"}));
  // The emission, then the three entries of the batch.
  EXPECT_EQ(Marks(p.ID), "true/false,true/false,true/true,true/true");
  auto state = st->processes->GetState(ctx, p.ID);
  EXPECT_EQ(state.Status, vesk::Process_Status_ERROR);
  EXPECT_EQ(state.StatusReason.rfind("Could not compute next state: ", 0), 0u) << state.StatusReason;
  EXPECT_TRUE(state.ResultAcked);  // the state after the first entry
  auto logged = st->logs->GetProcessMessages(ctx, p.ID, vesk::LogLevel::ERROR);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message().text(), state.StatusReason);
}

TEST_F(CoreTest, SecondEndOfANodeLeavesTheProcessDone) {
  StartCore();
  Events events(nc);
  auto p = NewProcess();
  Route(p);
  Received(p);
  EndConsumer(p);
  events.WaitFor(3);
  ASSERT_TRUE(Eventually([&] { return AllProcessed(p.ID); }));
  EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, vesk::Process_Status_DONE);
  events.Take();

  EndConsumer(p);
  ASSERT_TRUE(Eventually([&] { return AllProcessed(p.ID); }));
  EXPECT_EQ(Marks(p.ID), "true/false,true/false,true/false,true/false");
  EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, vesk::Process_Status_DONE);
  EXPECT_NE(lines_->Contents().find("node already ended; this end is ignored"), std::string::npos);
  // Nothing changed, nothing published: an event would arrive before the
  // round trip below comes back.
  ASSERT_FALSE(nc->Flush());
  EXPECT_TRUE(Describe(events.Take()).empty());
}

TEST_F(CoreTest, StartupReplaysUnappliedEntriesOneByOneBeforeAnyCallback) {
  Events events(nc);
  auto p = NewProcess();
  Route(p);
  Received(p);
  EXPECT_EQ(Marks(p.ID), "false/false,false/false");
  StartCore();
  // Applied by Startup itself, on this thread.
  EXPECT_EQ(Marks(p.ID), "true/false,true/false");
  EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, vesk::Process_Status_RUNNING);
  EXPECT_EQ(Describe(events.WaitFor(2)), (std::vector<std::string>{"ready c", "status INITIAL->RUNNING"}));
  // The callbacks are in place afterwards.
  EndConsumer(p);
  EXPECT_EQ(Describe(events.WaitFor(3)).back(), "status RUNNING->DONE");
}

TEST_F(CoreTest, ABatchAfterTheCloseIsDroppedAndReplayedAtTheNextStart) {
  StartCore();
  ASSERT_FALSE(core->Shutdown());
  auto p = NewProcess();
  Route(p);  // the storage's handler is the do-nothing one again
  std::vector<storage::ProcessLogEntry> late = st->processes->GetUnprocessedProcessLogEntries(ctx);
  ASSERT_EQ(late.size(), 1u);
  core->processLogEntryHandler(late);  // does not wait, changes nothing
  EXPECT_EQ(Marks(p.ID), "false/false");
  core.reset();
  StartCore();
  EXPECT_EQ(Marks(p.ID), "true/false");
}

TEST_F(CoreTest, StatusSetDirectlyAndEnvelopeEventsArePublished) {
  StartCore();
  Events events(nc);
  auto p = NewProcess();
  ASSERT_FALSE(st->processes->SetStatus(ctx, p.ID, vesk::Process_Status_PAUSED, "by test"));
  auto fragments = services::testing::Fragments(NewID(), "vesk.test", 2, 10);
  st->envelopes->StoreEnvelope(ctx, fragments[0]);
  st->envelopes->StoreEnvelope(ctx, fragments[1]);
  auto got = events.WaitFor(3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(Describe({got[0]}), (std::vector<std::string>{"status INITIAL->PAUSED"}));
  std::vector<int> statuses;
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].subject, "vesk.default.core.events.envelope");
    vesk::EnvelopeEvent ev;
    ev.ParseFromString(got[i].data);
    statuses.push_back(ev.status());
  }
  // Receiving, then complete: the event numbers, not the storage's.
  EXPECT_EQ(statuses, (std::vector<int>{vesk::EnvelopeEvent::RECEIVING, vesk::EnvelopeEvent::COMPLETE}));
}

// The process states cannot be read or locked while the table has another
// name: a database failure inside the consumer.
void BreakStates(Storages& st) { st.Raw("ALTER TABLE process_state RENAME TO process_state_away"); }
void MendStates(Storages& st) { st.Raw("ALTER TABLE process_state_away RENAME TO process_state"); }

TEST_F(CoreTest, ABatchIsRetriedWhileTheDatabaseFails) {
  std::atomic<bool> fatal{false};
  StartCore([&](Options& o) {
    o.RetryDelay = 100ms;
    o.Fatal = [&](const utils::Error&) { fatal = true; };
  });
  Events events(nc);
  auto p = NewProcess();
  BreakStates(*st);
  Route(p);
  ASSERT_TRUE(Eventually([&] { return lines_->Contents().find("retrying") != std::string::npos; }));
  EXPECT_EQ(Marks(p.ID), "false/false");
  MendStates(*st);
  EXPECT_EQ(Describe(events.WaitFor(2)), (std::vector<std::string>{"ready c", "status INITIAL->RUNNING"}));
  EXPECT_EQ(Marks(p.ID), "true/false");
  EXPECT_FALSE(fatal);
}

// Marking an entry applied fails in the database, which aborts the
// updater's transaction: the failure step cannot record the failure either.
void BreakMarks(Storages& st) {
  st.Raw("CREATE FUNCTION no_marks() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "RAISE EXCEPTION 'marks refused'; END $$");
  st.Raw("CREATE TRIGGER no_marks BEFORE UPDATE ON process_log_entry FOR EACH ROW EXECUTE FUNCTION no_marks()");
}
// Mends it, with `also` (statements) in the same transaction.
void MendMarks(Storages& st, const std::string& also = "") {
  st.Raw("DO $$ BEGIN DROP TRIGGER no_marks ON process_log_entry; DROP FUNCTION no_marks(); " + also + " END $$");
}

TEST_F(CoreTest, AFailureTheDatabaseCannotRecordIsTriedAgain) {
  StartCore([&](Options& o) { o.RetryDelay = 100ms; });
  Events events(nc);
  auto p = NewProcess();
  BreakMarks(*st);
  Route(p);
  ASSERT_TRUE(Eventually([&] { return lines_->Contents().find("retrying") != std::string::npos; }));
  EXPECT_NE(lines_->Contents().find("could not mark the entries applied: "), std::string::npos);
  EXPECT_EQ(Marks(p.ID), "false/false");
  MendMarks(*st);
  // Applied as if nothing had failed: not ERROR, nothing logged to it.
  EXPECT_EQ(Describe(events.WaitFor(2)), (std::vector<std::string>{"ready c", "status INITIAL->RUNNING"}));
  EXPECT_EQ(Marks(p.ID), "true/false");
  EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, vesk::Process_Status_RUNNING);
  EXPECT_TRUE(st->logs->GetProcessMessages(ctx, p.ID, vesk::LogLevel::ERROR).empty());
}

// A commit reported failed that went through: the retry finds the entries
// applied and applies nothing again.
TEST_F(CoreTest, EntriesAppliedMeanwhileAreNotAppliedAgain) {
  StartCore([&](Options& o) { o.RetryDelay = 100ms; });
  Events events(nc);
  auto p = NewProcess();
  Route(p);
  events.WaitFor(2);  // ready c, INITIAL -> RUNNING
  events.Take();
  BreakMarks(*st);
  EndConsumer(p);
  ASSERT_TRUE(Eventually([&] { return lines_->Contents().find("retrying") != std::string::npos; }));
  // The end applied behind the consumer's back, in one transaction.
  MendMarks(*st, "UPDATE process_log_entry SET log_processed = true WHERE process_id = '" + p.ID.String() + "';");
  ASSERT_TRUE(Eventually([&] { return lines_->Contents().find("applied meanwhile") != std::string::npos; }));
  EXPECT_TRUE(Describe(events.Take()).empty());
  EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, vesk::Process_Status_RUNNING);
}

TEST_F(CoreTest, PastTheRetryLimitTheDaemonIsStoppedAndNoStorageCallWaits) {
  std::atomic<int> fatal{0};
  StartCore([&](Options& o) {
    o.RetryDelay = 50ms;
    o.RetryLimit = 300ms;
    o.Fatal = [&](const utils::Error&) { ++fatal; };
  });
  auto p = NewProcess();
  BreakStates(*st);
  Route(p);
  ASSERT_TRUE(Eventually([&] { return fatal == 1; }));
  // More batches than the queue holds: each call returns.
  for (size_t i = 0; i < 2 * Service::kQueueCapacity; ++i) st->processes->AckResult(ctx, p.ID);
  MendStates(*st);
  ASSERT_FALSE(core->Shutdown());
  EXPECT_EQ(fatal, 1);
  // Left for the next start.
  EXPECT_EQ(st->Raw("SELECT count(*) FROM process_log_entry WHERE log_processed"), "0");
  core.reset();
  StartCore();
  EXPECT_TRUE(AllProcessed(p.ID));
}

// A process's events, "ready <node>" or "status FROM->TO", by process.
std::map<api::UUID, std::vector<std::string>> ByProcess(const std::vector<busrpc::Msg>& msgs) {
  std::map<api::UUID, std::vector<std::string>> out;
  for (const auto& m : msgs) {
    if (m.subject == "vesk.default.core.events.processnodeready") {
      vesk::ProcessNodeReadyEvent ev;
      ev.ParseFromString(m.data);
      out[api::UUIDFromBytes(ev.processid()).value()].push_back("ready " + ev.nodeid());
    } else if (m.subject == "vesk.default.core.events.process") {
      vesk::CoreEvent ev;
      ev.ParseFromString(m.data);
      out[api::UUIDFromBytes(ev.process().id()).value()].push_back(
          ev.name() + " " + api::String(ev.processoldstatus()) + "->" + api::String(ev.process().status()));
    }
  }
  return out;
}

// Batches queued while the consumer waits go in one transaction: the rows
// it wrote, states and marks, all carry that transaction's ID.
TEST_F(CoreTest, BatchesOfManyProcessesAreAppliedInOneTransaction) {
  StartCore();
  Events events(nc);
  auto held = NewProcess();
  std::vector<process::Process> ps;
  for (int i = 0; i < 8; ++i) ps.push_back(NewProcess());
  {
    // The consumer waits for this lock with the acknowledgement's batch.
    auto lock = st->processes->GetStateUpdater(ctx, held.ID);
    st->processes->AckResult(ctx, held.ID);
    ASSERT_TRUE(Eventually([&] {
      return st->Raw("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event_type = 'Lock' AND wait_event = 'advisory'") == "1";
    }));
    for (const auto& p : ps) Route(p);
    ASSERT_FALSE(lock->Unlock());
  }
  std::string ids;
  for (const auto& p : ps) ids += (ids.empty() ? "'" : ",'") + p.ID.String() + "'";
  ASSERT_TRUE(Eventually([&] {
    return st->Raw("SELECT count(*) FROM process_log_entry WHERE NOT log_processed AND process_id IN (" + ids +
                   ")") == "0";
  }));
  EXPECT_EQ(st->Raw("SELECT count(DISTINCT xmin::text) FROM (SELECT xmin FROM process_state WHERE process_id IN (" +
                    ids + ") UNION ALL SELECT xmin FROM process_log_entry WHERE process_id IN (" + ids + ")) AS rows"),
            "1");
  // Each still gets its own events, in order.
  auto got = ByProcess(events.WaitFor(2 * ps.size()));
  for (const auto& p : ps) {
    EXPECT_EQ(got[p.ID], (std::vector<std::string>{"ready c", "status INITIAL->RUNNING"})) << p.ID.String();
  }
}

// Two daemons on one database: every batch is handed to both cores at
// once, as a starting daemon's replay meets the entries another daemon has
// queued. Each entry is applied once, and none is lost.
TEST_F(CoreTest, TwoCoresOnOneDatabaseApplyEachEntryOnce) {
  StartCore();
  auto lines2 = std::make_shared<logger::BufferWriter>();
  auto st2 = Storages::Open(Dsn(), false, logger::BaseLogger(lines2));
  ASSERT_TRUE(st2.ok()) << st2.error().message();
  auto nc2 = busrpc::testing::Connect();
  Options o;
  o.Common.Conn = nc2;
  o.Common.Logger = logger::BaseLogger(lines2);
  o.ActorStorage = (*st2)->actors;
  o.ProcessStorage = (*st2)->processes;
  o.ProcessManager = (*st2)->processManager;
  o.PipelineManager = (*st2)->pipelineManager;
  o.LogStorage = (*st2)->logs;
  o.EnvelopeStorage = (*st2)->envelopes;
  auto core2 = NewService(ctx, std::move(o));
  ASSERT_FALSE(core2->Startup());
  st->processes->SetProcessLogEntryHandler([&](const std::vector<storage::ProcessLogEntry>& e) {
    core->processLogEntryHandler(e);
    core2->processLogEntryHandler(e);
  });
  Events events(nc);
  std::vector<process::Process> ps;
  for (int i = 0; i < 20; ++i) ps.push_back(NewProcess());
  for (const auto& p : ps) {
    Route(p);
    Received(p);
  }
  for (const auto& p : ps) EndConsumer(p);
  // Both consumers apply (or skip) all they were given before they stop,
  // and what they sent has reached the server.
  ASSERT_FALSE(core2->Shutdown());
  ASSERT_FALSE(core->Shutdown());
  ASSERT_FALSE(nc2->Flush());
  ASSERT_FALSE(nc->Flush());
  auto got = ByProcess(events.WaitFor(3 * ps.size()));
  for (const auto& p : ps) {
    EXPECT_EQ(got[p.ID], (std::vector<std::string>{"ready c", "status INITIAL->RUNNING", "status RUNNING->DONE"}))
        << p.ID.String();
    EXPECT_EQ(st->processes->GetState(ctx, p.ID).Status, vesk::Process_Status_DONE);
    EXPECT_EQ(Marks(p.ID), "true/false,true/false,true/false");
  }
  // A node end applied twice would be told so.
  EXPECT_EQ(lines_->Contents().find("node already ended"), std::string::npos);
  EXPECT_EQ(lines2->Contents().find("node already ended"), std::string::npos);
}

}  // namespace
}  // namespace vesk::core
