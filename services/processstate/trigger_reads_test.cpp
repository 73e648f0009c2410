// The kept reads of trigger envelopes, in front of a read function that
// counts its calls: what is kept, for how long, how many, and what a
// process's end drops.
#include "services/processstate/trigger_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api/vesk.pb.h"
#include "services/testing/fragments.h"
#include "storage/errors.h"

namespace vesk::processstate {
namespace {

using namespace std::chrono_literals;
using services::testing::NewID;
using Clock = TriggerReads::Clock;

// A first fragment of the envelope as a storage gives it.
storage::ReadEnvelopeResult ReadOf(const api::UUID& id, bool last, bool complete, utils::Error err = {}) {
  // TriggerReads::Whole wants last, complete and an empty err together, so each argument alone can
  // make the read one that is not kept.
  auto f = std::make_shared<vesk::Envelope>();
  f->set_id(id.ToBytes());
  f->set_last(last);
  storage::EnvelopeReadPos next;
  next.Complete = complete;
  return {std::move(f), next, std::move(err)};
}

// The storage behind: what each envelope reads as, and the reads made.
struct Reads {
  // Read through at(), so a test that asks for an envelope it has not stored gets
  // std::out_of_range, not an empty read.
  std::map<api::UUID, storage::ReadEnvelopeResult> stored;
  std::map<std::pair<api::UUID, int64_t>, int> made;
  // A clock moved by hand: time passes only where a test or a read adds to it, which makes the
  // ages below exact to the millisecond.
  Clock::time_point now{};
  // How long each read takes.
  Clock::duration takes{};

  // A pair never read is inserted by operator[] with the count 0.
  int Made(const api::UUID& id, int64_t budget) { return made[{id, budget}]; }

