/*
 * Checks collectors as they are registered and turns what they collect into sorted metric
 * families, leaving out and reporting samples that conflict. Registration compares a collector's
 * descriptions with the ids and label hashes accepted before; a collector that describes nothing
 * is kept apart, and only its samples are checked. Gathering passes the samples through a family
 * map and a hash set that live for one call, so a bad sample costs an error and the rest still
 * comes out. Gatherers repeats this merge over finished families. The wrapping classes stand in
 * front of another registerer and add labels to descriptions and samples alike.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "metrics/hash.h"
#include "utils/text.h"

namespace vesk::metrics {

using utils::Error;
using utils::Quote;

// Stops at the first failure; the collectors before it stay registered.
void Registerer::MustRegister(std::initializer_list<std::shared_ptr<Collector>> cs) {
  for (const auto& c : cs) {
    if (auto err = Register(c)) throw utils::Exception(err);
  }
}

namespace {

struct DescSet {
  std::vector<DescPtr> descs;  // distinct by id
  uint64_t collector_id = 0;   // XOR of the distinct ids
};

// XOR makes the collector id independent of order: ids 5 and 3 give 6 either way. Repeats must
// stay out of it, since 5, 3, 5 would cancel to 3.
DescSet Describe(Collector& c) {
  DescSet out;
  std::vector<DescPtr> all;
  c.Describe(all);
  std::set<uint64_t> seen;
  for (auto& d : all) {
    // Invalid descriptions are kept, so the list is not empty and Register refuses the collector
    // instead of taking it for an unchecked one.
    if (d->err() || seen.insert(d->id()).second) {
      if (!d->err()) out.collector_id ^= d->id();
      out.descs.push_back(std::move(d));
    }
  }
  return out;
}

// No errors give an empty Error, which callers read as success. A single error is passed on as it
// is; only several are flattened into text.
Error Errors(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::string text = fmt::format("{} errors occurred:", errs.size());
  for (const auto& e : errs) text += "\n* " + e.message();
  return Error::New(text);
}

std::string MetricString(const std::string& name, const Metric& m) {
  std::string s = name + "{";
  for (size_t i = 0; i < m.labels.size(); ++i) {
    if (i > 0) s += ",";
    s += m.labels[i].name + "=" + Quote(m.labels[i].value);
  }
  return s + "}";
}

uint64_t MetricHash(const std::string& name, const Metric& m) {
  Hasher h;
  h.Add(name);
  for (const auto& l : m.labels) {
    h.Add(l.name);
    h.Add(l.value);
  }
  return h.Sum();
}

using FamilyMap = std::map<std::string, MetricFamily>;

// Last check before a sample joins its family, shared by both Gather methods. hashes spans the
// families of one call and must start empty. The hash goes in only after the labels pass, so a
// sample refused for a label does not block a later one.
Error CheckMetric(const MetricFamily& f, const Metric& m, std::set<uint64_t>& hashes) {
  for (const auto& l : m.labels) {
    if (!ValidLabelName(l.name)) {
      return Error::New(fmt::format("collected metric {} has a label with an invalid name: {}",
                                    MetricString(f.name, m), Quote(l.name)));
    }
    if (!utils::ValidUTF8(l.value)) {
      return Error::New(fmt::format("collected metric {} has a label named {} whose value is not UTF-8",
                                    MetricString(f.name, m), Quote(l.name)));
    }
    // The text output writes these labels itself, so one from the collector would stand twice on
    // the same line.
    if ((f.type == MetricType::kSummary && l.name == "quantile") ||
        (f.type == MetricType::kHistogram && l.name == "le")) {
      return Error::New(fmt::format("collected metric {} has the reserved label {}", MetricString(f.name, m),
                                    Quote(l.name)));
    }
  }
  if (!hashes.insert(MetricHash(f.name, m)).second) {
    return Error::New(fmt::format("collected metric {} was collected before with the same name and label values",
                                  MetricString(f.name, m)));
  }
  return {};
}

// A summary or histogram named x owns x_sum, x_count (and x_bucket).
Error CheckSuffixCollisions(const std::string& name, MetricType type, const FamilyMap& fams) {
  // The new name may be a series of an existing family. With x a histogram, x_bucket is refused;
  // with x a summary it passes, as summaries write no buckets.
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (!name.ends_with(suffix)) continue;
    auto it = fams.find(name.substr(0, name.size() - suffix.size()));
    if (it == fams.end()) continue;
    if (it->second.type == MetricType::kHistogram ||
        (it->second.type == MetricType::kSummary && suffix != "_bucket")) {
      return Error::New(fmt::format("collected metric named {} collides with previously collected {} named {}",
                                    Quote(name), TypeName(it->second.type), Quote(it->first)));
    }
  }
  // The reverse case: a new summary x is refused when x_count is already in the map. Both
  // directions are needed because either family may arrive first.
  if (type == MetricType::kSummary || type == MetricType::kHistogram) {
    for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
      if (suffix == "_bucket" && type != MetricType::kHistogram) continue;
      std::string other = name + std::string(suffix);
      if (fams.count(other)) {
        return Error::New(fmt::format("collected {} named {} collides with previously collected metric named {}",
                                      TypeName(type), Quote(name), Quote(other)));
      }
    }
  }
  return {};
}

// Files a sample under the family its description names. The first sample of a name fixes help and
// type for the rest of the gather; later ones must agree.
Error ProcessMetric(Metric m, FamilyMap& fams, std::set<uint64_t>& hashes) {
  if (!m.desc) return Error::New("collected metric without a description");
  const Desc& d = *m.desc;
  if (d.err()) return d.err();
  auto it = fams.find(d.fq_name());
  if (it != fams.end()) {
    if (it->second.help != d.help()) {
      return Error::New(fmt::format("collected metric {} has help {} but should have {}",
                                    MetricString(d.fq_name(), m), Quote(d.help()), Quote(it->second.help)));
    }
    if (it->second.type != m.type) {
      return Error::New(fmt::format("collected metric {} should be a {}", MetricString(d.fq_name(), m),
                                    TypeName(it->second.type)));
    }
  } else {
    if (auto err = CheckSuffixCollisions(d.fq_name(), m.type, fams)) return err;
    MetricFamily f;
    f.name = d.fq_name();
    f.help = d.help();
    f.type = m.type;
    it = fams.emplace(f.name, std::move(f)).first;
  }
  // A refused first sample leaves its new family empty in the map; Normalize drops it.
  if (auto err = CheckMetric(it->second, m, hashes)) return err;
  it->second.metrics.push_back(std::move(m));
  return {};
}

// The first differing pair decides, name before value. A list that is a prefix of another comes
// first: {a=1} before {a=1,b=2}.
bool LabelsLess(const Metric& a, const Metric& b) {
  return std::lexicographical_compare(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                                      [](const LabelPair& x, const LabelPair& y) {
                                        if (x.name != y.name) return x.name < y.name;
                                        return x.value < y.value;
                                      });
}

void Normalize(FamilyMap& fams, std::vector<MetricFamily>& out) {
  out.clear();
  for (auto& [name, f] : fams) {
    if (f.metrics.empty()) continue;
    std::sort(f.metrics.begin(), f.metrics.end(), LabelsLess);
    out.push_back(std::move(f));
  }
}

}  // namespace

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return Error::New("cannot register an empty collector");
  // Describe runs the collector's own code, so it is called before mu_ is taken and does not hold
  // up other users of the registry.
  DescSet set = Describe(*c);
  std::unique_lock lock(mu_);
  // Held back, not returned at once, because a full repeat deserves the more useful
  // AlreadyRegisteredError. With {a, b} registered, a second {a, b} gets that error, while {a, c}
  // gets this one.
  Error duplicate;
  // Catches two descriptions of this same collector that disagree; dim_hashes_ does not hold them
  // yet.
  std::unordered_map<std::string, uint64_t> new_dims;
  for (const auto& d : set.descs) {
    if (d->err()) return Error::Wrap(fmt::format("descriptor {} is invalid", d->String()), d->err());
    if (desc_ids_.count(d->id()) && !duplicate) {
      duplicate = Error::New(fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values", d->String()));
    }
    auto known = dim_hashes_.find(d->fq_name());
    if (known != dim_hashes_.end() && known->second != d->dim_hash()) {
      return Error::New(fmt::format(
          "a previously registered descriptor with the same fully-qualified name as {} has different label names "
          "or a different help string",
          d->String()));
    }
    auto [mine, fresh] = new_dims.emplace(d->fq_name(), d->dim_hash());
    if (!fresh && mine->second != d->dim_hash()) {
      return Error::New(fmt::format(
          "descriptors reported by collector have inconsistent label names or help strings for the same "
          "fully-qualified name, offending descriptor: {}",
          d->String()));
    }
  }
  // With nothing described, only the pointer can tell a repeat.
  if (set.descs.empty()) {
    if (std::find(unchecked_.begin(), unchecked_.end(), c) != unchecked_.end()) {
      auto node = std::make_shared<AlreadyRegisteredError>();
      node->text = "duplicate metrics collector registration attempted";
      node->existing = node->attempted = c;
      return Error(node);
    }
    unchecked_.push_back(std::move(c));
    return {};
  }
  if (auto it = by_id_.find(set.collector_id); it != by_id_.end()) {
    auto node = std::make_shared<AlreadyRegisteredError>();
    node->text = "duplicate metrics collector registration attempted";
    node->existing = it->second;
    node->attempted = c;
    return Error(node);
  }
  if (duplicate) return duplicate;
  // The maps change only from here on, after the last check, so a refused collector leaves nothing
  // behind.
  by_id_.emplace(set.collector_id, std::move(c));
  for (const auto& d : set.descs) {
    desc_ids_[d->id()] = true;
    dim_hashes_[d->fq_name()] = d->dim_hash();
  }
  return {};
}

bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  if (!c) return false;
  // The collector is described afresh and must report the same ids as at registration to be found.
  // A checked collector is matched by id, so an equal object will do; an unchecked one needs the
  // same pointer.
  DescSet set = Describe(*c);
  std::unique_lock lock(mu_);
  if (set.descs.empty()) {
    auto it = std::find(unchecked_.begin(), unchecked_.end(), c);
    if (it == unchecked_.end()) return false;
    unchecked_.erase(it);
    return true;
  }
  auto it = by_id_.find(set.collector_id);
  if (it == by_id_.end()) return false;
  by_id_.erase(it);
  for (const auto& d : set.descs) {
    desc_ids_.erase(d->id());
    dim_hashes_.erase(d->fq_name());
  }
  return true;
}

Error Registry::Gather(std::vector<MetricFamily>& out) {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Only the pointers are copied under the lock, so Register and Unregister do not wait for slow
    // collectors. The copies keep a collector alive if it is unregistered meanwhile; its samples
    // may then still appear in this gather.
    std::shared_lock lock(mu_);
    for (const auto& [id, c] : by_id_) collectors.push_back(c);
    collectors.insert(collectors.end(), unchecked_.begin(), unchecked_.end());
  }
  std::vector<Error> errs;
  FamilyMap fams;
  std::set<uint64_t> hashes;
  std::vector<Metric> metrics;
  for (const auto& c : collectors) {
    metrics.clear();
    // A throwing collector adds one error and does not end the scrape. Samples it appended before
    // the throw are still processed below.
    try {
      c->Collect(metrics);
    } catch (...) {
      errs.push_back(Error::Wrap("error collecting metrics", utils::ErrorFromException(std::current_exception())));
    }
    for (auto& m : metrics) {
      if (auto err = ProcessMetric(std::move(m), fams, hashes)) errs.push_back(err);
    }
  }
  Normalize(fams, out);
  return Errors(errs);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

const std::shared_ptr<Registry>& DefaultRegistry() {
  // Built once, on the first call, even when several threads arrive together.
  static const std::shared_ptr<Registry> r = NewRegistry();
  return r;
}

Error Gatherers::Gather(std::vector<MetricFamily>& out) {
  std::vector<Error> errs;
  FamilyMap fams;
  std::set<uint64_t> hashes;
  for (size_t i = 0; i < gs_.size(); ++i) {
    std::vector<MetricFamily> got;
    // An error does not end the merge: the families that did arrive in got are still used. The
    // number in the message counts from 1.
    if (auto err = gs_[i]->Gather(got)) errs.push_back(Error::Wrap(fmt::format("[from Gatherer #{}]", i + 1), err));
    for (auto& f : got) {
      auto it = fams.find(f.name);
      if (it != fams.end()) {
        if (it->second.help != f.help) {
          errs.push_back(Error::New(fmt::format("gathered metric family {} has help {} but should have {}", f.name,
                                                Quote(f.help), Quote(it->second.help))));
          // Skips this gatherer's whole family; the help and type seen first win.
          continue;
        }
        if (it->second.type != f.type) {
          errs.push_back(Error::New(fmt::format("gathered metric family {} has type {} but should have {}", f.name,
                                                TypeName(f.type), TypeName(it->second.type))));
          continue;
        }
      } else {
        // Only the header is copied. Samples move in one by one below, after CheckMetric has
        // looked for repeats across gatherers.
        MetricFamily nf;
        nf.name = f.name;
        nf.help = f.help;
        nf.type = f.type;
        it = fams.emplace(f.name, std::move(nf)).first;
      }
      for (auto& m : f.metrics) {
        if (auto err = CheckMetric(it->second, m, hashes)) {
          errs.push_back(err);
          continue;
        }
        it->second.metrics.push_back(std::move(m));
      }
    }
  }
  Normalize(fams, out);
  return Errors(errs);
}

namespace {

// Adds constant labels to what an inner collector describes and collects.
class WrappingCollector : public Collector {
 public:
  WrappingCollector(std::shared_ptr<Collector> inner, const Labels& labels) : inner_(std::move(inner)) {
    for (const auto& [k, v] : labels) labels_.push_back({k, v});
  }

  void Describe(std::vector<DescPtr>& out) override {
    std::vector<DescPtr> inner;
    inner_->Describe(inner);
    for (const auto& d : inner) out.push_back(Wrap(d));
  }

  void Collect(std::vector<Metric>& out) override {
    // out may already hold other samples; only those added by this call get the labels.
    size_t start = out.size();
    inner_->Collect(out);
    for (size_t i = start; i < out.size(); ++i) {
      Metric& m = out[i];
      if (m.desc) m.desc = Wrap(m.desc);
      m.labels.insert(m.labels.end(), labels_.begin(), labels_.end());
      // MetricHash and LabelsLess read labels in list order, so the added ones must be sorted in
      // and not left at the end.
      std::sort(m.labels.begin(), m.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    }
  }

 private:
  // Returns the same wrapped object for the same d while it is cached. The lock is needed because
  // Describe and Collect may run on different threads. An invalid d passes through with its own
  // error.
  DescPtr Wrap(const DescPtr& d) {
    if (d->err()) return d;
    std::lock_guard lock(mu_);
    auto it = cache_.find(d.get());
    if (it != cache_.end() && it->second.first == d) return it->second.second;
    Labels consts;
    for (const auto& l : d->const_labels()) consts[l.name] = l.value;
    DescPtr wrapped;
    for (const auto& l : labels_) {
      // An existing label is not overridden. The result carries an error instead, which makes
      // Register refuse the collector.
      if (!consts.emplace(l.name, l.value).second) {
        wrapped = std::make_shared<const Desc>(Error::New(fmt::format(
            "attempted wrapping with already existing label name {} on metric {}", Quote(l.name),
            Quote(d->fq_name()))));
      }
    }
    if (!wrapped) wrapped = NewDesc(d->fq_name(), d->help(), d->variable_labels(), consts);
    // Collectors usually keep their descriptions; the bound covers those
    // that make new ones at each scrape.
    if (cache_.size() > 4096) cache_.clear();
    // The entry holds d too, so the address used as key cannot pass to another description while
    // it is cached. Clearing comes before the insert, so the map peaks at 4097 entries.
    cache_[d.get()] = {d, wrapped};
    return wrapped;
  }

  std::shared_ptr<Collector> inner_;
  std::vector<LabelPair> labels_;
  std::mutex mu_;
  std::unordered_map<const Desc*, std::pair<DescPtr, DescPtr>> cache_;
};

class WrappingRegisterer : public Registerer {
 public:
  WrappingRegisterer(Labels labels, std::shared_ptr<Registerer> next)
      : labels_(std::move(labels)), next_(std::move(next)) {}

  Error Register(std::shared_ptr<Collector> c) override {
    if (!c) return Error::New("cannot register an empty collector");
    auto w = std::make_shared<WrappingCollector>(c, labels_);
    std::lock_guard lock(mu_);
    // The entry below is made only once next_ accepts, so a refused repeat leaves the first
    // wrapper on record.
    if (auto err = next_->Register(w)) return err;
    wrapped_[c.get()] = {c, w};
    return {};
  }

  bool Unregister(const std::shared_ptr<Collector>& c) override {
    if (!c) return false;
    std::shared_ptr<Collector> w;
    {
      std::lock_guard lock(mu_);
      auto it = wrapped_.find(c.get());
      if (it == wrapped_.end()) return false;
      // next_ must get back the very wrapper it was given, since an unchecked collector is matched
      // by pointer.
      w = it->second.second;
      wrapped_.erase(it);
    }
    return next_->Unregister(w);
  }

 private:
  Labels labels_;
  std::shared_ptr<Registerer> next_;
  std::mutex mu_;
  std::unordered_map<const Collector*, std::pair<std::shared_ptr<Collector>, std::shared_ptr<Collector>>> wrapped_;
};

}  // namespace

// Layers nest: with label b wrapped over label a, the registry receives a's wrapper around b's
// wrapper around c, and both labels are added.
std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> next) {
  return std::make_shared<WrappingRegisterer>(std::move(labels), std::move(next));
}

}  // namespace vesk::metrics
