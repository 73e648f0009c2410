/*
 * Exercises both envelope storages on PostgreSQL through their public calls and checks the results
 * against raw counts in their tables. Samples are cut into fragments, stored in or out of order,
 * and read back position by position until the position is complete. What both designs must do
 * alike runs once per design through a test parameter, purging included; what differs, such as a
 * part ahead of its predecessor or the stored read positions, has fixtures of its own. The tests
 * reuse envelope identifiers and count whole tables, so they need to start from empty tables.
 */
#include "storage/sql/envelope_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "client/api/control/control.pb.h"
#include "client/api/vesk.pb.h"
#include "process/process.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"
#include "storage/records.h"
#include "storage/sql/envelope_samples_test.h"
#include "storage/sql/fixture_test.h"
#include "storage/withfallback/withfallback.h"

namespace vesk::sqlstorage {
namespace {

using storage::EnvelopeReadPos;
using testing::CutEnvelope;
using testing::SampleEvent;
using testing::SampleItems;
using testing::SampleUUID;
using utils::Context;

// Items compared by length and checksum: readable when they differ.
std::string Digest(const std::string& item) {
  // Gives "size:checksum", so a failed comparison of 100000 byte items prints a short text instead
  // of the bytes. Two items of equal length and equal checksum would count as the same.
  return std::to_string(item.size()) + ":" + std::to_string(api::Checksum().Update(item).AsUint32());
}

// The parameter of the shared suites: kFirst runs a test on EnvelopeStorage, kFragment on
// EnvelopeStorageNG.
enum class Design { kFirst, kFragment };

// GoogleTest appends this to the test name, as in Designs/EnvelopeStorageTest.Stat/First, and
// accepts just letters, digits and underscores there, with no name given twice.
std::string DesignName(const ::testing::TestParamInfo<Design>& p) {
  return p.param == Design::kFirst ? "First" : "Fragment";
}

// One call of the event handler as the storage made it, kept so that a test can check how often
// and with what it was notified.
struct Call {
  api::UUID id;
  storage::EnvelopeStorageReceptionStatus status;
  bool new_data;
};

class EnvelopeStorageTest : public testing::SQLStorageTest, public ::testing::WithParamInterface<Design> {
 protected:
  // When the base fixture skips or fails, st_ stays null; GoogleTest then leaves out the test
  // body, so nothing dereferences it.
  void SetUp() override {
    SQLStorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Design::kFirst) {
      auto s = std::make_unique<EnvelopeStorage>(dbm_, log_);
      // Taken before the move, as the unique_ptr gives up its pointer there. st_ stays the owner;
      // first_ and ng_ are borrowed, exactly one of them is set, and they reach SetPurgeLimits,
      // which both classes declare without override.
      first_ = s.get();
      st_ = std::move(s);
    } else {
      auto s = std::make_unique<EnvelopeStorageNG>(dbm_, log_);
      ng_ = s.get();
      st_ = std::move(s);
    }
    st_->SetEventHandler([this](const api::UUID& id, storage::EnvelopeStorageReceptionStatus s, bool n) {
      // The racing tests store from several threads and the handler runs in the thread of the
      // store, so the vector needs the lock.
      std::lock_guard lk(calls_mu_);
      calls_.push_back({id, s, n});
    });
  }
  bool First() const { return GetParam() == Design::kFirst; }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the test goes on with the state that came with the error.
  storage::EnvelopeState MustStore(const vesk::Envelope& f) {
    auto r = st_->StoreEnvelope(Context::Background(), f);
    EXPECT_FALSE(r.Err) << r.Err.message();
    return r.State;
  }
  void StoreAll(const std::vector<vesk::Envelope>& fs) {
    for (const auto& f : fs) MustStore(f);
  }

  // Reads from `pos` until the position is complete; the items per event
  // and every position passed.
  std::map<api::UUID, std::vector<std::string>> ReadAll(const api::UUID& id, EnvelopeReadPos pos, int64_t budget,
                                                        std::vector<EnvelopeReadPos>* positions = nullptr,
                                                        int* reads = nullptr) {
    std::map<api::UUID, std::vector<std::string>> got;
    // The bound ends the loop for a storage that keeps moving its position without completing, so
    // the test fails instead of hanging.
    for (int guard = 0; guard < 100000; ++guard) {
      // Recorded before the read, and the complete position is added at the end: a whole read of k
      // steps leaves k + 1 positions, the first being the caller's own.
      if (positions) positions->push_back(pos);
      auto r = st_->ReadEnvelope(Context::Background(), id, pos, budget);
      EXPECT_FALSE(r.Err) << r.Err.message();
      if (r.Err || !r.Fragment) break;
      if (reads) ++*reads;
      for (const auto& e : r.Fragment->events()) {
        // The entry is made by the first item, so an event without items leaves no key here. Want
        // builds its map the same way, which lets the two be compared directly.
        for (const auto& it : e.items()) got[api::MustUUIDFromBytes(e.id())].push_back(Digest(it));
      }
      // Completion is told twice, by the next position and by the fragment's last flag, and the
      // two have to agree. The loop stops here, so it does not read from a complete position that
      // it reached itself.
      if (r.NextPos.Complete) {
        if (positions) positions->push_back(r.NextPos);
        EXPECT_TRUE(r.Fragment->last());
        break;
      }
      // A position that does not move would repeat the same read. The EXPECT reports it without
      // stopping, hence the break that follows.
      EXPECT_FALSE(r.NextPos.Equals(pos)) << "no progress";
      if (r.NextPos.Equals(pos)) break;
      pos = r.NextPos;
    }
    return got;
  }
  static std::map<api::UUID, std::vector<std::string>> Want(const std::vector<SampleEvent>& evs) {
    std::map<api::UUID, std::vector<std::string>> w;
    for (const auto& e : evs) {
      for (const auto& it : e.items) w[e.id].push_back(Digest(it));
    }
    return w;
  }
  // The query has to give a single number: std::stoull throws on text that does not start with
  // one.
  uint64_t Count(const std::string& sql, const sqldb::Params& p = {}) { return std::stoull(Raw(sql, p)); }

