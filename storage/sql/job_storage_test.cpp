/*
 * Runs the SQL job storage against a live PostgreSQL database and checks what it stores, lists,
 * purges and takes over. The tests write through NewJob and SetState, read back through GetState
 * and the listing calls, and use Raw where the stored column itself matters, such as NULL against
 * an empty array. A job is identified by process, actor and node together, so tests vary one of
 * these to get separate rows. The later tests open further storages on the database: one with a
 * single session, to show when a cursor gives it back, and several side by side that act as
 * daemons.
 */
#include "storage/sql/job_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/process_storage.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/fixture_test.h"
#include "storage/sql/process_storage.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

class JobStorageTest : public testing::SQLStorageTest {
 protected:
  void SetUp() override {
    SQLStorageTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here; without the return the storage would be built on a fixture that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = NewJobStorage(dbm_, log_);
  }

  storage::JobID Key(const api::UUID& process, const api::UUID& actor, const std::string& node) {
    storage::JobID id;
    id.ProcessID = process;
    id.Node.ActorID = actor;
    id.Node.NodeID = node;
    return id;
  }

  // Only the creation time and the status are set. The other fields keep their defaults, which the
  // round-trip test reads back as no envelopes, no first attempt and zero attempts.
  storage::JobState Pending(int64_t sec) {
    storage::JobState s;
    s.CreatedAt = utils::Time::FromUnix(sec, 0);
    s.Status = vesk::ActorProcessingState_Status_PENDING;
    return s;
  }

  // Keeps the order and any duplicates, so comparing the result with a list also checks the order
  // of a listing.
  static std::vector<std::string> Nodes(const std::vector<storage::Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.Node.NodeID);
    return out;
  }

  std::shared_ptr<JobStorage> st_;
  // GoogleTest builds a new fixture for each test, so these random ids differ from test to test.
  api::UUID actor_ = api::UUIDV4().value();
  api::UUID process_ = api::UUIDV4().value();
};

TEST_F(JobStorageTest, NewJobAndStateRoundTrip) {
  const auto ctx = Context::Background();
  // The quote and the SQL words in the node id must be stored as plain data. A statement that
  // pasted the id into its own text would break on this key.
  const auto id = Key(process_, actor_, "n'; DROP TABLE job; --");
  st_->NewJob(ctx, id, Pending(1700000000));
  auto st = st_->GetState(ctx, id);
  EXPECT_EQ(st.Status, vesk::ActorProcessingState_Status_PENDING);
  EXPECT_TRUE(st.EnvelopeIDs.empty());
  EXPECT_TRUE(st.FirstAttempt.IsZero());
  EXPECT_EQ(st.AttemptCount, 0u);
  EXPECT_EQ(st.CreatedAt.Unix(), 1700000000);
  // No envelopes is stored as an empty array, not as NULL.
  EXPECT_EQ(Raw("SELECT envelope_ids::text FROM job"), "{}");

  storage::JobState next = st;
  next.Status = vesk::ActorProcessingState_Status_RUNNING;
  next.Detached = true;
  next.EnvelopeIDs = {api::UUIDV4().value(), api::UUIDV4().value()};
  // The second argument is in nanoseconds: 5000 is 5 microseconds. PostgreSQL keeps times to the
  // microsecond, so a finer value would not come back equal.
  next.FirstAttempt = utils::Time::FromUnix(1700000100, 5000);
  next.AttemptCount = 3;
  next.CreatedAt = utils::Time::FromUnix(1);  // never written by SetState
  st_->SetState(ctx, id, next);
  st = st_->GetState(ctx, id);
  EXPECT_EQ(st.Status, vesk::ActorProcessingState_Status_RUNNING);
  EXPECT_TRUE(st.Detached);
  EXPECT_EQ(st.EnvelopeIDs, next.EnvelopeIDs);
  EXPECT_TRUE(st.FirstAttempt.Equal(next.FirstAttempt));
  EXPECT_EQ(st.AttemptCount, 3u);
  EXPECT_EQ(st.CreatedAt.Unix(), 1700000000);

  // A zero time goes in as NULL, the counterpart of the NULL that GetState read as a zero time
  // above.
  next.FirstAttempt = utils::Time();
  st_->SetState(ctx, id, next);
  EXPECT_EQ(Raw("SELECT firstattempt_at FROM job"), "NULL");

  // Unknown jobs: GetState raises, SetState changes nothing.
  const auto unknown = Key(process_, actor_, "other");
  EXPECT_THROW(st_->GetState(ctx, unknown), utils::Exception);
  st_->SetState(ctx, unknown, next);
  try {
    // The state differs from the stored one, so it is the key alone that collides. The try block
    // is there because the error inside the exception has to be looked at, which EXPECT_THROW does
    // not allow.
    st_->NewJob(ctx, id, Pending(1));
    ADD_FAILURE() << "a second NewJob of the key was stored";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(storage::ErrJobExists)) << e.error().message();
  }
  // Still one row: SetState did not insert the unknown key, and the refused NewJob added nothing.
  EXPECT_EQ(Raw("SELECT count(*) FROM job"), "1");
}

