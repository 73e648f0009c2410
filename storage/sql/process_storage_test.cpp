/*
 * Runs the PostgreSQL process storage against a live database and checks both what its methods
 * return and what its rows hold. ProcessStorageFixture builds the storage on the base fixture's
 * database, stores an emitter and a worker, and keeps the batches given to the log-entry handler;
 * two further fixtures add an envelope storage or a job storage over a base that counts
 * statements. Tests go through the public methods and use raw SQL to read stored text or to stage
 * rows other writers would leave. Tests of waiting writers start a thread, poll pg_stat_activity
 * until a session waits for a lock, and only then let the holder commit, so the overlap does not
 * depend on timing.
 */
#include "storage/sql/process_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "client/api/vesk.pb.h"
#include "server/testing/wait.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/envelope_samples_test.h"
#include "storage/sql/envelope_storage.h"
#include "storage/sql/fixture_test.h"
#include "storage/sql/job_storage.h"
#include "storage/stored_json.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

// The process storage on a database of `Base`'s, with an emitter and a
// worker stored; the entries handed to the log-entry handler are kept.
template <class Base>
class ProcessStorageFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    // A skip or a fatal failure in the base's SetUp only returns from that function, so this one
    // would go on; without the check the lines below would use a database that may not have been
    // set up.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    st_ = NewProcessStorage(this->dbm_, this->log_);
    // One element is kept per call of the handler, so a test can tell one batch of two entries
    // from two batches of one. The lock is needed because racing tests append from several
    // threads, and the handler then runs on those threads.
    st_->SetProcessLogEntryHandler([this](const std::vector<storage::ProcessLogEntry>& entries) {
      std::lock_guard<std::mutex> l(mu_);
      notified_.push_back(entries);
    });
    // The actor storage is needed only during the set-up: what later tests use are the stored rows
    // and the returned actors, which carry the IDs that the message filled in here lacks.
    ActorStorage actors(this->dbm_, this->log_);
    vesk::Actor a;
    a.set_name("emitter");
    a.set_kind(vesk::Actor_Kind_EMITTER);
    emitter_ = actors.Create(Context::Background(), a).value();
    a.set_name("worker");
    a.set_kind(vesk::Actor_Kind_WORKER);
    worker_ = actors.Create(Context::Background(), a).value();
  }

  // Actor messages carry their ID as raw bytes, while the process storage takes api::UUID, so each
  // use converts it.
  api::UUID EmitterID() const { return api::MustUUIDFromBytes(emitter_.id()); }
  api::UUID WorkerID() const { return api::MustUUIDFromBytes(worker_.id()); }
  // A route's target: `input` of the worker's `node`.
  vesk::EnvelopeTarget WorkerTarget(const std::string& input = "default", const std::string& node = "w") const {
    // A node's inputs are found by actor and node together. A target on another node of this same
    // worker is therefore not an input of node "w", which the job tests use to check that foreign
    // targets are left out.
    vesk::EnvelopeTarget t;
    t.set_actorid(worker_.id());
    t.set_nodeid(node);
    t.set_input(input);
    return t;
  }

  // C++ evaluates a default argument anew at each call, so a call without arguments gets a fresh
  // trigger envelope and thus a new process. Passing the same envelope twice without `replay_of`
  // gives the existing process; a set `replay_of` makes a new one for the same trigger.
  api::UUID NewProcess(const api::UUID& envelope = api::UUIDV4().value(), const api::UUID& replay_of = {}) {
    storage::Process p;
    p.TriggerEmitterID = EmitterID();
    p.TriggerEnvelopeID = envelope;
    p.ReplayOf = replay_of;
    p.SourceOutput = {"src", "default"};
    auto id = st_->CreateProcess(Context::Background(), p);
    EXPECT_TRUE(id.ok());
    return id.value();
  }

  // An Error is true when it holds a failure, hence ASSERT_FALSE. The assertion returns only from
  // this helper: after a refused change the calling test still goes on, with the failure recorded.
  void SetStatus(const api::UUID& p, vesk::Process_Status s) {
    auto err = st_->SetStatus(Context::Background(), p, s, "");
    ASSERT_FALSE(err) << err.message();
  }

  std::shared_ptr<ProcessStorage> st_;
  vesk::Actor emitter_, worker_;
  // Guards notified_ while writers run, and told_ in the envelope fixture. Tests read both without
  // it, once their threads are joined.
  std::mutex mu_;
  // The outer vector has one element per handler call, the inner one the entries of that call in
  // the order given.
  std::vector<std::vector<storage::ProcessLogEntry>> notified_;
};

using ProcessStorageTest = ProcessStorageFixture<testing::SQLStorageTest>;

TEST_F(ProcessStorageTest, CreateAndReadProcesses) {
  const auto ctx = Context::Background();
  storage::Process p;
  p.TriggerEmitterID = EmitterID();
  p.TriggerEnvelopeID = api::UUIDV4().value();
  // One second after the epoch, a creation time the storage must not keep: the check below wants
  // more than 1600000000, a moment in September 2020, which only the time of the actual insert can
  // pass.
  p.CreatedAt = utils::Time::FromUnix(1);
  // The single quote would end an SQL literal and the double quotes a JSON string if the text were
  // pasted in without escaping, so an exact read shows that neither happens.
  p.SourceOutput = {"it's", "a \"port\""};
  const auto id = st_->CreateProcess(ctx, p).value();
  // In the text form of a UUID, eight digits, a dash, four digits and a dash fill positions 0 to
  // 13, so position 14 is the version digit; 4 means a random UUID.
  EXPECT_EQ(id.String()[14], '4');
  auto got = st_->GetProcess(ctx, id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, id);
  EXPECT_TRUE(got->GroupID.IsZero());
  EXPECT_TRUE(got->ReplayOf.IsZero());
  EXPECT_TRUE(got->PipelineID.IsZero());
  EXPECT_EQ(got->SourceOutput, p.SourceOutput);
  EXPECT_GT(got->CreatedAt.Unix(), 1600000000);
  // An unset group and replay are stored as SQL NULL rather than as an all-zero UUID. Reading them
  // back gives zero IDs, so only the raw query can tell the two forms apart.
  EXPECT_EQ(Raw("SELECT count(*) FROM process WHERE group_id IS NULL AND replay_of IS NULL"), "1");

  const auto pipeline = api::UUIDV4().value();
  // Binding a pipeline also replaces the source output given at creation, so both fields must
  // change in the read that follows.
  st_->SetPipeline(ctx, id, pipeline, {"n", "out"});
  got = st_->GetProcess(ctx, id);
  EXPECT_EQ(got->PipelineID, pipeline);
  EXPECT_EQ(got->SourceOutput, (storage::NodeOutputRef{"n", "out"}));
  // SetPipeline returns nothing, so an unknown process can only be reported by throwing.
  // GetProcess, which has an optional to return, reports the same case as an empty result.
  EXPECT_THROW(st_->SetPipeline(ctx, api::UUIDV4().value(), pipeline, {}), utils::Exception);
  EXPECT_FALSE(st_->GetProcess(ctx, api::UUIDV4().value()).has_value());

  auto by = st_->GetProcessByTrigger(ctx, emitter_, p.TriggerEnvelopeID);
  ASSERT_TRUE(by.has_value());
  EXPECT_EQ(by->ID, id);
  // The trigger is the pair of emitter and envelope: the right envelope with the worker as emitter
  // finds nothing.
  EXPECT_FALSE(st_->GetProcessByTrigger(ctx, worker_, p.TriggerEnvelopeID).has_value());
  vesk::Actor bad;
  // A UUID has sixteen bytes, so these three cannot be one. The lookup must throw, and not answer
  // that there is no such process.
  bad.set_id("xyz");
  EXPECT_THROW(st_->GetProcessByTrigger(ctx, bad, p.TriggerEnvelopeID), utils::Exception);
}

TEST_F(ProcessStorageTest, ReplayLookupGivesTheNewestProcess) {
  const auto ctx = Context::Background();
  const auto env = api::UUIDV4().value();
  const auto first = NewProcess(env);
  // A first-process create of the same trigger gives the existing one.
  EXPECT_EQ(NewProcess(env), first);
  // Naming the process it replays lets this create go past the existing row of the same trigger,
  // which the plain create above was given back.
  const auto replay = NewProcess(env, first);
  EXPECT_NE(replay, first);
  auto by = st_->GetProcessByTrigger(ctx, emitter_, env);
  ASSERT_TRUE(by.has_value());
  EXPECT_EQ(by->ID, replay);
  EXPECT_EQ(by->ReplayOf, first);
  // The envelope belongs to the newest process of its trigger.
  auto owners = st_->FindProcessForEnvelope(ctx, {env, api::UUIDV4().value()});
  // An envelope without a process is left out of the map, not mapped to a zero ID. The size is
  // checked first because operator[] on the next line would itself add a missing key.
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[env], replay);
}

