#pragma once
// The first-fragment reads of trigger envelopes, kept in memory between the
// publications of one process and the emitter's GetEnvelopeState, which all
// read the same envelope with the same budget.
//
// Only the read of an envelope received whole and without error is kept:
// the storage changes such an envelope no more (stalled and error are for
// envelopes still receiving), save by a purge, which the bounds cover. An
// entry goes at its process's end (Forget), after kMaxAge, or, past
// kMaxEntries, oldest first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <utility>

#include "client/api/uuid.h"
#include "storage/envelope_storage.h"

namespace vesk::processstate {

class TriggerReads {
 public:
  using Clock = std::chrono::steady_clock;
  // The read of the envelope's first fragment within the budget.
  using Read =
      std::function<storage::ReadEnvelopeResult(const utils::Context& ctx, const api::UUID& envelope, int64_t budget)>;

  static constexpr std::chrono::seconds kMaxAge{2};
  static constexpr size_t kMaxEntries = 4096;

  explicit TriggerReads(Read read, Clock::duration max_age = kMaxAge, size_t max_entries = kMaxEntries,
                        std::function<Clock::time_point()> now = Clock::now);

  // What the read function would give now: a kept read, else a read, kept
  // when whole. What the read function raises is raised.
  storage::ReadEnvelopeResult Get(const utils::Context& ctx, const api::UUID& envelope, int64_t budget);
  // Drops the envelope's reads, whatever their budget.
  void Forget(const api::UUID& envelope);
  // Entries held now, expired ones not yet dropped included.
  size_t Size();

  // Whether the read is of an envelope received whole, without error.
  static bool Whole(const storage::ReadEnvelopeResult& r);

 private:
  using Key = std::pair<api::UUID, int64_t>;
  struct Entry {
    Key key;
    storage::ReadEnvelopeResult read;
    Clock::time_point loaded;
  };

  void keep(const Key& key, const storage::ReadEnvelopeResult& r, Clock::time_point loaded);

  const Read read_;
  const Clock::duration max_age_;
  const size_t max_entries_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  // In the order they were kept, which is near enough their age order for
  // the expired ones to be dropped from the front.
  std::list<Entry> entries_;
  std::map<Key, std::list<Entry>::iterator> byKey_;
};

}  // namespace vesk::processstate