  std::unique_ptr<storage::EnvelopeStorage> st_;
  EnvelopeStorage* first_ = nullptr;
  EnvelopeStorageNG* ng_ = nullptr;
  std::mutex calls_mu_;
  std::vector<Call> calls_;
};

// Builds three events whose items differ in size and fill, so that items given to the wrong event
// show up: an item_size of 1000 gives items of 1000, 1003 and 501 bytes. A count of 0 makes an
// event without items. The event identifiers are the same in each call, so envelopes built with it
// share them and the storages must keep them apart by envelope.
std::vector<SampleEvent> ThreeEvents(size_t item_size, size_t n0, size_t n1, size_t n2) {
  return {
      {SampleUUID(1, 0xe1), "alpha", SampleItems(std::vector<size_t>(n0, item_size), 'a')},
      {SampleUUID(2, 0xe1), "beta.type", SampleItems(std::vector<size_t>(n1, item_size + 3), 'b')},
      {SampleUUID(3, 0xe1), "gamma_c", SampleItems(std::vector<size_t>(n2, item_size / 2 + 1), 'c')},
  };
}

// Stores an envelope in order, reads it whole, then starts again from each position in between.
// The items come to 7 * 1000 + 4 * 1003 + 9 * 501 = 15521 bytes, enough for more than five
// fragments at a cut of 2500.
TEST_P(EnvelopeStorageTest, RoundTripFromEveryPosition) {
  const api::UUID id = SampleUUID(10, 0xaa);
  auto evs = ThreeEvents(1000, 7, 4, 9);
  // An event with a type and no items must appear among the event types, but adds nothing to the
  // items read.
  evs.push_back({SampleUUID(4, 0xe1), "empty", {}});
  auto frags = CutEnvelope(id, evs, 2500);
  ASSERT_GT(frags.size(), 5u);

  for (size_t i = 0; i < frags.size(); ++i) {
    auto st = MustStore(frags[i]);
    // Fragments arrive in order here, so the state turns complete with the last one and not a
    // store earlier.
    EXPECT_EQ(st.Status, i + 1 == frags.size() ? storage::EnvelopeStorageReceptionComplete
                                                : storage::EnvelopeStorageReceptionReceiving)
        << i;
  }
  {
    std::lock_guard lk(calls_mu_);
    // One notification per store: neither design may skip one or report a store twice.
    ASSERT_EQ(calls_.size(), frags.size());
    EXPECT_EQ(calls_.back().status, storage::EnvelopeStorageReceptionComplete);
    EXPECT_TRUE(calls_.front().new_data);
  }
  auto rs = st_->ReceptionStatus(Context::Background(), id);
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  EXPECT_EQ(rs.value(), storage::EnvelopeStorageReceptionComplete);
  auto types = st_->GetEventTypes(Context::Background(), id);
  ASSERT_TRUE(types.has_value());
  // Compared as multisets, so the order of the types does not matter while a type missing or given
  // twice still fails.
  EXPECT_EQ(std::multiset<std::string>(types->begin(), types->end()),
            (std::multiset<std::string>{"alpha", "beta.type", "gamma_c", "empty"}));

  std::vector<EnvelopeReadPos> positions;
  int reads = 0;
  // The budget of 2600 shapes the reads of the first design. The fragment design ignores it and
  // gives one placed fragment per read.
  auto got = ReadAll(id, EnvelopeReadPos::StartPos(), 2600, &positions, &reads);
  EXPECT_EQ(got, Want(evs));
  EXPECT_GT(reads, 3);

  // Every position a reader passed reads on to the same rest.
  for (size_t i = 1; i + 1 < positions.size(); ++i) {
    // The start position was covered by the whole read and the complete one is checked at the end,
    // so this loop takes the positions between them.
    auto rest = ReadAll(id, positions[i], 2600);
    auto want = got;
    // Drop what was delivered before positions[i]: replay the start.
    std::map<api::UUID, std::vector<std::string>> seen;
    // Repeats the first i reads to learn what had been delivered before positions[i]. For i = 2
    // that is two reads, and their items are then cut from the front of the expected lists.
    EnvelopeReadPos p = EnvelopeReadPos::StartPos();
    for (size_t j = 0; j < i; ++j) {
      auto r = st_->ReadEnvelope(Context::Background(), id, p, 2600);
      ASSERT_FALSE(r.Err);
      for (const auto& e : r.Fragment->events()) {
        auto& v = seen[api::MustUUIDFromBytes(e.id())];
        for (const auto& it : e.items()) v.push_back(Digest(it));
      }
      p = r.NextPos;
    }
    // The same reads must lead to the same position again; otherwise the items in seen would not
    // belong to positions[i].
    ASSERT_TRUE(p.Equals(positions[i])) << i;
    for (auto& [eid, items] : seen) {
      auto wit = want.find(eid);
      // seen has an entry for each event a fragment names, want just for events with items. An
      // event found in seen alone must therefore have brought none.
      if (wit == want.end()) {
        EXPECT_TRUE(items.empty());
        continue;
      }
      auto& w = wit->second;
      ASSERT_LE(items.size(), w.size());
      // Items of one event come in their stored order, so what was delivered is a prefix of its
      // list. An event delivered completely is dropped, since the remaining read will have no
      // entry for it.
      w.erase(w.begin(), w.begin() + static_cast<ptrdiff_t>(items.size()));
      if (w.empty()) want.erase(eid);
    }
    for (auto it = rest.begin(); it != rest.end();) it = it->second.empty() ? rest.erase(it) : std::next(it);
    EXPECT_EQ(rest, want) << "from position " << i;
  }

  // From the complete position: an empty read (fragment design) or every
  // event again with its next index (first design), still complete.
  EnvelopeReadPos end = positions.back();
  auto again = st_->ReadEnvelope(Context::Background(), id, end, 2600);
  ASSERT_FALSE(again.Err) << again.Err.message();
  // A read from the end still returns a fragment object; a null one is kept for failures such as
  // an unknown envelope.
  ASSERT_TRUE(again.Fragment);
  for (const auto& e : again.Fragment->events()) EXPECT_EQ(e.items_size(), 0);
}

// 5 * 100000 + 4 * 100003 + 6 * 50001 makes 1200018 bytes, more than one fragment of 768000.
// Stored bodies of this size exceed the 65536 byte slices in which the fragment design fetches
// them, so the joining of slices is tested too. The read budget is smaller than the cut, so reads
// of the first design need not end where fragments do.
TEST_P(EnvelopeStorageTest, LargeThreeEventEnvelope) {
  const api::UUID id = SampleUUID(11, 0xaa);
  auto evs = ThreeEvents(100000, 5, 4, 6);  // about 1.2 MB
  auto frags = CutEnvelope(id, evs, 768000);
  ASSERT_GE(frags.size(), 2u);
  StoreAll(frags);
  EXPECT_EQ(ReadAll(id, EnvelopeReadPos::StartPos(), 524288), Want(evs));
}

// The calls answer differently for an envelope that was never stored: reading and the reception
// status give ErrNoSuchID, while the stall check says false and the event types are absent,
// without an error.
TEST_P(EnvelopeStorageTest, UnknownEnvelope) {
  const api::UUID id = SampleUUID(12, 0xaa);
  auto r = st_->ReadEnvelope(Context::Background(), id, EnvelopeReadPos::StartPos(), 0);
  EXPECT_TRUE(r.Err.Is(storage::ErrNoSuchID)) << r.Err.message();
  EXPECT_FALSE(r.Fragment);
  auto rs = st_->ReceptionStatus(Context::Background(), id);
  ASSERT_FALSE(rs.ok());
  EXPECT_TRUE(rs.error().Is(storage::ErrNoSuchID));
  EXPECT_FALSE(st_->CheckStalled(Context::Background(), id, std::chrono::nanoseconds(0)));
  EXPECT_FALSE(st_->GetEventTypes(Context::Background(), id).has_value());
}

TEST_P(EnvelopeStorageTest, RepeatedFragmentStoresNothing) {
  const api::UUID id = SampleUUID(13, 0xaa);
  auto evs = ThreeEvents(500, 3, 3, 3);
  auto frags = CutEnvelope(id, evs, 1200);
  // At least three fragments, so that the envelope is still receiving when the second is repeated.
  // The first design refuses a repeat once the envelope is complete.
  ASSERT_GE(frags.size(), 3u);
  MustStore(frags[0]);
  MustStore(frags[1]);
  // The table that grows with stored content: one row per item in the first design, one per
  // fragment in the other.
  const std::string rows_sql = First() ? "SELECT count(*) FROM item" : "SELECT count(*) FROM envelope_storage_data";
  uint64_t before = Count(rows_sql);
  // The fragment design recognises the repeat by the SHA-256 of the encoded bytes, so the very
  // same message has to be sent again.
  auto again = st_->StoreEnvelope(Context::Background(), frags[1]);
  EXPECT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(again.State.Status, storage::EnvelopeStorageReceptionReceiving);
  EXPECT_EQ(Count(rows_sql), before);
  for (size_t i = 2; i < frags.size(); ++i) MustStore(frags[i]);
  // What was stored after the repeat must still fit: a repeat that moved the validator on or added
  // items would show up here.
  EXPECT_EQ(ReadAll(id, EnvelopeReadPos::StartPos(), 0), Want(evs));
}

TEST_P(EnvelopeStorageTest, CheckStalled) {
  const api::UUID id = SampleUUID(14, 0xaa);
  auto frags = CutEnvelope(id, ThreeEvents(100, 2, 2, 2), 250);
  ASSERT_GE(frags.size(), 2u);
  MustStore(frags[0]);
  // The envelope was updated a moment ago, so a delay of one hour leaves it receiving.
  EXPECT_FALSE(st_->CheckStalled(Context::Background(), id, std::chrono::hours(1)));
  // Five milliseconds make the last update older than the delay of one millisecond used next.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Drops the notification of the store, so that the one call expected below is that of the stall.
  // No other thread runs here, so the lock is not needed.
  calls_.clear();
  EXPECT_TRUE(st_->CheckStalled(Context::Background(), id, std::chrono::milliseconds(1)));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].status, storage::EnvelopeStorageReceptionStalled);
  EXPECT_FALSE(calls_[0].new_data);
  EXPECT_EQ(st_->ReceptionStatus(Context::Background(), id).value(), storage::EnvelopeStorageReceptionStalled);
  // An envelope already stalled answers true whatever the delay, without looking at its age.
  EXPECT_TRUE(st_->CheckStalled(Context::Background(), id, std::chrono::hours(1)));
  // The next store takes it up again.
  auto st = MustStore(frags[1]);
  // A store works its status out anew from the validator, which knows receiving, complete and
  // error but not stalled.
  EXPECT_NE(st.Status, storage::EnvelopeStorageReceptionStalled);
  EXPECT_NE(st_->ReceptionStatus(Context::Background(), id).value(), storage::EnvelopeStorageReceptionStalled);
}

