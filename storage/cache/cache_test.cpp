#include "storage/cache/cache.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <map>
#include <thread>

#include "client/api/records.h"
#include "metrics/metrics.h"
#include "storage/cache/evict.h"
#include "storage/errors.h"
#include "storage/memory/fragments.h"
#include "storage/memory/memory.h"

namespace vesk::storage::cache {
namespace {

const utils::Context ctx = utils::Context::Background();

struct FakeEntry {
  char name;
  int aTime;
  int64_t size;
};

TEST(PlanEviction, OldestGoUntilTwoThirds) {
  // A (oldest) 400, B 300, C 200 under a maximum of 900: the target is
  // 600, so A alone goes and 500 remain.
  FakeEntry a{'A', 1, 400}, b{'B', 2, 300}, c{'C', 3, 200};
  std::vector<FakeEntry*> entries = {&c, &a, &b};
  ASSERT_EQ(PlanEviction(entries, 900, 900), 1u);
  EXPECT_EQ(entries[0]->name, 'A');
  EXPECT_EQ(entries[1]->name, 'B');

  // Below the target, or a single entry: nothing.
  std::vector<FakeEntry*> two = {&b, &c};
  EXPECT_EQ(PlanEviction(two, 500, 900), 0u);
  std::vector<FakeEntry*> one = {&a};
  EXPECT_EQ(PlanEviction(one, 4000, 900), 0u);
  // Exactly at the target still evicts, and stops at or below it.
  FakeEntry d{'D', 0, 100};
  std::vector<FakeEntry*> four = {&a, &b, &c, &d};
  EXPECT_EQ(PlanEviction(four, 600, 900), 1u);
  EXPECT_EQ(four[0]->name, 'D');
}

struct CacheFixture : ::testing::Test {
  std::shared_ptr<memory::EnvelopeStorage> backend = std::make_shared<memory::EnvelopeStorage>();
  std::shared_ptr<EnvelopeStorage> NewCache(int64_t max) { return NewEnvelopeStorage(backend, max, logger::BaseLogger()); }
};

TEST_F(CacheFixture, ZeroMaximumMeansOneGiB) {
  auto c = NewCache(0);
  EXPECT_EQ(c->maxsize(), 1073741824);
  EXPECT_EQ(c->envmaxsize(), 357913941);
}

TEST_F(CacheFixture, InOrderReadsAreHitsWithoutCopies) {
  auto c = NewCache(1 << 20);
  auto frags = memory::MakeFragments({.fragments = 3, .items_per_fragment = 2, .item_size = 100});
  auto id = api::GetIDAsUUID(frags[0]);
  for (const auto& f : frags) ASSERT_FALSE(c->StoreEnvelope(ctx, f).Err);
  EXPECT_EQ(c->fragment_count(id), 3);
  // Stored twice: the backing storage reports no progress, nothing is added.
  ASSERT_FALSE(c->StoreEnvelope(ctx, frags[2]).Err);
  EXPECT_EQ(c->fragment_count(id), 3);

  uint64_t before = backend->reads();
  EnvelopeReadPos pos = EnvelopeReadPos::StartPos();
  EnvelopePtr first;
  for (size_t i = 0; i < frags.size(); ++i) {
    auto r = c->ReadEnvelope(ctx, id, pos, 1 << 20);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Fragment->SerializeAsString(), frags[i].SerializeAsString());
    if (i == 0) first = r.Fragment;
    pos = r.NextPos;
  }
  EXPECT_EQ(backend->reads(), before);
  EXPECT_TRUE(pos.Complete);
  // The same shared fragment every time.
  EXPECT_EQ(c->ReadEnvelope(ctx, id, EnvelopeReadPos::StartPos(), 1 << 20).Fragment.get(), first.get());
  // The end of the envelope is not cached: the backing storage answers.
  ASSERT_FALSE(c->ReadEnvelope(ctx, id, pos, 1 << 20).Err);
  EXPECT_EQ(backend->reads(), before + 1);
}

// A memory storage that prepares its stores, written by whoever commits
// them here with StoreEnvelope, as a process storage would write them.
class Preparing : public memory::EnvelopeStorage {
 public:
  class Prepared : public PreparedStore {
   public:
    const StoreEnvelopeResult& Result() const override { return result; }
    StoreEnvelopeResult result;
  };
  std::unique_ptr<PreparedStore> PrepareStore(const vesk::Envelope&) override {
    auto p = std::make_unique<Prepared>();
    p->result.State.Status = EnvelopeStorageReceptionComplete;
    return p;
  }
};

// A store prepared through the cache is cached once committed, as one the
// cache stored itself; one never committed is not.
TEST(CachePreparedStore, IsCachedOnceCommitted) {
  auto backend = std::make_shared<Preparing>();
  auto c = NewEnvelopeStorage(backend, 1 << 20, logger::BaseLogger());
  auto frags = memory::MakeFragments({.fragments = 1, .items_per_fragment = 2, .item_size = 100});
  auto unwritten = memory::MakeFragments({.fragments = 1, .items_per_fragment = 2, .item_size = 100});
  ASSERT_TRUE(c->PrepareStore(unwritten[0]));
  EXPECT_EQ(c->fragment_count(api::GetIDAsUUID(unwritten[0])), -1);

  auto prepared = c->PrepareStore(frags[0]);
  ASSERT_TRUE(prepared);
  const auto id = api::GetIDAsUUID(frags[0]);
  EXPECT_EQ(c->fragment_count(id), -1);
  // Written by another storage: here the backing one, then told.
  auto written = backend->StoreEnvelope(ctx, frags[0]);
  ASSERT_FALSE(written.Err);
  static_cast<Preparing::Prepared&>(*prepared).result = written;
  prepared->Committed();
  EXPECT_TRUE(prepared->Written);
  EXPECT_EQ(c->fragment_count(id), 1);
  const uint64_t before = backend->reads();
  auto r = c->ReadEnvelope(ctx, id, EnvelopeReadPos::StartPos(), 1 << 20);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Fragment->SerializeAsString(), frags[0].SerializeAsString());
  EXPECT_EQ(backend->reads(), before);
}