// A late save of a run cannot bring an ended job back: its status stays,
// and its detached flag unless the save has that status; the attempts are
// saved whatever the status.
TEST_F(JobStorageTest, AnEndedJobKeepsItsStatus) {
  using S = vesk::ActorProcessingState;
  const auto ctx = Context::Background();
  struct Case {
    S::Status stored, saved, want;
    bool wantDetached;  // the save's flag is false, the stored one true
  };
  // SUCCESS and ERROR are the ended statuses. A save with another status leaves both status and
  // flag, even from one ended status to the other (ERROR stays ERROR when SUCCESS is saved).
  // Saving SUCCESS over SUCCESS lets the flag through, so it turns false. RUNNING is not ended, so
  // both fields are taken from the save, even back to PENDING.
  const std::vector<Case> cases = {
      {S::SUCCESS, S::RUNNING, S::SUCCESS, true},  {S::SUCCESS, S::PENDING, S::SUCCESS, true},
      {S::SUCCESS, S::ERROR, S::SUCCESS, true},    {S::ERROR, S::SUCCESS, S::ERROR, true},
      {S::SUCCESS, S::SUCCESS, S::SUCCESS, false}, {S::RUNNING, S::PENDING, S::PENDING, false},
      {S::RUNNING, S::SUCCESS, S::SUCCESS, false},
  };
  // Numbers the nodes so that each case has a row of its own; a repeated key would make NewJob
  // throw.
  int n = 0;
  for (const auto& c : cases) {
    const auto id = Key(process_, actor_, "n" + std::to_string(n++));
    SCOPED_TRACE(id.Node.NodeID);
    auto stored = Pending(1700000000);
    stored.Status = c.stored;
    stored.Detached = true;
    st_->NewJob(ctx, id, stored);
    auto saved = stored;
    saved.Status = c.saved;
    saved.Detached = false;
    // The stored count is still the default, so reading 4 shows that the save reached the row even
    // where the status was held back.
    saved.AttemptCount = 4;
    st_->SetState(ctx, id, saved);
    auto got = st_->GetState(ctx, id);
    EXPECT_EQ(got.Status, c.want);
    EXPECT_EQ(got.Detached, c.wantDetached);
    EXPECT_EQ(got.AttemptCount, 4u);
  }
}