TEST_F(ProcessStorageTest, ConcurrentLookupOrCreateGivesOneProcess) {
  const auto env = api::UUIDV4().value();
  std::vector<api::UUID> ids(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Several threads may find nothing and all go on to create, so the lookup does not settle the
    // race; CreateProcess must, by giving the losers the winner's ID. Each thread writes its own
    // element of `ids`, which needs no lock.
    ts.emplace_back([&, i] {
      auto found = st_->GetProcessByTrigger(Context::Background(), emitter_, env);
      ids[i] = found ? found->ID : NewProcess(env);
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Raw("SELECT count(*) FROM process"), "1");
}

TEST_F(ProcessStorageTest, StatusTransitions) {
  const auto ctx = Context::Background();
  std::vector<std::pair<vesk::Process_Status, vesk::Process_Status>> seen;
  // The handler notes each change as a pair of old and new status; the list is compared whole at
  // the end, so a missing, extra or misplaced call would show.
  st_->SetEventHandlers([&](const storage::Process& p, vesk::Process_Status o, vesk::Process_Status n) {
    EXPECT_FALSE(p.ID.IsZero());
    seen.emplace_back(o, n);
  });
  const auto p = NewProcess();
  // No state row yet: INITIAL, and SetStatus creates the row.
  auto st = st_->GetState(ctx, p);
  EXPECT_EQ(st.Status, vesk::Process_Status_INITIAL);
  EXPECT_TRUE(st.NodeStates.empty());
  // The first status is a change: it is dated (a process refused before it
  // ran gets the time of its refusal), later ones keep that time.
  const utils::Time before = utils::Time::Now().UTC();
  ASSERT_FALSE(st_->SetStatus(ctx, p, vesk::Process_Status_RUNNING, "go"));
  const utils::Time after = utils::Time::Now().UTC();
  st = st_->GetState(ctx, p);
  EXPECT_EQ(st.Status, vesk::Process_Status_RUNNING);
  EXPECT_EQ(st.StatusReason, "go");
  // PostgreSQL keeps times to the microsecond while the clock may be finer, so a stored time can
  // lie just outside the two readings. A millisecond on either side absorbs that.
  EXPECT_FALSE(st.StatusChanged.Before(before.Add(-std::chrono::milliseconds(1)))) << st.StatusChanged.FormatRFC3339Nano();
  EXPECT_FALSE(st.StatusChanged.After(after.Add(std::chrono::milliseconds(1)))) << st.StatusChanged.FormatRFC3339Nano();
  const utils::Time first = st.StatusChanged;
  // SetStatus gave only a status and a reason, so these are the values a new row starts with. In
  // SQL a concatenation with NULL is NULL, so the match also shows that none of the three columns
  // is NULL.
  EXPECT_EQ(Raw("SELECT node_states || ' ' || pm_level || ' ' || pm_status FROM process_state"),
            "null NOTICE DEFAULT");

  // A running process cannot be set to running again, and the refusal leaves the reason "go" in
  // place. Below, PAUSED to PAUSED and DONE to DONE are accepted, so repeating a status is not
  // refused in general.
  auto err = st_->SetStatus(ctx, p, vesk::Process_Status_RUNNING, "again");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid state transition: RUNNING -> RUNNING");
  EXPECT_EQ(st_->GetState(ctx, p).StatusReason, "go");
  ASSERT_FALSE(st_->SetStatus(ctx, p, vesk::Process_Status_PAUSED, ""));
  ASSERT_FALSE(st_->SetStatus(ctx, p, vesk::Process_Status_PAUSED, ""));
  ASSERT_FALSE(st_->SetStatus(ctx, p, vesk::Process_Status_RUNNING, ""));
  ASSERT_FALSE(st_->SetStatus(ctx, p, vesk::Process_Status_DONE, ""));
  ASSERT_FALSE(st_->SetStatus(ctx, p, vesk::Process_Status_DONE, ""));
  // An ended process may be told DONE again but cannot change to another end.
  EXPECT_EQ(st_->SetStatus(ctx, p, vesk::Process_Status_ERROR, "").message(),
            "invalid state transition: DONE -> ERROR");
  // Five accepted changes came after the first one, and the date is still that of the first.
  EXPECT_EQ(st_->GetState(ctx, p).StatusChanged, first);
  using S = vesk::Process_Status;
  // The six accepted changes in order. A repeated PAUSED or DONE is reported with equal old and
  // new status, while the two refused ones, RUNNING to RUNNING and DONE to ERROR, do not appear.
  const std::vector<std::pair<S, S>> want = {{vesk::Process_Status_INITIAL, vesk::Process_Status_RUNNING},
                                             {vesk::Process_Status_RUNNING, vesk::Process_Status_PAUSED},
                                             {vesk::Process_Status_PAUSED, vesk::Process_Status_PAUSED},
                                             {vesk::Process_Status_PAUSED, vesk::Process_Status_RUNNING},
                                             {vesk::Process_Status_RUNNING, vesk::Process_Status_DONE},
                                             {vesk::Process_Status_DONE, vesk::Process_Status_DONE}};
  EXPECT_EQ(seen, want);

  const auto unknown = api::UUIDV4().value();
  EXPECT_EQ(st_->SetStatus(ctx, unknown, vesk::Process_Status_RUNNING, "").message(),
            "no such process: " + unknown.String());
  // The handler refers to `seen`, a local of this test. Setting nullptr detaches it, and the
  // change of `q` that follows must neither call it nor fail for want of a handler.
  st_->SetEventHandlers(nullptr);
  const auto q = NewProcess();
  ASSERT_FALSE(st_->SetStatus(ctx, q, vesk::Process_Status_ERROR, ""));
  EXPECT_EQ(seen.size(), want.size());
}

TEST_F(ProcessStorageTest, StoredJSONIsExact) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  storage::Reception r{p, api::UUIDV4().value(), WorkerID(), {"w", "out"}};
  // These four calls append four entries, which the checks below address by position: 0 is the
  // reception in error, 1 the pending one, 2 the node end and 3 the acknowledgement.
  ASSERT_FALSE(st_->UpdateReceiveStatus(ctx, r, storage::ReceptionError));
  ASSERT_FALSE(st_->UpdateReceiveStatus(ctx, r, storage::ReceptionPending));
  ASSERT_FALSE(st_->ProcessNodeEnd(ctx, p, {WorkerID(), "w"}, vesk::ActorProcessingState_Status_SUCCESS));
  st_->AckResult(ctx, p);
  const std::string id1 = Raw("SELECT min(id)::text FROM process_log_entry");
  // Reads the text of the nth entry in ID order, counted from 0, with its timestamp's value
  // replaced by a bare T, so that the rest can be compared character by character.
  auto data = [&](int nth) {
    return Raw("SELECT regexp_replace(data, '\"Timestamp\":\"[^\"]*\"', '\"Timestamp\":T') FROM process_log_entry "
               "ORDER BY id OFFSET $1 LIMIT 1",
               {nth});
  };
  const std::string ps = "\"ProcessID\":\"" + p.String() + "\"";
  // The ID inside the stored text is empty: the text does not repeat the row's own ID, and a
  // reader fills it in from the row. The process ID is written twice, in the entry and in the
  // reception.
  EXPECT_EQ(data(0), "{\"ID\":\"\"," + ps + ",\"Timestamp\":T,\"Reception\":{" + ps + ",\"EnvelopeID\":\"" +
                         r.EnvelopeID.String() + "\",\"SourceActor\":\"" + WorkerID().String() +
                         "\",\"SourceOutputRef\":{\"NodeID\":\"w\",\"Output\":\"out\"}},\"ReceptionStatus\":\"error\"}");
  // Pending is the status written by leaving the field out, so a text without ReceptionStatus
  // reads back as pending, not as unknown.
  EXPECT_EQ(data(1).find("ReceptionStatus"), std::string::npos);
  EXPECT_EQ(data(2), "{\"ID\":\"\"," + ps + ",\"Timestamp\":T,\"ProcessNodeEnd\":{\"Node\":\"" + WorkerID().String() +
                         "/w\",\"Status\":\"SUCCESS\"}}");
  EXPECT_EQ(data(3), "{\"ID\":\"\"," + ps + ",\"Timestamp\":T,\"ResultAck\":true}");
  // A Z just before the closing quote marks a time written in UTC, so the text does not depend on
  // the zone of the writer.
  EXPECT_NE(Raw("SELECT data FROM process_log_entry ORDER BY id LIMIT 1").find("Z\""), std::string::npos);

  // Read back: IDs from the rows, status 3 as error, also from the empty
  // text of rows written that way.
  Raw("UPDATE process_log_entry SET data = replace(data, '\"error\"', '\"\"') WHERE id = $1", {id1});
  // Entry 0 now has an empty status text and must still read as an error, while entry 1, which has
  // no such field at all, must read as pending. A reader that took an empty text for a missing one
  // would confuse the two.
  auto entries = st_->GetProcessLogEntries(ctx, p);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].ID, id1);
  EXPECT_EQ(entries[0].ProcessID, p);
  ASSERT_TRUE(entries[0].Reception.has_value());
  EXPECT_EQ(*entries[0].Reception, r);
  EXPECT_EQ(entries[0].ReceptionStatus, storage::ReceptionError);
  EXPECT_EQ(entries[1].ReceptionStatus, storage::ReceptionPending);
  EXPECT_TRUE(entries[3].ResultAck);
  // Each writer notified once with its entry and its ID.
  ASSERT_EQ(notified_.size(), 4u);
  // The handler runs once the row has its ID, so what it is given can be looked up or marked
  // later, although the stored text itself has an empty ID.
  EXPECT_EQ(notified_[0].at(0).ID, id1);

  // Node states.
  auto up = st_->GetStateUpdater(ctx, p);
  storage::ProcessState s = up->Get(ctx).value();
  storage::ProcessNodeState ns;
  ns.Status = storage::ProcessNodeActive;
  ns.Error = "e<&>";
  ns.Input = storage::ProcessNodeIODone;
  ns.InputStatuses = {{"default", storage::ProcessNodeIODone}};
  ns.Output = storage::ProcessNodeIOStarted;
  s.NodeStates[{WorkerID(), "w"}] = ns;
  // A node state left at its defaults shows how unset values are written: "statuspending" for the
  // status, "pending" for input and output, and null rather than {} for the maps without entries.
  s.NodeStates[{EmitterID(), "a"}] = storage::ProcessNodeState{};
  s.Status = vesk::Process_Status_RUNNING;
  s.StatusChanged = utils::Time::FromUnix(1700000000, 5000, 3600);
  s.ResponseEnvelopeID = r.EnvelopeID;
  ASSERT_FALSE(up->Set(ctx, s));
  ASSERT_FALSE(up->Unlock());
  const std::string a = EmitterID().String() + "/a", w = WorkerID().String() + "/w";
  // The stored object has its keys in text order, but the actor IDs are random, so which of the
  // two comes first changes from run to run. The expected text is put together in the order that
  // holds this time.
  const auto [lo, hi] = a < w ? std::pair(a, w) : std::pair(w, a);
  auto obj = [&](const std::string& key) {
    if (key == a)
      return "\"" + a +
             "\":{\"Status\":\"statuspending\",\"Error\":\"\",\"Input\":\"pending\",\"InputStatuses\":null,"
             "\"Output\":\"pending\",\"OutputStatuses\":null}";
    return "\"" + w +
           "\":{\"Status\":\"active\",\"Error\":\"e<&>\",\"Input\":\"done\",\"InputStatuses\":{\"default\":\"done\"},"
           "\"Output\":\"started\",\"OutputStatuses\":null}";
  };
  const std::string stored = Raw("SELECT node_states FROM process_state WHERE process_id = $1", {p});
  EXPECT_EQ(stored, "{" + obj(lo) + "," + obj(hi) + "}");
  auto back = st_->GetState(ctx, p);
  EXPECT_EQ(back.NodeStates, s.NodeStates);
  EXPECT_TRUE(back.StatusChanged.Equal(s.StatusChanged));
  EXPECT_EQ(back.ResponseEnvelopeID, r.EnvelopeID);
}

TEST_F(ProcessStorageTest, UnprocessedEntriesInIDOrderAndMarking) {
  const auto ctx = Context::Background();
  const auto p = NewProcess(), q = NewProcess();
  // The entries alternate q, p, q, p, q, so all[1] is the first one of `p`, the process whose
  // updater marks it below.
  for (int i = 0; i < 5; ++i) st_->AckResult(ctx, i % 2 ? p : q);
  // Row order on disk differs from id order after an update.
  Raw("UPDATE process_log_entry SET processing_error = false WHERE id = (SELECT min(id) FROM process_log_entry)");
  auto all = st_->GetUnprocessedProcessLogEntries(ctx);
  ASSERT_EQ(all.size(), 5u);
  // IDs are texts holding numbers and must be compared as numbers: as text, "10" would come before
  // "9".
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(std::stoll(all[i - 1].ID), std::stoll(all[i].ID));

  auto up = st_->GetStateUpdater(ctx, p);
  // A text that is no number and an ID without a row are both refused, the latter as ErrNoRows.
  // Neither spoils the updater's transaction: the valid mark that follows is still committed.
  EXPECT_TRUE(up->MarkLogEntry(ctx, "12x", false));
  EXPECT_TRUE(up->MarkLogEntry(ctx, "999999", false).Is(sqlmodel::ErrNoRows));
  // The last argument says that processing failed. Such an entry counts as processed all the same,
  // so it leaves the unprocessed list, with the failure kept in its own column.
  ASSERT_FALSE(up->MarkLogEntry(ctx, all[1].ID, true));
  ASSERT_FALSE(up->Unlock());
  EXPECT_EQ(st_->GetUnprocessedProcessLogEntries(ctx).size(), 4u);
  EXPECT_EQ(Raw("SELECT processing_error::text FROM process_log_entry WHERE id = $1", {all[1].ID}), "true");
}