TEST_F(CacheFixture, FragmentOverTheBudgetIsAMiss) {
  auto c = NewCache(1 << 20);
  auto frags = memory::MakeFragments({.fragments = 1, .item_size = 1000});
  auto id = api::GetIDAsUUID(frags[0]);
  ASSERT_FALSE(c->StoreEnvelope(ctx, frags[0]).Err);
  auto r = c->ReadEnvelope(ctx, id, EnvelopeReadPos::StartPos(), 100);
  EXPECT_TRUE(r.Err);  // the fixture refuses a budget below its fragment
  EXPECT_EQ(backend->reads(), 1u);
}

TEST_F(CacheFixture, TooLargeFirstFragmentKeepsTheEnvelopeOut) {
  auto c = NewCache(3000);  // one envelope: less than 1000 bytes
  auto frags = memory::MakeFragments({.fragments = 2, .item_size = 960});
  auto id = api::GetIDAsUUID(frags[0]);
  ASSERT_GE(static_cast<int64_t>(frags[0].ByteSizeLong()) + kEntryOverhead, c->envmaxsize());
  for (const auto& f : frags) ASSERT_FALSE(c->StoreEnvelope(ctx, f).Err);
  EXPECT_EQ(c->fragment_count(id), 0);
  EXPECT_EQ(c->size(), kEntryOverhead);
}

TEST_F(CacheFixture, ReadOfAnUnknownEnvelopeLeavesAnEmptyEntry) {
  auto c = NewCache(1 << 20);
  auto id = api::UUIDV4().value();
  EXPECT_TRUE(c->ReadEnvelope(ctx, id, EnvelopeReadPos::StartPos(), 100).Err.Is(ErrNoSuchID));
  EXPECT_EQ(c->entry_count(), 1u);
  EXPECT_EQ(c->size(), kEntryOverhead);
  EXPECT_EQ(c->fragment_count(id), 0);
}

TEST_F(CacheFixture, ReadsOfUnknownEnvelopesStayWithinTheMaximum) {
  const int64_t max = 100 * kEntryOverhead;
  auto c = NewCache(max);
  auto kept = memory::MakeFragments({.fragments = 1, .item_size = 100});
  ASSERT_FALSE(c->StoreEnvelope(ctx, kept[0]).Err);
  for (int i = 0; i < 1000; ++i) {
    c->ReadEnvelope(ctx, api::UUIDV4().value(), EnvelopeReadPos::StartPos(), 100);
    ASSERT_LT(c->size(), max) << "read " << i;
  }
  EXPECT_LT(c->entry_count(), 100u);
  EXPECT_GT(c->entry_count(), 50u);  // brought back to two thirds, not emptied
  // The oldest went first: the stored envelope among them.
  EXPECT_EQ(c->fragment_count(api::GetIDAsUUID(kept[0])), -1);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VESK_REAL_MALLOC 0
#else
#define VESK_REAL_MALLOC 1
#endif

#if VESK_REAL_MALLOC
// The heap in use, as the allocator counts it.
int64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}
#endif

