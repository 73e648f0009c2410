/*
 * Checks the in-memory storages through their public calls. The process tests share a fixture, and
 * the others build their storage locally. Handlers installed by a test record what they are told,
 * and several call back into the same storage to show that no lock is held at that moment. A
 * returned error converts to true when it is set, so ASSERT_FALSE on it means that the call
 * succeeded. Tests with threads join them before reading the results.
 */
#include "storage/memory/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api/records.h"
#include "storage/errors.h"
#include "storage/memory/fragments.h"

namespace vesk::storage::memory {
namespace {

const utils::Context ctx = utils::Context::Background();

api::UUID NewID() { return api::UUIDV4().value(); }

// gtest builds a new fixture object for each TEST_F, so processes, log entries and handlers do not
// carry over from one test to the next.
struct ProcessFixture : ::testing::Test {
  ProcessStorage ps;
  // Both trigger IDs are fresh because CreateProcess returns the existing process when a trigger
  // pair repeats. With fixed IDs a second Create() would hand back the first process.
  api::UUID Create() {
    Process p;
    p.TriggerEmitterID = NewID();
    p.TriggerEnvelopeID = NewID();
    return ps.CreateProcess(ctx, p).value();
  }
  // Each target gets its own random actor, which tests read back with GetActorIDAsUUID to tell
  // targets apart.
  vesk::EnvelopeTarget Target(const std::string& node, const std::string& input) {
    vesk::EnvelopeTarget t;
    t.set_actorid(NewID().ToBytes());
    t.set_nodeid(node);
    t.set_input(input);
    return t;
  }
};

// Three accepted changes with two refused ones mixed in. A refused change must call no handler, so
// five calls give three events.
TEST_F(ProcessFixture, SetStatusFollowsTheTransitionTable) {
  auto id = Create();
  std::vector<std::tuple<vesk::Process_Status, vesk::Process_Status>> calls;
  ps.SetEventHandlers([&](const Process& p, vesk::Process_Status o, vesk::Process_Status n) {
    EXPECT_EQ(p.ID, id);
    // The handler runs after the change and outside the storage's lock.
    EXPECT_EQ(ps.GetState(ctx, id).Status, n);
    calls.emplace_back(o, n);
  });
  ASSERT_FALSE(ps.SetStatus(ctx, id, vesk::Process_Status_PAUSED, ""));
  auto err = ps.SetStatus(ctx, id, vesk::Process_Status_INITIAL, "");
  EXPECT_EQ(err.message(), "invalid state transition: PAUSED -> INITIAL");
  ASSERT_FALSE(ps.SetStatus(ctx, id, vesk::Process_Status_DONE, "ok"));
  // Repeating DONE is an accepted change: it replaces the reason and calls the handler with old
  // and new both DONE.
  ASSERT_FALSE(ps.SetStatus(ctx, id, vesk::Process_Status_DONE, "again"));
  EXPECT_EQ(ps.SetStatus(ctx, id, vesk::Process_Status_ERROR, "").message(),
            "invalid state transition: DONE -> ERROR");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], std::make_tuple(vesk::Process_Status_DONE, vesk::Process_Status_DONE));
  // The reason of the last accepted call survives, so the refused move to ERROR wrote nothing.
  EXPECT_EQ(ps.GetState(ctx, id).StatusReason, "again");

  // An unknown process comes back as an error value here, whereas GetState and GetStateUpdater
  // throw.
  auto unknown = NewID();
  EXPECT_EQ(ps.SetStatus(ctx, unknown, vesk::Process_Status_DONE, "").message(), "no such process: " + unknown.String());
}

