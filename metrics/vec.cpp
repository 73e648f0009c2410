/*
 * Maps each combination of label values to one child metric through an open-addressing hash table
 * with linear probing. A lookup hashes the values and probes the published table without the
 * mutex; on a miss it takes mu_, probes again and creates the child. Writers publish with release
 * stores that pair with the acquire loads in Find, so a reader that sees a pointer also sees what
 * it points to. Replaced tables and removed children stay owned by the vector, which lets readers
 * go on without locking.
 */
#include "metrics/vec.h"

#include <mutex>

#include <fmt/format.h>

#include "metrics/hash.h"
#include "utils/text.h"

namespace vesk::metrics::detail {

using utils::Error;

struct VecBase::Table {
  // capacity must be a power of two for the mask to work as a modulo: 16 slots give mask 15, and
  // hash 35 starts at slot 3. Slots start as null because null ends a probe.
  explicit Table(size_t capacity) : mask(capacity - 1), slots(new std::atomic<Child*>[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  }
  size_t mask;
  std::unique_ptr<std::atomic<Child*>[]> slots;
  size_t used = 0;  // live and removed slots, under mu_
};

// Only the address matters. It equals neither null nor a real child, and must be ruled out before
// a slot is dereferenced.
VecBase::Child* VecBase::Tombstone() {
  static char storage;
  return reinterpret_cast<Child*>(&storage);
}

VecBase::VecBase(DescPtr desc, Factory make) : desc_(std::move(desc)), make_(std::move(make)) {
  tables_.push_back(std::make_unique<Table>(16));
  table_.store(tables_.back().get(), std::memory_order_release);
}

VecBase::~VecBase() = default;

uint64_t VecBase::HashOf(std::span<const std::string_view> values) {
  Hasher h;
  for (auto v : values) h.Add(v);
  return h.Sum();
}

// Needs as many values as the child has; callers of Find ensure this with CheckCount.
bool VecBase::Same(const Child& c, std::span<const std::string_view> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (c.values[i] != values[i]) return false;
  }
  return true;
}

// Terminates because Insert keeps at least half of the slots null. A removed slot is stepped over,
// since a child that collided with it earlier may lie further on.
size_t VecBase::Find(const Table& t, uint64_t hash, std::span<const std::string_view> values, Child** found) {
  for (size_t i = hash & t.mask;; i = (i + 1) & t.mask) {
    Child* c = t.slots[i].load(std::memory_order_acquire);
    if (c == nullptr) {
      *found = nullptr;
      return i;
    }
    if (c != Tombstone() && c->hash == hash && Same(*c, values)) {
      *found = c;
      return i;
    }
  }
}

void VecBase::Insert(Child* c) {
  Table* t = table_.load(std::memory_order_relaxed);
  // used includes removed slots, as they lengthen probes too. With 16 slots, the ninth insertion
  // gives 18 > 16 and rebuilds: 8 live children lead to 64 slots, while 2 live and 6 removed stay
  // at 16 and shed the removed ones.
  if ((t->used + 1) * 2 > t->mask + 1) {
    // Grow (or just drop the removed slots); readers keep using the old
    // table until the new one is published.
    size_t cap = 16;
    while (cap < (live_ + 1) * 4) cap *= 2;
    auto next = std::make_unique<Table>(cap);
    for (size_t i = 0; i <= t->mask; ++i) {
      Child* old = t->slots[i].load(std::memory_order_relaxed);
      if (old == nullptr || old == Tombstone()) continue;
      size_t j = old->hash & next->mask;
      while (next->slots[j].load(std::memory_order_relaxed) != nullptr) j = (j + 1) & next->mask;
      // Relaxed is enough while no reader can reach the new table; the release store of table_
      // publishes these slots with it.
      next->slots[j].store(old, std::memory_order_relaxed);
      ++next->used;
    }
    t = next.get();
    tables_.push_back(std::move(next));
    table_.store(t, std::memory_order_release);
  }
  size_t j = c->hash & t->mask;
  while (t->slots[j].load(std::memory_order_relaxed) != nullptr) j = (j + 1) & t->mask;
  t->slots[j].store(c, std::memory_order_release);
  ++t->used;
  ++live_;
}

Error VecBase::CheckCount(size_t n) const {
  if (desc_->err()) return desc_->err();
  if (n == desc_->variable_labels().size()) return {};
  return Error::New(fmt::format("inconsistent label cardinality: expected {} label values but got {}",
                                desc_->variable_labels().size(), n));
}

utils::Result<SelfCollector*> VecBase::Get(std::span<const std::string_view> values) {
  if (auto err = CheckCount(values.size())) return err;
  uint64_t h = HashOf(values);
  Child* found;
  Find(*table_.load(std::memory_order_acquire), h, values, &found);
  if (found != nullptr) return found->metric.get();

  std::vector<std::string> owned(values.begin(), values.end());
  auto labels = MakeLabelPairs(*desc_, owned);
  if (!labels.ok()) return labels.error();
  std::lock_guard lock(mu_);
  // Another thread may have added the child or replaced the table since the first probe. Without
  // this second look, one combination could get two children.
  Find(*table_.load(std::memory_order_relaxed), h, values, &found);
  if (found != nullptr) return found->metric.get();  // made meanwhile
  auto child = std::make_unique<Child>(Child{h, std::move(owned), make_(desc_, std::move(labels.value()))});
  Child* c = child.get();
  children_.push_back(std::move(child));
  Insert(c);
  return c->metric.get();
}

// The returned views point into labels, so labels, small and big must outlive them. The counts
// already match, so an unknown label shows up as a missing name: names a and b with labels a and c
// fail on b.
utils::Result<std::span<const std::string_view>> VecBase::ValuesOf(const Labels& labels,
                                                                   std::array<std::string_view, 16>& small,
                                                                   std::vector<std::string_view>& big) const {
  if (auto err = CheckCount(labels.size())) return err;
  const auto& names = desc_->variable_labels();
  std::string_view* out = small.data();
  if (names.size() > small.size()) {
    big.resize(names.size());
    out = big.data();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = labels.find(names[i]);
    if (it == labels.end()) {
      return Error::New(fmt::format("label name {} missing in label map", utils::Quote(names[i])));
    }
    out[i] = it->second;
  }
  return std::span<const std::string_view>(out, names.size());
}

utils::Result<SelfCollector*> VecBase::GetWith(const Labels& labels) {
  std::array<std::string_view, 16> small;
  std::vector<std::string_view> big;
  auto values = ValuesOf(labels, small, big);
  if (!values.ok()) return values.error();
  return Get(values.value());
}

utils::Result<SelfCollector*> VecBase::GetOwned(const std::vector<std::string>& values) {
  std::array<std::string_view, 16> small;
  std::vector<std::string_view> big;
  std::string_view* out = small.data();
  if (values.size() > small.size()) {
    big.resize(values.size());
    out = big.data();
  }
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
  return Get(std::span<const std::string_view>(out, values.size()));
}

bool VecBase::DeleteLabelValues(std::span<const std::string_view> values) {
  if (CheckCount(values.size())) return false;
  std::lock_guard lock(mu_);
  Table* t = table_.load(std::memory_order_relaxed);
  Child* found;
  size_t i = Find(*t, HashOf(values), values, &found);
  if (found == nullptr) return false;
  // The child itself stays allocated: a caller may still hold it.
  t->slots[i].store(Tombstone(), std::memory_order_release);
  // used stays as it is, because the slot remains occupied until a rebuild.
  --live_;
  return true;
}

bool VecBase::Delete(const Labels& labels) {
  std::array<std::string_view, 16> small;
  std::vector<std::string_view> big;
  auto values = ValuesOf(labels, small, big);
  return values.ok() && DeleteLabelValues(values.value());
}

// Swaps in an empty table instead of clearing the old one, which a reader may still be probing.
// Held references to old children keep working but are no longer collected, and the next Get for
// the same values makes a fresh child.
void VecBase::Reset() {
  std::lock_guard lock(mu_);
  tables_.push_back(std::make_unique<Table>(16));
  table_.store(tables_.back().get(), std::memory_order_release);
  live_ = 0;
}

// The lock fixes the set of children during the walk, but counters and gauges can still be
// updated, so samples are not from one instant. Output follows slot order, not creation order.
void VecBase::Collect(std::vector<Metric>& out) {
  std::lock_guard lock(mu_);
  const Table& t = *table_.load(std::memory_order_relaxed);
  for (size_t i = 0; i <= t.mask; ++i) {
    Child* c = t.slots[i].load(std::memory_order_relaxed);
    if (c == nullptr || c == Tombstone()) continue;
    out.emplace_back();
    c->metric->Write(out.back());
  }
}

}  // namespace vesk::metrics::detail

