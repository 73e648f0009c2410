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
// What an entry costs before any fragment.
inline constexpr int64_t kEntryOverhead = 48;

struct EnvelopeCacheEntryFragment {
  EnvelopeReadPos pos;      // before the fragment
  EnvelopeReadPos nextPos;  // after it
  int64_t size = 0;         // encoded size
  EnvelopePtr fragment;
};

struct EnvelopeCacheEntry {
  api::UUID id;  // the key it was created under
  std::chrono::steady_clock::time_point aTime;
  tools::EnvelopeValidator validator = tools::NewEnvelopeValidator();
  std::vector<EnvelopeCacheEntryFragment> fragmentList;
  int64_t size = kEntryOverhead;
};

class EnvelopeStorage : public storage::EnvelopeStorage {
 public:
  // maxsize 0 means DefaultEnvelopeCacheMaxSize; one envelope may use less
  // than a third of it.
  EnvelopeStorage(std::shared_ptr<storage::EnvelopeStorage> backend, int64_t maxsize, logger::BaseLogger log);

  bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) override;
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

  int64_t maxsize() const { return maxsize_; }
  int64_t envmaxsize() const { return envmaxsize_; }
  // The total size and the entry count, as the gauges show them.
  int64_t size() const;
  size_t entry_count() const;
  // How many fragments the envelope has in the cache; -1 without an entry.
  int fragment_count(const api::UUID& id) const;

 private:
  using EntryPtr = std::shared_ptr<EnvelopeCacheEntry>;
  EnvelopeCacheEntry& FindOrCreate(const api::UUID& id);  // under mu_
  void Evict();                                            // under mu_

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