// The first call computes, records and emits. The second is answered from the route recorded for
// the same process, output and envelope.
TEST_F(ProcessFixture, GetTargetsIsComputedOnceAndEmits) {
  auto id = Create();
  std::vector<ProcessLogEntry> seen;
  ps.SetProcessLogEntryHandler([&](const std::vector<ProcessLogEntry>& l) { seen.insert(seen.end(), l.begin(), l.end()); });
  auto env = NewID();
  NodeOutputRef out{"emitter", "default"};
  int calls = 0;
  auto t1 = Target("worker", "default");
  auto t2 = Target("consumer", "response");
  auto compute = [&] {
    ++calls;
    // The flag makes GetTargets fill ResponseEnvelopeID. EnvelopeIsResponseFor does not use it and
    // looks for a target whose input is named "response".
    return ComputedTargets{{t1, t2}, true, {}};
  };
  auto first = ps.GetTargets(ctx, id, out, env, false, compute);
  ASSERT_TRUE(first.ok());
  auto second = ps.GetTargets(ctx, id, out, env, false, compute);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second->size(), 2u);
  // One entry per target, both from the first call: the repeated call stores nothing and does not
  // reach the handler.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].ID.empty());
  EXPECT_NE(seen[0].ID, seen[1].ID);
  ASSERT_TRUE(seen[0].Emission.has_value());
  EXPECT_EQ(seen[0].Emission->TargetInputRef, (NodeInputRef{"worker", "default"}));
  EXPECT_TRUE(seen[0].EmissionPosition->Equals(EnvelopeReadPos::StartPos()));
  EXPECT_EQ(ps.GetState(ctx, id).ResponseEnvelopeID, env);
  // Both targets carry the same envelope, but only t2 takes it on the input "response".
  EXPECT_TRUE(ps.EnvelopeIsResponseFor(ctx, env, api::GetActorIDAsUUID(t2)).value());
  EXPECT_FALSE(ps.EnvelopeIsResponseFor(ctx, env, api::GetActorIDAsUUID(t1)).value());
  auto inputs = ps.GetInputs(ctx, id, ProcessNode{api::GetActorIDAsUUID(t1), "worker"}).value();
  // t2 names another actor and node, so the route adds one input here, not two.
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0], (ProcessNodeInput{"default", env}));
  // The second ID belongs to no trigger and no route and is simply absent from the result.
  EXPECT_EQ(ps.FindProcessForEnvelope(ctx, {env, NewID()}), (std::map<api::UUID, api::UUID>{{env, id}}));
}

// With no_record set a computed result is returned without being kept, so the next call for the
// same key computes again.
TEST_F(ProcessFixture, GetTargetsWithoutRecordingComputesEveryTime) {
  auto id = Create();
  int calls = 0;
  auto compute = [&] {
    ++calls;
    return ComputedTargets{{Target("w", "default")}, false, {}};
  };
  NodeOutputRef out{"emitter", "default"};
  auto env = NewID();
  ASSERT_TRUE(ps.GetTargets(ctx, id, out, env, true, compute).ok());
  ASSERT_TRUE(ps.GetTargets(ctx, id, out, env, true, compute).ok());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(ps.GetProcessLogEntries(ctx, id).empty());
  // A failing compute records nothing either.
  auto failing = [&] { return ComputedTargets{{}, false, utils::Error::New("no route")}; };
  EXPECT_EQ(ps.GetTargets(ctx, id, out, env, false, failing).error().message(), "no route");
  // The failure left no route behind, so this call computes: two unrecorded runs plus this one
  // make three. The failing function does not touch the counter.
  ASSERT_TRUE(ps.GetTargets(ctx, id, out, env, false, compute).ok());
  EXPECT_EQ(calls, 3);
}

// A null handler is replaced by one that does nothing, so storing goes on while delivery stops.
// Both acknowledgements are logged, but only the first is counted.
TEST_F(ProcessFixture, AbsentLogEntryHandlerStoresAndCallsNothing) {
  auto id = Create();
  int calls = 0;
  ps.SetProcessLogEntryHandler([&](const std::vector<ProcessLogEntry>&) { ++calls; });
  ps.AckResult(ctx, id);
  ps.SetProcessLogEntryHandler(nullptr);
  ps.AckResult(ctx, id);
  EXPECT_EQ(calls, 1);
  auto entries = ps.GetProcessLogEntries(ctx, id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].ResultAck);
  // Calling a handler does not mark an entry. That takes a state updater's Unlock, so both entries
  // still wait.
  EXPECT_EQ(ps.GetUnprocessedProcessLogEntries(ctx).size(), 2u);
}