TEST_F(JobStorageTest, PendingJobsArePagedInCreationOrder) {
  const auto ctx = Context::Background();
  // The creation times run backwards, from 100 for n0 down to 91 for n9, while the pages below
  // start at n0. They follow the order of the NewJob calls, and a sort by rising CreatedAt would
  // fail. Each job also gets its own process, so that one can be purged alone later.
  for (int i = 0; i < 10; ++i) st_->NewJob(ctx, Key(api::UUIDV4().value(), actor_, "n" + std::to_string(i)), Pending(100 - i));
  // Another actor's job and a running one are not pending work of this actor.
  st_->NewJob(ctx, Key(process_, api::UUIDV4().value(), "x"), Pending(1));
  auto running = Pending(1);
  running.Status = vesk::ActorProcessingState_Status_RUNNING;
  st_->NewJob(ctx, Key(process_, actor_, "running"), running);

  // A limit of 0 means no jobs, not an unlimited list.
  EXPECT_TRUE(st_->ListPendingJobByActor(ctx, actor_, std::nullopt, 0).empty());
  auto first = st_->ListPendingJobByActor(ctx, actor_, std::nullopt, 3);
  EXPECT_EQ(Nodes(first), (std::vector<std::string>{"n0", "n1", "n2"}));
  // The last job of a page is the starting point of the next and is not listed again: after n2
  // comes n3.
  auto second = st_->ListPendingJobByActor(ctx, actor_, first.back(), 3);
  EXPECT_EQ(Nodes(second), (std::vector<std::string>{"n3", "n4", "n5"}));
  auto rest = st_->ListPendingJobByActor(ctx, actor_, second.back(), 100);
  // Ten jobs less two pages of three leave four. The other actor's job or the running one would
  // raise the count.
  EXPECT_EQ(rest.size(), 4u);
  // A starting job that is gone lists nothing.
  ASSERT_FALSE(st_->Purge(ctx, {first.back().ProcessID}));
  // Only n2 was purged, and n3 to n9 are still pending, yet the list is empty. An empty page
  // therefore does not prove that no pending work is left.
  EXPECT_TRUE(st_->ListPendingJobByActor(ctx, actor_, first.back(), 100).empty());
}

TEST_F(JobStorageTest, ListingsByProcessAndEnvelope) {
  const auto ctx = Context::Background();
  const auto env = api::UUIDV4().value();
  struct Row {
    std::string node;
    vesk::ActorProcessingState_Status status;
    bool holds;
  };
  // Each listing filters differently. The one by process wants pending and running jobs whatever
  // they hold; the one by envelope wants jobs that are running and also hold the envelope. So
  // "running-other" fails only on the envelope and "success" only on the status.
  const std::vector<Row> rows = {{"pending", vesk::ActorProcessingState_Status_PENDING, true},
                                 {"running", vesk::ActorProcessingState_Status_RUNNING, true},
                                 {"running-other", vesk::ActorProcessingState_Status_RUNNING, false},
                                 {"success", vesk::ActorProcessingState_Status_SUCCESS, true},
                                 {"error", vesk::ActorProcessingState_Status_ERROR, false}};
  for (const auto& r : rows) {
    auto s = Pending(1);
    s.Status = r.status;
    // The envelope comes second in the array, so a search that looked at the first element alone
    // would miss it.
    if (r.holds) s.EnvelopeIDs = {api::UUIDV4().value(), env};
    st_->NewJob(ctx, Key(process_, actor_, r.node), s);
  }
  st_->NewJob(ctx, Key(api::UUIDV4().value(), actor_, "other-process"), Pending(1));
  EXPECT_EQ(Nodes(st_->ListJobByProcess(ctx, process_)),
            (std::vector<std::string>{"pending", "running", "running-other"}));
  EXPECT_EQ(Nodes(st_->ListRunningJobByEnvelopeID(ctx, env)), (std::vector<std::string>{"running"}));
  // Several processes in one read: each one's list as ListJobByProcess gives it.
  const auto second = api::UUIDV4().value();
  st_->NewJob(ctx, Key(second, actor_, "b"), Pending(2));
  st_->NewJob(ctx, Key(second, actor_, "a"), Pending(3));
  // The id in the middle has no jobs. It gets no entry in the map, which is why two entries are
  // expected for three ids and why the loop reads a missing entry as an empty list.
  const std::vector<api::UUID> asked = {second, api::UUIDV4().value(), process_};
  const auto many = st_->ListJobByProcesses(ctx, asked);
  EXPECT_EQ(many.size(), 2u);
  for (const auto& id : asked) {
    const auto it = many.find(id);
    EXPECT_EQ(it == many.end() ? std::vector<std::string>{} : Nodes(it->second), Nodes(st_->ListJobByProcess(ctx, id)))
        << id.String();
  }
  EXPECT_TRUE(st_->ListJobByProcesses(ctx, {}).empty());
  EXPECT_FALSE(st_->Purge(ctx, {second}));
  EXPECT_FALSE(st_->Purge(ctx, {}));
  EXPECT_FALSE(st_->Purge(ctx, {process_}));
  // Eight jobs were stored. Purging the second process takes two, the empty list takes none and
  // the first process takes five, ended ones included, which leaves "other-process".
  EXPECT_EQ(Raw("SELECT count(*) FROM job"), "1");
}