// A backing storage that keeps nothing and reports every fragment as read
// up to its last part, so that the heap the cache takes can be measured.
class Forgetful : public memory::EnvelopeStorage {
 public:
  StoreEnvelopeResult StoreEnvelope(const utils::Context&, const vesk::Envelope& f) override {
    StoreEnvelopeResult r;
    r.State.Status = EnvelopeStorageReceptionReceiving;
    for (const auto& part : f.events()) {
      EventState ev;
      ev.ID = api::MustUUIDFromBytes(part.id());
      ev.ReadPos.Index = part.index();
      ev.ReadPos.ItemCount = ++items_[ev.ID];
      r.State.Events.push_back(std::move(ev));
    }
    return r;
  }

 private:
  std::map<api::UUID, uint64_t> items_;
};

// The counted size follows the heap the cache really takes, for empty
// entries and for cached fragments of many small items alike.
TEST(CacheAccounting, SizeFollowsTheHeap) {
#if !VESK_REAL_MALLOC
  GTEST_SKIP() << "the sanitizer's allocator does not report its heap";
#else
  struct Case {
    const char* name;
    int envelopes;
    memory::FragmentSpec spec;  // no fragments: reads of unknown envelopes
  };
  const Case cases[] = {
      {"empty entries", 20000, {.fragments = 0}},
      {"small items", 300, {.fragments = 3, .items_per_fragment = 40, .item_size = 24}},
      {"large items", 100, {.fragments = 2, .items_per_fragment = 2, .item_size = 6000}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<vesk::Envelope>> envs;
    if (c.spec.fragments > 0) {
      for (int i = 0; i < c.envelopes; ++i) envs.push_back(memory::MakeFragments(c.spec));
    }
    auto backend = std::make_shared<Forgetful>();
    auto cache = NewEnvelopeStorage(backend, int64_t{1} << 40, logger::BaseLogger());
    const int64_t heap0 = HeapInUse();
    if (envs.empty()) {
      for (int i = 0; i < c.envelopes; ++i) {
        cache->ReadEnvelope(ctx, api::UUIDV4().value(), EnvelopeReadPos::StartPos(), 100);
      }
    } else {
      for (const auto& e : envs) {
        for (const auto& f : e) ASSERT_FALSE(cache->StoreEnvelope(ctx, f).Err) << c.name;
      }
      ASSERT_EQ(cache->fragment_count(api::GetIDAsUUID(envs[0][0])), static_cast<int>(c.spec.fragments)) << c.name;
    }
    const double real = static_cast<double>(HeapInUse() - heap0);
    const double counted = static_cast<double>(cache->size());
    EXPECT_GT(counted, 0.85 * real) << c.name << ": counted " << counted << " of " << real << " bytes";
    EXPECT_LT(counted, 1.5 * real) << c.name << ": counted " << counted << " of " << real << " bytes";
  }
#endif
}

TEST_F(CacheFixture, InvalidEnvelopeIDFailsTheStoreAfterTheBackend) {
  auto c = NewCache(1 << 20);
  vesk::Envelope bad;
  bad.set_id("short");
  EXPECT_TRUE(c->StoreEnvelope(ctx, bad).Err);  // the backing storage refuses it first
  EXPECT_EQ(c->entry_count(), 0u);
}

// A backing storage that accepts every fragment.
class AcceptAll : public memory::EnvelopeStorage {
 public:
  StoreEnvelopeResult StoreEnvelope(const utils::Context&, const vesk::Envelope&) override {
    StoreEnvelopeResult r;
    r.State.Status = EnvelopeStorageReceptionReceiving;
    return r;
  }
};

TEST(CacheInvalidUUID, FailsWithTheBackingState) {
  auto c = NewEnvelopeStorage(std::make_shared<AcceptAll>(), 1 << 20, logger::BaseLogger());
  vesk::Envelope bad;
  bad.set_id("short");
  auto r = c->StoreEnvelope(ctx, bad);
  EXPECT_EQ(r.Err.message(), "Invalid UUID");
  EXPECT_EQ(r.State.Status, EnvelopeStorageReceptionReceiving);
  EXPECT_EQ(c->entry_count(), 0u);
}

TEST_F(CacheFixture, StoreReachingTheMaximumEvictsTheOldest) {
  std::vector<api::UUID> ids;
  std::vector<std::vector<vesk::Envelope>> envs;
  for (int i = 0; i < 4; ++i) {
    envs.push_back(memory::MakeFragments({.fragments = 1, .item_size = 800}));
    ids.push_back(api::GetIDAsUUID(envs.back()[0]));
  }
  // What one cached envelope of these holds, measured on a cache of its own.
  int64_t one = 0;
  {
    auto probe = NewEnvelopeStorage(std::make_shared<memory::EnvelopeStorage>(), 1 << 20, logger::BaseLogger());
    ASSERT_FALSE(probe->StoreEnvelope(ctx, envs[0][0]).Err);
    ASSERT_EQ(probe->fragment_count(ids[0]), 1);
    one = probe->size();
  }
  // Three fit under the maximum, the fourth reaches it.
  const int64_t max = one * 10 / 3;
  auto c = NewCache(max);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->StoreEnvelope(ctx, envs[i][0]).Err);
  ASSERT_EQ(c->entry_count(), 3u);
  ASSERT_EQ(c->fragment_count(ids[2]), 1);
  ASSERT_LT(c->size(), max);
  // Touching the oldest makes the second one the oldest.
  c->GetEventTypes(ctx, ids[0]);
  ASSERT_FALSE(c->StoreEnvelope(ctx, envs[3][0]).Err);
  EXPECT_LE(c->size(), max * 2 / 3);
  EXPECT_EQ(c->fragment_count(ids[1]), -1);
  EXPECT_EQ(c->fragment_count(ids[3]), 1);
  // Purge leaves the cache alone.
  backend->Purge(ctx, [](const std::vector<api::UUID>& l) { return l; });
  EXPECT_EQ(c->fragment_count(ids[3]), 1);
}