TEST_F(ProcessFixture, HandlerMayCallTheStorageAgain) {
  auto id = Create();
  ps.SetProcessLogEntryHandler([&](const std::vector<ProcessLogEntry>& l) {
    // Would deadlock if the handler ran under the storage's lock.
    auto u = ps.GetStateUpdater(ctx, id);
    // An ASSERT that fails here returns from the lambda only, and the updater's destructor then
    // releases the process.
    for (const auto& e : l) ASSERT_FALSE(u->MarkLogEntry(ctx, e.ID, false));
    ASSERT_FALSE(u->Unlock());
  });
  ASSERT_FALSE(ps.ProcessNodeEnd(ctx, id, ProcessNode{NewID(), "w"}, vesk::ActorProcessingState_Status_SUCCESS));
  // The handler ran before ProcessNodeEnd returned, so its mark is already visible.
  EXPECT_TRUE(ps.GetUnprocessedProcessLogEntries(ctx).empty());
}

// Only DONE and ERROR processes may go. The running one is skipped without an error, so the
// returned list, not the argument, tells what was purged.
TEST_F(ProcessFixture, PurgeLeavesRunningProcesses) {
  auto running = Create();
  auto done = Create();
  ASSERT_FALSE(ps.SetStatus(ctx, running, vesk::Process_Status_RUNNING, ""));
  ASSERT_FALSE(ps.SetStatus(ctx, done, vesk::Process_Status_DONE, ""));
  auto purged = ps.PurgeProcess(ctx, {running, done}).value();
  EXPECT_EQ(purged, std::vector<api::UUID>{done});
  EXPECT_TRUE(ps.GetProcess(ctx, running).has_value());
  EXPECT_FALSE(ps.GetProcess(ctx, done).has_value());
}

// The first updater is dropped and must change nothing. The second is unlocked and must apply both
// the state and the mark.
TEST_F(ProcessFixture, StateUpdaterMarksAndRollsBack) {
  auto id = Create();
  ps.AckResult(ctx, id);
  auto entry = ps.GetUnprocessedProcessLogEntries(ctx).at(0);
  {
    auto u = ps.GetStateUpdater(ctx, id);
    // A letter follows the digits, so the ID is refused as a whole and not read as 12.
    EXPECT_TRUE(u->MarkLogEntry(ctx, "12a", false));
    auto st = u->Get(ctx).value();
    // Get returned a copy, so this has no effect on the storage until Set and then Unlock.
    st.ResultAcked = true;
    ASSERT_FALSE(u->Set(ctx, st));
    ASSERT_FALSE(u->MarkLogEntry(ctx, entry.ID, false));
    // Dropped without Unlock: nothing is applied.
  }
  EXPECT_FALSE(ps.GetState(ctx, id).ResultAcked);
  EXPECT_EQ(ps.GetUnprocessedProcessLogEntries(ctx).size(), 1u);
  // Getting a second updater also proves that the dropped one released the process; otherwise this
  // line would wait for ever.
  auto u = ps.GetStateUpdater(ctx, id);
  auto st = u->Get(ctx).value();
  st.ResultAcked = true;
  ASSERT_FALSE(u->Set(ctx, st));
  // An entry marked with a processing error counts as processed too and leaves the unprocessed
  // list.
  ASSERT_FALSE(u->MarkLogEntry(ctx, entry.ID, true));
  ASSERT_FALSE(u->Unlock());
  EXPECT_TRUE(ps.GetState(ctx, id).ResultAcked);
  EXPECT_TRUE(ps.GetUnprocessedProcessLogEntries(ctx).empty());
  EXPECT_THROW(ps.GetStateUpdater(ctx, NewID()), utils::Exception);
}

// Four threads append one character fifty times each. An updater holds the process from its
// constructor to Unlock, so all 200 appends must survive.
TEST_F(ProcessFixture, StateUpdatersOfOneProcessRunOneAfterAnother) {
  auto id = Create();
  constexpr int kThreads = 4, kRounds = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto u = ps.GetStateUpdater(ctx, id);
        auto st = u->Get(ctx).value();
        // A read-modify-write that loses updates unless writers are serialised.
        st.StatusReason += "x";
        ASSERT_FALSE(u->Set(ctx, st));
        ASSERT_FALSE(u->Unlock());
      }
    });
  }
  for (auto& t : ts) t.join();
  // The braces forbid narrowing, and this compiles because the product is a constant: 4 * 50 =
  // 200.
  EXPECT_EQ(ps.GetState(ctx, id).StatusReason.size(), size_t{kThreads * kRounds});
}

