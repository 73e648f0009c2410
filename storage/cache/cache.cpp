/*
 * Puts an in-memory cache of envelope fragments in front of another envelope storage. Stores go to
 * the backend first, and what it accepted is then copied into the envelope's entry, where each
 * fragment carries the read position it starts from and the one it leads to. Reads look for a
 * fragment with exactly the caller's position and otherwise go to the backend, without filling the
 * cache. The entry list, the ID index and the byte total change together under one mutex, which is
 * not held during backend calls. Sizes are estimates of heap use, and eviction drops whole entries
 * once they reach the limit.
 */
#include "storage/cache/cache.h"

#include "client/api/control/control.pb.h"
#include "client/api/records.h"
#include "metrics/metrics.h"
#include "storage/cache/evict.h"
#include "utils/text.h"

namespace vesk::storage::cache {

namespace {

// The raw pointers point at children of the vectors above them, so the shared pointers must live
// as long as they do. The labels are fixed, so two caches in one process write the same gauges and
// the last Set wins.
struct CacheMetrics {
  std::shared_ptr<metrics::CounterVec> hitmiss;
  std::shared_ptr<metrics::GaugeVec> size, size_max, count;
  metrics::Counter* hit;
  metrics::Counter* miss;
  metrics::Gauge* size_g;
  metrics::Gauge* size_max_g;
  metrics::Gauge* count_g;
};

// Made once and registered with the process-wide registry.
CacheMetrics& Metrics() {
  static CacheMetrics m = [] {
    CacheMetrics c;
    c.hitmiss = metrics::NewCounterVec({.name = "vesk_storage_cache_hitmiss", .help = "Storage cache hit/miss counter"},
                                       {"storage", "name", "operation", "status"});
    c.size = metrics::NewGaugeVec({.name = "vesk_storage_cache_size_in_bytes", .help = "Storage cache size in bytes"},
                                  {"storage", "name"});
    c.size_max = metrics::NewGaugeVec(
        {.name = "vesk_storage_cache_size_in_bytes_max", .help = "Storage cache maximum size in bytes"},
        {"storage", "name"});
    c.count = metrics::NewGaugeVec(
        {.name = "vesk_storage_cache_size", .help = "Storage cache: number of elements in cache"}, {"storage", "name"});
    for (const std::shared_ptr<metrics::Collector>& col :
         std::vector<std::shared_ptr<metrics::Collector>>{c.hitmiss, c.size, c.size_max, c.count}) {
      (void)metrics::DefaultRegistry()->Register(col);
    }
    c.hit = &c.hitmiss->WithLabelValues("envelope", "default", "read", "hit");
    c.miss = &c.hitmiss->WithLabelValues("envelope", "default", "read", "miss");
    c.size_g = &c.size->WithLabelValues("envelope", "default");
    c.size_max_g = &c.size_max->WithLabelValues("envelope", "default");
    c.count_g = &c.count->WithLabelValues("envelope", "default");
    return c;
  }();
  return m;
}

// A node of a std::map (three links and a colour) holding v.
template <class V>
constexpr int64_t MapNode() {
  return HeapBlock(4 * sizeof(void*) + sizeof(V));
}

// The heap block of a string's text, when it is not kept inline.
int64_t StringHeld(const std::string& s) { return s.capacity() > 15 ? HeapBlock(s.capacity() + 1) : 0; }

}  // namespace

const int64_t kEntryOverhead =
    // make_shared: the entry and its reference counts in one block
    HeapBlock(sizeof(EnvelopeCacheEntry) + 2 * sizeof(long)) +
    // the index node: next link, key and value, cached hash
    HeapBlock(sizeof(void*) + sizeof(std::pair<const api::UUID, std::shared_ptr<EnvelopeCacheEntry>>) +
              sizeof(size_t)) +
    // a bucket and a list slot, each with the room the containers keep spare
    2 * static_cast<int64_t>(sizeof(void*)) + 2 * static_cast<int64_t>(sizeof(std::shared_ptr<EnvelopeCacheEntry>));

int64_t FragmentHeld(const vesk::Envelope& copy) {
  // SpaceUsedLong counts the message and what it allocates, not what the
  // allocator adds to each block: about 16 bytes for each sub-message,
  // each item and each item text that is not kept inline.
  int64_t blocks = copy.events_size() + copy.eventids_size() + 4;
  for (const auto& ev : copy.events()) {
    for (const auto& item : ev.items()) blocks += item.capacity() > 15 ? 2 : 1;
  }
  // Besides the blocks, this counts the reference counts made by make_shared and two list slots,
  // as the fragment list may keep spare capacity.
  return static_cast<int64_t>(copy.SpaceUsedLong()) + 16 * blocks + 2 * static_cast<int64_t>(sizeof(long)) +
         2 * static_cast<int64_t>(sizeof(EnvelopeCacheEntryFragment));
}

int64_t PositionsHeld(const EnvelopeReadPos& pos, const EnvelopeReadPos& next) {
  constexpr int64_t node = MapNode<std::pair<const api::UUID, EventReadPos>>();
  return node * static_cast<int64_t>(pos.Events.size() + next.Events.size());
}

// Measured afresh on each call, by the capacity of the vector and not its size, so the caller has
// to subtract what it counted before.
int64_t ValidatorHeld(const tools::EnvelopeValidator& v) {
  int64_t held = v.ExpectedEvents.capacity() == 0
                     ? 0
                     : HeapBlock(v.ExpectedEvents.capacity() * sizeof(api::UUID));
  constexpr int64_t node = MapNode<std::pair<const api::UUID, tools::EventValidator>>();
  for (const auto& [id, ev] : v.Events) held += node + StringHeld(ev.Type);
  return held;
}

EnvelopeStorage::EnvelopeStorage(std::shared_ptr<storage::EnvelopeStorage> backend, int64_t maxsize,
                                 logger::BaseLogger log)
    : backend_(std::move(backend)),
      maxsize_(maxsize == 0 ? DefaultEnvelopeCacheMaxSize : maxsize),
      envmaxsize_(maxsize_ / 3),
      log_(std::move(log)) {
  Metrics().size_max_g->Set(static_cast<double>(maxsize_));
}

std::shared_ptr<EnvelopeStorage> NewEnvelopeStorage(std::shared_ptr<storage::EnvelopeStorage> backend, int64_t maxsize,
                                                    logger::BaseLogger log) {
  return std::make_shared<EnvelopeStorage>(std::move(backend), maxsize, std::move(log));
}

// The caller must hold mu_. The reference is good until the next eviction, which may drop the
// entry.
EnvelopeCacheEntry& EnvelopeStorage::FindOrCreate(const api::UUID& id) {
  auto it = entriesMap_.find(id);
  if (it != entriesMap_.end()) return *it->second;
  // Room is made before the new entry is listed, so this eviction cannot pick the entry about to
  // be returned.
  if (size_ + kEntryOverhead >= maxsize_) Evict(size_ + kEntryOverhead);
  auto e = std::make_shared<EnvelopeCacheEntry>();
  e->id = id;
  e->aTime = std::chrono::steady_clock::now();
  entries_.push_back(e);
  entriesMap_.emplace(id, e);
  size_ += e->size;
  Metrics().size_g->Set(static_cast<double>(size_));
  Metrics().count_g->Set(static_cast<double>(entries_.size()));
  return *e;
}

// The caller must hold mu_. The first n elements of entries_ are the ones dropped, so PlanEviction
// must leave its choice at the front. Size, index and list are all updated here, because a miss in
// one would make the accounting drift.
void EnvelopeStorage::Evict(int64_t total) {
  size_t n = PlanEviction(entries_, total, maxsize_);
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) {
    size_ -= entries_[i]->size;
    entriesMap_.erase(entries_[i]->id);
  }
  // Readers that got a fragment of these entries still hold their own reference.
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(n));
  Metrics().size_g->Set(static_cast<double>(size_));
  Metrics().count_g->Set(static_cast<double>(entries_.size()));
}