TEST_F(ProcessStorageTest, StateUpdatersOfOneProcessTakeTurns) {
  const auto ctx = Context::Background();
  // Without a state row there is no row to lock, and only the transaction lock on the process
  // makes the updaters wait. With a row, both locks are at work, so each case needs its own run.
  for (bool with_row : {false, true}) {
    const auto p = NewProcess();
    if (with_row) SetStatus(p, vesk::Process_Status_RUNNING);
    // Each updater adds one node; lost updates or a failed first insert
    // would show as fewer nodes or a raised failure.
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&, i] {
        // Blocks until the updater before it has committed. Reading the state only after that is
        // what lets each thread build on the nodes added by the others.
        auto up = st_->GetStateUpdater(ctx, p);
        auto s = up->Get(ctx).value();
        // Stretches the gap between read and write. Were the updaters not taking turns, the other
        // threads would read the same old state in that gap and the last save would drop their
        // nodes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.NodeStates[{WorkerID(), "n" + std::to_string(i)}] = storage::ProcessNodeState{};
        EXPECT_FALSE(up->Set(ctx, s));
        EXPECT_FALSE(up->Unlock());
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(st_->GetState(ctx, p).NodeStates.size(), 6u) << with_row;
  }
}

TEST_F(ProcessStorageTest, UnlockReportsALostTransaction) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  SetStatus(p, vesk::Process_Status_RUNNING);
  st_->AckResult(ctx, p);
  const auto entry = st_->GetProcessLogEntries(ctx, p).at(0).ID;
  // The trigger lets ordinary updates of process_state pass and raises only for the reason "boom",
  // so the mark succeeds and the save after it fails inside the same transaction.
  Raw(R"(CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN IF NEW.status_reason = 'boom' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$)");
  Raw("CREATE TRIGGER refuse BEFORE UPDATE ON process_state FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto up = st_->GetStateUpdater(ctx, p);
  ASSERT_FALSE(up->MarkLogEntry(ctx, entry, false));
  auto s = up->Get(ctx).value();
  s.StatusReason = "boom";
  // Here the expected result is a failure: the trigger's exception reaches the caller as Set's
  // error.
  EXPECT_TRUE(up->Set(ctx, s));
  // After the refused save Get still answers, and with the state as it was before, not with the
  // one that could not be written. PostgreSQL itself takes no ordinary statement in a transaction
  // in which one has failed.
  EXPECT_EQ(up->Get(ctx).value().StatusReason, "");
  // Unlock is where a caller learns that nothing was kept. It must pass on the database's own
  // reason and not report success, even to a caller that ignored the failure of Set.
  auto err = up->Unlock();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("refused"), std::string::npos) << err.message();
  // The mark was lost with the transaction.
  EXPECT_EQ(st_->GetUnprocessedProcessLogEntries(ctx).size(), 1u);
}

// One group of entries of three processes: each process gets those of its
// entries still unapplied, each once, in the order of the processes' first
// entries; what the caller set is written and marked; a process it leaves
// keeps its state and its entries unapplied.
TEST_F(ProcessStorageTest, ApplyLogEntriesGivesWhatIsStillUnappliedOnce) {
  const auto ctx = Context::Background();
  const auto p = NewProcess(), q = NewProcess(), r = NewProcess();
  // In ID order the entries are q, p, p, r, r: all[0] belongs to q, all[1] and all[2] to p, all[3]
  // and all[4] to r.
  for (const auto& id : {q, p, p, r, r}) st_->AckResult(ctx, id);
  const auto all = st_->GetUnprocessedProcessLogEntries(ctx);
  ASSERT_EQ(all.size(), 5u);
  // Applied by another applier meanwhile.
  Raw("UPDATE process_log_entry SET log_processed = true WHERE id = $1", {all[3].ID});
  // The group now holds one entry applied elsewhere, all[3], and one given twice, all[1]. Neither
  // may reach the callback a second time, so r should get one entry and p two.
  auto given = all;
  given.push_back(all[1]);
  std::vector<std::string> seen;
  auto err = st_->ApplyLogEntries(ctx, given, [&](std::vector<storage::PendingEntries>& pending) {
    for (auto& pe : pending) {
      std::string line = pe.process.ID == p ? "p" : pe.process.ID == q ? "q" : "r";
      for (const auto& e : pe.entries) line += " " + e.ID;
      seen.push_back(line);
      EXPECT_EQ(pe.state.Status, vesk::Process_Status_INITIAL);
      pe.state.Status = vesk::Process_Status_RUNNING;
      pe.state.StatusReason = "applied";
      // The numbers in `inError` are positions in this process's own entries, not IDs and not
      // positions in the group given: 1 is p's second entry, all[2].
      if (pe.process.ID == p) pe.inError = {1};
      // `leave` overrides whatever the callback did to this process. Its state was changed to
      // RUNNING and "applied" just above, and none of that may be written.
      if (pe.process.ID == r) pe.leave = true;
    }
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"q " + all[0].ID, "p " + all[1].ID + " " + all[2].ID, "r " + all[4].ID}));
  EXPECT_EQ(st_->GetState(ctx, q).StatusReason, "applied");
  EXPECT_EQ(st_->GetState(ctx, p).Status, vesk::Process_Status_RUNNING);
  EXPECT_EQ(st_->GetState(ctx, r).StatusReason, "");
  // Each pair is processed/error in ID order: q's entry applied, p's first applied, p's second
  // applied with an error, r's first marked by hand above, r's second untouched because r was
  // left.
  EXPECT_EQ(Raw("SELECT string_agg(log_processed::text || '/' || processing_error::text, ',' ORDER BY id) FROM "
                "process_log_entry"),
            "true/false,true/false,true/true,true/false,false/false");
  // Given again, nothing is left to apply but r's entry.
  std::vector<size_t> sizes;
  // The callback changes nothing and does not leave r this time, so r's one remaining entry is
  // marked as applied and the unprocessed list ends up empty. Processes with nothing left to apply
  // are not handed to the callback at all.
  ASSERT_FALSE(st_->ApplyLogEntries(ctx, all, [&](std::vector<storage::PendingEntries>& pending) {
    for (const auto& pe : pending) sizes.push_back(pe.entries.size());
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{1}));
  EXPECT_EQ(st_->GetUnprocessedProcessLogEntries(ctx).size(), 0u);
}

// An application that waits for a process's lock applies on the state
// committed by the holder it waited for, whether the row was there before
// or the holder made it: nothing the holder wrote is written over.
TEST_F(ProcessStorageTest, AnApplicationThatWaitedAppliesOnTheStateMadeMeanwhile) {
  const auto ctx = Context::Background();
  for (bool with_row : {false, true}) {
    const auto p = NewProcess();
    if (with_row) SetStatus(p, vesk::Process_Status_RUNNING);
    st_->AckResult(ctx, p);
    const auto entries = st_->GetProcessLogEntries(ctx, p);
    // From here the updater holds the process's lock. Its change is written by Set but stays
    // invisible to other transactions until Unlock, so an applier that read before waiting would
    // see the old state.
    auto up = st_->GetStateUpdater(ctx, p);
    auto held = up->Get(ctx).value();
    held.StatusReason = "held";
    held.NodeStates[{WorkerID(), "n"}] = storage::ProcessNodeState{};
    ASSERT_FALSE(up->Set(ctx, held));
    // Tells three outcomes apart: the callback never ran, it ran with no process, or it ran and
    // saw this reason.
    std::string last_seen = "never called";
    utils::Error err;
    std::thread applier([&] {
      err = st_->ApplyLogEntries(ctx, entries, [&](std::vector<storage::PendingEntries>& pending) {
        last_seen = pending.empty() ? "nothing" : pending[0].state.StatusReason;
        for (auto& pe : pending) pe.state.ResultAcked = true;
      });
    });
    // A waiter on an advisory lock shows that the applier has started and is held up by the
    // process's lock. Without this wait Unlock could come first, and the test would pass without
    // any overlap.
    EXPECT_TRUE(server::testing::Eventually([&] {
      return Raw("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock' AND wait_event = 'advisory'") == "1";
    }));
    ASSERT_FALSE(up->Unlock());
    applier.join();
    ASSERT_FALSE(err) << err.message();
    // The reason seen must be the holder's. This fails if the state is read before the lock is
    // obtained, or in a snapshot older than the holder's commit.
    EXPECT_EQ(last_seen, "held") << with_row;
    const auto st = st_->GetState(ctx, p);
    EXPECT_EQ(st.StatusReason, "held") << with_row;
    EXPECT_EQ(st.NodeStates.size(), 1u) << with_row;
    EXPECT_TRUE(st.ResultAcked) << with_row;
    EXPECT_EQ(st_->GetUnprocessedProcessLogEntries(ctx).size(), 0u) << with_row;
  }
}

// A state row made without the process lock while the save waits for it:
// the save, sent with its commit, does not write over it, and the entries
// it could not save are applied again on that row rather than lost.
TEST_F(ProcessStorageTest, AStateMadeWithoutTheLockWhileTheSaveWaitsIsNotWrittenOverNorItsEntriesLost) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  st_->AckResult(ctx, p);
  const auto entries = st_->GetProcessLogEntries(ctx, p);
  // This transaction inserts the state row without taking the process's lock, so the applier is
  // not stopped at the start. It reads no row, since the insert is uncommitted, and meets the
  // conflict only when it saves.
  auto writer = st_->MustBeginContext(ctx);
  writer.Exec(
      "INSERT INTO process_state (process_id, status, status_changed, status_reason, node_states, "
      "node_states_changed, response, result_acked, pm_level, pm_status, pm_comment, pm_changed) "
      "VALUES ($1, 'RUNNING', now(), 'made', 'null', now(), NULL, false, 'NOTICE', 'DEFAULT', '', now())",
      {p});
  // Collects the reason seen at each call of the callback, with "none" standing for an empty one,
  // so the list shows how often it ran and on which state.
  std::vector<std::string> seen;
  utils::Error err;
  std::thread applier([&] {
    err = st_->ApplyLogEntries(ctx, entries, [&](std::vector<storage::PendingEntries>& pending) {
      for (auto& pe : pending) {
        seen.push_back(pe.state.StatusReason.empty() ? "none" : pe.state.StatusReason);
        pe.state.ResultAcked = true;
      }
    });
  });
  // The save waits for the row's insert to end.
  EXPECT_TRUE(server::testing::Eventually([&] {
    // An insert that meets an uncommitted row with the same key waits for the other transaction to
    // end, which PostgreSQL shows as a wait for a transaction ID and not for an advisory lock.
    return Raw("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
               "wait_event_type = 'Lock' AND wait_event = 'transactionid'") == "1";
  }));
  ASSERT_FALSE(writer.Commit());
  applier.join();
  ASSERT_FALSE(err) << err.message();
  // The callback ran twice for the same entries: first on the state without a row, then, after the
  // save was turned down, on the row made meanwhile. A callback given to ApplyLogEntries must
  // therefore bear being called again and not count on its first call being kept.
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "made"}));
  const auto st = st_->GetState(ctx, p);
  EXPECT_EQ(st.StatusReason, "made");
  EXPECT_TRUE(st.ResultAcked);
  EXPECT_EQ(st_->GetUnprocessedProcessLogEntries(ctx).size(), 0u);
}