// The search for an existing trigger and the insert happen under one lock, so eight racing calls
// create one process and receive the same ID.
TEST_F(ProcessFixture, OneProcessPerTriggerUnderConcurrentCreation) {
  Process p;
  p.TriggerEmitterID = NewID();
  p.TriggerEnvelopeID = NewID();
  // Sized up front: each thread writes to its own element, and growing the vector meanwhile would
  // move the elements away.
  std::vector<api::UUID> ids(8);
  std::vector<std::thread> ts;
  for (auto& id : ids) ts.emplace_back([&] { id = ps.CreateProcess(ctx, p).value(); });
  for (auto& t : ts) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // A replay of it is a process of its own.
  Process replay = p;
  // A non-zero ReplayOf skips the search by trigger, although emitter and envelope are the same.
  replay.ReplayOf = ids[0];
  EXPECT_NE(ps.CreateProcess(ctx, replay).value(), ids[0]);
  vesk::Actor emitter;
  emitter.set_id(p.TriggerEmitterID.ToBytes());
  // The original and its replay both match this trigger. Creation order decides, and the original
  // came first.
  EXPECT_EQ(ps.GetProcessByTrigger(ctx, emitter, p.TriggerEnvelopeID)->ID, ids[0]);
}

TEST_F(ProcessFixture, QueryPostMortemAndSummary) {
  auto a = Create();
  auto b = Create();
  ps.SetPostMortemState(ctx, a, PostMortemState{vesk::ERROR, vesk::PMProcess_Status_NEW, "", {}});
  ps.SetPostMortemState(ctx, b, PostMortemState{vesk::WARNING, vesk::PMProcess_Status_NEW, "", {}});
  // WARNING takes in the worse ERROR as well, and an empty status list sets no limit.
  EXPECT_EQ(ps.QueryPostMortem(ctx, vesk::WARNING, {}).size(), 2u);
  auto errors = ps.QueryPostMortem(ctx, vesk::ERROR, {vesk::PMProcess_Status_NEW});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ID, a);
  // Both records have the status NEW, so the status filter alone is enough to empty the result.
  EXPECT_TRUE(ps.QueryPostMortem(ctx, vesk::NOTICE, {vesk::PMProcess_Status_CLOSED}).empty());

  vesk::ProcessFilter f;
  f.add_id(a.ToBytes());
  ASSERT_EQ(ps.Query(ctx, f).size(), 1u);
  EXPECT_EQ(ps.Query(ctx, vesk::ProcessFilter{}).size(), 2u);
  // Processes are counted per pipeline, emitter, status and acknowledgement. Only the emitter
  // differs here, which gives two groups of one.
  auto summary = ps.QuerySummary(ctx, vesk::ProcessFilter{}).value();
  ASSERT_EQ(summary.size(), 2u);  // two emitters
  EXPECT_EQ(summary[0].Count, 1u);
}

// A stored version can be overwritten only while it is a draft, and activating a version retires
// the active one of the same name.
TEST(MemoryPipelineStorage, SaveQueryAndStatus) {
  PipelineStorage s;
  // Builds a pipeline without an ID, which makes Save look for its name and version instead.
  auto make = [](const std::string& name, const std::string& version, vesk::PipelineInfo_Status st) {
    auto info = std::make_shared<vesk::PipelineInfo>();
    info->set_name(name);
    info->set_version(version);
    info->set_status(st);
    return Pipeline(info, Graph{});
  };
  auto v1 = s.Save(ctx, make("p", "1", vesk::PipelineInfo_Status_DRAFT)).value();
  // Same name and version, still a draft: replaced in place.
  EXPECT_EQ(s.Save(ctx, make("p", "1", vesk::PipelineInfo_Status_DRAFT)).value(), v1);
  auto v2 = s.Save(ctx, make("p", "2", vesk::PipelineInfo_Status_ACTIVE)).value();
  auto other = s.Save(ctx, make("q", "1", vesk::PipelineInfo_Status_INACTIVE)).value();
  // Three records after four calls of Save, since the second call replaced v1.
  EXPECT_EQ(s.Query(ctx, "", "", false).size(), 3u);
  EXPECT_EQ(s.Query(ctx, "p", "", false).size(), 2u);
  EXPECT_EQ(s.Query(ctx, "p", "1", false).size(), 1u);
  EXPECT_EQ(s.LoadActivePipeline(ctx).size(), 1u);
  // The stored status decides, not the one handed in: version 2 is active, so even a draft cannot
  // replace it.
  EXPECT_TRUE(s.Save(ctx, make("p", "2", vesk::PipelineInfo_Status_DRAFT)).error().Is(ErrInvalidPipelineStatus));

  // Activating version 1 switches version 2 to INACTIVE in the same call.
  ASSERT_FALSE(s.SetStatus(ctx, v1, vesk::PipelineInfo_Status_ACTIVE));
  EXPECT_EQ(s.Load(ctx, v2)->Status(), vesk::PipelineInfo_Status_INACTIVE);
  EXPECT_EQ(s.Load(ctx, other)->Status(), vesk::PipelineInfo_Status_INACTIVE);
  // SetStatus accepts ACTIVE and INACTIVE only, so a pipeline cannot be turned back into a draft
  // with it.
  EXPECT_TRUE(s.SetStatus(ctx, v1, vesk::PipelineInfo_Status_DRAFT).Is(ErrInvalidPipelineStatus));

  auto ghost = make("g", "1", vesk::PipelineInfo_Status_DRAFT);
  auto gid = NewID();
  // A given ID must already be stored. Save picks the IDs of new records itself.
  ghost.Info->set_id(gid.ToBytes());
  EXPECT_EQ(s.Save(ctx, ghost).error().message(), "no such pipeline: " + gid.String());
  // A loaded pipeline does not share the stored record.
  auto loaded = s.Load(ctx, v1).value();
  loaded.Info->set_status(vesk::PipelineInfo_Status_DRAFT);
  EXPECT_EQ(s.Load(ctx, v1)->Status(), vesk::PipelineInfo_Status_ACTIVE);
}