TEST_F(JobStorageTest, DetachedCursorFreesItsConnectionOnClose) {
  // One session only: the cursor holds it until Close.
  auto dbm = sqlmodel::NewDbMap("postgres", Dsn(), 1, 0, nullptr);
  ASSERT_TRUE(dbm.ok());
  auto st = NewJobStorage(dbm.value(), log_);
  const auto ctx = Context::Background();
  // Even numbers are detached: 350 jobs, from n0 to n698.
  for (int i = 0; i < 700; ++i) {
    auto s = Pending(i);
    s.Status = vesk::ActorProcessingState_Status_RUNNING;
    s.Detached = i % 2 == 0;
    st->NewJob(ctx, Key(process_, actor_, "n" + std::to_string(i)), s);
  }
  // Detached but ended, so the cursor must pass it over.
  auto detached_success = Pending(1);
  detached_success.Status = vesk::ActorProcessingState_Status_SUCCESS;
  detached_success.Detached = true;
  st->NewJob(ctx, Key(process_, actor_, "done"), detached_success);

  // Two rounds for the two ways to let go of the cursor: an explicit Close, then destruction. The
  // second round can only open its cursor if the first gave the session back.
  for (int round = 0; round < 2; ++round) {
    auto list = st->ListDetachedJobByActor(ctx, actor_);
    ASSERT_TRUE(list.ok()) << list.error().message();
    size_t n = 0;
    std::string last;
    while (list.value()->Next()) {
      auto j = list.value()->Get();
      ASSERT_TRUE(j.ok()) << j.error().message();
      EXPECT_TRUE(j.value().Detached);
      EXPECT_NE(j.value().Node.NodeID, "done");
      last = j.value().Node.NodeID;
      ++n;
    }
    EXPECT_EQ(n, 350u);
    EXPECT_EQ(last, "n698");
    if (round == 0) {
      list.value()->Close();
    } else {
      list.value().reset();  // the destructor closes
    }
    // The only session is free again at once.
    auto [quick, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(2));
    // The timeout bounds the wait, so a session still held by the cursor shows up as a failure and
    // not as a hang. The count is 700 and not 701 because "done" has ended.
    EXPECT_EQ(st->ListJobByProcess(quick, process_).size(), 700u);
    cancel();
  }
  // A stored status that is no status name fails the read.
  Raw("UPDATE job SET status = 'BOGUS' WHERE node_id = 'n0'");
  EXPECT_THROW(st->GetState(ctx, Key(process_, actor_, "n0")), utils::Exception);
}