// A route records a response without the process lock: while the states
// are applied, its write waits for their commit and is not written over.
TEST_F(ProcessStorageTest, AResponseRecordedWhileEntriesAreAppliedStands) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  SetStatus(p, vesk::Process_Status_RUNNING);
  st_->AckResult(ctx, p);
  const auto response = api::UUIDV4().value();
  std::atomic<bool> written{false};
  std::thread route;
  auto err = st_->ApplyLogEntries(ctx, st_->GetProcessLogEntries(ctx, p), [&](std::vector<storage::PendingEntries>& pending) {
    for (auto& pe : pending) pe.state.ResultAcked = true;
    // Started inside the callback, this update falls between the read of the states and their
    // save, the gap in which a recorded response could be lost. It runs in a thread because it may
    // have to wait for the commit, which comes only after the callback returns.
    route = std::thread([&] {
      Raw("UPDATE process_state SET response = $2 WHERE process_id = $1", {p, response});
      written = true;
    });
    // Either it went through at once, or it waits for the row.
    EXPECT_TRUE(server::testing::Eventually([&] {
      return written || Raw("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                            "wait_event_type = 'Lock' AND wait_event IN ('transactionid', 'tuple')") != "0";
    }));
  });
  // Joining inside the callback could hang for good: the update may wait for a commit that cannot
  // happen before the callback is done. So the thread is joined only here.
  route.join();
  ASSERT_FALSE(err) << err.message();
  // Both writes must stand: the response from the update and the acknowledgement from the applied
  // entries. If the save put back the response it had read earlier, the first check would find
  // none.
  EXPECT_EQ(st_->GetState(ctx, p).ResponseEnvelopeID, response);
  EXPECT_TRUE(st_->GetState(ctx, p).ResultAcked);
}

TEST_F(ProcessStorageTest, TargetsAreComputedOnceAndRecorded) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  SetStatus(p, vesk::Process_Status_RUNNING);
  const auto env = api::UUIDV4().value();
  std::atomic<int> calls{0};
  // The counter is what shows whether targets came from the stored route or were computed again.
  // Marking the result as a response makes the storage also record the envelope in the process's
  // state, if the process has one.
  auto compute = [&] {
    ++calls;
    storage::ComputedTargets c;
    for (const char* input : {"default", "response"}) c.Targets.push_back(WorkerTarget(input));
    c.IsResponse = true;
    return c;
  };
  const storage::NodeOutputRef src{"a<b", "o&>"};
  auto first = st_->GetTargets(ctx, p, src, env, false, compute);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().size(), 2u);
  // The same process, source and envelope name the same route, so the stored targets are given and
  // `compute` is not called a second time.
  auto again = st_->GetTargets(ctx, p, src, env, false, compute);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().size(), 2u);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Raw("SELECT source FROM route"), R"({"NodeID":"a\u003cb","Output":"o\u0026\u003e"})");
  EXPECT_EQ(Raw("SELECT count(*) FROM route_target"), "2");
  // One call of the handler for the whole route, with one emission entry for each of its two
  // targets.
  ASSERT_EQ(notified_.size(), 1u);
  ASSERT_EQ(notified_[0].size(), 2u);
  EXPECT_EQ(notified_[0][1].Emission->TargetInputRef.Input, "response");
  EXPECT_EQ(st_->GetState(ctx, p).ResponseEnvelopeID, env);
  const std::string emission = Raw(
      "SELECT regexp_replace(data, '\"Timestamp\":\"[^\"]*\"', '\"Timestamp\":T') FROM process_log_entry "
      "ORDER BY id LIMIT 1");
  const std::string ps = "\"ProcessID\":\"" + p.String() + "\"";
  // An emission starts out as begun but not complete, with a null list of events. Like the other
  // entries, its text leaves the ID empty.
  EXPECT_EQ(emission, "{\"ID\":\"\"," + ps + ",\"Timestamp\":T,\"Emission\":{" + ps + ",\"EnvelopeID\":\"" +
                          env.String() + "\",\"TargetActor\":\"" + WorkerID().String() +
                          "\",\"TargetInputRef\":{\"NodeID\":\"w\",\"Input\":\"default\"}},"
                          "\"EmissionPosition\":{\"Events\":null,\"Start\":true,\"Complete\":false}}");

  EXPECT_TRUE(st_->EnvelopeIsResponseFor(ctx, env, WorkerID()).value());
  // The answer depends on who receives the envelope: the worker is a target of the response route,
  // the emitter is not.
  EXPECT_FALSE(st_->EnvelopeIsResponseFor(ctx, env, EmitterID()).value());
  auto inputs = st_->GetInputs(ctx, p, {WorkerID(), "w"});
  ASSERT_TRUE(inputs.ok());
  EXPECT_EQ(inputs.value().size(), 2u);

  // Two envelopes on one input give two pairs; response routing is found
  // whatever the process.
  const auto env2 = api::UUIDV4().value();
  const auto q = NewProcess();
  ASSERT_TRUE(st_->GetTargets(ctx, p, {"src", "default"}, env2, false, compute).ok());
  ASSERT_TRUE(st_->GetTargets(ctx, q, {"src", "default"}, env2, false, compute).ok());
  size_t defaults = 0;
  auto both = st_->GetInputs(ctx, p, {WorkerID(), "w"});
  ASSERT_TRUE(both.ok());
  for (const auto& in : both.value()) defaults += in.Name == "default";
  // Counted over `p` only: one "default" from the first envelope and one from the second. The
  // route of `q` carries the second envelope too and must not add a third.
  EXPECT_EQ(defaults, 2u);
  EXPECT_TRUE(st_->EnvelopeIsResponseFor(ctx, env2, WorkerID()).value());
  // A process without a state row gets none from a response.
  EXPECT_EQ(Raw("SELECT count(*) FROM process_state WHERE process_id = $1", {q}), "0");
  // Two routes of `p`, one for each envelope, and one of `q`. The repeated call above added none.
  EXPECT_EQ(Raw("SELECT count(*) FROM route"), "3");

  // Another output of the same source node is another route; a failing
  // compute stores nothing; no_record stores nothing.
  auto failing = [] { return storage::ComputedTargets{{}, false, utils::Error::New("no match")}; };
  EXPECT_EQ(st_->GetTargets(ctx, p, {"a<b", "other"}, env, false, failing).error().message(), "no match");
  // With `no_record` the computed targets are returned but not kept, so the recording call further
  // on still has to compute them, and only that call brings the count of routes to 4.
  EXPECT_EQ(st_->GetTargets(ctx, p, {"a<b", "other"}, env, true, compute).value().size(), 2u);
  EXPECT_EQ(Raw("SELECT count(*) FROM route"), "3");
  EXPECT_EQ(st_->GetTargets(ctx, p, {"a<b", "other"}, env, false, compute).value().size(), 2u);
  EXPECT_EQ(Raw("SELECT count(*) FROM route"), "4");
}

TEST_F(ProcessStorageTest, RacingGetTargetsAllGetTheStoredTargets) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  const auto env = api::UUIDV4().value();
  std::atomic<int> calls{0};
  auto compute = [&] {
    ++calls;
    // Hold the first callers until several got past the first lookup.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Keeps early callers inside `compute` until three of them are there, which is possible only
    // if none has stored a route yet. The two-second limit lets the test end with a failed check,
    // not a hang, if callers turn out to be serialised.
    while (calls.load() < 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    storage::ComputedTargets c;
    c.Targets.push_back(WorkerTarget());
    return c;
  };
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      auto r = st_->GetTargets(ctx, p, {"src", "default"}, env, false, compute);
      if (r.ok() && r.value().size() == 1 && r.value()[0].nodeid() == "w") ++ok;
    });
  }
  for (auto& t : ts) t.join();
  // Callers that computed in vain must still succeed and get the targets of the one that was
  // stored first.
  EXPECT_EQ(ok.load(), 6);
  // More than one computation proves that the race took place; without it the checks on single
  // rows would say little.
  EXPECT_GT(calls.load(), 1);
  EXPECT_EQ(Raw("SELECT count(*) FROM route_target"), "1");
  // Losing the race must leave no trace: no second emission entry in the log, and no second call
  // of the handler.
  EXPECT_EQ(Raw("SELECT count(*) FROM process_log_entry"), "1");
  EXPECT_EQ(notified_.size(), 1u);
}

// Writers of one reception at once: one appends, the others are told it
// is there; another status, source or envelope is another reception.
TEST_F(ProcessStorageTest, AReceptionRecordedOnceIsRecordedOnce) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  const storage::Reception r{p, api::UUIDV4().value(), EmitterID(), {"src", "default"}};
  std::vector<std::thread> ts;
  std::atomic<int> appended{0}, told{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      auto once = st_->UpdateReceiveStatusOnce(ctx, r, storage::ReceptionDone);
      // An ok result is true for the writer that appended and false for one told that the
      // reception is there already. Failed calls are counted in neither, so one and five add up to
      // all six threads only if none failed.
      if (once.ok()) ++(*once ? appended : told);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(appended.load(), 1);
  EXPECT_EQ(told.load(), 5);
  EXPECT_EQ(Raw("SELECT count(*) FROM process_log_entry"), "1");
  EXPECT_EQ(notified_.size(), 1u);

  storage::Reception otherSource = r;
  otherSource.SourceOutputRef.Output = "other";
  storage::Reception otherEnvelope = r;
  otherEnvelope.EnvelopeID = api::UUIDV4().value();
  // Each of the three differs from the recorded reception in a single part: the status, the source
  // output, or the envelope. Each must be appended, so all three parts belong to what makes a
  // reception the same.
  for (const auto& [reception, status] :
       {std::pair{r, storage::ReceptionOngoing}, std::pair{otherSource, storage::ReceptionDone},
        std::pair{otherEnvelope, storage::ReceptionDone}}) {
    auto once = st_->UpdateReceiveStatusOnce(ctx, reception, status);
    ASSERT_TRUE(once.ok()) << once.error().message();
    EXPECT_TRUE(*once);
  }
  // The one entry of the race and the three variants.
  EXPECT_EQ(Raw("SELECT count(*) FROM process_log_entry"), "4");
  const auto entries = st_->GetProcessLogEntries(ctx, p);
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(entries[0].Reception);
  EXPECT_EQ(*entries[0].Reception, r);
  EXPECT_EQ(entries[0].ReceptionStatus, storage::ReceptionDone);
}