namespace vesk::metrics {

// The factory must make the type the vector is declared with, because MetricVec downcasts children
// with an unchecked static_cast.
std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(DescFromOpts(opts, std::move(label_names)),
                                      [](DescPtr d, std::vector<LabelPair> l) {
                                        return std::make_unique<Counter>(std::move(d), std::move(l));
                                      });
}

std::shared_ptr<GaugeVec> NewGaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(DescFromOpts(opts, std::move(label_names)),
                                    [](DescPtr d, std::vector<LabelPair> l) {
                                      return std::make_unique<Gauge>(std::move(d), std::move(l));
                                    });
}

// The factory holds its own copy of opts, since it runs at later lookups, when the caller's
// options may be gone.
std::shared_ptr<SummaryVec> NewSummaryVec(const SummaryOpts& opts, std::vector<std::string> label_names) {
  return std::make_shared<SummaryVec>(SummaryDesc(opts, std::move(label_names)),
                                      [opts](DescPtr d, std::vector<LabelPair> l) {
                                        return std::make_unique<Summary>(std::move(d), std::move(l), opts);
                                      });
}

std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names) {
  return std::make_shared<HistogramVec>(HistogramDesc(opts, std::move(label_names)),
                                        [buckets = opts.buckets](DescPtr d, std::vector<LabelPair> l) {
                                          return std::make_unique<Histogram>(std::move(d), std::move(l), buckets);
                                        });
}

}  // namespace vesk::metrics
