/*
 * Keeps single samples in relaxed atomics and copies them, with their description and labels, into
 * a Metric on collection. Collect appends an empty Metric and lets the virtual Write of the
 * concrete type fill it in place. The function-backed variant takes the same path but calls its
 * callback instead of reading a stored number.
 */
#include "metrics/value.h"

#include <chrono>
#include <cmath>

#include "utils/error.h"

namespace vesk::metrics {

void SelfCollector::Collect(std::vector<Metric>& out) {
  out.emplace_back();
  Write(out.back());
}

void SelfCollector::WriteHead(Metric& out, MetricType type) const {
  out.desc = desc_;
  out.type = type;
  out.labels = labels_;
}

void Counter::Add(double v) {
  if (v < 0) throw utils::Exception("counter cannot decrease in value");
  // The bound keeps the cast within uint64_t. Add(3) raises ints_ by 3, while Add(2.5) truncates
  // to 2, fails the comparison and goes to floats_, so Value() then gives 5.5.
  if (v < 1e18) {
    auto whole = static_cast<uint64_t>(v);
    if (static_cast<double>(whole) == v) {
      ints_.fetch_add(whole, std::memory_order_relaxed);
      return;
    }
  }
  floats_.fetch_add(v, std::memory_order_relaxed);
}

double Counter::Value() const {
  // The two loads are not one snapshot, but an Add changes just one of the atomics, so it is never
  // seen half done.
  return static_cast<double>(ints_.load(std::memory_order_relaxed)) + floats_.load(std::memory_order_relaxed);
}

void Counter::Write(Metric& out) {
  WriteHead(out, MetricType::kCounter);
  out.value = Value();
}

void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

void Gauge::Write(Metric& out) {
  WriteHead(out, MetricType::kGauge);
  out.value = Value();
}

DescPtr DescFromOpts(const Opts& opts, std::vector<std::string> variable_labels) {
  return NewDesc(BuildFQName(opts.namespace_name, opts.subsystem, opts.name), opts.help, std::move(variable_labels),
                 opts.const_labels);
}

namespace {

template <class M>
std::shared_ptr<M> NewSingle(const Opts& opts) {
  DescPtr desc = DescFromOpts(opts);
  // Copied before desc is moved below, because the evaluation order of function arguments is
  // unspecified.
  std::vector<LabelPair> labels = desc->const_labels();
  return std::make_shared<M>(std::move(desc), std::move(labels));
}

class ValueFunc : public SelfCollector {
 public:
  ValueFunc(DescPtr desc, MetricType type, std::function<double()> fn)
      : SelfCollector(desc, desc->const_labels()), type_(type), fn_(std::move(fn)) {}
  void Write(Metric& out) override {
    WriteHead(out, type_);
    // Called anew for each Write and without a lock, so fn must cope with overlapping collections.
    out.value = fn_();
  }

 private:
  MetricType type_;
  std::function<double()> fn_;
};

}  // namespace

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts) { return NewSingle<Counter>(opts); }
std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts) { return NewSingle<Gauge>(opts); }

std::shared_ptr<Collector> NewGaugeFunc(const GaugeOpts& opts, std::function<double()> fn) {
  return std::make_shared<ValueFunc>(DescFromOpts(opts), MetricType::kGauge, std::move(fn));
}
std::shared_ptr<Collector> NewCounterFunc(const CounterOpts& opts, std::function<double()> fn) {
  return std::make_shared<ValueFunc>(DescFromOpts(opts), MetricType::kCounter, std::move(fn));
}

}  // namespace vesk::metrics