TEST_F(ProcessStorageTest, FilterCases) {
  const auto ctx = Context::Background();
  const auto group = api::UUIDV4().value();
  storage::Process rec;
  rec.TriggerEmitterID = EmitterID();
  rec.TriggerEnvelopeID = api::UUIDV4().value();
  rec.GroupID = group;
  // If this text were pasted into a statement, its quote would end the literal and the rest would
  // run as SQL. The count of three processes at the end of the test shows that it stayed plain
  // data.
  rec.SourceOutput = {"x'); DELETE FROM process; --", "o"};
  const auto a = st_->CreateProcess(ctx, rec).value();  // no state row
  // The queries below compare lists in order of creation. The pause keeps the creation times
  // apart, since random IDs could not settle the order of equal ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto b = NewProcess();
  SetStatus(b, vesk::Process_Status_RUNNING);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto c = NewProcess();
  SetStatus(c, vesk::Process_Status_DONE);
  {
    auto up = st_->GetStateUpdater(ctx, c);
    auto s = up->Get(ctx).value();
    s.ResultAcked = true;
    // A change dated in 2033, so that the filter below, which asks for changes from 2030 on, finds
    // this process and not `b`, whose status changed just now.
    s.StatusChanged = utils::Time::FromUnix(2000000000);
    ASSERT_FALSE(up->Set(ctx, s));
    ASSERT_FALSE(up->Unlock());
  }
  // This envelope triggered no process; it is tied to `b` only by the recorded route. The envelope
  // filter and FindProcessForEnvelope must therefore look at routes as well as triggers.
  const auto routed = api::UUIDV4().value();
  ASSERT_TRUE(st_->GetTargets(ctx, b, {"src", "default"}, routed, false, [&] {
                   return storage::ComputedTargets{{WorkerTarget()}, false, {}};
                 }).ok());

  auto ids = [&](const vesk::ProcessFilter& f) {
    std::vector<api::UUID> out;
    for (const auto& p : st_->Query(ctx, f)) out.push_back(p.ID);
    return out;
  };
  using V = std::vector<api::UUID>;
  vesk::ProcessFilter f;
  EXPECT_EQ(ids(f), (V{a, b, c}));
  // Several values of one field are alternatives: a process with either ID is given.
  f.add_id(a.ToBytes());
  f.add_id(c.ToBytes());
  EXPECT_EQ(ids(f), (V{a, c}));
  f.Clear();
  f.add_groupid(group.ToBytes());
  EXPECT_EQ(ids(f), (V{a}));
  f.Clear();
  f.add_status(vesk::Process_Status_RUNNING);
  f.add_status(vesk::Process_Status_DONE);
  EXPECT_EQ(ids(f), (V{b, c}));
  f.Clear();
  // Asking for both acknowledged and unacknowledged leaves nobody out, not even `a`, which has no
  // state row to read the flag from.
  f.add_resultacked(true);
  f.add_resultacked(false);
  EXPECT_EQ(ids(f), (V{a, b, c}));
  f.add_resultacked(true);
  f.clear_resultacked();
  // The same value given twice must act like one. A filter that went by the number of values alone
  // would take this for "both" and give all three processes.
  f.add_resultacked(true);
  f.add_resultacked(true);
  EXPECT_EQ(ids(f), (V{c}));
  f.Clear();
  f.add_envelopeid(routed.ToBytes());
  // One envelope is found through its route and the other as a trigger, and the result is still in
  // order of creation, not in the order of the filter.
  f.add_envelopeid(rec.TriggerEnvelopeID.ToBytes());
  EXPECT_EQ(ids(f), (V{a, b}));
  f.Clear();
  // Only the older field is set here, and it must act like the start of the newer range. `a` drops
  // out too, as it has no date of a status change.
  f.mutable_statuschangedfrom()->set_seconds(1900000000);
  EXPECT_EQ(ids(f), (V{c}));
  f.Clear();
  f.mutable_createdat()->mutable_from()->set_nanos(5);  // zero seconds: no condition
  EXPECT_EQ(ids(f), (V{a, b, c}));
  // The upper bound does count: no process was created before second 1000 of 1970.
  f.mutable_createdat()->mutable_to()->set_seconds(1000);
  EXPECT_TRUE(ids(f).empty());
  f.Clear();
  // Three bytes are no UUID. Query returns a plain list and so throws, since an empty list would
  // look like a filter that matched nothing.
  f.add_triggeremitterid(std::string("bad"));
  EXPECT_THROW(st_->Query(ctx, f), utils::Exception);

  // Summary: a process without state counts as NOSTATUS, not acknowledged.
  auto sum = st_->QuerySummary(ctx, vesk::ProcessFilter());
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  std::map<vesk::Process_Status, uint64_t> by;
  // Summed by status, because a summary entry also carries the emitter and the acknowledgement, so
  // one status may be spread over several entries.
  for (const auto& e : sum.value()) by[e.Status] += e.Count;
  EXPECT_EQ(by[vesk::Process_Status_NOSTATUS], 1u);
  EXPECT_EQ(by[vesk::Process_Status_RUNNING], 1u);
  EXPECT_EQ(by[vesk::Process_Status_DONE], 1u);
  f.Clear();
  f.add_resultacked(true);
  sum = st_->QuerySummary(ctx, f);
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  ASSERT_EQ(sum.value().size(), 1u);
  EXPECT_TRUE(sum.value()[0].ResultAcked);
  EXPECT_EQ(sum.value()[0].EmitterID, EmitterID());

  auto owners = st_->FindProcessForEnvelope(ctx, {routed});
  EXPECT_EQ(owners[routed], b);
  EXPECT_TRUE(st_->FindProcessForEnvelope(ctx, {}).empty());
  EXPECT_EQ(Raw("SELECT count(*) FROM process"), "3");
}

TEST_F(ProcessStorageTest, PostMortemAndPurge) {
  const auto ctx = Context::Background();
  const auto running = NewProcess(), done = NewProcess(), error = NewProcess(), fresh = NewProcess();
  SetStatus(running, vesk::Process_Status_RUNNING);
  SetStatus(done, vesk::Process_Status_DONE);
  SetStatus(error, vesk::Process_Status_ERROR);

  auto pm = st_->GetPostMortemState(ctx, done);
  EXPECT_EQ(pm.Level, vesk::NOTICE);
  EXPECT_EQ(pm.Status, vesk::PMProcess_Status_DEFAULT);
  EXPECT_EQ(pm.Comment, "");
  EXPECT_TRUE(pm.Changed.IsZero());
  // Post-mortem columns live in the state row, so a process without one can neither give nor take
  // them. Both calls throw and neither makes the row.
  EXPECT_THROW(st_->GetPostMortemState(ctx, fresh), utils::Exception);
  EXPECT_THROW(st_->SetPostMortemState(ctx, fresh, pm), utils::Exception);

  storage::PostMortemState set{vesk::ERROR, vesk::PMProcess_Status_NEW, "it's broken", utils::Time::FromUnix(1700000000)};
  st_->SetPostMortemState(ctx, error, set);
  st_->SetPostMortemState(ctx, done, {vesk::WARNING, vesk::PMProcess_Status_OPENED, "", utils::Time::FromUnix(5)});
  EXPECT_EQ(st_->GetPostMortemState(ctx, error), set);
  // Saving the state keeps the post-mortem columns.
  {
    // An updater reads, changes and saves the whole state, but the post-mortem columns are not
    // part of it. They must come through untouched, or each save would reset what was entered by
    // hand.
    auto up = st_->GetStateUpdater(ctx, error);
    auto s = up->Get(ctx).value();
    s.StatusReason = "later";
    ASSERT_FALSE(up->Set(ctx, s));
    ASSERT_FALSE(up->Unlock());
  }
  EXPECT_EQ(st_->GetPostMortemState(ctx, error), set);

  auto ids = [](const std::vector<storage::Process>& ps) {
    std::set<api::UUID> out;
    for (const auto& p : ps) out.insert(p.ID);
    return out;
  };
  // The level is a lower bound: WARNING also gives the process at ERROR. Raised to ERROR, the same
  // query drops the one at WARNING.
  EXPECT_EQ(ids(st_->QueryPostMortem(ctx, vesk::WARNING,
                                     {vesk::PMProcess_Status_NEW, vesk::PMProcess_Status_OPENED})),
            (std::set<api::UUID>{done, error}));
  EXPECT_EQ(ids(st_->QueryPostMortem(ctx, vesk::ERROR, {vesk::PMProcess_Status_NEW, vesk::PMProcess_Status_OPENED})),
            (std::set<api::UUID>{error}));
  // An empty list of statuses sets no condition, and the lowest level used here lets through even
  // `fresh`, which has no state row.
  EXPECT_EQ(st_->QueryPostMortem(ctx, vesk::NOTICE, {}).size(), 4u);

  // Purge: only ended processes, with what hangs on them.
  st_->AckResult(ctx, done);
  ASSERT_TRUE(st_->GetTargets(ctx, done, {"src", "default"}, api::UUIDV4().value(), false, [&] {
                   return storage::ComputedTargets{{WorkerTarget()}, false, {}};
                 }).ok());
  // The running process and the one without a state are passed over without an error. The result
  // names only what was really deleted, so a caller must go by it and not by the list it gave.
  auto purged = st_->PurgeProcess(ctx, {running, done, fresh});
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  EXPECT_EQ(purged.value(), std::vector<api::UUID>{done});
  EXPECT_FALSE(st_->GetProcess(ctx, done).has_value());
  EXPECT_TRUE(st_->GetProcess(ctx, running).has_value());
  EXPECT_TRUE(st_->GetProcess(ctx, fresh).has_value());
  EXPECT_EQ(Raw("SELECT count(*) FROM process_state WHERE process_id = $1", {done}), "0");
  EXPECT_EQ(Raw("SELECT count(*) FROM process_log_entry WHERE process_id = $1", {done}), "0");
  // The purged process owned the only route, so the tables must be empty; anything left would be
  // an orphan.
  EXPECT_EQ(Raw("SELECT count(*) FROM route"), "0");
  EXPECT_EQ(Raw("SELECT count(*) FROM route_target"), "0");
  EXPECT_EQ(st_->PurgeProcess(ctx, {}).value().size(), 0u);
}