StoreEnvelopeResult EnvelopeStorage::StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) {
  StoreEnvelopeResult res = backend_->StoreEnvelope(ctx, fragment);
  if (res.Err) return res;
  auto id = api::UUIDFromBytes(fragment.id());
  if (!id) return {std::move(res.State), id.error()};
  keep(*id, fragment, res);
  return res;
}

std::unique_ptr<PreparedStore> EnvelopeStorage::PrepareStore(const vesk::Envelope& fragment) {
  auto p = backend_->PrepareStore(fragment);
  if (!p) return p;
  auto id = api::UUIDFromBytes(fragment.id());
  if (!id) return nullptr;
  // Kept once committed, as a store of its own is.
  p->AfterCommit([this, id = *id, &fragment, stored = p.get()] { keep(id, fragment, stored->Result()); });
  return p;
}

// Runs after the backend has stored the fragment, so a validator failure is logged and not passed
// on: the store itself has succeeded. Fragments are appended only in the order the validator
// accepts, which makes each one start where the one before it ended.
void EnvelopeStorage::keep(const api::UUID& id, const vesk::Envelope& fragment, const StoreEnvelopeResult& res) {
  const auto fsize = static_cast<int64_t>(fragment.ByteSizeLong());
  // The copy is made before taking the lock; it is dropped when not cached.
  EnvelopePtr copy;
  int64_t held = 0;
  // A fragment this large leaves copy null. The entry is still found or created below, but nothing
  // is added to it.
  if (fsize + kEntryOverhead < envmaxsize_) {
    copy = std::make_shared<const vesk::Envelope>(fragment);
    held = FragmentHeld(*copy);
  }

  std::lock_guard lock(mu_);
  EnvelopeCacheEntry& e = FindOrCreate(id);
  bool next = false;
  try {
    next = e.validator.IsNext(fragment);
  } catch (const utils::Exception& ex) {
    log_.Error().Err(ex.error()).Msg("cannot add fragment to the validator");
    return;
  }
  // With envmaxsize_ at 100 and an entry of 70, a fragment holding 29 goes on and one holding 30
  // is refused. A refused fragment is not given to the validator either.
  if (!next || !copy || held + e.size >= envmaxsize_) return;

  EnvelopeReadPos pos = e.fragmentList.empty() ? EnvelopeReadPos::StartPos() : e.fragmentList.back().nextPos;
  // Counts what the entry holds more (the validator grows with the events
  // it has seen, also when the fragment ends up not cached), then evicts
  // when the limit is reached.
  auto grow = [&](int64_t more) {
    const int64_t vheld = ValidatorHeld(e.validator);
    // Only the difference is added, as the validator's earlier size is already in the entry. If it
    // grew from 250 to 400 and the fragment holds 1000, both totals rise by 1150.
    more += vheld - e.validatorHeld;
    e.validatorHeld = vheld;
    e.size += more;
    size_ += more;
    Metrics().size_g->Set(static_cast<double>(size_));
    if (size_ >= maxsize_) Evict(size_);
  };
  utils::Error err;
  try {
    err = e.validator.Add(fragment);
  } catch (const utils::Exception& ex) {
    err = ex.error();
  }
  if (err) {
    log_.Error().Err(err).Msg("cannot add fragment to the validator");
    // Add may have changed the validator before it failed, so its size is counted again even
    // though no fragment is kept.
    grow(0);
    return;
  }
  EnvelopeReadPos next_pos;
  // The end position comes from the state the backend returned, not from the fragment, so it
  // matches what a reader of the backend would be given.
  for (const auto& ev : res.State.Events) next_pos.Events[ev.ID] = ev.ReadPos;
  next_pos.Complete = res.State.Status == EnvelopeStorageReceptionComplete;
  if (next_pos.Equals(pos)) {  // the fragment moved nothing
    grow(0);
    return;
  }

  // Must come before the push below, which moves both positions away and would leave their maps
  // with nothing dependable to count.
  held += PositionsHeld(pos, next_pos);
  e.fragmentList.push_back(
      EnvelopeCacheEntryFragment{std::move(pos), std::move(next_pos), fsize, std::move(copy), held});
  grow(held);  // last: the eviction may drop this very entry
  return;
}

