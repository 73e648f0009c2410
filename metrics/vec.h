#pragma once
// Vectors: one family, one child metric per combination of variable label
// values. A child is made on first use and then found without allocation
// under a shared lock; references to children stay valid for the life of
// the vector, even after Delete or Reset (removed children are retired,
// not freed).
#include <array>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/desc.h"
#include "metrics/opts.h"
#include "metrics/summary.h"
#include "metrics/value.h"

namespace vesk::metrics {

namespace detail {

// The type-independent part: lookup, creation, removal, collection.
// Lookups read an open-addressing table without any lock; creation,
// removal and scrapes serialise on one mutex. Tables and children are only
// freed with the vector, so a reader never sees freed memory.
class VecBase : public Collector {
 public:
  using Factory = std::function<std::unique_ptr<SelfCollector>(DescPtr, std::vector<LabelPair>)>;
  VecBase(DescPtr desc, Factory make);
  ~VecBase() override;

  const DescPtr& desc() const { return desc_; }
  void Describe(std::vector<DescPtr>& out) override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) override;

  bool DeleteLabelValues(std::span<const std::string_view> values);
  bool Delete(const Labels& labels);
  // Removes every child.
  void Reset();

 protected:
  utils::Result<SelfCollector*> Get(std::span<const std::string_view> values);
  utils::Result<SelfCollector*> GetWith(const Labels& labels);
  utils::Result<SelfCollector*> GetOwned(const std::vector<std::string>& values);

 private:
  struct Child {
    uint64_t hash;
    std::vector<std::string> values;
    std::unique_ptr<SelfCollector> metric;
  };
  struct Table;
  utils::Error CheckCount(size_t n) const;
  // Views of the values in label order, in `small` when they fit (so a
  // lookup does not allocate), else in `big`.
  utils::Result<std::span<const std::string_view>> ValuesOf(const Labels& labels,
                                                            std::array<std::string_view, 16>& small,
                                                            std::vector<std::string_view>& big) const;
  static uint64_t HashOf(std::span<const std::string_view> values);
  static bool Same(const Child& c, std::span<const std::string_view> values);
  // The slot holding these values, or the first empty slot after them.
  static size_t Find(const Table& t, uint64_t hash, std::span<const std::string_view> values, Child** found);
  void Insert(Child* c);  // under mu_
  // Stands in for a removed child, so probing goes on past it.
  static Child* Tombstone();

  DescPtr desc_;
  Factory make_;
  std::atomic<Table*> table_;
  std::mutex mu_;
  size_t live_ = 0;  // under mu_
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<Child>> children_;  // every child ever made
};

}  // namespace detail

template <class M>
class MetricVec : public detail::VecBase {
 public:
  using VecBase::VecBase;

  // The child for these values, in the order of the variable labels;
  // raises when their count is wrong or one is not UTF-8.
  M& WithLabelValues(std::span<const std::string_view> values) { return *static_cast<M*>(Get(values).value()); }
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  template <class... S>
    requires(std::convertible_to<const S&, std::string_view> && ...)
  M& WithLabelValues(const S&... values) {
    std::array<std::string_view, sizeof...(S)> a{std::string_view(values)...};
    return WithLabelValues(std::span<const std::string_view>(a));
  }
  M& WithLabelValues(const std::vector<std::string>& values) { return *static_cast<M*>(GetOwned(values).value()); }
  // The child for label name -> value; raises like WithLabelValues.
  M& With(const Labels& labels) { return *static_cast<M*>(GetWith(labels).value()); }

  // The same, returning the error instead of raising it.
  utils::Result<M*> GetMetricWithLabelValues(std::span<const std::string_view> values) { return Cast(Get(values)); }
  utils::Result<M*> GetMetricWith(const Labels& labels) { return Cast(GetWith(labels)); }

 private:
  static utils::Result<M*> Cast(utils::Result<SelfCollector*> r) {
    if (!r.ok()) return r.error();
    return static_cast<M*>(r.value());
  }
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using SummaryVec = MetricVec<Summary>;
using HistogramVec = MetricVec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const CounterOpts& opts, std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(const GaugeOpts& opts, std::vector<std::string> label_names);
std::shared_ptr<SummaryVec> NewSummaryVec(const SummaryOpts& opts, std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);

}  // namespace vesk::metrics