TEST_F(CacheFixture, StatAddsItsOwnEntryAndMetricsAreExposed) {
  auto c = NewCache(1 << 20);
  auto frags = memory::MakeFragments({.fragments = 1});
  ASSERT_FALSE(c->StoreEnvelope(ctx, frags[0]).Err);
  c->ReadEnvelope(ctx, api::GetIDAsUUID(frags[0]), EnvelopeReadPos::StartPos(), 1 << 20);
  auto st = c->Stat(ctx).value();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].name(), "cache(default)");
  EXPECT_EQ(st[1].implementation(), "cache");
  EXPECT_EQ(st[1].count(), 1u);
  EXPECT_EQ(static_cast<int64_t>(st[1].estimatedsize()), c->size());
  EXPECT_EQ(st[1].type(), vesk::control::UNDEFINED);

  std::string text;
  ASSERT_FALSE(metrics::GatherText(*metrics::DefaultRegistry(), text));
  for (const char* want : {
           "vesk_storage_cache_hitmiss{name=\"default\",operation=\"read\",status=\"hit\",storage=\"envelope\"}",
           "vesk_storage_cache_size_in_bytes{name=\"default\",storage=\"envelope\"}",
           "vesk_storage_cache_size_in_bytes_max{name=\"default\",storage=\"envelope\"} 1.048576e+06",
           "vesk_storage_cache_size{name=\"default\",storage=\"envelope\"}",
           "# HELP vesk_storage_cache_size Storage cache: number of elements in cache",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// A reader keeps using fragments that an eviction drops meanwhile.
TEST_F(CacheFixture, ReadersAndEvictionsAtOnce) {
  auto c = NewCache(200000);
  std::vector<std::vector<vesk::Envelope>> envs;
  for (int i = 0; i < 40; ++i) envs.push_back(memory::MakeFragments({.fragments = 4, .item_size = 4000}));
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  std::thread writer([&] {
    for (const auto& e : envs) {
      for (const auto& f : e) ASSERT_FALSE(c->StoreEnvelope(ctx, f).Err);
      stored.fetch_add(1);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<uint64_t> bytes{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; !stop || round < 50; ++round) {
        int n = stored.load();
        if (n == 0) continue;
        const auto& e = envs[(n - 1 + r) % n];
        auto id = api::GetIDAsUUID(e[0]);
        EnvelopeReadPos pos = EnvelopeReadPos::StartPos();
        for (size_t i = 0; i < e.size(); ++i) {
          auto res = c->ReadEnvelope(ctx, id, pos, 1 << 20);
          if (res.Err) break;
          // Touch every byte of the fragment after the lock is gone.
          for (const auto& item : res.Fragment->events(0).items()) bytes += static_cast<uint64_t>(item.size());
          pos = res.NextPos;
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_LT(c->size(), 200000);
  EXPECT_GT(bytes.load(), 0u);
}

}  // namespace
}  // namespace vesk::storage::cache