  TriggerReads New(Clock::duration age = TriggerReads::kMaxAge, size_t entries = TriggerReads::kMaxEntries) {
    // Both lambdas hold this, so the Reads must outlive the TriggerReads made here and stay where
    // it is; the tests declare it first. TriggerReads has a mutex and cannot be moved: it is built
    // straight in the caller's variable.
    return TriggerReads(
        [this](const utils::Context&, const api::UUID& id, int64_t budget) {
          ++made[{id, budget}];
          // Time moves inside the read, after Get has noted its start, so an entry is already this
          // old when it is kept.
          now += takes;
          return stored.at(id);
        },
        age, entries, [this] { return now; });
  }
};

const utils::Context ctx = utils::Context::Background();
// The read function here gives the same fragment for any budget: the number only tells keys apart.
constexpr int64_t kBudget = 102400;

TEST(TriggerReadsTest, OnlyAWholeReadWithoutErrorIsKept) {
  struct Case {
    const char* name;
    bool whole;
    storage::ReadEnvelopeResult (*read)(const api::UUID&);
  } cases[] = {
      {"received whole", true, [](const api::UUID& id) { return ReadOf(id, true, true); }},
      // Also what a whole envelope cut by the budget reads as.
      {"still receiving", false, [](const api::UUID& id) { return ReadOf(id, false, false); }},
      {"a last fragment whose position is not complete", false,
       [](const api::UUID& id) { return ReadOf(id, true, false); }},
      {"in error", false,
       [](const api::UUID& id) {
         return ReadOf(id, true, true, utils::Error::New("envelope is in the error state: bad checksum"));
       }},
      {"purged", false,
       [](const api::UUID& id) {
         // Whole looks at Err first and then at the Fragment pointer, so the null fragment is not
         // dereferenced.
         return storage::ReadEnvelopeResult{nullptr, {}, storage::NewNoSuchIDError(storage::kDatatypeEnvelope, id)};
       }},
      {"stored without a fragment yet", false,
       [](const api::UUID& id) {
         storage::EnvelopeReadPos start = storage::EnvelopeReadPos::StartPos();
         return storage::ReadEnvelopeResult{std::make_shared<vesk::Envelope>(), start, {}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reads reads;
    TriggerReads kept = reads.New();
    const api::UUID id = NewID();
    reads.stored[id] = c.read(id);
    for (int i = 0; i < 3; ++i) {
      // Fragments are compared as pointers below: a kept read must hand out the very envelope that
      // was stored.
      storage::ReadEnvelopeResult r = kept.Get(ctx, id, kBudget);
      // What is answered is what was read, kept or not.
      EXPECT_EQ(r.Fragment, reads.stored[id].Fragment);
      EXPECT_TRUE(r.NextPos.Equals(reads.stored[id].NextPos));
      EXPECT_EQ(r.Err.message(), reads.stored[id].Err.message());
    }
    EXPECT_EQ(TriggerReads::Whole(reads.stored[id]), c.whole);
    // Of three calls, a whole read costs one and the other two come from memory; any other read is
    // made anew each time.
    EXPECT_EQ(reads.Made(id, kBudget), c.whole ? 1 : 3);
    EXPECT_EQ(kept.Size(), c.whole ? 1u : 0u);
  }
}

TEST(TriggerReadsTest, TheBudgetIsPartOfTheKey) {
  Reads reads;
  TriggerReads kept = reads.New();
  const api::UUID id = NewID();
  reads.stored[id] = ReadOf(id, true, true);
  kept.Get(ctx, id, kBudget);
  kept.Get(ctx, id, 5 * kBudget);
  // The two budgets take turns, so that this call would read again if the second budget's entry
  // had replaced the first's.
  kept.Get(ctx, id, kBudget);
  kept.Get(ctx, id, 5 * kBudget);
  EXPECT_EQ(reads.Made(id, kBudget), 1);
  EXPECT_EQ(reads.Made(id, 5 * kBudget), 1);
}

TEST(TriggerReadsTest, AnEntryLivesItsAgeFromBeforeItsRead) {
  Reads reads;
  reads.takes = 1s;
  TriggerReads kept = reads.New(3s);
  const api::UUID id = NewID();
  reads.stored[id] = ReadOf(id, true, true);
  kept.Get(ctx, id, kBudget);  // from 0 to 1s
  // Now 2.999s: counted from the read's start at 0 the entry is still under 3s.
  reads.now += 2s - 1ms;
  kept.Get(ctx, id, kBudget);
  EXPECT_EQ(reads.Made(id, kBudget), 1);
  // At 3s the age equals the maximum, and Get keeps only what is strictly younger. Counted from
  // the end of the read, at 1s, the entry would still have lived.
  reads.now += 1ms;
  kept.Get(ctx, id, kBudget);  // from 3s to 4s
  EXPECT_EQ(reads.Made(id, kBudget), 2);
  // Read again, it lives a new age.
  reads.now += 2s - 1ms;
  // At 5.999s the entry loaded at 3s is 2.999s old.
  kept.Get(ctx, id, kBudget);
  EXPECT_EQ(reads.Made(id, kBudget), 2);
}

TEST(TriggerReadsTest, ExpiredEntriesGoWhenAnotherIsKept) {
  Reads reads;
  TriggerReads kept = reads.New(3s);
  for (int i = 0; i < 10; ++i) {
    const api::UUID id = NewID();
    reads.stored[id] = ReadOf(id, true, true);
    kept.Get(ctx, id, kBudget);
  }
  EXPECT_EQ(kept.Size(), 10u);
  // All ten were loaded at 0 and reach the full age together. Time alone drops none of them; the
  // keep of the next read clears them from the front of the list.
  reads.now += 3s;
  const api::UUID id = NewID();
  reads.stored[id] = ReadOf(id, true, true);
  kept.Get(ctx, id, kBudget);
  EXPECT_EQ(kept.Size(), 1u);
}

TEST(TriggerReadsTest, PastTheBoundTheOldestGoFirst) {
  Reads reads;
  TriggerReads kept = reads.New(TriggerReads::kMaxAge, 3);
  std::vector<api::UUID> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(NewID());
    reads.stored[ids.back()] = ReadOf(ids.back(), true, true);
    // The fourth keep finds three entries, which is the bound, and drops ids[0]. The clock moves
    // 4ms in all, far below the age, so only the bound can be the cause.
    kept.Get(ctx, ids.back(), kBudget);
    reads.now += 1ms;
  }
  EXPECT_EQ(kept.Size(), 3u);
  // These must come before ids[0] is read again, since keeping that one drops ids[1].
  for (size_t i = 1; i < ids.size(); ++i) kept.Get(ctx, ids[i], kBudget);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(reads.Made(ids[i], kBudget), 1) << i;
  kept.Get(ctx, ids[0], kBudget);
  EXPECT_EQ(reads.Made(ids[0], kBudget), 2);
  EXPECT_EQ(kept.Size(), 3u);
}

TEST(TriggerReadsTest, ForgetDropsEveryBudgetOfTheEnvelopeOnly) {
  Reads reads;
  TriggerReads kept = reads.New();
  const api::UUID ended = NewID(), other = NewID();
  reads.stored[ended] = ReadOf(ended, true, true);
  reads.stored[other] = ReadOf(other, true, true);
  for (int64_t budget : {kBudget, 5 * kBudget}) {
    kept.Get(ctx, ended, budget);
    kept.Get(ctx, other, budget);
  }
  kept.Forget(ended);
  // Four entries were kept, two for each envelope; the two left are those of the other one.
  EXPECT_EQ(kept.Size(), 2u);
  for (int64_t budget : {kBudget, 5 * kBudget}) {
    kept.Get(ctx, ended, budget);
    kept.Get(ctx, other, budget);
    EXPECT_EQ(reads.Made(ended, budget), 2);
    EXPECT_EQ(reads.Made(other, budget), 1);
  }
}

// The read function runs before keep and outside the lock, so a raised failure leaves no entry and
// no held mutex, and the next call simply reads again.
TEST(TriggerReadsTest, WhatTheReadRaisesIsRaisedAndNothingIsKept) {
  int made = 0;
  TriggerReads kept([&](const utils::Context&, const api::UUID&, int64_t) -> storage::ReadEnvelopeResult {
    ++made;
    throw utils::Exception("connection lost");
  });
  const api::UUID id = NewID();
  EXPECT_THROW(kept.Get(ctx, id, kBudget), utils::Exception);
  EXPECT_THROW(kept.Get(ctx, id, kBudget), utils::Exception);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(kept.Size(), 0u);
}

// Publications and requests on several threads: each answer is still the
// read of its own envelope, and the bound holds.
TEST(TriggerReadsTest, ConcurrentReadsAndEndsStayConsistent) {
  std::vector<api::UUID> ids;
  std::map<api::UUID, storage::ReadEnvelopeResult> stored;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(NewID());
    stored[ids.back()] = ReadOf(ids.back(), true, true);
  }
  // Atomic because Get calls the read function without its lock, so several threads may be in it
  // at once. The map of stored reads needs no lock: nothing changes it once the threads run.
  std::atomic<int> made{0};
  TriggerReads kept(
      [&](const utils::Context&, const api::UUID& id, int64_t) {
        ++made;
        return stored.at(id);
      },
      TriggerReads::kMaxAge, 8);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 16 have no common factor, so each thread goes through all 16 envelopes, from a
        // start shifted by t.
        const api::UUID& id = ids[(i * 7 + t) % ids.size()];
        // Each thread forgets on one turn in five, at a different turn from the others, so that
        // drops fall between the others' reads.
        if (i % 5 == t) {
          kept.Forget(id);
          continue;
        }
        // Two budgets for 16 envelopes give up to 32 keys against a bound of 8, so entries are
        // pushed out all the time.
        if (kept.Get(ctx, id, kBudget + i % 2).Fragment != stored.at(id).Fragment) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // Two threads that miss the same key both read it; keep replaces the first entry, so no key is
  // held twice.
  EXPECT_LE(kept.Size(), 8u);
  EXPECT_GT(made, 0);
}

}  // namespace
}  // namespace vesk::processstate