// One entry per level. Asking for a level returns it and the more serious ones, so the counts fall
// from three to two to one.
TEST(MemoryLogStorage, LevelSelectsThatLevelAndWorse) {
  LogStorage s;
  auto pid = NewID();
  for (auto level : {vesk::NOTICE, vesk::WARNING, vesk::ERROR}) {
    vesk::LogEntry e;
    e.set_processid(pid.ToBytes());
    e.mutable_message()->set_level(level);
    // The level shifts the time, so the purge below can tell the entries apart. It is expected to
    // drop one and leave two.
    e.mutable_message()->mutable_time()->set_seconds(100 + level);
    s.Log(ctx, e);
  }
  EXPECT_EQ(s.GetProcessMessages(ctx, pid, vesk::NOTICE).size(), 3u);
  auto w = s.GetProcessMessages(ctx, pid, vesk::WARNING);
  ASSERT_EQ(w.size(), 2u);
  for (const auto& e : w) EXPECT_NE(e.message().level(), vesk::NOTICE);
  EXPECT_EQ(s.GetProcessMessages(ctx, pid, vesk::ERROR).size(), 1u);
  EXPECT_EQ(s.PurgeBefore(ctx, utils::Time::FromUnix(101)), 1);
  EXPECT_EQ(s.Stat(ctx)->count(), 2u);
}

// Handlers fire only when the online flag flips. Setting it twice, or clearing the unresponsive
// mark, must not report "up" again.
TEST(MemoryActorStorage, SetOnlineCallsHandlersAfterTheChange) {
  ActorStorage s;
  vesk::Actor a;
  a.set_name("w1");
  a.set_kind(vesk::Actor_Kind_WORKER);
  a.add_roles("r");
  auto id = api::GetIDAsUUID(s.Create(ctx, a).value());
  std::vector<std::string> events;
  s.SetEventHandlers(
      [&](const vesk::Actor& x) {
        EXPECT_TRUE(x.online());
        EXPECT_TRUE(x.has_lastseen());
        EXPECT_TRUE(s.Get(ctx, id)->online());  // not under the lock
        events.push_back("up");
      },
      [&](const vesk::Actor&) { events.push_back("down"); });
  ASSERT_FALSE(s.SetOnline(ctx, id, true));
  ASSERT_FALSE(s.SetOnline(ctx, id, true));  // no change, no call
  // The cutoff is put an hour ahead so that it lies after the last-seen time set a moment ago.
  ASSERT_FALSE(s.MarkUnresponsive(ctx, id, utils::Time::Now().Add(std::chrono::hours(1))));
  EXPECT_TRUE(s.Get(ctx, id)->unresponsive());
  ASSERT_FALSE(s.SetOnline(ctx, id, true));  // only clears the mark
  EXPECT_FALSE(s.Get(ctx, id)->unresponsive());
  ASSERT_FALSE(s.SetOnline(ctx, id, false));
  // Four successful calls of SetOnline, but only two flips.
  EXPECT_EQ(events, (std::vector<std::string>{"up", "down"}));
  EXPECT_TRUE(s.SetOnline(ctx, NewID(), true).Is(ErrNoSuchID));
  // Null handlers must be accepted, and the flip below must still succeed without them.
  s.SetEventHandlers(nullptr, nullptr);
  ASSERT_FALSE(s.SetOnline(ctx, id, true));
  EXPECT_EQ(s.ListRole(ctx, vesk::Actor_Kind_WORKER, "r").size(), 1u);
  EXPECT_TRUE(s.ListRole(ctx, vesk::Actor_Kind_EMITTER, "r").empty());
}