// The export's set-based reads give what the one-by-one reads of the
// interface's defaults give, whatever the state of each process.
TEST_F(ProcessStorageTest, ExportReadsMatchTheOneByOneReads) {
  const auto ctx = Context::Background();
  const auto fresh = NewProcess(), running = NewProcess(), done = NewProcess(), error = NewProcess();
  const auto replay = NewProcess(api::UUIDV4().value(), done);
  SetStatus(running, vesk::Process_Status_RUNNING);
  SetStatus(done, vesk::Process_Status_DONE);
  SetStatus(error, vesk::Process_Status_ERROR);
  SetStatus(replay, vesk::Process_Status_PAUSED);
  st_->SetPostMortemState(ctx, error, {vesk::ERROR, vesk::PMProcess_Status_NEW, "it's <b>", utils::Time::FromUnix(1700000000, 5000)});
  // The numbers 0 and 3 go to `done`, the other four to `running`, so the entries of the two
  // processes are interleaved in ID order and have to be sorted out by the read.
  for (int i = 0; i < 6; ++i) st_->AckResult(ctx, i % 3 == 0 ? done : running);
  // The second ID belongs to no process: six IDs are asked for and five records come back. The
  // list is also not in order of creation.
  const std::vector<api::UUID> ids = {error, api::UUIDV4().value(), fresh, running, done, replay};

  // Keyed by process ID so that the order in which the two reads return their records does not
  // matter.
  auto byID = [](std::vector<storage::ProcessExportRecord> rs) {
    std::map<api::UUID, storage::ProcessExportRecord> out;
    for (auto& r : rs) out.emplace(r.process.ID, std::move(r));
    return out;
  };
  const auto got = byID(st_->GetProcessesForExport(ctx, ids));
  // Naming the base class in the call switches off virtual dispatch, so this runs the interface's
  // default, which the set-based statement must agree with.
  const auto want = byID(st_->storage::ProcessStorage::GetProcessesForExport(ctx, ids));
  ASSERT_EQ(got.size(), 5u);
  ASSERT_EQ(want.size(), 5u);
  for (const auto& [id, w] : want) {
    ASSERT_TRUE(got.count(id)) << id.String();
    const auto& g = got.at(id);
    EXPECT_EQ(g.process, w.process) << id.String();
    EXPECT_EQ(g.state, w.state) << id.String();
    EXPECT_EQ(g.pmState, w.pmState) << id.String();
  }
  EXPECT_EQ(got.at(fresh).state.Status, vesk::Process_Status_INITIAL);
  // A running process has a state row with post-mortem columns, but its record carries no
  // post-mortem state, while the record of the one in error does.
  EXPECT_FALSE(got.at(running).pmState.has_value());
  ASSERT_TRUE(got.at(error).pmState.has_value());
  EXPECT_EQ(got.at(error).pmState->Comment, "it's <b>");
  EXPECT_EQ(got.at(replay).process.ReplayOf, done);

  auto entries = [](const std::map<api::UUID, std::vector<storage::ProcessLogEntry>>& m) {
    std::map<api::UUID, std::vector<std::string>> out;
    for (const auto& [id, list] : m) {
      // Joins the row's ID, the process and the stored text, so a difference in any of them, or in
      // the order within a process, makes the comparison fail.
      for (const auto& e : list) out[id].push_back(e.ID + " " + e.ProcessID.String() + " " + storage::ToStoredJSON(e));
    }
    return out;
  };
  const auto logs = entries(st_->GetProcessLogEntriesOf(ctx, ids));
  EXPECT_EQ(logs, entries(st_->storage::ProcessStorage::GetProcessLogEntriesOf(ctx, ids)));
  EXPECT_EQ(logs.count(running) ? logs.at(running).size() : 0u, 4u);
  EXPECT_TRUE(st_->GetProcessesForExport(ctx, {}).empty());
  EXPECT_TRUE(st_->GetProcessLogEntriesOf(ctx, {}).empty());
}

// A fragment's binding, route and reception are written together; the
// emissions come before the reception in writing order, a route recorded
// is not computed again, and a reception asked once is written once.
TEST_F(ProcessStorageTest, AFragmentsStepsAreWrittenTogether) {
  const auto ctx = Context::Background();
  const auto p = NewProcess();
  const auto env = api::UUIDV4().value();
  const auto pipeline = api::UUIDV4().value();
  std::atomic<int> calls{0};
  auto compute = [&] {
    ++calls;
    storage::ComputedTargets c;
    c.Targets.push_back(WorkerTarget());
    return c;
  };
  storage::FragmentSteps steps;
  steps.Bind = storage::FragmentSteps::Binding{pipeline, {"e", "default"}};
  steps.Route = true;
  // The reception names the process and the envelope for all the steps: the binding above has only
  // a pipeline and a source, and the route has no IDs of its own.
  steps.Received = storage::Reception{p, env, EmitterID(), {"e", "default"}};
  steps.Status = storage::ReceptionOngoing;
  auto first = st_->RecordFragment(ctx, steps, compute);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(st_->GetProcess(ctx, p)->PipelineID, pipeline);
  EXPECT_EQ(st_->GetProcess(ctx, p)->SourceOutput.NodeID, "e");
  // Both entries come in a single call of the handler, the emission first. Applying them in ID
  // order thus meets the emission before the reception.
  ASSERT_EQ(notified_.size(), 1u);
  ASSERT_EQ(notified_[0].size(), 2u);
  EXPECT_TRUE(notified_[0][0].Emission);
  EXPECT_TRUE(notified_[0][1].Reception);
  EXPECT_LT(std::stoll(notified_[0][0].ID), std::stoll(notified_[0][1].ID));

  // The second round binds nothing and asks for the reception once. The route is still requested
  // but is stored already, so it adds no entry and no computation.
  steps.Bind.reset();
  steps.Status = storage::ReceptionDone;
  steps.Once = true;
  // The first pass appends the reception as done, because the log holds it only as ongoing; the
  // second finds it and gives false.
  for (bool written : {true, false}) {
    auto r = st_->RecordFragment(ctx, steps, compute);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, written);
  }
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(notified_.size(), 2u);
  ASSERT_EQ(notified_[1].size(), 1u);
  EXPECT_EQ(notified_[1][0].ReceptionStatus, storage::ReceptionDone);
  // One emission, one reception as ongoing and one as done. The third call, which wrote nothing,
  // added none and did not reach the handler either.
  EXPECT_EQ(Raw("SELECT count(*) FROM process_log_entry"), "3");
  EXPECT_EQ(Raw("SELECT count(*) FROM route_target"), "1");
  std::vector<std::string> kinds;
  for (const auto& e : st_->GetProcessLogEntries(ctx, p)) kinds.push_back(e.Emission ? "emission" : "reception");
  EXPECT_EQ(kinds, (std::vector<std::string>{"emission", "reception", "reception"}));
}

// A new envelope whole and its reception, written together: the store
// prepared by the envelope storage goes in the reception's transaction,
// one round trip for both, and the envelope storage's handler is told
// once it is committed. What one of them cannot write leaves both
// unwritten: an envelope stored meanwhile (a failure that Is
// ErrEnvelopeComplete, nothing written) or a process that is not there.
class StoreWithReceptionTest : public ProcessStorageFixture<testing::CountedSQLStorageTest> {
 protected:
  void SetUp() override {
    ProcessStorageFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    envelopes_ = std::make_unique<EnvelopeStorage>(dbm_, log_);
    // Notes the ID, the status and the data flag of each event as one text, so that a whole
    // sequence of events can be compared at once.
    envelopes_->SetEventHandler([this](const api::UUID& id, storage::EnvelopeStorageReceptionStatus st, bool data) {
      std::lock_guard<std::mutex> l(mu_);
      told_.push_back(id.String() + " " + storage::Text(st) + (data ? " data" : ""));
    });
  }
  // The size limit decides how many fragments come back: 100000 bytes keep the sample in one
  // piece, 60 bytes cut its items of 40 and 50 into several.
  static std::vector<vesk::Envelope> Envelope(const api::UUID& id, size_t fragment_bytes) {
    return testing::CutEnvelope(id, {{api::UUIDV4().value(), "t", testing::SampleItems({40, 50}, 'a')}},
                                fragment_bytes);
  }
  storage::FragmentSteps Steps(const api::UUID& process, const api::UUID& envelope) const {
    storage::FragmentSteps steps;
    steps.Route = true;
    steps.RouteNew = true;
    steps.Received = storage::Reception{process, envelope, WorkerID(), {"w", "default"}};
    steps.Status = storage::ReceptionDone;
    return steps;
  }
  storage::ComputedTargets Targets() const {
    storage::ComputedTargets t;
    t.Targets.push_back(WorkerTarget("default", "c"));
    return t;
  }
  // A table name cannot be an SQL parameter, so the statement is put together as text. The only
  // other part is the text of a UUID, which holds no quote.
  std::string Count(const std::string& table, const api::UUID& process) {
    return Raw("SELECT count(*) FROM " + table + " WHERE process_id = '" + process.String() + "'");
  }

  std::unique_ptr<EnvelopeStorage> envelopes_;
  std::vector<std::string> told_;
};

TEST_F(StoreWithReceptionTest, TheEnvelopeAndItsReceptionAreCommittedTogetherOrNotAtAll) {
  const auto ctx = Context::Background();
  const auto compute = [this] { return Targets(); };

  // Written together.
  const api::UUID p = NewProcess();
  const api::UUID env = api::UUIDV4().value();
  const auto whole = Envelope(env, 100000);
  ASSERT_EQ(whole.size(), 1u);
  auto prepared = envelopes_->PrepareStore(whole[0]);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->Result().State.Status, storage::EnvelopeStorageReceptionComplete);
  auto steps = Steps(p, env);
  ASSERT_TRUE(st_->WritesStore(*prepared, steps));
  // The steps hold a plain pointer, so `prepared` keeps ownership and has to stay alive until
  // RecordFragment returns.
  steps.Store = prepared.get();
  // Preparing writes nothing: the envelope gets its rows only when the reception is recorded.
  EXPECT_EQ(Raw("SELECT count(*) FROM envelope WHERE id = '" + env.String() + "'"), "0");
  utils::Result<bool> r = false;
  auto cost = Measure([&] { r = st_->RecordFragment(ctx, steps, compute); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(prepared->Written);
  // One round trip covers the envelope, the route, the emission, the reception and the commit.
  EXPECT_EQ(cost.round_trips, 1);
  EXPECT_EQ(envelopes_->ReceptionStatus(ctx, env).value(), storage::EnvelopeStorageReceptionComplete);
  auto read = envelopes_->ReadEnvelope(ctx, env, storage::EnvelopeReadPos::StartPos(), 100000);
  ASSERT_FALSE(read.Err) << read.Err.message();
  ASSERT_TRUE(read.Fragment);
  EXPECT_EQ(read.Fragment->events_size(), 1);
  EXPECT_EQ(Count("route", p), "1");
  // The emission to the worker's node "c" and the reception itself.
  EXPECT_EQ(Count("process_log_entry", p), "2");
  EXPECT_EQ(told_, std::vector<std::string>{env.String() + " complete data"});
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].size(), 2u);

  // Stored meanwhile: nothing of the reception either.
  const api::UUID p2 = NewProcess();
  const api::UUID env2 = api::UUIDV4().value();
  const auto whole2 = Envelope(env2, 100000);
  auto prepared2 = envelopes_->PrepareStore(whole2[0]);
  ASSERT_TRUE(prepared2);
  // The envelope is stored on its own after `prepared2` was made, so the prepared write is out of
  // date when it is used.
  ASSERT_FALSE(envelopes_->StoreEnvelope(ctx, whole2[0]).Err);
  // Drops the events of that direct store, so that the later check sees only what RecordFragment
  // causes.
  told_.clear();
  auto steps2 = Steps(p2, env2);
  steps2.Store = prepared2.get();
  r = st_->RecordFragment(ctx, steps2, compute);
  ASSERT_FALSE(r.ok());
  // An envelope that is already complete is an ordinary outcome and comes back as an error to test
  // with Is. A process that does not exist, further down, is thrown instead.
  EXPECT_TRUE(r.error().Is(storage::ErrEnvelopeComplete)) << r.error().message();
  EXPECT_FALSE(prepared2->Written);
  EXPECT_EQ(Count("route", p2), "0");
  EXPECT_EQ(Count("process_log_entry", p2), "0");
  EXPECT_TRUE(told_.empty());

  // The process is not there: nor is the envelope.
  const api::UUID env3 = api::UUIDV4().value();
  auto prepared3 = envelopes_->PrepareStore(Envelope(env3, 100000)[0]);
  ASSERT_TRUE(prepared3);
  auto steps3 = Steps(api::UUIDV4().value(), env3);
  steps3.Store = prepared3.get();
  EXPECT_THROW((void)st_->RecordFragment(ctx, steps3, compute), utils::Exception);
  EXPECT_FALSE(prepared3->Written);
  // The envelope could have been written, but its transaction failed along with the reception, so
  // it must be unknown afterwards. Neither handler may have been told anything.
  EXPECT_TRUE(envelopes_->ReceptionStatus(ctx, env3).error().Is(storage::ErrNoSuchID));
  EXPECT_EQ(notified_.size(), 1u);
  EXPECT_TRUE(told_.empty());
}