// The stall of every envelope still receiving at once: those idle for
// longer than the delay, each reported once; complete ones and fresh ones
// stay as they are.
TEST_P(EnvelopeStorageTest, MarkStalledMarksEveryIdleReceivingEnvelope) {
  // Two envelopes are left with their first fragment only, the third is stored whole and must not
  // be touched by the sweep.
  const api::UUID idle1 = SampleUUID(16, 0xaa), idle2 = SampleUUID(17, 0xaa), whole = SampleUUID(18, 0xaa);
  auto frags1 = CutEnvelope(idle1, ThreeEvents(100, 2, 2, 2), 250);
  auto frags2 = CutEnvelope(idle2, ThreeEvents(100, 2, 2, 2), 250);
  ASSERT_GE(frags1.size(), 2u);
  MustStore(frags1[0]);
  MustStore(frags2[0]);
  for (const auto& f : CutEnvelope(whole, ThreeEvents(100, 1, 1, 1), 100000)) MustStore(f);
  // Nothing has been idle for an hour, so nothing may be marked; otherwise the sweep below would
  // have less to find.
  EXPECT_EQ(st_->MarkStalled(Context::Background(), std::chrono::hours(1)), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  calls_.clear();
  // Two and not three: the third envelope is as old, but its status is no longer receiving.
  EXPECT_EQ(st_->MarkStalled(Context::Background(), std::chrono::milliseconds(1)), 2u);
  std::set<api::UUID> reported;
  for (const auto& c : calls_) {
    EXPECT_EQ(c.status, storage::EnvelopeStorageReceptionStalled);
    EXPECT_FALSE(c.new_data);
    reported.insert(c.id);
  }
  EXPECT_EQ(reported, (std::set<api::UUID>{idle1, idle2}));
  EXPECT_EQ(st_->ReceptionStatus(Context::Background(), idle1).value(), storage::EnvelopeStorageReceptionStalled);
  EXPECT_EQ(st_->ReceptionStatus(Context::Background(), whole).value(), storage::EnvelopeStorageReceptionComplete);
  // Marked once: a second sweep finds nothing.
  EXPECT_EQ(st_->MarkStalled(Context::Background(), std::chrono::milliseconds(1)), 0u);
  // The next store takes it up again, as after CheckStalled.
  EXPECT_NE(MustStore(frags1[1]).Status, storage::EnvelopeStorageReceptionStalled);
}

// A stall check that runs while the completing store commits never leaves
// the envelope stalled: in every round it ends complete.
TEST_P(EnvelopeStorageTest, StallCheckRacingCompletingStore) {
  // Each round is a new envelope and a new chance for another interleaving of the two threads.
  for (uint32_t round = 0; round < 25; ++round) {
    const api::UUID id = SampleUUID(100 + round, 0xab);
    auto frags = CutEnvelope(id, ThreeEvents(2000, 3, 3, 3), 5000);
    ASSERT_GE(frags.size(), 2u);
    // Leaves out the last fragment, so the envelope is receiving and the racing store is the one
    // that completes it.
    for (size_t i = 0; i + 1 < frags.size(); ++i) MustStore(frags[i]);
    std::atomic<bool> go{false};
    std::thread store([&] {
      // Both threads spin on the flag, so that they start close together instead of one after the
      // other's creation.
      while (!go.load()) {
      }
      auto r = st_->StoreEnvelope(Context::Background(), frags.back());
      EXPECT_FALSE(r.Err) << r.Err.message();
    });
    std::thread check([&] {
      while (!go.load()) {
      }
      // With a delay of 0 the envelope counts as idle at once, so the check can mark it whenever
      // it finds it receiving.
      for (int k = 0; k < 3; ++k) st_->CheckStalled(Context::Background(), id, std::chrono::nanoseconds(0));
    });
    go = true;
    store.join();
    check.join();
    auto rs = st_->ReceptionStatus(Context::Background(), id);
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    // Either order ends here. A check that comes first marks the envelope stalled and the store
    // then writes complete over it; a check that comes later finds no receiving row to change.
    EXPECT_EQ(rs.value(), storage::EnvelopeStorageReceptionComplete) << "round " << round;
  }
}

// Concurrent first stores of one envelope are applied one after another.
TEST_P(EnvelopeStorageTest, ConcurrentStoresOfOneEnvelope) {
  const api::UUID id = SampleUUID(15, 0xaa);
  auto evs = ThreeEvents(300, 1, 1, 1);
  // One fragment per event, each a first part, all listing the events.
  std::vector<vesk::Envelope> frags = CutEnvelope(id, evs, 100);
  // Each item (300, 303 and 151 bytes) is larger than the cut of 100, so each event gets a
  // fragment of its own.
  ASSERT_EQ(frags.size(), 3u);
  // Whichever thread comes first must be able to open the envelope, so each fragment carries the
  // full list of events. The old list is cleared first, or identifiers would be in it twice.
  for (auto& f : frags) {
    f.clear_eventids();
    for (const auto& e : evs) f.add_eventids(e.id.ToBytes());
  }
  std::vector<std::thread> ts;
  std::atomic<bool> go{false};
  for (auto& f : frags) {
    // The fragment is captured by value, so a thread does not depend on the loop variable, while
    // the flag is shared by reference.
    ts.emplace_back([&, f] {
      while (!go.load()) {
      }
      auto r = st_->StoreEnvelope(Context::Background(), f);
      EXPECT_FALSE(r.Err) << r.Err.message();
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  // A lost update between the stores would leave an event out, and the envelope would not be
  // complete.
  EXPECT_EQ(st_->ReceptionStatus(Context::Background(), id).value(), storage::EnvelopeStorageReceptionComplete);
  EXPECT_EQ(ReadAll(id, EnvelopeReadPos::StartPos(), 0), Want(evs));
}

// Stores one fragment of one envelope, so the count is of envelopes and must be exactly 1. The
// size covers the tables of the design as a whole, so the test asks just that it is above 0.
TEST_P(EnvelopeStorageTest, Stat) {
  MustStore(CutEnvelope(SampleUUID(16, 0xaa), ThreeEvents(10, 1, 1, 1), 100)[0]);
  auto s = st_->Stat(Context::Background());
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].name(), "default");
  EXPECT_EQ((*s)[0].type(), vesk::control::ENVELOPE);
  EXPECT_EQ((*s)[0].implementation(), First() ? "pg" : "pg-ng");
  EXPECT_EQ((*s)[0].count(), 1u);
  EXPECT_GT((*s)[0].estimatedsize(), 0u);
}

// ---- Purge ------------------------------------------------------------------

class EnvelopePurgeTest : public EnvelopeStorageTest {
 protected:
  // Same fixture with purge limits so small that 25 or 30 envelopes pass through several pages,
  // queues and delete batches. The filter batch of 10 is what the batch sizes expected below come
  // from. With the defaults one round would do and the paging would go untested.
  void SetUp() override {
    EnvelopeStorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    EnvelopePurgeLimits l{.filter_batch = 10, .page = 7, .id_queue = 5, .batch_queue = 2, .delete_batch = 4};
    if (first_) first_->SetPurgeLimits(l);
    if (ng_) ng_->SetPurgeLimits(l);
  }
  // Stores n small envelopes and returns their identifiers. Each has two items of 10 and 13 bytes,
  // which fit one fragment at a cut of 1000, so the first fragment is the whole envelope.
  std::vector<api::UUID> StoreMany(uint32_t n) {
    std::vector<api::UUID> ids;
    for (uint32_t i = 0; i < n; ++i) {
      ids.push_back(SampleUUID(1000 + i, 0xbb));
      MustStore(CutEnvelope(ids.back(), ThreeEvents(10, 1, 1, 0), 1000)[0]);
    }
    return ids;
  }
  uint64_t Envelopes() { return Count(First() ? "SELECT count(*) FROM envelope" : "SELECT count(*) FROM envelope_storage"); }
};

// The filter picks the identifiers at even places of each batch: 5 of 10, 5 of 10 and 3 of 5. So
// 13 envelopes go and 12 stay.
TEST_P(EnvelopePurgeTest, BatchesAndDeletes) {
  auto ids = StoreMany(25);
  std::vector<size_t> sizes;
  std::set<api::UUID> offered, deleted;
  st_->Purge(Context::Background(), [&](const std::vector<api::UUID>& batch) {
    sizes.push_back(batch.size());
    std::vector<api::UUID> keep;
    for (size_t i = 0; i < batch.size(); ++i) {
      // insert tells whether the identifier is new, so an envelope offered in two batches fails
      // here.
      EXPECT_TRUE(offered.insert(batch[i]).second) << "offered twice";
      if (i % 2 == 0) {
        // What the filter returns is what gets deleted, in spite of the name of this vector; the
        // checks after the purge rely on that.
        keep.push_back(batch[i]);
        deleted.insert(batch[i]);
      }
    }
    return keep;
  });
  // 25 envelopes in batches of 10: two full ones and a remainder, which must be offered too.
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  // Paging by key while deleting skips nothing.
  EXPECT_EQ(offered, std::set<api::UUID>(ids.begin(), ids.end()));
  EXPECT_EQ(Envelopes(), 25 - deleted.size());
  for (const auto& id : ids) {
    bool gone = deleted.count(id) > 0;
    EXPECT_EQ(st_->ReceptionStatus(Context::Background(), id).ok(), !gone) << id.String();
  }
  if (First()) {
    // A purge must take the dependent rows along: events whose envelope is gone, then items whose
    // event is gone, would be left over otherwise.
    EXPECT_EQ(Count("SELECT count(*) FROM event WHERE envelope_id NOT IN (SELECT id FROM envelope)"), 0u);
    EXPECT_EQ(Count("SELECT count(*) FROM item WHERE event_id NOT IN (SELECT id FROM event)"), 0u);
  } else {
    // The fragment design deletes from its two tables in one transaction, so no fragment may
    // remain without its envelope row.
    EXPECT_EQ(Count("SELECT count(*) FROM envelope_storage_data WHERE envelope_id NOT IN "
                    "(SELECT envelope_id FROM envelope_storage)"),
              0u);
  }
}

TEST_P(EnvelopePurgeTest, EmptyStoreAndEmptyFilter) {
  int calls = 0;
  st_->Purge(Context::Background(), [&](const std::vector<api::UUID>&) {
    ++calls;
    return std::vector<api::UUID>{};
  });
  // With nothing stored the filter is not called at all, not even with an empty batch.
  EXPECT_EQ(calls, 0);
  StoreMany(3);
  st_->Purge(Context::Background(), [&](const std::vector<api::UUID>&) {
    ++calls;
    return std::vector<api::UUID>{};
  });
  // Three envelopes make one batch below the limit of 10, and an empty answer from the filter
  // deletes none of them.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Envelopes(), 3u);
}

// A failing filter must come out of Purge as an exception with its text. A utils::Exception keeps
// its message, any other standard exception is marked as a caught panic.
TEST_P(EnvelopePurgeTest, FailingFilter) {
  StoreMany(30);
  struct Case {
    std::function<void()> raise;
    std::string want;
  };
  std::vector<Case> cases = {
      {[] { throw utils::Exception("filter broke"); }, "failed to purge. Got error(s): filter broke"},
      {[] { throw std::runtime_error("boom"); }, "failed to purge. Got error(s): caught panic: boom"},
  };
  for (const auto& c : cases) {
    try {
      st_->Purge(Context::Background(), [&](const std::vector<api::UUID>&) -> std::vector<api::UUID> {
        c.raise();
        return {};
      });
      // Reached when Purge returned normally, which would mean that the filter's failure was
      // swallowed.
      ADD_FAILURE() << "no failure raised";
    } catch (const utils::Exception& e) {
      EXPECT_EQ(e.error().message(), c.want);
    }
  }
  // Both cases fail in the first batch, so nothing was handed on for deletion and the second case
  // met the same 30 envelopes.
  EXPECT_EQ(Envelopes(), 30u);
}

// The filter cancels the caller's context during the first batch and still returns that batch.
// Purge has to end quietly, without an exception and without offering another batch.
TEST_P(EnvelopePurgeTest, CallerCancellationIsNoFailure) {
  auto ids = StoreMany(30);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  EXPECT_NO_THROW(st_->Purge(ctx, [&, c = cancel](const std::vector<api::UUID>& batch) {
    ++calls;
    c();
    return batch;
  }));
  EXPECT_EQ(calls, 1);
  // How far the deletes got before the cancellation is open, so there is no exact number: at most
  // the 10 of the first batch are gone, which leaves at least 20 of 30.
  EXPECT_GE(Envelopes(), 20u);  // the first batch at most
}

INSTANTIATE_TEST_SUITE_P(Designs, EnvelopeStorageTest, ::testing::Values(Design::kFirst, Design::kFragment),
                         DesignName);
// The derived suite needs its own instantiation. It runs the purge tests alone, as tests of the
// base fixture are not repeated for a derived one.
INSTANTIATE_TEST_SUITE_P(Designs, EnvelopePurgeTest, ::testing::Values(Design::kFirst, Design::kFragment),
                         DesignName);

// ---- First design -------------------------------------------------------------

class FirstDesignTest : public testing::SQLStorageTest {
 protected:
  void SetUp() override {
    SQLStorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = std::make_unique<EnvelopeStorage>(dbm_, log_);
  }
  std::unique_ptr<EnvelopeStorage> st_;
};

// With a budget of 102400 the first item of 200000 is over it but comes first, so it is delivered.
// The second of 60000 fits, and the third would make 260000, so it waits for a third read: one
// item each time.
TEST_F(FirstDesignTest, ItemOverBudgetIsDeliveredAlone) {
  const api::UUID id = SampleUUID(20, 0xcc);
  std::vector<SampleEvent> evs = {{SampleUUID(1, 0xe2), "big", SampleItems({200000, 60000, 200000}, 'x')}};
  for (const auto& f : CutEnvelope(id, evs, 1000000)) ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), f).Err);
  EnvelopeReadPos pos = EnvelopeReadPos::StartPos();
  std::vector<size_t> per_read;
  for (int i = 0; i < 10 && !pos.Complete; ++i) {
    auto r = st_->ReadEnvelope(Context::Background(), id, pos, 102400);
    ASSERT_FALSE(r.Err) << r.Err.message();
    ASSERT_EQ(r.Fragment->events_size(), 1);
    per_read.push_back(static_cast<size_t>(r.Fragment->events(0).items_size()));
    pos = r.NextPos;
  }
  EXPECT_EQ(per_read, (std::vector<size_t>{1, 1, 1}));
  // A budget of 0 sets no limit: the three items come in one read, which also completes the
  // position.
  auto all = st_->ReadEnvelope(Context::Background(), id, EnvelopeReadPos::StartPos(), 0);
  ASSERT_FALSE(all.Err);
  EXPECT_EQ(all.Fragment->events(0).items_size(), 3);
  EXPECT_TRUE(all.NextPos.Complete);
}

