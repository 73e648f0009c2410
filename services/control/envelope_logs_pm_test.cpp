// The Envelope, Logs and PMProcess control methods: the purge filter on
// its own, then the methods as an operator calls them, a USER account
// connected to veskd serve, through the control stubs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "services/control/envelope_server.h"
#include "services/control/pmprocess_server.h"
#include "services/control/process_server.h"
#include "services/testing/fragments.h"
#include "services/testing/rpc.h"
#include "services/control/admin_fixture_test.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/errors.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"
#include "storage/stored_json.h"
#include "testutils/pg/pg.h"

namespace vesk::control {
namespace {

using services::testing::ExpectRefused;

// Random version 4 IDs, so repeats are not expected; tests compare set sizes with vector sizes on
// that basis.
std::vector<api::UUID> NewIDs(size_t n) {
  std::vector<api::UUID> ids(n);
  for (auto& id : ids) id = *api::UUIDV4();
  return ids;
}

// Each row gives n, then the workers, slices and size of the last slice. Workers come from a
// division rounded down and slices from one rounded up: 400000 / 65000 is 6, cut to the limit of 5
// workers, while 7 slices are needed, six full ones and 10000 left over. At 64999 the division
// gives 0, raised to one worker; at 65001 one worker takes two slices, the second holding a single
// ID.
TEST(PurgeFilterPlan, WorkersAndSlices) {
  struct Case {
    size_t n;
    PurgeFilterPlan want;
  } cases[] = {
      {0, {1, 0, 0}},           {1, {1, 1, 1}},          {64999, {1, 1, 64999}},
      {65000, {1, 1, 65000}},   {65001, {1, 2, 1}},      {130000, {2, 2, 65000}},
      {400000, {5, 7, 10000}},  {1000000, {5, 16, 25000}},
  };
  for (const auto& c : cases) {
    const PurgeFilterPlan got = PlanPurgeFilter(c.n);
    EXPECT_EQ(got.workers, c.want.workers) << c.n;
    EXPECT_EQ(got.slices, c.want.slices) << c.n;
    EXPECT_EQ(got.last_slice, c.want.last_slice) << c.n;
  }
}

// Waits on a condition for a test: a hang becomes a failure.
class Gate {
 public:
  // The predicate runs with mu held, so it may read whatever the other threads change under mu.
  // Answers false when 30 seconds pass with the predicate still false.
  template <class Pred>
  bool Until(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), pred);
  }
  // Takes no lock itself: callers change the watched values under mu first, otherwise a waiter
  // could miss the change and sleep on until its timeout.
  void Changed() { cv.notify_all(); }
  std::mutex mu;
  std::condition_variable cv;
};

