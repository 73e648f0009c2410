#pragma once
// An envelope storage that keeps, in memory, the fragments of recently
// stored envelopes with the read positions before and after each, so that
// actors reading an envelope right after it was stored are answered without
// the backing storage. Everything but reads and stores goes to the backing
// storage. One mutex guards the entries; the backing storage is called
// without it. Cached fragments are shared and never changed, so a hit hands
// one out after the lock is released, even while an eviction drops it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/logger/logger.h"
#include "client/tools/validator.h"
#include "storage/envelope_storage.h"

namespace vesk::storage::cache {

inline constexpr int64_t DefaultEnvelopeCacheMaxSize = 1073741824;  // 1 GiB

// The sizes below are the memory the cache really holds, allocator blocks
// included, so that its limit bounds the process (an empty entry costs
// some 300 bytes, a cached fragment more than its encoded size).

// What the allocator takes for one block of n bytes: an 8-byte header,
// 16-byte steps, 32 bytes at least.
constexpr int64_t HeapBlock(size_t n) {
  const size_t b = (n + 8 + 15) / 16 * 16;
  return static_cast<int64_t>(b < 32 ? 32 : b);
}

struct EnvelopeCacheEntryFragment {
  EnvelopeReadPos pos;      // before the fragment
  EnvelopeReadPos nextPos;  // after it
  int64_t size = 0;         // encoded size, compared with read budgets
  EnvelopePtr fragment;
  int64_t held = 0;         // memory it holds, counted in its entry's size
};

// What an entry without fragments holds: itself, its index node, its
// bucket and its slot in the entry list (both with their spare room).
extern const int64_t kEntryOverhead;

struct EnvelopeCacheEntry {
  api::UUID id;  // the key it was created under
  std::chrono::steady_clock::time_point aTime;
  tools::EnvelopeValidator validator = tools::NewEnvelopeValidator();
  std::vector<EnvelopeCacheEntryFragment> fragmentList;
  int64_t size = kEntryOverhead;  // the memory the entry holds
  int64_t validatorHeld = 0;      // the validator's part of it
};

// The memory a cached copy of the fragment holds, with its list slot but
// without its read positions.
int64_t FragmentHeld(const vesk::Envelope& copy);
// The memory the two read positions of a cached fragment hold.
int64_t PositionsHeld(const EnvelopeReadPos& pos, const EnvelopeReadPos& next);
// The memory a validator holds beyond its own record.
int64_t ValidatorHeld(const tools::EnvelopeValidator& v);

class EnvelopeStorage : public storage::EnvelopeStorage {
 public:
  // maxsize 0 means DefaultEnvelopeCacheMaxSize; one envelope may use less
  // than a third of it.
  EnvelopeStorage(std::shared_ptr<storage::EnvelopeStorage> backend, int64_t maxsize, logger::BaseLogger log);

  bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) override;
  size_t MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) override;
  // Renews the entry's access time, then asks the backing storage.
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& ctx, const api::UUID& id) override;
  // Cached fragments of purged envelopes stay until evicted.
  void Purge(const utils::Context& ctx, const EnvelopeFilter& filter) override;
  ReadEnvelopeResult ReadEnvelope(const utils::Context& ctx, const api::UUID& id, const EnvelopeReadPos& pos,
                                  int64_t budget) override;
  utils::Result<EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& ctx,
                                                                const api::UUID& id) override;
  void SetEventHandler(EnvelopeStorageEventHandler handler) override;
  // The backing entries, then "cache(<their names>)".
  utils::Result<StorageStatEntries> Stat(const utils::Context& ctx) override;
  StoreEnvelopeResult StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) override;
  // The backend's, the fragment cached once committed as StoreEnvelope
  // caches it.
  std::unique_ptr<PreparedStore> PrepareStore(const vesk::Envelope& fragment) override;

  int64_t maxsize() const { return maxsize_; }
  int64_t envmaxsize() const { return envmaxsize_; }
  // The total size and the entry count, as the gauges show them.
  int64_t size() const;
  size_t entry_count() const;
  // How many fragments the envelope has in the cache; -1 without an entry.
  int fragment_count(const api::UUID& id) const;

 private:
  using EntryPtr = std::shared_ptr<EnvelopeCacheEntry>;
  // Under mu_. A new entry first makes room for itself: entries made by
  // reads of unknown envelopes count and are evicted like any other.
  EnvelopeCacheEntry& FindOrCreate(const api::UUID& id);
  void Evict(int64_t total);  // under mu_; total: the size to bring down
  // The fragment a store gave `res` for, cached when it comes next.
  void keep(const api::UUID& envelope, const vesk::Envelope& fragment, const StoreEnvelopeResult& res);

  std::shared_ptr<storage::EnvelopeStorage> backend_;
  int64_t maxsize_;
  int64_t envmaxsize_;
  logger::BaseLogger log_;

  mutable std::mutex mu_;  // entriesM
  std::vector<EntryPtr> entries_;
  std::unordered_map<api::UUID, EntryPtr> entriesMap_;
  int64_t size_ = 0;
};

std::shared_ptr<EnvelopeStorage> NewEnvelopeStorage(std::shared_ptr<storage::EnvelopeStorage> backend, int64_t maxsize,
                                                    logger::BaseLogger log);

}  // namespace vesk::storage::cache