TEST_F(FirstDesignTest, PartAheadOfItsPredecessorIsRefused) {
  const api::UUID id = SampleUUID(21, 0xcc);
  auto evs = ThreeEvents(500, 3, 0, 0);
  evs.resize(1);
  auto frags = CutEnvelope(id, evs, 600);
  // Two items of 500 bytes exceed the cut of 600, so the single event has three parts of one item
  // each.
  ASSERT_EQ(frags.size(), 3u);
  ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), frags[0]).Err);
  auto items = Raw("SELECT count(*) FROM item");
  // The third part arrives while the second is missing. The error names the missing one, and the
  // item count taken before shows that nothing was kept.
  auto r = st_->StoreEnvelope(Context::Background(), frags[2]);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.message().find("arrived before part 2"), std::string::npos) << r.Err.message();
  EXPECT_EQ(Raw("SELECT count(*) FROM item"), items);
  ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), frags[1]).Err);
  // The refused fragment is accepted when it is sent again after its predecessor, so the refusal
  // left no trace that blocks it.
  auto last = st_->StoreEnvelope(Context::Background(), frags[2]);
  ASSERT_FALSE(last.Err) << last.Err.message();
  EXPECT_EQ(last.State.Status, storage::EnvelopeStorageReceptionComplete);
}

// A repeat is answered with the current state while the envelope is receiving, but it is an error
// once the envelope is complete. The fragment design differs here and accepts the same bytes
// again.
TEST_F(FirstDesignTest, StoreIntoCompleteEnvelopeFails) {
  const api::UUID id = SampleUUID(22, 0xcc);
  auto frags = CutEnvelope(id, ThreeEvents(10, 1, 1, 1), 1000);
  ASSERT_EQ(frags.size(), 1u);
  ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), frags[0]).Err);
  auto r = st_->StoreEnvelope(Context::Background(), frags[0]);
  EXPECT_EQ(r.Err.message(), "envelope '" + id.String() + "' is already complete");
}