// Errors may name the accounts but not the token. An account can renew its own token, and another
// account cannot take it over.
TEST(MemorySessionStorage, TokensStayOutOfErrors) {
  SessionStorage s;
  auto a = NewID(), b = NewID();
  ASSERT_FALSE(s.Set(ctx, Session{"secret-token", utils::Time::FromUnix(100), a}));
  ASSERT_FALSE(s.Set(ctx, Session{"secret-token", utils::Time::FromUnix(200), a}));
  EXPECT_EQ(s.Get(ctx, "secret-token")->ValidUntil, utils::Time::FromUnix(200));
  auto refused = s.Set(ctx, Session{"secret-token", utils::Time::FromUnix(300), b});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find(a.String()), std::string::npos);
  EXPECT_NE(refused.message().find(b.String()), std::string::npos);
  EXPECT_EQ(refused.message().find("secret-token"), std::string::npos);
  auto missing = s.Get(ctx, "other-secret");
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message().find("other-secret"), std::string::npos);
  // The kept session ends at 200. Had the refused call stored its 300, the session would outlast
  // this cutoff of 250 and the list would not be empty.
  ASSERT_FALSE(s.DeleteOlderThan(ctx, utils::Time::FromUnix(250)));
  EXPECT_TRUE(s.List(ctx)->empty());
}

TEST(MemoryPasswordStorage, VerifyAndReset) {
  PasswordStorage s;
  auto a = NewID();
  // No password has been set yet, which must not count as a match for an empty one.
  EXPECT_FALSE(s.Verify(ctx, a, ""));
  s.Set(ctx, a, "pw");
  EXPECT_TRUE(s.Verify(ctx, a, "pw"));
  EXPECT_FALSE(s.Verify(ctx, a, "pw2"));
  s.Reset(ctx, a);
  EXPECT_FALSE(s.Verify(ctx, a, "pw"));
}