// 400000 candidates: five lookups at a time, slices of 65000 and a last one
// of 10000, the kept IDs in the order their slices finished, one progress
// per slice.
TEST(EnvelopePurgeFilter, FiveWorkersSevenSlicesInFinishOrder) {
  const auto ids = NewIDs(400000);
  std::set<api::UUID> referenced;
  // Indexes 0, 3, 6 and so on up to 399999 are referenced, 133334 in all, which leaves 266666 to
  // be kept.
  for (size_t i = 0; i < ids.size(); i += 3) referenced.insert(ids[i]);

  Gate gate;
  int running = 0, most = 0;
  size_t progresses = 0;
  std::vector<size_t> slice_sizes;
  auto lookup = [&](const utils::Context&, const std::vector<api::UUID>& slice) {
    // The lookup is not told which slice it got, so the first one is known by its leading ID.
    const bool first_slice = slice.front() == ids.front();
    {
      std::lock_guard lk(gate.mu);
      ++running;
      // The peak only grows, so the wait below holds back just the first lookups: the sixth and
      // seventh slices, and the later batch of ten, pass it at once.
      most = std::max(most, running);
      slice_sizes.push_back(slice.size());
      gate.Changed();
    }
    // The first five run together; the first slice waits until every other
    // slice was handed back, so it finishes last.
    EXPECT_TRUE(gate.Until([&] { return most >= 5; })) << "five lookups never ran at once";
    // One worker stays parked here while the other four get through slices two to seven. The
    // progress callback runs on the thread that called the filter, so it can still count up to 6
    // and release this wait.
    if (first_slice) {
      EXPECT_TRUE(gate.Until([&] { return progresses == 6; })) << "the other slices never came back";
    }
    std::map<api::UUID, api::UUID> found;
    for (const auto& id : slice) {
      if (referenced.count(id)) found[id] = id;
    }
    // The waits are over and their lock released, so mu can be taken again. The count drops last,
    // which keeps the whole lookup inside the measured overlap.
    std::lock_guard lk(gate.mu);
    --running;
    return found;
  };
  std::vector<TaskProgress> sent;
  auto progress = [&](const TaskProgress& p) {
    // No lock for this vector: the filter reports progress from its calling thread alone. The
    // counter below is read by lookups on worker threads and so changes under mu.
    sent.push_back(p);
    std::lock_guard lk(gate.mu);
    ++progresses;
    gate.Changed();
  };
  EnvelopePurgeFilter filter(utils::Context::Background(), lookup, progress);
  const auto kept = filter(ids);

  // The wait in the lookup proves at least five at once; this check proves that there was never a
  // sixth.
  EXPECT_EQ(most, 5);
  // Slices reach the lookup in whatever order the threads run, so the sizes are sorted before the
  // comparison.
  std::sort(slice_sizes.begin(), slice_sizes.end());
  EXPECT_EQ(slice_sizes, (std::vector<size_t>{10000, 65000, 65000, 65000, 65000, 65000, 65000}));
  const size_t want_kept = ids.size() - referenced.size();
  ASSERT_EQ(kept.size(), want_kept);
  // Together with the size check above, this shows that no kept ID was handed back twice.
  EXPECT_EQ(std::set<api::UUID>(kept.begin(), kept.end()).size(), want_kept);
  for (const auto& id : kept) ASSERT_FALSE(referenced.count(id));
  // The first slice came back last: its kept IDs end the answer.
  EXPECT_EQ(kept.back(), ids[64999]);  // 64999 is no multiple of 3
  ASSERT_EQ(sent.size(), 7u);
  // Only growth is checked between reports. A worker counts its slice as examined before handing
  // it over, so the maximum may already include slices whose kept IDs have not been collected, and
  // the exact values depend on timing.
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].progression(), sent[i - 1].progression());
    EXPECT_GE(sent[i].maxprogression(), sent[i - 1].maxprogression());
  }
  // By the last report all seven slices are both examined and collected, so the figures are exact:
  // 266666 of 400000.
  EXPECT_EQ(sent.back().progression(), want_kept);
  EXPECT_EQ(sent.back().maxprogression(), 400000u);
  EXPECT_EQ(sent.back().message(), "");

  // The counters run over the whole request: a second batch adds to them.
  const auto more = NewIDs(10);
  // Ten IDs make one slice on one worker. None is in the referenced set, so all ten come back and
  // the selected counter goes from 266666 to 266676.
  EXPECT_EQ(filter(more).size(), 10u);
  EXPECT_EQ(filter.examined(), 400010u);
  EXPECT_EQ(filter.selected(), want_kept + 10);
  EXPECT_EQ(sent.back().progression(), want_kept + 10);
}