// The validator of an event with a type of 255 characters does not fit
// in 255 characters.
TEST_F(FirstDesignTest, LongEventType) {
  const api::UUID id = SampleUUID(23, 0xcc);
  std::vector<SampleEvent> evs = {{SampleUUID(1, 0xe3), std::string(255, 't'), SampleItems({10, 10}, 'q')}};
  auto frags = CutEnvelope(id, evs, 10);
  for (const auto& f : frags) {
    auto r = st_->StoreEnvelope(Context::Background(), f);
    ASSERT_FALSE(r.Err) << r.Err.message();
  }
  // Makes sure that the case is really reached: with a shorter validator the test would pass
  // without storing anything over 255 characters.
  EXPECT_GT(std::stoul(Raw("SELECT max(length(validator)) FROM event")), 255u);
  EXPECT_EQ(st_->ReceptionStatus(Context::Background(), id).value(), storage::EnvelopeStorageReceptionComplete);
}


// An event whose checksum fails puts the envelope in error: its reception
// status says so as a status, through the fallback wrapper too, so that a
// replay refuses it as an incomplete trigger and not as a missing one.
TEST_F(FirstDesignTest, EnvelopeInErrorIsAStatus) {
  const api::UUID id = SampleUUID(24, 0xcc);
  auto frags = CutEnvelope(id, ThreeEvents(10, 2, 1, 1), 1000);
  ASSERT_EQ(frags.size(), 1u);
  // Flipping the lowest bit gives a checksum that is certain to differ from the right one.
  frags[0].mutable_events(0)->set_checksum(frags[0].events(0).checksum() ^ 1);
  auto stored = st_->StoreEnvelope(Context::Background(), frags[0]);
  // The store itself succeeds. A wrong checksum is recorded as the state of the envelope and not
  // returned as an error.
  ASSERT_FALSE(stored.Err) << stored.Err.message();
  ASSERT_EQ(stored.State.Status, storage::EnvelopeStorageReceptionError);

  auto rs = st_->ReceptionStatus(Context::Background(), id);
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  EXPECT_EQ(rs.value(), storage::EnvelopeStorageReceptionError);

  // The wrapper shares ownership, so st_ gives its storage away and is null from here on.
  std::shared_ptr<storage::EnvelopeStorage> primary = std::move(st_);
  // The second storage works on the same database but on its own tables, which do not have this
  // envelope. If the wrapper took the error state for a failure and asked there, it would get
  // ErrNoSuchID instead of the status.
  storage::withfallback::EnvelopeStorage both(primary, std::make_shared<EnvelopeStorageNG>(dbm_, log_));
  auto through = both.ReceptionStatus(Context::Background(), id);
  ASSERT_TRUE(through.ok()) << through.error().message();
  EXPECT_EQ(through.value(), storage::EnvelopeStorageReceptionError);

  // A source without pipelines: Replay is expected to refuse on the state of the envelope, so
  // finding a pipeline must not matter.
  struct NoPipelines : process::PipelineSource {
    process::PipelineLookup LookupPipeline(const utils::Context&, const vesk::Actor&, const std::string&,
                                           const std::vector<std::string>&) override {
      return {};
    }
    process::PipelinePtr GetPipeline(const utils::Context&, const api::UUID&) override { return nullptr; }
  };
  auto processes = std::make_shared<storage::memory::ProcessStorage>();
  process::Manager manager(std::make_shared<NoPipelines>(), std::make_shared<storage::memory::ActorStorage>(),
                           processes, log_);
  process::Process old;
  old.TriggerEnvelopeID = id;
  auto r = manager.Replay(Context::Background(), old, both, false);
  // The text has to name the state, which shows that Replay received a status and not a lookup
  // error; no process may come of it.
  EXPECT_EQ(r.Err.message(), "trigger envelope is not complete (state is: EnvelopeStorageReceptionError)");
  EXPECT_FALSE(r.Process);
}