ReadEnvelopeResult EnvelopeStorage::ReadEnvelope(const utils::Context& ctx, const api::UUID& id,
                                                 const EnvelopeReadPos& pos, int64_t budget) {
  {
    std::lock_guard lock(mu_);
    EnvelopeCacheEntry& e = FindOrCreate(id);
    for (const auto& f : e.fragmentList) {
      // Both conditions must hold: a fragment with the right position but more serialized bytes
      // than the budget is passed over, and the backend then answers within that budget. On a hit
      // the caller shares the fragment, so a later eviction does not free it under them.
      if (f.size <= budget && f.pos.Equals(pos)) {
        Metrics().hit->Inc();
        return {f.fragment, f.nextPos, {}};
      }
    }
  }
  Metrics().miss->Inc();
  return backend_->ReadEnvelope(ctx, id, pos, budget);
}

std::optional<std::vector<std::string>> EnvelopeStorage::GetEventTypes(const utils::Context& ctx,
                                                                       const api::UUID& id) {
  {
    std::lock_guard lock(mu_);
    auto it = entriesMap_.find(id);
    // Marks the envelope as used if it has an entry, without creating one. The types themselves
    // come from the backend.
    if (it != entriesMap_.end()) it->second->aTime = std::chrono::steady_clock::now();
  }
  return backend_->GetEventTypes(ctx, id);
}