// The end of the request ends a batch with the context's error; a failed
// lookup is raised as it is; in both cases every worker has ended.
TEST(EnvelopePurgeFilter, CancelAndFailureAreRaised) {
  // 300000 IDs give four workers and five slices, four of 65000 and a last one of 40000.
  const auto ids = NewIDs(300000);
  {
    auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
    size_t sent = 0;
    EnvelopePurgeFilter filter(
        ctx,
        [&, cancel = cancel](const utils::Context&, const std::vector<api::UUID>& slice) {
          // ids[65000] leads the second slice, so the request ends in the middle of a lookup, with
          // other slices possibly running or already reported.
          if (slice.front() == ids[65000]) cancel();
          return std::map<api::UUID, api::UUID>();
        },
        [&](const TaskProgress&) { ++sent; });
    try {
      filter(ids);
      ADD_FAILURE() << "a cancelled batch gave an answer";
    } catch (const utils::Exception& e) {
      EXPECT_TRUE(e.error().Is(utils::ErrCanceled)) << e.what();
    }
    // The slice whose lookup cancelled is handed over only after the end of the context, when
    // nothing more is collected, so at least one of the five progress reports is missing.
    EXPECT_LT(sent, 5u);
    // A later batch stops at once.
    EXPECT_THROW(filter(NewIDs(1)), utils::Exception);
  }
  {
    EnvelopePurgeFilter filter(
        utils::Context::Background(),
        [&](const utils::Context&, const std::vector<api::UUID>& slice) -> std::map<api::UUID, api::UUID> {
          // ids[130000] leads the third slice. The exception leaves the lookup on a worker thread,
          // is stored there, and is raised again on the calling thread once the workers are
          // joined.
          if (slice.front() == ids[130000]) throw utils::Exception("database is gone");
          return {};
        },
        [](const TaskProgress&) {});
    try {
      filter(ids);
      ADD_FAILURE() << "a failed lookup gave an answer";
    } catch (const utils::Exception& e) {
      // The batch's own context is cancelled as a result of the failure, yet the caller must see
      // the lookup's error and not a cancellation.
      EXPECT_EQ(std::string(e.what()), "database is gone");
    }
  }
}