// A reader that starts while the envelope is still arriving gets every
// item once: what it reads from events still receiving is looked up
// again on the next read, delivered events are not.
TEST_F(FirstDesignTest, ReadWhileReceiving) {
  const api::UUID id = SampleUUID(25, 0xcc);
  std::vector<SampleEvent> evs;
  // The 40 events have 1 to 4 items in turn, 100 items of 300 bytes in total, so that fragments
  // and reads end within events as well as between them.
  for (uint32_t e = 0; e < 40; ++e) {
    evs.push_back({SampleUUID(e + 1, 0xe4), "many", SampleItems(std::vector<size_t>(1 + e % 4, 300), char('a' + e))});
  }
  auto frags = CutEnvelope(id, evs, 1500);
  ASSERT_GT(frags.size(), 10u);
  std::map<api::UUID, std::vector<std::string>> got;
  EnvelopeReadPos pos = EnvelopeReadPos::StartPos();
  // Reads on from the shared position until a read brings no item, which means the reader has
  // caught up, or until the position is complete. ASSERT works inside because the lambda returns
  // nothing, but it leaves just the lambda.
  auto read_some = [&](int64_t budget) {
    for (int i = 0; i < 1000; ++i) {
      auto r = st_->ReadEnvelope(Context::Background(), id, pos, budget);
      ASSERT_FALSE(r.Err) << r.Err.message();
      size_t n = 0;
      for (const auto& e : r.Fragment->events()) {
        for (const auto& it : e.items()) {
          got[api::MustUUIDFromBytes(e.id())].push_back(Digest(it));
          ++n;
        }
      }
      pos = r.NextPos;
      if (n == 0 || pos.Complete) return;
    }
  };
  for (size_t i = 0; i < frags.size(); ++i) {
    ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), frags[i]).Err);
    // Reads after fragments 0, 3, 6 and so on, so up to three new fragments wait for the reader. A
    // budget of 1000 holds three items of 300, which makes it stop in the middle of fragments.
    if (i % 3 == 0) read_some(1000);
  }
  // Holds as long as the last fragment is not one of those read after. With 22 fragments the last
  // has index 21, a multiple of 3, and the loop would read to the end, so take care when changing
  // the sample sizes or the cut.
  EXPECT_FALSE(pos.Complete);
  read_some(1000);
  EXPECT_TRUE(pos.Complete);
  std::map<api::UUID, std::vector<std::string>> want;
  for (const auto& e : evs) {
    for (const auto& it : e.items) want[e.id].push_back(Digest(it));
  }
  // The lists are compared in full, so an item delivered twice fails just as a missing one does.
  EXPECT_EQ(got, want);
}

// The statements of one read do not grow with the events of the envelope.
class FirstDesignStatementsTest : public FirstDesignTest {
 protected:
  uint32_t LogFlags() const override { return 2; }
  // A running total since the start of the test; callers take the difference around the one call
  // they measure.
  size_t Statements() const { return LinesWithMessage("SQL Query").size(); }
};

TEST_F(FirstDesignStatementsTest, ReadCostDoesNotGrowWithEvents) {
  const api::UUID id = SampleUUID(26, 0xcc);
  std::vector<SampleEvent> evs;
  // 300 items of 100 bytes against a budget of 5000 give about 50 events per read and at least six
  // reads. One statement per event would show up clearly.
  for (uint32_t e = 0; e < 300; ++e) evs.push_back({SampleUUID(e + 1, 0xe5), "many", SampleItems({100}, char(e))});
  for (const auto& f : CutEnvelope(id, evs, 768000)) ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), f).Err);
  EnvelopeReadPos pos = EnvelopeReadPos::StartPos();
  size_t items = 0, reads = 0, most = 0;
  while (!pos.Complete && reads < 1000) {
    const size_t before = Statements();
    auto r = st_->ReadEnvelope(Context::Background(), id, pos, 5000);
    ASSERT_FALSE(r.Err) << r.Err.message();
    // Keeps the costliest read rather than an average, so that one expensive step is not hidden by
    // cheap ones.
    most = std::max(most, Statements() - before);
    for (const auto& e : r.Fragment->events()) items += static_cast<size_t>(e.items_size());
    pos = r.NextPos;
    ++reads;
  }
  EXPECT_EQ(items, evs.size());
  EXPECT_GT(reads, 5u);
  // Begin, envelope, events, empty parts, sizes, data, rollback.
  EXPECT_LE(most, 8u) << "statements of the costliest read";
}

// A store reads the envelope once and writes the fragment in one
// statement; a first fragment is written without the read.
TEST_F(FirstDesignStatementsTest, AFragmentIsStoredInOneStatementOrTwo) {
  const api::UUID id = SampleUUID(27, 0xcd);
  const auto fragments = CutEnvelope(id, {{SampleUUID(1, 0xe6), "three", SampleItems({300, 300, 300}, 'q')}}, 400);
  // Items of 300 bytes at a cut of 400 give one item per fragment: a first, a middle and a
  // completing one.
  ASSERT_EQ(fragments.size(), 3u);
  for (size_t i = 0; i < fragments.size(); ++i) {
    const size_t before = Statements();
    auto r = st_->StoreEnvelope(Context::Background(), fragments[i]);
    ASSERT_FALSE(r.Err) << r.Err.message();
    // The fragment that completes the envelope must not cost more than the middle one; its change
    // of status belongs to the same write.
    EXPECT_EQ(Statements() - before, i == 0 ? 1u : 2u) << "fragment " << i;
  }
  EXPECT_EQ(st_->ReceptionStatus(Context::Background(), id).value(), storage::EnvelopeStorageReceptionComplete);
}

// ---- Fragment design ------------------------------------------------------------

class FragmentDesignTest : public testing::SQLStorageTest {
 protected:
  void SetUp() override {
    SQLStorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = std::make_unique<EnvelopeStorageNG>(dbm_, log_);
  }
  std::unique_ptr<EnvelopeStorageNG> st_;
};

TEST_F(FragmentDesignTest, OutOfOrderPlacement) {
  const api::UUID id = SampleUUID(30, 0xdd);
  // One event in four parts, so that no part can be placed before the first.
  auto evs = ThreeEvents(400, 4, 0, 0);
  evs.resize(1);
  auto frags = CutEnvelope(id, evs, 500);
  ASSERT_EQ(frags.size(), 4u);
  // Everything but the first, last first; all wait unplaced.
  for (size_t i = frags.size() - 1; i >= 1; --i) {
    // The order is 3, 2, 1. None is next for an empty validator, so each is stored with findex 0
    // and the envelope's count of placed fragments stays 0.
    auto r = st_->StoreEnvelope(Context::Background(), frags[i]);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.State.Status, storage::EnvelopeStorageReceptionReceiving);
  }
  EXPECT_EQ(Raw("SELECT findex FROM envelope_storage WHERE envelope_id = $1", {id}), "0");
  EXPECT_EQ(Raw("SELECT count(*) FROM envelope_storage_data WHERE findex = 0"), std::to_string(frags.size() - 1));
  auto r = st_->ReadEnvelope(Context::Background(), id, EnvelopeReadPos::StartPos(), 0);
  // The envelope row exists, so the read gives an empty fragment and no error, unlike a read of an
  // unknown envelope.
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Fragment->events_size(), 0);  // nothing placed yet
  // The first places them all, in their order.
  auto done = st_->StoreEnvelope(Context::Background(), frags[0]);
  ASSERT_FALSE(done.Err) << done.Err.message();
  // The first fragment is placed as 1, and the loop over the waiting ones then places the others
  // as 2, 3 and 4 within the same store.
  EXPECT_EQ(done.State.Status, storage::EnvelopeStorageReceptionComplete);
  EXPECT_EQ(Raw("SELECT findex FROM envelope_storage WHERE envelope_id = $1", {id}), std::to_string(frags.size()));
  EXPECT_EQ(Raw("SELECT count(DISTINCT findex) FROM envelope_storage_data WHERE findex > 0"),
            std::to_string(frags.size()));
  // Each read gives one placed fragment (in an order the validator
  // accepts, not necessarily the sender's), every one once.
  std::set<std::string> want;
  for (auto f : frags) {
    // The read sets the last flag itself, from whether the envelope is complete after the
    // fragment. The flag is cleared on both sides, so that the remaining bytes can be compared.
    f.set_last(false);
    want.insert(f.SerializeAsString());
  }
  EnvelopeReadPos pos = EnvelopeReadPos::StartPos();
  for (size_t i = 0; i < frags.size(); ++i) {
    auto rr = st_->ReadEnvelope(Context::Background(), id, pos, 0);
    ASSERT_FALSE(rr.Err) << rr.Err.message();
    EXPECT_EQ(rr.Fragment->last(), i + 1 == frags.size());
    EXPECT_EQ(rr.NextPos.Complete, i + 1 == frags.size());
    vesk::Envelope f = *rr.Fragment;
    f.set_last(false);
    // erase gives 1 the first time and 0 after that, so a fragment that is delivered twice fails
    // as well as one that was not stored.
    EXPECT_EQ(want.erase(f.SerializeAsString()), 1u) << "read " << i << " gave no stored fragment";
    pos = rr.NextPos;
  }
  EXPECT_TRUE(want.empty());
}