// The third job is running and detached and the other three are pending, which splits them between
// the two lists.
TEST(MemoryJobStorage, PendingJobsInOrderAfterAGivenJob) {
  JobStorage s;
  auto actor = NewID();
  std::vector<JobID> ids;
  for (int i = 0; i < 4; ++i) {
    // Each job has a process of its own, which lets Purge below remove exactly one job.
    JobID id{NewID(), ProcessNode{actor, "n"}};
    JobState st;
    st.Status = i == 2 ? vesk::ActorProcessingState_Status_RUNNING : vesk::ActorProcessingState_Status_PENDING;
    st.Detached = i == 2;
    s.NewJob(ctx, id, st);
    ids.push_back(id);
  }
  auto all = s.ListPendingJobByActor(ctx, actor, std::nullopt, 10);
  ASSERT_EQ(all.size(), 3u);
  // The cast compares the JobID part of the listed item alone.
  EXPECT_EQ(static_cast<const JobID&>(all[0]), ids[0]);
  // The given job itself is left out, and the limit of one cuts off the fourth job, so only the
  // second remains.
  auto after = s.ListPendingJobByActor(ctx, actor, ids[0], 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(static_cast<const JobID&>(after[0]), ids[1]);
  auto detached = s.ListDetachedJobByActor(ctx, actor).value();
  ASSERT_TRUE(detached->Next());
  EXPECT_EQ(static_cast<const JobID&>(detached->Get().value()), ids[2]);
  EXPECT_FALSE(detached->Next());
  detached->Close();
  ASSERT_FALSE(s.Purge(ctx, {ids[0].ProcessID}));
  // Four jobs, of which one is running and one purged, leave two pending.
  EXPECT_EQ(s.ListPendingJobByActor(ctx, actor, std::nullopt, 10).size(), 2u);
}

// Three fragments go in and come out unchanged, each read starting where the one before it ended.
TEST(MemoryEnvelopeStorage, StoresAndReadsFragmentByFragment) {
  EnvelopeStorage s;
  std::vector<std::tuple<api::UUID, EnvelopeStorageReceptionStatus, bool>> events;
  s.SetEventHandler([&](const api::UUID& id, EnvelopeStorageReceptionStatus st, bool nd) {
    EXPECT_TRUE(s.ReceptionStatus(ctx, id).ok());  // not under the lock
    events.emplace_back(id, st, nd);
  });
  auto frags = MakeFragments({.fragments = 3, .items_per_fragment = 2});
  auto id = api::GetIDAsUUID(frags[0]);
  // Nothing is stored yet, so the envelope must be reported as unknown and not as empty.
  EXPECT_TRUE(s.ReadEnvelope(ctx, id, EnvelopeReadPos::StartPos(), 1 << 20).Err.Is(ErrNoSuchID));
  for (const auto& f : frags) ASSERT_FALSE(s.StoreEnvelope(ctx, f).Err);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<1>(events.back()), EnvelopeStorageReceptionComplete);
  // Stored again: no new data.
  auto again = s.StoreEnvelope(ctx, frags[1]);
  ASSERT_FALSE(again.Err);
  // The handler is called for the repeat as well, and its flag says that nothing new arrived.
  EXPECT_FALSE(std::get<2>(events.back()));
  EXPECT_EQ(s.GetEventTypes(ctx, id), (std::vector<std::string>{"test.event"}));

  EnvelopeReadPos pos = EnvelopeReadPos::StartPos();
  for (size_t i = 0; i < frags.size(); ++i) {
    // The limit of 1 << 20 leaves room for a whole fragment, so each read can be compared byte for
    // byte.
    auto r = s.ReadEnvelope(ctx, id, pos, 1 << 20);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Fragment->SerializeAsString(), frags[i].SerializeAsString());
    pos = r.NextPos;
  }
  EXPECT_TRUE(pos.Complete);
  // Reading on from a complete position is not an error and gives a fragment without events.
  auto end = s.ReadEnvelope(ctx, id, pos, 1 << 20);
  ASSERT_FALSE(end.Err);
  EXPECT_EQ(end.Fragment->events_size(), 0);

  std::vector<api::UUID> offered;
  // Purge offers its candidates and drops those that the callback returns, here all of them.
  s.Purge(ctx, [&](const std::vector<api::UUID>& ids) {
    offered = ids;
    return ids;
  });
  EXPECT_EQ(offered, std::vector<api::UUID>{id});
  EXPECT_TRUE(s.ReceptionStatus(ctx, id).error().Is(ErrNoSuchID));
}

// Only one of two fragments arrives, so the reception stays open and can stall.
TEST(MemoryEnvelopeStorage, CheckStalledAndPurgeFailures) {
  EnvelopeStorage s;
  auto frags = MakeFragments({.fragments = 2});
  auto id = api::GetIDAsUUID(frags[0]);
  ASSERT_FALSE(s.StoreEnvelope(ctx, frags[0]).Err);
  EXPECT_FALSE(s.CheckStalled(ctx, id, std::chrono::hours(1)));
  int calls = 0;
  // Installed after the fragment was stored, so the count covers the stall report alone.
  s.SetEventHandler([&](const api::UUID&, EnvelopeStorageReceptionStatus st, bool nd) {
    EXPECT_EQ(st, EnvelopeStorageReceptionStalled);
    EXPECT_FALSE(nd);
    ++calls;
  });
  EXPECT_TRUE(s.CheckStalled(ctx, id, std::chrono::nanoseconds(0)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.ReceptionStatus(ctx, id).value(), EnvelopeStorageReceptionStalled);
  try {
    // The return type is spelt out because a lambda body that only throws would be deduced as
    // void.
    s.Purge(ctx, [](const std::vector<api::UUID>&) -> std::vector<api::UUID> { throw utils::Exception("boom"); });
    FAIL() << "no raise";
  } catch (const utils::Exception& e) {
    EXPECT_STREQ(e.what(), "failed to purge. Got error(s): boom");
  }
}

}  // namespace
}  // namespace vesk::storage::memory