// A state with every field set, node keys given out of order.
TEST(PMProcessState, FieldNamesOrderAndEscapes) {
  storage::ProcessState st;
  st.Status = vesk::Process_Status_ERROR;
  // 120000000 nanoseconds are 0.12 seconds: the text below must end in .12Z without trailing
  // zeros, and the whole second of NodeStatesChanged must show no fraction.
  st.StatusChanged = utils::Time::FromUnix(1700000000, 120000000);
  st.StatusReason = "a <b> & c";
  st.NodeStatesChanged = utils::Time::FromUnix(1700000001);
  st.ResponseEnvelopeID = api::MustUUIDFromString("11111111-2222-4333-8444-555555555555");
  st.ResultAcked = true;
  const api::UUID a = api::MustUUIDFromString("bbbbbbbb-0000-4000-8000-000000000000");
  const api::UUID b = api::MustUUIDFromString("aaaaaaaa-0000-4000-8000-000000000000");
  // Indexing creates the entry, so each node gets one field set and keeps the defaults in the
  // rest.
  st.NodeStates[{a, "n1"}].Status = storage::ProcessNodeDone;
  st.NodeStates[{b, "n2"}].Error = "it's >";
  const std::string text = StateJSON(st);

  // The three characters must not appear raw anywhere in the text, yet the parsed StatusReason
  // below still holds them: they have to be written as JSON escapes, not dropped or replaced.
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(text.find('>'), std::string::npos) << text;
  EXPECT_EQ(text.find('&'), std::string::npos) << text;
  // An ordered_json keeps the keys as they stand in the text; a plain json object sorts them and
  // would hide a wrong field order.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Status", "StatusChanged", "StatusReason", "NodeStates",
                                            "NodeStatesChanged", "ResponseEnvelopeID", "ResultAcked"}));
  EXPECT_EQ(j["Status"], "ERROR");
  EXPECT_EQ(j["StatusChanged"], "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(j["StatusReason"], "a <b> & c");
  EXPECT_EQ(j["NodeStatesChanged"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(j["ResponseEnvelopeID"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(j["ResultAcked"], true);
  std::vector<std::string> nodes;
  for (const auto& [k, v] : j["NodeStates"].items()) nodes.push_back(k);
  // The node keys must come out sorted: the aaaaaaaa node leads although it was added second.
  EXPECT_EQ(nodes, (std::vector<std::string>{b.String() + "/n2", a.String() + "/n1"}));
  EXPECT_EQ(j["NodeStates"][b.String() + "/n2"]["Error"], "it's >");
  // The stored form of the node states, as it stands.
  const auto stored = nlohmann::ordered_json::parse(storage::ToStoredJSON(st.NodeStates));
  EXPECT_EQ(j["NodeStates"], stored);
}

// The method on the storages of a test database, without the bus: a purge
// whose request ends while it runs must not end like a whole one.
class EnvelopePurgeMethodTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would run with no database.
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = services::testing::Storages::Open(Dsn(), true);
    ASSERT_TRUE(s.ok()) << s.error().message();
    storages_ = *s;
    Options o;
    o.EnvelopeStorage = storages_->envelopes;
    o.ProcessStorage = storages_->processes;
    service_ = NewService(utils::Context::Background(), o);
    // Three envelopes with an ID each. The service has no process that refers to them, so a purge
    // that runs to its end deletes all three.
    for (int i = 0; i < 3; ++i) {
      for (const auto& f : services::testing::Fragments(services::testing::NewID(), "vesk.test", 1, 8)) {
        ASSERT_FALSE(storages_->envelopes->StoreEnvelope(utils::Context::Background(), f).Err);
      }
    }
  }
  // Counts rows by SQL, past the storage class under test. Raw gives text, hence the comparison
  // with "0" in quotes.
  std::string Count() const { return storages_->Raw("SELECT count(*) FROM envelope"); }

  std::shared_ptr<services::testing::Storages> storages_;
  std::shared_ptr<Service> service_;
};

TEST_F(EnvelopePurgeMethodTest, EndOfTheRequestIsAnError) {
  envelopeServer server(service_.get());
  {
    auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
    // Cancelled before the call: the purge must fail without a single progress report.
    cancel();
    size_t sent = 0;
    const auto err = server.Purge(ctx, [&](const TaskProgress&) { ++sent; });
    EXPECT_TRUE(err.Is(utils::ErrCanceled)) << err.message();
    EXPECT_EQ(sent, 0u);
  }
  {
    // Ends after the filter answered, before the deletions.
    auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
    std::vector<TaskProgress> sent;
    // Three IDs fit in one slice, so there is one report, and it cancels the request from inside
    // the filter. All candidates have been collected by then, but the filter still raises instead
    // of answering, so the storage gets no list to delete from.
    const auto err = server.Purge(ctx, [&, cancel = cancel](const TaskProgress& p) {
      sent.push_back(p);
      cancel();
    });
    EXPECT_TRUE(err.Is(utils::ErrCanceled)) << err.message();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].progression(), 3u);
  }
  // The same three envelopes are selected again, which proves that the two cancelled purges
  // deleted nothing. Each Purge builds its own filter, so the figures start from zero and read 3
  // of 3.
  std::vector<TaskProgress> sent;
  const auto err = server.Purge(utils::Context::Background(), [&](const TaskProgress& p) { sent.push_back(p); });
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].progression(), 3u);
  EXPECT_EQ(sent[0].maxprogression(), 3u);
  EXPECT_EQ(Count(), "0");
}

// Helpers prepare and inspect data directly through storages_, while the calls under test go
// through the ctl_ stubs, so a fault in a method cannot hide in the data it is checked against.
class EnvelopeLogsPMTest : public AdminFixture {
 protected:
  EnvelopeLogsPMTest() : AdminFixture("/tmp/vesk-control-epm.") {}