TEST_F(FragmentDesignTest, ProbeOfNewEnvelope) {
  const api::UUID id = SampleUUID(31, 0xdd);
  vesk::Envelope probe;
  // An identifier without event identifiers and without events is a probe. For a new envelope it
  // makes the envelope row with a fresh validator and stores no fragment.
  probe.set_id(id.ToBytes());
  auto r = st_->StoreEnvelope(Context::Background(), probe);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.State.Status, storage::EnvelopeStorageReceptionReceiving);
  EXPECT_EQ(Raw("SELECT count(*) FROM envelope_storage_data"), "0");
  EXPECT_EQ(Raw("SELECT findex FROM envelope_storage WHERE envelope_id = $1", {id}), "0");
  // Fragments after the probe are placed as usual.
  auto evs = ThreeEvents(10, 1, 1, 1);
  for (const auto& f : CutEnvelope(id, evs, 1000)) ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), f).Err);
  EXPECT_EQ(st_->ReceptionStatus(Context::Background(), id).value(), storage::EnvelopeStorageReceptionComplete);
}


// A fragment that cannot be placed yet is stored without a look at the
// fragments already waiting: their bodies are only read, one at a time,
// once a placement can move on.
TEST_F(FragmentDesignTest, UnplaceableStoreLeavesWaitingFragmentsAlone) {
  const api::UUID id = SampleUUID(32, 0xdd);
  auto evs = ThreeEvents(400, 4, 0, 0);
  evs.resize(1);
  auto frags = CutEnvelope(id, evs, 500);
  ASSERT_EQ(frags.size(), 4u);
  // The last part has no predecessor yet, so it is stored as waiting with findex 0.
  ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), frags[3]).Err);
  // A waiting body that cannot be decoded: any store that loads it fails.
  const std::string saved = Raw("SELECT encode(data, 'hex') FROM envelope_storage_data WHERE envelope_id = $1", {id});
  // Replaces the body alone. The row keeps its fragment identifier and its findex of 0, so it
  // still counts as waiting.
  Raw("UPDATE envelope_storage_data SET data = '\\xffffffff' WHERE envelope_id = $1", {id});
  auto r = st_->StoreEnvelope(Context::Background(), frags[2]);
  // Neither this store nor the next one is placed, so the waiting bodies are not decoded; decoding
  // the broken one would have made the store throw.
  ASSERT_FALSE(r.Err) << r.Err.message();
  r = st_->StoreEnvelope(Context::Background(), frags[1]);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(Raw("SELECT count(*) FROM envelope_storage_data WHERE envelope_id = $1 AND findex = 0", {id}), "3");
  // Repaired, the first fragment places the three others.
  Raw("UPDATE envelope_storage_data SET data = decode($2, 'hex') WHERE envelope_id = $1 AND findex = 0 "
      "AND data = '\\xffffffff'",
      {id, saved});
  auto done = st_->StoreEnvelope(Context::Background(), frags[0]);
  // This store decodes each waiting body, so it succeeds just because the broken one was restored
  // before.
  ASSERT_FALSE(done.Err) << done.Err.message();
  EXPECT_EQ(done.State.Status, storage::EnvelopeStorageReceptionComplete);
  EXPECT_EQ(Raw("SELECT findex FROM envelope_storage WHERE envelope_id = $1", {id}), "4");
}

// Each placed fragment keeps the position at which a reader starts it;
// readers find their fragment by it instead of a replay.
class FragmentPositionsTest : public FragmentDesignTest {
 protected:
  // An envelope of three events whose fragments are stored out of order,
  // so that most are placed by a later store.
  std::vector<vesk::Envelope> StoreShuffled(const api::UUID& id) {
    // Odd fragments go first, then the even ones: with 8 fragments the order is 1, 3, 5, 7, 0, 2,
    // 4, 6. A complete status at the end proves that the waiting ones were placed too.
    auto frags = CutEnvelope(id, ThreeEvents(300, 5, 4, 6), 400);
    EXPECT_GE(frags.size(), 8u);
    std::vector<size_t> order;
    for (size_t i = 1; i < frags.size(); i += 2) order.push_back(i);
    for (size_t i = 0; i < frags.size(); i += 2) order.push_back(i);
    for (size_t i : order) {
      auto r = st_->StoreEnvelope(Context::Background(), frags[i]);
      EXPECT_FALSE(r.Err) << r.Err.message();
    }
    EXPECT_EQ(st_->ReceptionStatus(Context::Background(), id).value(), storage::EnvelopeStorageReceptionComplete);
    return frags;
  }
  // The outcome of one read in a form that can be compared after the stored rows have been
  // changed.
  struct Read {
    std::string fragment;  // encoded, empty for none
    EnvelopeReadPos next;
    std::string err;
  };
  Read ReadFrom(const api::UUID& id, const EnvelopeReadPos& pos) {
    auto r = st_->ReadEnvelope(Context::Background(), id, pos, 0);
    // An empty envelope encodes to an empty string as well, so a read with nothing to give and a
    // null fragment look alike here; the error text tells them apart.
    return {r.Fragment ? r.Fragment->SerializeAsString() : "", r.NextPos, r.Err ? r.Err.message() : ""};
  }
  // Every position a whole read passes, the start included.
  std::vector<EnvelopeReadPos> Positions(const api::UUID& id) {
    // n placed fragments give n + 1 positions, the start first and the complete one last. Entry i
    // is the position at which the fragment with findex i + 1 begins.
    std::vector<EnvelopeReadPos> out{EnvelopeReadPos::StartPos()};
    while (!out.back().Complete && out.size() < 1000) {
      Read r = ReadFrom(id, out.back());
      EXPECT_EQ(r.err, "");
      if (!r.err.empty()) break;
      out.push_back(r.next);
    }
    return out;
  }
};