// Only a new envelope whole is prepared, by the envelope storage that
// keeps rows of events and items.
TEST_F(StoreWithReceptionTest, OnlyAWholeNewEnvelopeIsPrepared) {
  const api::UUID env = api::UUIDV4().value();
  const auto cut = Envelope(env, 60);
  ASSERT_GT(cut.size(), 1u);
  // Neither the first nor the last fragment of a cut envelope is the whole of it, so PrepareStore
  // gives nothing and the caller has to store them in the ordinary way.
  EXPECT_FALSE(envelopes_->PrepareStore(cut.front()));
  EXPECT_FALSE(envelopes_->PrepareStore(cut.back()));
  EXPECT_TRUE(envelopes_->PrepareStore(Envelope(env, 100000)[0]));
  EnvelopeStorageNG ng(dbm_, log_);
  EXPECT_FALSE(ng.PrepareStore(Envelope(env, 100000)[0]));
}

// The statements of a job's run: the read before the call, and the end.
class JobRunStatementsTest : public ProcessStorageFixture<testing::CountedSQLStorageTest> {
 protected:
  void SetUp() override {
    ProcessStorageFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    jobs_ = NewJobStorage(dbm_, log_);
  }

  // The worker's job of a new process, not stored.
  storage::JobID NewJobID() { return storage::JobID{NewProcess(), storage::ProcessNode{WorkerID(), "w"}}; }
  // Stored as `state`, its attempts included (which NewJob leaves out).
  static void Store(storage::JobStorage& jobs, const storage::JobID& id, const storage::JobState& state) {
    jobs.NewJob(Context::Background(), id, state);
    jobs.SetState(Context::Background(), id, state);
  }
  // A job with one attempt behind it, dated one second after its creation. Each call makes a new
  // envelope ID, so two jobs made here are never equal, and a test has to keep the one it wants to
  // compare.
  static storage::JobState Stored(vesk::ActorProcessingState_Status status) {
    storage::JobState st;
    st.CreatedAt = utils::Time::FromUnix(1700000000);
    st.Status = status;
    st.EnvelopeIDs = {api::UUIDV4().value()};
    st.FirstAttempt = utils::Time::FromUnix(1700000001, 5000);
    st.AttemptCount = 1;
    return st;
  }

  std::shared_ptr<JobStorage> jobs_;
};

// An open job is ended with its node in one statement: the job saved as
// given and the node-end entry written as ProcessNodeEnd writes it, then
// handed to the log-entry handler. A job ended already gives its status and
// one not stored is refused; then nothing is written. The default (one step
// after another) and a job storage of another kind give the same.
TEST_F(JobRunStatementsTest, AnOpenJobIsEndedWithItsNodeInOneStatement) {
  using S = vesk::ActorProcessingState;
  using namespace std::chrono_literals;
  const auto ctx = Context::Background();
  enum Outcome { kEnded, kEndedAlready, kNoSuchJob };
  struct Case {
    std::string name;
    S::Status stored, end;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"running, ends", S::RUNNING, S::SUCCESS, kEnded},
      {"running, fails", S::RUNNING, S::ERROR, kEnded},
      {"pending, ends", S::PENDING, S::SUCCESS, kEnded},
      {"ended", S::SUCCESS, S::ERROR, kEndedAlready},
      {"failed", S::ERROR, S::SUCCESS, kEndedAlready},
      {"not stored", S::RUNNING, S::SUCCESS, kNoSuchJob},
  };
  enum Way { kOneStatement, kDefault, kJobsInMemory };
  const std::vector<std::pair<Way, std::string>> ways = {
      {kOneStatement, "one statement"}, {kDefault, "the default"}, {kJobsInMemory, "jobs in memory"}};
  for (const auto& c : cases) {
    for (const auto& [way, wayName] : ways) {
      SCOPED_TRACE(c.name + ", " + wayName);
      storage::memory::JobStorage inMemory;
      storage::JobStorage& jobs = way == kJobsInMemory ? static_cast<storage::JobStorage&>(inMemory) : *jobs_;
      const storage::JobID id = NewJobID();
      storage::JobState before = Stored(c.stored);
      // An ended job is stored as detached while the save below is not. Had the refused end
      // written anything, the flag would differ.
      before.Detached = c.want == kEndedAlready;
      if (c.want != kNoSuchJob) Store(jobs, id, before);
      // The save differs from the stored job in status, envelopes and attempt count, and for ended
      // jobs in the detached flag too, so a save that wrote only some of the fields would be
      // noticed.
      storage::JobState save = before;
      save.Status = c.end;
      save.Detached = false;
      save.EnvelopeIDs.push_back(api::UUIDV4().value());
      save.AttemptCount = 2;
      notified_.clear();

      // Starts as PENDING, which none of the jobs ended already has, so finding the stored status
      // in it later proves that EndJobNode set it.
      S::Status was = S::PENDING;
      utils::Result<bool> got = false;
      const utils::Time from = utils::Time::Now().UTC().Add(-1ms);
      auto cost = Measure([&] {
        // The qualified call runs the interface's step-by-step default even though the object is
        // the SQL storage. The third way goes through the override, with jobs that are not in this
        // database.
        got = way == kDefault ? st_->storage::ProcessStorage::EndJobNode(ctx, jobs, id, save, c.end, &was)
                              : st_->EndJobNode(ctx, jobs, id, save, c.end, &was);
      });
      const utils::Time to = utils::Time::Now().UTC().Add(1ms);
      if (way == kOneStatement) {
        EXPECT_EQ(cost.Statements(), 1);
        // A single statement is a transaction of its own in PostgreSQL, so the save and the entry
        // stand or fall together without a BEGIN.
        EXPECT_EQ(cost.Calls("BEGIN"), 0);
      }
      const auto entries = st_->GetProcessLogEntries(ctx, id.ProcessID);
      if (c.want == kNoSuchJob) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "no such job: " + id.String());
        // A refused end must not create the job it was asked to save.
        EXPECT_FALSE(jobs.FindState(ctx, id).has_value());
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(notified_.empty());
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().message();
      if (c.want == kEndedAlready) {
        EXPECT_FALSE(*got);
        EXPECT_EQ(was, c.stored);
        EXPECT_EQ(jobs.GetState(ctx, id), before);
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(notified_.empty());
        continue;
      }
      EXPECT_TRUE(*got);
      EXPECT_EQ(jobs.GetState(ctx, id), save);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].ProcessNodeEnd, (storage::ProcessNodeEnd{id.Node, c.end}));
      const std::string json = "{\"ID\":\"\",\"ProcessID\":\"" + id.ProcessID.String() +
                               "\",\"Timestamp\":T,\"ProcessNodeEnd\":{\"Node\":\"" + WorkerID().String() +
                               "/w\",\"Status\":\"" + (c.end == S::SUCCESS ? "SUCCESS" : "ERROR") + "\"}}";
      EXPECT_EQ(Raw("SELECT regexp_replace(data, '\"Timestamp\":\"[^\"]*\"', '\"Timestamp\":T') FROM "
                    "process_log_entry WHERE process_id = $1",
                    {id.ProcessID}),
                json);
      // A new entry is unapplied and without an error, and its time lies between the two clock
      // readings, widened by a millisecond for the rounding of stored times.
      EXPECT_EQ(Raw("SELECT count(*) FROM process_log_entry WHERE process_id = $1 AND NOT log_processed AND NOT "
                    "processing_error AND timestamp BETWEEN $2 AND $3",
                    {id.ProcessID, from, to}),
                "1");
      // The handler is told what is stored, its ID included.
      ASSERT_EQ(notified_.size(), 1u);
      ASSERT_EQ(notified_[0].size(), 1u);
      EXPECT_EQ(notified_[0][0].ID, entries[0].ID);
      EXPECT_EQ(storage::ToStoredJSON(notified_[0][0]), storage::ToStoredJSON(entries[0]));
    }
  }
}

// A save that read the job before its attempt count was raised (an end
// from the actor racing the runner's save after a call) keeps the raise:
// the count of a job's calls never goes back, in a save or with a node end.
TEST_F(JobRunStatementsTest, TheAttemptCountNeverGoesBack) {
  using S = vesk::ActorProcessingState;
  const auto ctx = Context::Background();
  for (bool withEnd : {false, true}) {
    for (bool inMemory : {false, true}) {
      SCOPED_TRACE(std::string(withEnd ? "node end" : "save") + (inMemory ? ", jobs in memory" : ""));
      storage::memory::JobStorage memoryJobs;
      storage::JobStorage& jobs = inMemory ? static_cast<storage::JobStorage&>(memoryJobs) : *jobs_;
      const storage::JobID id = NewJobID();
      storage::JobState st = Stored(S::RUNNING);
      st.AttemptCount = 3;
      Store(jobs, id, st);
      storage::JobState late = st;
      // The late save carries count 1 against a stored 3, as if its writer had read the job before
      // the later calls.
      late.AttemptCount = 1;
      late.Status = withEnd ? S::SUCCESS : S::PENDING;
      if (withEnd) {
        // The last argument may be null when the caller does not want the status of a job ended
        // already.
        auto ended = st_->EndJobNode(ctx, jobs, id, late, S::SUCCESS, nullptr);
        ASSERT_TRUE(ended.ok() && *ended);
      } else {
        jobs.SetState(ctx, id, late);
      }
      // Only the count resists: the status of the late save is taken over, so the save as a whole
      // is not refused. With a stored 3, a save of 1 keeps 3, and a later save of 4 gives 4.
      EXPECT_EQ(jobs.GetState(ctx, id).Status, late.Status);
      EXPECT_EQ(jobs.GetState(ctx, id).AttemptCount, 3u);
      late.AttemptCount = 4;
      jobs.SetState(ctx, id, late);
      EXPECT_EQ(jobs.GetState(ctx, id).AttemptCount, 4u);
    }
  }
}