  void SetUp() override {
    AdminFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every process made by NewProcess names this actor as the emitter of its trigger, so its ID
    // is kept for the whole test.
    vesk::Actor e;
    e.set_name("E");
    e.set_kind(vesk::Actor::EMITTER);
    auto made = storages_->actors->Create(ctx_, e);
    ASSERT_TRUE(made.ok()) << made.error().message();
    emitter_ = api::MustUUIDFromBytes(made->id());
  }

  api::UUID StoreEnvelope() {
    const api::UUID id = services::testing::NewID();
    for (const auto& f : services::testing::Fragments(id, "vesk.test", 1, 16)) {
      auto r = storages_->envelopes->StoreEnvelope(ctx_, f);
      // ASSERT macros need a function returning void, so helpers that return a value use EXPECT: a
      // failure is recorded, but the test goes on with the ID.
      EXPECT_FALSE(r.Err) << r.Err.message();
    }
    return id;
  }
  bool Stored(const api::UUID& envelope) {
    auto st = storages_->envelopes->ReceptionStatus(ctx_, envelope);
    if (!st.ok()) {
      // Only a missing ID counts as a plain no. Another storage error also gives false but fails
      // the test, so a broken lookup cannot pass for a deleted envelope.
      EXPECT_TRUE(st.error().Is(storage::ErrNoSuchID)) << st.error().message();
    }
    return st.ok();
  }
  // A process of the emitter, its trigger `envelope`, with that status.
  api::UUID NewProcess(vesk::Process_Status status, const api::UUID& envelope = services::testing::NewID()) {
    storage::Process p;
    p.TriggerEmitterID = emitter_;
    p.TriggerEnvelopeID = envelope;
    p.SourceOutput = {"E", "default"};
    auto id = storages_->processes->CreateProcess(ctx_, p);
    EXPECT_TRUE(id.ok()) << id.error().message();
    // The failure is already recorded above; the caller gets an empty UUID.
    if (!id.ok()) return {};
    // With NOSTATUS the process stays as CreateProcess left it.
    if (status != vesk::Process_Status_NOSTATUS) {
      auto err = storages_->processes->SetStatus(ctx_, *id, status, "set by the test");
      EXPECT_FALSE(err) << err.message();
    }
    return *id;
  }
  api::UUID PostMortem(vesk::Process_Status status, vesk::LogLevel level, vesk::PMProcess_Status pm,
                       const std::string& comment = "") {
    const api::UUID id = NewProcess(status);
    // The level is written as given and not derived from the status, so a test can pair a DONE
    // process with level ERROR. The change time is fixed in the past, which lets
    // PMProcessSetStatus check that later changes never go below it.
    storages_->processes->SetPostMortemState(ctx_, id, {level, pm, comment, utils::Time::FromUnix(1700000000)});
    return id;
  }

  // The error goes to the out parameter and the replies are returned, so a test can look at the
  // reports that came before a failure. Check err first: a failed purge may give an empty list
  // too.
  std::vector<TaskProgress> Purge(utils::Error& err) {
    std::vector<TaskProgress> got;
    err = ctl_->Envelope->Purge(ctx_, [&](const utils::Context&, const TaskProgress& p) { got.push_back(p); });
    return got;
  }
  std::vector<PMProcessQueryReply> Query(vesk::LogLevel level, bool include_closed, utils::Error& err) {
    PMProcessQueryRequest r;
    r.set_level(level);
    r.set_includeclosed(include_closed);
    std::vector<PMProcessQueryReply> got;
    err = ctl_->PMProcess->Query(ctx_, r, [&](const utils::Context&, const PMProcessQueryReply& p) { got.push_back(p); });
    return got;
  }
  // Takes raw bytes and not a UUID so that a test can send an ID of the wrong length.
  utils::Error SetStatus(const std::string& id_bytes, vesk::PMProcess_Status status, const std::string& comment) {
    PMProcessSetStatusRequest r;
    r.set_processid(id_bytes);
    r.set_status(status);
    r.set_comment(comment);
    return ctl_->PMProcess->SetStatus(r);
  }