TEST_F(FragmentPositionsTest, StoredPositionIsWhereAReaderStarts) {
  const api::UUID id = SampleUUID(33, 0xdd);
  auto frags = StoreShuffled(id);
  auto positions = Positions(id);
  // The extra position is the complete one at the end, at which no fragment begins.
  ASSERT_EQ(positions.size(), frags.size() + 1);
  auto rows = dbm_->db().ExecParams(
      Context::Background(), "SELECT findex, read_pos FROM envelope_storage_data WHERE envelope_id = $1 ORDER BY findex",
      {id});
  ASSERT_EQ(rows.size(), frags.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Placement numbers the fragments from 1 without gaps, whether a fragment was placed by its
    // own store or by a later one.
    EXPECT_EQ(rows[static_cast<int>(i)][0].as<int64_t>(), static_cast<int64_t>(i + 1));
    ASSERT_FALSE(rows[static_cast<int>(i)][1].is_null()) << i;
    vesk::EnvelopePosition wire;
    ASSERT_TRUE(wire.ParseFromString(sqldb::ReadBytes(rows[static_cast<int>(i)][1])));
    auto stored = storage::DecodePosition(wire);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->Equals(positions[i])) << "fragment " << i + 1;
  }
}

// A read from a position touches no fragment before it: with the first
// fragment's body broken, every later one still reads.
TEST_F(FragmentPositionsTest, ReadNeedsNoEarlierFragment) {
  const api::UUID id = SampleUUID(34, 0xdd);
  StoreShuffled(id);
  auto positions = Positions(id);
  std::vector<Read> want;
  // Taken while the first fragment is intact. The start is left out because it needs that
  // fragment, the complete position because it is answered by replay, which would meet the broken
  // body.
  for (size_t i = 1; i + 1 < positions.size(); ++i) want.push_back(ReadFrom(id, positions[i]));
  Raw("UPDATE envelope_storage_data SET data = '\\xffffffff' WHERE envelope_id = $1 AND findex = 1", {id});
  for (size_t i = 1; i + 1 < positions.size(); ++i) {
    Read r = ReadFrom(id, positions[i]);
    // A replay would stop at the first fragment with a decoding error, so an empty error shows
    // that the stored position was used.
    EXPECT_EQ(r.err, "") << "from position " << i;
    EXPECT_EQ(r.fragment, want[i - 1].fragment) << "from position " << i;
    EXPECT_TRUE(r.next.Equals(want[i - 1].next)) << "from position " << i;
  }
}

// Rows placed before positions were kept (NULL) are read by replay, and a
// position that starts no fragment answers as the replay does: the same
// answers from every position either way.
TEST_F(FragmentPositionsTest, ReplayAndPositionsAgree) {
  const api::UUID id = SampleUUID(35, 0xdd);
  StoreShuffled(id);
  auto positions = Positions(id);
  // Three positions at which no fragment begins: one with an event the envelope does not have, one
  // with an item count where stored positions have 0, and one far beyond the last part. Two
  // fragments have been read at positions[2], so it holds an event to change.
  EnvelopeReadPos unknown_event = positions[2];
  unknown_event.Events[SampleUUID(99, 0xe9)] = {1, 0};
  EnvelopeReadPos counted = positions[2];
  counted.Events.begin()->second.ItemCount = 3;
  EnvelopeReadPos ahead = positions[2];
  ahead.Events.begin()->second.Index += 50;
  std::vector<EnvelopeReadPos> probes = positions;
  probes.insert(probes.end(), {unknown_event, counted, ahead});

  std::vector<Read> with_positions;
  // The answers are collected before the stored positions are removed; afterwards the same probes
  // can be answered by replay alone.
  for (const auto& p : probes) with_positions.push_back(ReadFrom(id, p));
  Raw("UPDATE envelope_storage_data SET read_pos = NULL WHERE envelope_id = $1", {id});
  for (size_t i = 0; i < probes.size(); ++i) {
    Read r = ReadFrom(id, probes[i]);
    EXPECT_EQ(r.err, with_positions[i].err) << "probe " << i;
    EXPECT_EQ(r.fragment, with_positions[i].fragment) << "probe " << i;
    EXPECT_TRUE(r.next.Equals(with_positions[i].next)) << "probe " << i;
  }
  // An envelope stored across the upgrade: its first fragments have no
  // position, the later ones have.
  const api::UUID across = SampleUUID(37, 0xdd);
  // Stored positions do not contain the envelope's identifier, and this envelope has the same
  // events and the same cut as the one before. The lookup must therefore go by envelope as well as
  // by position.
  StoreShuffled(across);
  auto before = Positions(across);
  // The first four reads find no stored position and replay. The fifth begins at the fragment with
  // findex 5 and is found directly, so one whole read crosses from one way to the other.
  Raw("UPDATE envelope_storage_data SET read_pos = NULL WHERE envelope_id = $1 AND findex <= 4", {across});
  std::vector<EnvelopeReadPos> again = Positions(across);
  ASSERT_EQ(again.size(), before.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(again[i].Equals(before[i])) << i;
}

// The placement of a waiting fragment names its envelope, so that the
// unique index on (envelope, fragment) finds the row: no scan of the
// fragments of every envelope.
class FragmentPlacementPlanTest : public FragmentDesignTest {
 protected:
  uint32_t LogFlags() const override { return 6; }
};

TEST_F(FragmentPlacementPlanTest, PlacementUpdateUsesTheIndex) {
  const api::UUID id = SampleUUID(36, 0xdd);
  auto evs = ThreeEvents(400, 3, 0, 0);
  evs.resize(1);
  auto frags = CutEnvelope(id, evs, 500);
  ASSERT_EQ(frags.size(), 3u);
  // Stores the last fragment first, so two wait until the first one arrives and places them, each
  // with one update.
  for (size_t i = frags.size(); i-- > 0;) ASSERT_FALSE(st_->StoreEnvelope(Context::Background(), frags[i]).Err);
  size_t updates = 0;
  for (const auto& line : LinesWithMessage("SQL Query")) {
    const std::string q = line.value("query", "");
    // A test for a prefix: the update of the envelope row begins with "UPDATE envelope_storage
    // SET" and is passed over.
    if (q.rfind("UPDATE envelope_storage_data", 0) != 0) continue;
    ++updates;
    // The logged arguments again; a long one (a position) is left NULL,
    // which the plan does not depend on.
    sqldb::Params params;
    for (const auto& a : line["args"]) {
      if (a.is_string()) {
        params.emplace_back(a.get<std::string>());
      } else if (a.is_number_integer()) {
        params.emplace_back(a.get<int64_t>());
      } else {
        params.emplace_back();
      }
    }
    // One connection for the three statements, because SET holds for the session and would not
    // reach an EXPLAIN on another one.
    auto c = dbm_->db().Acquire(Context::Background());
    ASSERT_TRUE(c.ok());
    // On a table this small the planner may prefer a sequential scan even with a fitting index.
    // The setting makes such a scan a last resort, so it shows up in the plan just when no index
    // can serve.
    c->Exec("SET enable_seqscan = off");
    std::string plan;
    // EXPLAIN without ANALYZE plans the update and does not run it, so the stored fragments stay
    // as they are.
    for (const auto& r : c->ExecParams("EXPLAIN " + q, params)) plan += r[0].as<std::string>() + "\n";
    c->Exec("RESET enable_seqscan");
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    bool by_envelope = false;
    // An index scan alone is not enough: it could search by the fragment identifier only. At least
    // one index condition must name the envelope.
    for (size_t at = plan.find("Index Cond: "); at != std::string::npos; at = plan.find("Index Cond: ", at + 1)) {
      const std::string cond = plan.substr(at, plan.find('\n', at) - at);
      by_envelope = by_envelope || cond.find("envelope_id = ") != std::string::npos;
    }
    EXPECT_TRUE(by_envelope) << plan;
  }
  // Two of the three fragments were waiting. Without this count the test would pass with no logged
  // update found and no plan looked at.
  EXPECT_EQ(updates, frags.size() - 1);
}

}  // namespace
}  // namespace vesk::sqlstorage
