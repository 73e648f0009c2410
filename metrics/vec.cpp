#include "metrics/vec.h"

#include <mutex>

#include <fmt/format.h>

#include "metrics/hash.h"
#include "utils/text.h"

namespace vesk::metrics::detail {

using utils::Error;

uint64_t VecBase::HashOf(std::span<const std::string_view> values) {
  Hasher h;
  for (auto v : values) h.Add(v);
  return h.Sum();
}

bool VecBase::Same(const Child& c, std::span<const std::string_view> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (c.values[i] != values[i]) return false;
  }
  return true;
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
  {
    std::shared_lock lock(mu_);
    auto it = children_.find(h);
    if (it != children_.end()) {
      for (auto& c : it->second) {
        if (Same(c, values)) return c.metric.get();
      }
    }
  }
  std::vector<std::string> owned(values.begin(), values.end());
  auto labels = MakeLabelPairs(*desc_, owned);
  if (!labels.ok()) return labels.error();
  std::unique_lock lock(mu_);
  auto& bucket = children_[h];
  for (auto& c : bucket) {
    if (Same(c, values)) return c.metric.get();  // made meanwhile
  }
  bucket.push_back({std::move(owned), make_(desc_, std::move(labels.value()))});
  return bucket.back().metric.get();
}

utils::Result<std::vector<std::string_view>> VecBase::ValuesOf(const Labels& labels) const {
  if (auto err = CheckCount(labels.size())) return err;
  std::vector<std::string_view> values;
  for (const auto& name : desc_->variable_labels()) {
    auto it = labels.find(name);
    if (it == labels.end()) {
      return Error::New(fmt::format("label name {} missing in label map", utils::Quote(name)));
    }
    values.push_back(it->second);
  }
  return values;
}

utils::Result<SelfCollector*> VecBase::GetWith(const Labels& labels) {
  auto values = ValuesOf(labels);
  if (!values.ok()) return values.error();
  return Get(values.value());
}

bool VecBase::DeleteLabelValues(std::span<const std::string_view> values) {
  if (CheckCount(values.size())) return false;
  std::unique_lock lock(mu_);
  auto it = children_.find(HashOf(values));
  if (it == children_.end()) return false;
  auto& bucket = it->second;
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (!Same(bucket[i], values)) continue;
    retired_.push_back(std::move(bucket[i].metric));
    bucket.erase(bucket.begin() + static_cast<std::ptrdiff_t>(i));
    if (bucket.empty()) children_.erase(it);
    return true;
  }
  return false;
}

bool VecBase::Delete(const Labels& labels) {
  auto values = ValuesOf(labels);
  return values.ok() && DeleteLabelValues(values.value());
}

void VecBase::Reset() {
  std::unique_lock lock(mu_);
  for (auto& [h, bucket] : children_) {
    for (auto& c : bucket) retired_.push_back(std::move(c.metric));
  }
  children_.clear();
}

void VecBase::Collect(std::vector<Metric>& out) {
  std::shared_lock lock(mu_);
  for (auto& [h, bucket] : children_) {
    for (auto& c : bucket) {
      out.emplace_back();
      c.metric->Write(out.back());
    }
  }
}

}  // namespace vesk::metrics::detail

namespace vesk::metrics {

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