bool EnvelopeStorage::CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) {
  return backend_->CheckStalled(ctx, id, d);
}

size_t EnvelopeStorage::MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) {
  return backend_->MarkStalled(ctx, d);
}

void EnvelopeStorage::Purge(const utils::Context& ctx, const EnvelopeFilter& filter) { backend_->Purge(ctx, filter); }

utils::Result<EnvelopeStorageReceptionStatus> EnvelopeStorage::ReceptionStatus(const utils::Context& ctx,
                                                                                const api::UUID& id) {
  return backend_->ReceptionStatus(ctx, id);
}

void EnvelopeStorage::SetEventHandler(EnvelopeStorageEventHandler handler) {
  backend_->SetEventHandler(std::move(handler));
}

utils::Result<StorageStatEntries> EnvelopeStorage::Stat(const utils::Context& ctx) {
  auto backing = backend_->Stat(ctx);
  if (!backing) return backing.error();
  StorageStatEntries out = std::move(backing).value();
  // Names are gathered before the cache adds its own entry, so backend entries "a" and "b" give
  // "cache(a, b)".
  std::vector<std::string> names;
  for (const auto& e : out) names.push_back(e.name());
  vesk::control::StorageStat_Entry own;
  own.set_name("cache(" + utils::Join(names, ", ") + ")");
  own.set_implementation("cache");
  {
    std::lock_guard lock(mu_);
    own.set_count(entries_.size());
    own.set_estimatedsize(static_cast<uint64_t>(size_));
  }
  out.push_back(std::move(own));
  return out;
}

int64_t EnvelopeStorage::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

size_t EnvelopeStorage::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int EnvelopeStorage::fragment_count(const api::UUID& id) const {
  std::lock_guard lock(mu_);
  auto it = entriesMap_.find(id);
  // -1 means there is no entry, while 0 means an entry without cached fragments, such as one
  // created by a read that missed.
  return it == entriesMap_.end() ? -1 : static_cast<int>(it->second->fragmentList.size());
}

}  // namespace vesk::storage::cache