  utils::Context ctx_ = utils::Context::Background();
  api::UUID emitter_;
};

TEST_F(EnvelopeLogsPMTest, EnvelopePurgeKeepsWhatProcessesReference) {
  utils::Error err;
  EXPECT_TRUE(Purge(err).empty()) << "no envelope, yet progress";
  ASSERT_FALSE(err) << err.message();

  // Two envelopes are tied to the process in different ways, one as its trigger and one through a
  // route; the purge has to spare both.
  const api::UUID triggered = StoreEnvelope(), routed = StoreEnvelope();
  const std::vector<api::UUID> loose{StoreEnvelope(), StoreEnvelope(), StoreEnvelope()};
  const api::UUID p = NewProcess(vesk::Process_Status_RUNNING, triggered);
  vesk::EnvelopeTarget target;
  target.set_actorid(emitter_.ToBytes());
  target.set_nodeid("E");
  target.set_input("default");
  // Asks for the targets of the process's output with `routed` as the envelope. The callback
  // supplies the computed targets, here the emitter itself, and this call is the only thing that
  // links `routed` to the process.
  auto routes = storages_->processes->GetTargets(ctx_, p, {"E", "default"}, routed, false, [&] {
    storage::ComputedTargets t;
    t.Targets.push_back(target);
    return t;
  });
  ASSERT_TRUE(routes.ok()) << routes.error().message();

  auto progress = Purge(err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(progress.empty());
  // Three selected out of five examined. Only the last report is checked, since the number of
  // reports depends on how the candidates are split.
  EXPECT_EQ(progress.back().progression(), 3u);
  EXPECT_EQ(progress.back().maxprogression(), 5u);
  EXPECT_TRUE(Stored(triggered));
  EXPECT_TRUE(Stored(routed));
  for (const auto& id : loose) EXPECT_FALSE(Stored(id)) << id.String();

  // Nothing more to delete; the two kept are examined again.
  progress = Purge(err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(progress.empty());
  // The counters belong to one request: this reads 0 of 2, not 3 of 7 carried on from the purge
  // before.
  EXPECT_EQ(progress.back().progression(), 0u);
  EXPECT_EQ(progress.back().maxprogression(), 2u);
  EXPECT_TRUE(Stored(triggered));
  EXPECT_TRUE(Stored(routed));
}

TEST_F(EnvelopeLogsPMTest, StorageStatsAndLogsPurge) {
  auto envelopes = ctl_->Envelope->GetStorageStat();
  ASSERT_TRUE(envelopes.ok()) << envelopes.error().message();
  auto direct = storages_->envelopes->Stat(ctx_);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  // Size, names and types are compared by position, so the reply must also keep the order in which
  // the storage lists its entries.
  ASSERT_EQ(envelopes->entries_size(), static_cast<int>(direct->size()));
  for (int i = 0; i < envelopes->entries_size(); ++i) {
    EXPECT_EQ(envelopes->entries(i).name(), (*direct)[i].name());
    EXPECT_EQ(envelopes->entries(i).type(), (*direct)[i].type());
  }
  auto logs = ctl_->Logs->GetStorageStat();
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  ASSERT_EQ(logs->entries_size(), 1);
  EXPECT_EQ(logs->entries(0).type(), LOG);

  // Both entries are dated a minute back, so a limit an hour ahead covers them with room for
  // differences between clocks.
  for (int i = 0; i < 2; ++i) {
    vesk::LogEntry e;
    e.mutable_message()->set_level(vesk::WARNING);
    e.mutable_message()->set_text("entry " + std::to_string(i));
    e.mutable_message()->mutable_time()->set_seconds(utils::Time::Now().Unix() - 60);
    storages_->logs->Log(ctx_, e);
  }
  auto purge = [&](const LogsPurgeRequest& r) {
    std::vector<int64_t> counts;
    auto err = ctl_->Logs->Purge(ctx_, r, [&](const utils::Context&, const LogsPurgeReply& p) {
      counts.push_back(p.count());
    });
    EXPECT_FALSE(err) << err.message();
    return counts;
  };
  // The braces make a list of one element: one reply with count 0, not an empty stream. The next
  // purge counting 2 confirms that both entries survived this one.
  EXPECT_EQ(purge(LogsPurgeRequest()), std::vector<int64_t>{0}) << "an absent before must delete nothing";
  LogsPurgeRequest later;
  later.mutable_before()->set_seconds(utils::Time::Now().Unix() + 3600);
  EXPECT_EQ(purge(later), std::vector<int64_t>{2});
  // Nothing is left to delete, and there is still one reply, with count 0.
  EXPECT_EQ(purge(later), std::vector<int64_t>{0});
}

TEST_F(EnvelopeLogsPMTest, PMProcessQueryInParts) {
  utils::Error err;
  auto none = Query(vesk::ERROR, true, err);
  ASSERT_FALSE(err) << err.message();
  // An empty result is one reply with an empty list, not the absence of replies.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].pmprocesslist_size(), 0);

  std::set<api::UUID> listed;
  // 248 new ones and the two opened ones below make 250 listed processes, enough to fill two
  // replies of 101 and leave 48 for a third.
  for (int i = 0; i < 248; ++i) listed.insert(PostMortem(vesk::Process_Status_ERROR, vesk::ERROR, vesk::PMProcess_Status_NEW));
  const api::UUID opened =
      PostMortem(vesk::Process_Status_ERROR, vesk::ERROR, vesk::PMProcess_Status_OPENED, "looking <now>");
  listed.insert(opened);
  // The process status is DONE but the post-mortem level is ERROR, and it is listed: the query
  // goes by the level.
  listed.insert(PostMortem(vesk::Process_Status_DONE, vesk::ERROR, vesk::PMProcess_Status_OPENED));
  const api::UUID closed = PostMortem(vesk::Process_Status_ERROR, vesk::ERROR, vesk::PMProcess_Status_CLOSED);
  // Neither on the list of ERROR: another level, and the default status.
  PostMortem(vesk::Process_Status_DONE, vesk::WARNING, vesk::PMProcess_Status_NEW);
  PostMortem(vesk::Process_Status_DONE, vesk::ERROR, vesk::PMProcess_Status_DEFAULT);

  // Joins the replies into one list in arrival order, keeping repeats so that they can be
  // detected.
  auto ids = [](const std::vector<PMProcessQueryReply>& replies) {
    std::vector<api::UUID> out;
    for (const auto& r : replies) {
      for (const auto& pm : r.pmprocesslist()) out.push_back(api::MustUUIDFromBytes(pm.process().id()));
    }
    return out;
  };
  auto open = Query(vesk::ERROR, false, err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].pmprocesslist_size(), 101);
  EXPECT_EQ(open[1].pmprocesslist_size(), 101);
  EXPECT_EQ(open[2].pmprocesslist_size(), 48);
  const auto open_ids = ids(open);
  // Equal sets mean that nothing is missing and nothing foreign came in, the closed process
  // included; the size check that follows rules out repeats across replies.
  EXPECT_EQ(std::set<api::UUID>(open_ids.begin(), open_ids.end()), listed);
  EXPECT_EQ(open_ids.size(), listed.size()) << "a process listed twice";

  auto all = Query(vesk::ERROR, true, err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(all.size(), 3u);
  // With the closed process the total is 251, so the last reply grows from 48 to 49. The DEFAULT
  // one stays out even when closed ones are asked for.
  EXPECT_EQ(all[2].pmprocesslist_size(), 49);
  const auto all_ids = ids(all);
  EXPECT_EQ(std::count(all_ids.begin(), all_ids.end(), closed), 1);

  // One entry as an operator sees it.
  const vesk::PMProcess* entry = nullptr;
  for (const auto& r : all) {
    for (const auto& pm : r.pmprocesslist()) {
      // The pointer leads into `all`, so the loops go by reference and `all` must stay unchanged
      // while entry is in use.
      if (api::MustUUIDFromBytes(pm.process().id()) == opened) entry = &pm;
    }
  }
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->level(), vesk::ERROR);
  EXPECT_EQ(entry->status(), vesk::PMProcess_Status_OPENED);
  // The comment travels as plain text; the escaping of angle brackets concerns only the state's
  // JSON.
  EXPECT_EQ(entry->comment(), "looking <now>");
  EXPECT_EQ(entry->logs_size(), 0);
  const vesk::Process& p = entry->process();
  EXPECT_EQ(api::MustUUIDFromBytes(p.triggeremitterid()), emitter_);
  EXPECT_EQ(p.triggerenvelopeid().size(), 16u);
  EXPECT_EQ(p.pipelineid(), "") << "an unbound process has no pipeline";
  EXPECT_EQ(p.status(), vesk::Process_Status_ERROR);
  EXPECT_FALSE(p.has_createdat());
  const auto state = nlohmann::json::parse(p.state());
  EXPECT_EQ(state["Status"], "ERROR");
  EXPECT_EQ(state["StatusReason"], "set by the test");
  // The operator gets exactly the text that StateJSON makes of the stored state, byte for byte.
  EXPECT_EQ(p.state(), StateJSON(storages_->processes->GetState(ctx_, opened)));
}

TEST_F(EnvelopeLogsPMTest, PMProcessSetStatus) {
  // Three refusals, each with its own text: a process that has not ended is the caller's error
  // (CLIENT), whereas an unknown ID and a 15-byte ID, one short of a UUID, are reported as SERVER
  // errors.
  const api::UUID running = NewProcess(vesk::Process_Status_RUNNING);
  ExpectRefused(SetStatus(running.ToBytes(), vesk::PMProcess_Status_OPENED, "x"), ::busrpc::Error::CLIENT,
                "cannot get postmortem state on a non-ended process. Current status is 'RUNNING'");
  const api::UUID ghost = services::testing::NewID();
  ExpectRefused(SetStatus(ghost.ToBytes(), vesk::PMProcess_Status_OPENED, "x"), ::busrpc::Error::SERVER,
                "no such process: " + ghost.String());
  ExpectRefused(SetStatus(std::string(15, 'x'), vesk::PMProcess_Status_OPENED, "x"), ::busrpc::Error::SERVER,
                "Invalid UUID");

  const api::UUID done = PostMortem(vesk::Process_Status_DONE, vesk::WARNING, vesk::PMProcess_Status_NEW, "first");
  // The steps run on one process, so each starts from the state the last one left. A closed
  // post-mortem can be moved again, and an empty comment replaces "looking" instead of leaving it
  // in place.
  struct Step {
    vesk::PMProcess_Status status;
    std::string comment;
  } steps[] = {
      {vesk::PMProcess_Status_OPENED, "looking"},
      {vesk::PMProcess_Status_CLOSED, ""},
      {vesk::PMProcess_Status_DEFAULT, "back"},
  };
  // The time PostMortem wrote, the lower bound for the first step.
  utils::Time before = utils::Time::FromUnix(1700000000);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.comment);
    ASSERT_FALSE(SetStatus(done.ToBytes(), s.status, s.comment));
    const auto pm = storages_->processes->GetPostMortemState(ctx_, done);
    // The request carries no level, so a change of status must keep the one already stored.
    EXPECT_EQ(pm.Level, vesk::WARNING);
    EXPECT_EQ(pm.Status, s.status);
    EXPECT_EQ(pm.Comment, s.comment);
    // Not strictly greater, because two quick changes may read the same clock value.
    EXPECT_GE(pm.Changed.UnixNanos(), before.UnixNanos());
    before = pm.Changed;
  }
}

}  // namespace
}  // namespace vesk::control