// Each storage stands for one daemon. Only a daemon alone on the database
// takes over what is left RUNNING (not detached); one that shares it with
// a live daemon leaves that daemon's jobs alone.
TEST_F(JobStorageTest, AbandonedJobsAreTakenOverByADaemonAlone) {
  const auto ctx = Context::Background();
  // Stores the job as pending first and then moves it to the wanted status, through whichever
  // daemon's storage is passed in.
  auto put = [&](storage::JobStorage& st, const std::string& node, vesk::ActorProcessingState_Status status,
                 bool detached) {
    auto s = Pending(1700000000);
    st.NewJob(ctx, Key(process_, actor_, node), s);
    s.Status = status;
    s.Detached = detached;
    st.SetState(ctx, Key(process_, actor_, node), s);
  };
  auto first = NewJobStorage(dbm_, log_);
  EXPECT_TRUE(first->TakeOverAbandonedJobs(ctx).empty());  // nothing to take yet
  put(*first, "running", vesk::ActorProcessingState_Status_RUNNING, false);
  put(*first, "detached", vesk::ActorProcessingState_Status_RUNNING, true);
  put(*first, "pending", vesk::ActorProcessingState_Status_PENDING, false);
  put(*first, "done", vesk::ActorProcessingState_Status_SUCCESS, false);

  // The first daemon lives on: a second one takes nothing.
  auto second = NewJobStorage(dbm_, log_);
  EXPECT_TRUE(second->TakeOverAbandonedJobs(ctx).empty());
  // Beyond returning nothing, the second daemon must also have left the stored row as it was.
  EXPECT_EQ(second->GetState(ctx, Key(process_, actor_, "running")).Status,
            vesk::ActorProcessingState_Status_RUNNING);

  // Both gone (killed: their sessions end), a third one alone takes over.
  first.reset();
  second.reset();
  // Their server sessions end a moment after the client closes them.
  for (int i = 0; i < 500 && Raw("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid::bigint = 1684893550 "
                             "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())") != "0"; ++i) {
    // Up to 500 waits of 10 ms, so about five seconds plus the queries. If advisory locks remain
    // after that, the loop simply ends and the checks on the third daemon decide the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto third = NewJobStorage(dbm_, log_);
  auto taken = third->TakeOverAbandonedJobs(ctx);
  // The pending job is not reported although it is waiting too: the list holds only jobs whose
  // status the takeover changed.
  EXPECT_EQ(Nodes(taken), std::vector<std::string>{"running"});
  // Has to be an ASSERT, since the next line indexes the list and an EXPECT would run on with an
  // empty one.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].Status, vesk::ActorProcessingState_Status_PENDING);
  EXPECT_EQ(third->GetState(ctx, Key(process_, actor_, "running")).Status,
            vesk::ActorProcessingState_Status_PENDING);
  // A detached job may be RUNNING with no daemon attached to it, so the takeover leaves it alone.
  EXPECT_EQ(third->GetState(ctx, Key(process_, actor_, "detached")).Status,
            vesk::ActorProcessingState_Status_RUNNING);
  EXPECT_EQ(third->GetState(ctx, Key(process_, actor_, "done")).Status, vesk::ActorProcessingState_Status_SUCCESS);
}

// The nodes whose node-ready event was lost: ready (active, input started)
// in a RUNNING process whose states stand since before the time given, and
// without a job. The SQL statement and the storages' default give the same,
// page after page.
TEST_F(JobStorageTest, ReadyNodesWithoutAJob) {
  const auto ctx = Context::Background();
  auto processes = NewProcessStorage(dbm_, log_);
  ActorStorage actors(dbm_, log_);
  vesk::Actor a;
  a.set_name("emitter");
  a.set_kind(vesk::Actor_Kind_EMITTER);
  const auto emitter = api::GetIDAsUUID(actors.Create(ctx, a).value());
  // The bound lies one minute back and `old` two minutes back. States changed at `old` count as
  // standing, while those of "changed-since", set to the current time, do not.
  const utils::Time before = utils::Time::Now().Add(-std::chrono::minutes(1));
  const utils::Time old = before.Add(-std::chrono::minutes(1));
  using NS = storage::ProcessNodeState;
  auto node = [](storage::ProcessNodeStatus s, storage::ProcessNodeIOStatus in) {
    NS n;
    n.Status = s;
    n.Input = in;
    return n;
  };
  const NS ready = node(storage::ProcessNodeActive, storage::ProcessNodeIOStarted);
  struct Case {
    std::string name;
    vesk::Process_Status status;
    NS state;
    utils::Time changed;
    bool job;
    bool listed;
  };
  // The cases start from the ready node and change what their name says. Only the first two meet
  // all the conditions at once.
  const std::vector<Case> cases = {
      {"ready", vesk::Process_Status_RUNNING, ready, old, false, true},
      {"ready-too", vesk::Process_Status_RUNNING, ready, old, false, true},
      {"with-job", vesk::Process_Status_RUNNING, ready, old, true, false},
      {"input-all-started", vesk::Process_Status_RUNNING,
       node(storage::ProcessNodeActive, storage::ProcessNodeIOAllStarted), old, false, false},
      {"input-pending", vesk::Process_Status_RUNNING,
       node(storage::ProcessNodeStatusPending, storage::ProcessNodeIOPending), old, false, false},
      {"node-done", vesk::Process_Status_RUNNING, node(storage::ProcessNodeDone, storage::ProcessNodeIOStarted), old,
       false, false},
      {"paused", vesk::Process_Status_PAUSED, ready, old, false, false},
      {"process-done", vesk::Process_Status_DONE, ready, old, false, false},
      {"changed-since", vesk::Process_Status_RUNNING, ready, utils::Time::Now(), false, false},
  };
  std::set<storage::JobID> expected;
  for (const auto& c : cases) {
    storage::Process p;
    p.TriggerEmitterID = emitter;
    p.TriggerEnvelopeID = api::UUIDV4().value();
    p.SourceOutput = {"src", "default"};
    const auto id = processes->CreateProcess(ctx, p).value();
    storage::ProcessState st;
    st.Status = c.status;
    // The change time is set by hand to place the process before or after the bound; the listed
    // cases need it stored as given.
    st.NodeStatesChanged = c.changed;
    st.NodeStates[{actor_, c.name}] = c.state;
    // A node of the same process that is not ready is never listed.
    st.NodeStates[{actor_, "later"}] = node(storage::ProcessNodeStatusPending, storage::ProcessNodeIOPending);
    // The state is written and the updater unlocked before the job is added and the listings run.
    auto up = processes->GetStateUpdater(ctx, id);
    ASSERT_FALSE(up->Set(ctx, st));
    ASSERT_FALSE(up->Unlock());
    const storage::JobID key = Key(id, actor_, c.name);
    if (c.job) st_->NewJob(ctx, key, Pending(1));
    if (c.listed) expected.insert(key);
  }
  using Read = std::function<storage::ReadyNodesPage(const std::optional<api::UUID>&, size_t)>;
  const std::vector<std::pair<std::string, Read>> reads = {
      {"sql",
       [&](const std::optional<api::UUID>& after, size_t limit) {
         return st_->ReadyNodesWithoutJob(ctx, *processes, before, after, limit);
       }},
      {"default",
       [&](const std::optional<api::UUID>& after, size_t limit) {
         // The qualified name switches off virtual dispatch, so this runs the base class's own
         // version on the same object and data.
         return st_->storage::JobStorage::ReadyNodesWithoutJob(ctx, *processes, before, after, limit);
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    for (size_t limit : {size_t(100), size_t(2)}) {
      SCOPED_TRACE(limit);
      std::set<storage::JobID> found;
      std::optional<api::UUID> after;
      size_t pages = 0;
      do {
        auto page = read(after, limit);
        ASSERT_LE(page.Nodes.size(), limit);
        // The insert reports false for a node that is already in the set, so a node that turns up
        // on two pages fails here.
        for (const auto& n : page.Nodes) EXPECT_TRUE(found.insert(n).second) << n.String();
        ++pages;
        after = page.Next;
        // Stops the test if the pages keep naming a next one, where the loop would otherwise never
        // end.
        ASSERT_LT(pages, 20u);
      } while (after);
      EXPECT_EQ(found, expected);
      // Six or seven RUNNING processes: all in one page, or two by two.
      EXPECT_EQ(pages, limit == 2 ? 4u : 1u);
    }
  }
}

}  // namespace
}  // namespace vesk::sqlstorage
