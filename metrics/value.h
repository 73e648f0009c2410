#pragma once
// Counters and gauges: one atomic value each, safe for any number of
// threads, no lock and no allocation when recording.
#include <atomic>
#include <functional>
#include <memory>

#include "metrics/desc.h"
#include "metrics/opts.h"

namespace vesk::metrics {

// The shared part of every metric that holds its own sample: its
// description and its labels, fixed at creation.
class SelfCollector : public Collector {
 public:
  SelfCollector(DescPtr desc, std::vector<LabelPair> labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}
  const DescPtr& desc() const { return desc_; }
  void Describe(std::vector<DescPtr>& out) override { out.push_back(desc_); }
  void Collect(std::vector<Metric>& out) override;
  // Fills out with the current sample.
  virtual void Write(Metric& out) = 0;

 protected:
  void WriteHead(Metric& out, MetricType type) const;

 private:
  DescPtr desc_;
  std::vector<LabelPair> labels_;
};

// A value that only goes up.
class Counter : public SelfCollector {
 public:
  using SelfCollector::SelfCollector;
  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Raises for a negative v: a counter never decreases.
  void Add(double v);
  double Value() const;
  void Write(Metric& out) override;

 private:
  // Whole increments stay exact in an integer; fractions go to a double.
  // On a line of their own: readers of the neighbouring memory (the label
  // lookup) must not pay for the writes.
  alignas(64) std::atomic<uint64_t> ints_{0};
  std::atomic<double> floats_{0};
};

// A value that goes up and down.
class Gauge : public SelfCollector {
 public:
  using SelfCollector::SelfCollector;
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  // Seconds since the Unix epoch.
  void SetToCurrentTime();
  double Value() const { return v_.load(std::memory_order_relaxed); }
  void Write(Metric& out) override;

 private:
  alignas(64) std::atomic<double> v_{0};
};

// A description from options, with extra variable labels.
DescPtr DescFromOpts(const Opts& opts, std::vector<std::string> variable_labels = {});

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts);
std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts);

// A value read from fn at every scrape; fn runs on the scraping thread.
std::shared_ptr<Collector> NewGaugeFunc(const GaugeOpts& opts, std::function<double()> fn);
std::shared_ptr<Collector> NewCounterFunc(const CounterOpts& opts, std::function<double()> fn);

}  // namespace vesk::metrics