// Before a run, the job, the status of its process and the node's inputs
// are read in one statement; a process without a state row is INITIAL, as
// GetState says. The default's two reads give the same, and leave the
// inputs to GetInputs, which gives what the one statement gives.
TEST_F(JobRunStatementsTest, TheJobIsReadWithItsProcessStatusAndInputsInOneStatement) {
  const auto ctx = Context::Background();
  struct Case {
    std::string name;
    std::optional<vesk::Process_Status> process;  // none: no state row
    bool stored;
    // Routes recorded before the read, each with its inputs of the job's
    // node; each route also has a target on another node.
    std::vector<std::vector<std::string>> routes;
  };
  const std::vector<Case> cases = {
      {"process without a state", std::nullopt, true, {}},
      {"running process", vesk::Process_Status_RUNNING, true, {{"default"}}},
      {"paused process", vesk::Process_Status_PAUSED, true, {}},
      {"failed process", vesk::Process_Status_ERROR, true, {}},
      {"job not stored", vesk::Process_Status_RUNNING, false, {{"default"}}},
      {"inputs of several routes, in writing order", vesk::Process_Status_RUNNING, true,
       {{"b", "a"}, {"in,\"x\" {y}", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const storage::JobID id = NewJobID();
    const storage::JobState state = Stored(vesk::ActorProcessingState_Status_PENDING);
    if (c.stored) Store(*jobs_, id, state);
    if (c.process) SetStatus(id.ProcessID, *c.process);
    for (size_t r = 0; r < c.routes.size(); ++r) {
      auto compute = [&] {
        storage::ComputedTargets t;
        for (const auto& input : c.routes[r]) t.Targets.push_back(WorkerTarget(input, id.Node.NodeID));
        // A target of the same worker on another node: the read must leave it out, so it never
        // appears in the names compared below.
        t.Targets.push_back(WorkerTarget("default", "other"));
        return t;
      };
      // The sources "o0" and "o1" make the routes distinct, and each has its own envelope.
      ASSERT_TRUE(st_->GetTargets(ctx, id.ProcessID, {"src", "o" + std::to_string(r)}, api::UUIDV4().value(), false,
                                  compute)
                      .ok());
    }
    std::optional<storage::JobRunState> got;
    auto cost = Measure([&] { got = jobs_->GetRunState(ctx, *st_, id); });
    EXPECT_EQ(cost.Statements(), 1);
    const auto want = jobs_->storage::JobStorage::GetRunState(ctx, *st_, id);
    ASSERT_EQ(got.has_value(), c.stored);
    ASSERT_EQ(want.has_value(), c.stored);
    if (!c.stored) continue;
    EXPECT_EQ(got->Job, state);
    EXPECT_EQ(got->ProcessStatus, c.process.value_or(vesk::Process_Status_INITIAL));
    EXPECT_EQ(got->Job, want->Job);
    EXPECT_EQ(got->ProcessStatus, want->ProcessStatus);
    // An unset list means that the inputs were not read, which is different from a node without
    // inputs, where the list is there and empty. A caller given none has to ask GetInputs.
    EXPECT_FALSE(want->Inputs.has_value());
    auto inputs = st_->GetInputs(ctx, id.ProcessID, id.Node);
    ASSERT_TRUE(inputs.ok()) << inputs.error().message();
    ASSERT_TRUE(got->Inputs.has_value());
    EXPECT_EQ(*got->Inputs, *inputs);
    std::vector<std::string> names;
    for (const auto& in : *got->Inputs) names.push_back(in.Name);
    std::vector<std::string> written;
    for (const auto& route : c.routes) written.insert(written.end(), route.begin(), route.end());
    // In the last case the names are b, a, in,"x" {y} and b again: not in alphabetical order and
    // with a repeat, so sorting or merging would show. The commas, quotes and braces are
    // characters that PostgreSQL's array text gives a meaning to.
    EXPECT_EQ(names, written);
  }
}

// Given an offer, the read saves the job offered in its own statement
// where the run would save it after the read: an open job of a running
// process whose inputs are named apart. The read still gives the job as it
// was; anything else is left as stored and not said offered.
TEST_F(JobRunStatementsTest, TheReadSavesTheOfferOnlyWhereTheRunWould) {
  using S = vesk::ActorProcessingState;
  const auto ctx = Context::Background();
  const utils::Time at = utils::Time::FromUnix(1800000000, 123456000);
  struct Case {
    std::string name;
    S::Status status;
    bool detached;
    bool attempted;  // a first attempt dated already
    std::optional<vesk::Process_Status> process;  // none: no state row
    std::vector<std::string> inputs;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"pending job", S::PENDING, false, false, vesk::Process_Status_RUNNING, {"default"}, true},
      {"process without a state", S::PENDING, false, false, std::nullopt, {"a", "b"}, true},
      {"node without inputs", S::PENDING, false, false, vesk::Process_Status_RUNNING, {}, true},
      {"run again after a first attempt", S::RUNNING, false, true, vesk::Process_Status_RUNNING, {"default"}, true},
      {"detached", S::RUNNING, true, true, vesk::Process_Status_RUNNING, {"default"}, false},
      {"ended", S::SUCCESS, false, true, vesk::Process_Status_RUNNING, {"default"}, false},
      {"failed", S::ERROR, false, true, vesk::Process_Status_RUNNING, {"default"}, false},
      {"paused process", S::PENDING, false, false, vesk::Process_Status_PAUSED, {"default"}, false},
      {"ended process", S::PENDING, false, false, vesk::Process_Status_DONE, {"default"}, false},
      {"an input given twice", S::PENDING, false, false, vesk::Process_Status_RUNNING, {"a", "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const storage::JobID id = NewJobID();
    storage::JobState state = Stored(c.status);
    state.Detached = c.detached;
    state.AttemptCount = 2;
    // A job never attempted has no date of a first attempt, and the offer must then supply it; one
    // that is dated keeps its own.
    if (!c.attempted) state.FirstAttempt = utils::Time();
    Store(*jobs_, id, state);
    if (c.process) SetStatus(id.ProcessID, *c.process);
    std::vector<api::UUID> envelopes;
    for (size_t r = 0; r < c.inputs.size(); ++r) {
      // Each input comes by a route of its own with its own envelope. The list keeps writing
      // order, which is also the order the offered job must have its envelopes in.
      envelopes.push_back(api::UUIDV4().value());
      auto compute = [&] {
        storage::ComputedTargets t;
        t.Targets.push_back(WorkerTarget(c.inputs[r], id.Node.NodeID));
        return t;
      };
      ASSERT_TRUE(
          st_->GetTargets(ctx, id.ProcessID, {"src", "o" + std::to_string(r)}, envelopes.back(), false, compute).ok());
    }
    // Read back from the storage, not taken from `state`, so the comparisons below are with what
    // was really stored.
    const storage::JobState before = jobs_->GetState(ctx, id);
    const storage::RunOffer offer{at, 5};
    std::optional<storage::JobRunState> got;
    auto cost = Measure([&] { got = jobs_->GetRunState(ctx, *st_, id, &offer); });
    // Saving the offer costs no second statement, so the run needs no separate save before its
    // call.
    EXPECT_EQ(cost.Statements(), 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Job, before);
    EXPECT_EQ(got->ProcessStatus, c.process.value_or(vesk::Process_Status_INITIAL));
    ASSERT_TRUE(got->Inputs.has_value());
    EXPECT_EQ(got->Inputs->size(), c.inputs.size());
    const storage::JobState now = jobs_->GetState(ctx, id);
    ASSERT_EQ(got->Offered.has_value(), c.offered);
    if (!c.offered) {
      // Where the offer does not apply, the stored job must be untouched, its count included:
      // still 2, not the 5 that was offered.
      EXPECT_EQ(now, before);
      continue;
    }
    // What an accepted offer changes: the status becomes RUNNING, the count goes from 2 to 5, the
    // first attempt is dated only if it was not, and the envelopes are replaced by those of the
    // inputs. A node without inputs thus ends up with no envelopes.
    storage::JobState want = before;
    want.Status = S::RUNNING;
    want.FirstAttempt = c.attempted ? before.FirstAttempt : at;
    want.AttemptCount = 5;
    want.EnvelopeIDs = envelopes;
    EXPECT_EQ(*got->Offered, want);
    EXPECT_EQ(now, want);
  }
  // The count never goes back, and a job not stored is not made.
  const storage::JobID id = NewJobID();
  storage::JobState state = Stored(S::PENDING);
  state.AttemptCount = 7;
  Store(*jobs_, id, state);
  const storage::RunOffer offer{at, 3};
  auto got = jobs_->GetRunState(ctx, *st_, id, &offer);
  ASSERT_TRUE(got && got->Offered);
  // The stored count of 7 wins over the offered 3, both in the job returned and in the row. A
  // runner must use the count it is given back and not the one it offered.
  EXPECT_EQ(got->Offered->AttemptCount, 7u);
  EXPECT_EQ(jobs_->GetState(ctx, id).AttemptCount, 7u);
  EXPECT_FALSE(jobs_->GetRunState(ctx, *st_, NewJobID(), &offer).has_value());
  // The default never offers.
  got = jobs_->storage::JobStorage::GetRunState(ctx, *st_, id, &offer);
  // An empty `Offered` tells the caller that nothing was saved, so a run over a storage that uses
  // the default still has to save the job itself.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Offered.has_value());
}

// A writer ends or deletes the job while the end waits for its row: the
// end's read of the job, in the statement's snapshot, still finds it open,
// and the end tells what was committed all the same.
TEST_F(JobRunStatementsTest, AJobEndedOrDeletedWhileItsEndWaitsIsToldApart) {
  using S = vesk::ActorProcessingState;
  const auto ctx = Context::Background();
  struct Case {
    std::string name;
    std::string change;  // of the job of process $1, in the writer's transaction
    bool stays;
  };
  const std::vector<Case> cases = {
      {"ended meanwhile", "UPDATE job SET status = 'ERROR', detached = true WHERE process_id = $1", true},
      {"deleted meanwhile", "DELETE FROM job WHERE process_id = $1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const storage::JobID id = NewJobID();
    Store(*jobs_, id, Stored(S::RUNNING));
    const storage::JobState save = Stored(S::SUCCESS);
    // The writer changes the job's row and keeps the transaction open. Others still see the job as
    // running, but whoever wants to change the row has to wait.
    auto writer = st_->MustBeginContext(ctx);
    writer.Exec(c.change, {id.ProcessID});
    S::Status was = S::PENDING;
    utils::Result<bool> got = false;
    std::thread end([&] {
      // An exception that leaves a thread's function ends the whole program, so it is turned into
      // an error result that the checks below can report.
      try {
        got = st_->EndJobNode(ctx, *jobs_, id, save, S::SUCCESS, &was);
      } catch (...) {
        got = utils::ErrorFromException(std::current_exception());
      }
    });
    // Once a session waits for a lock, the end has started and taken its snapshot with the job
    // still open. Committing earlier would test only the plain case of a job ended before.
    EXPECT_TRUE(server::testing::Eventually([&] {
      return Raw("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock'") != "0";
    }));
    EXPECT_FALSE(writer.Commit());
    end.join();
    if (c.stays) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_FALSE(*got);
      // The status is the one the writer committed, not RUNNING as in the statement's snapshot and
      // not the PENDING it was set to above.
      EXPECT_EQ(was, S::ERROR);
      EXPECT_EQ(jobs_->GetState(ctx, id).Status, S::ERROR);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "no such job: " + id.String());
    }
    // In both cases the node-end entry has to be held back together with the save. An entry
    // without an ended job would make the process advance on a result that was never stored.
    EXPECT_TRUE(st_->GetProcessLogEntries(ctx, id.ProcessID).empty());
    EXPECT_TRUE(notified_.empty());
  }
}

}  // namespace
}  // namespace vesk::sqlstorage
