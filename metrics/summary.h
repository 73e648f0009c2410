#pragma once
// Summaries: count, sum and quantiles over a sliding window.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/opts.h"
#include "metrics/quantile.h"
#include "metrics/value.h"

namespace vesk::metrics {

// Observations go to small preallocated buffers, one of several picked by
// thread, each under its own short lock, so threads rarely meet. A buffer
// is folded into the quantile streams when it is full, when its age bucket
// ends, or at a scrape. The window is max_age long in age_buckets streams:
// every observation goes into each stream, the oldest stream answers
// queries, and every max_age/age_buckets the oldest is cleared and becomes
// the newest.
class Summary : public SelfCollector {
 public:
  Summary(DescPtr desc, std::vector<LabelPair> labels, const SummaryOpts& opts);
  ~Summary() override;
  void Observe(double v);
  void Write(Metric& out) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Stripe;
  void Fold(Stripe& s, Clock::time_point now);  // under s's lock
  void Advance(Clock::time_point now);          // under mu_
  void FlushPending();                          // under mu_

  std::vector<double> ranks_;
  Clock::duration stream_duration_{};
  // Objective-free summaries keep only these two.
  alignas(64) std::atomic<uint64_t> plain_count_{0};
  std::atomic<double> plain_sum_{0};

  std::unique_ptr<Stripe[]> stripes_;
  size_t stripe_cap_ = 0;

  alignas(64) std::mutex mu_;  // guards the rest; taken after a stripe's lock
  std::vector<double> pending_;  // folded, not yet in the streams
  size_t pending_cap_ = 0;
  std::vector<QuantileStream> streams_;
  size_t head_ = 0;
  Clock::time_point head_expiry_;  // end of the head stream's bucket
  Clock::time_point expiry_;       // end of the newest bucket
  uint64_t count_ = 0;
  double sum_ = 0;
};

// Counts of observations at or below each bound, with their sum.
class Histogram : public SelfCollector {
 public:
  Histogram(DescPtr desc, std::vector<LabelPair> labels, std::vector<double> bounds);
  void Observe(double v);
  void Write(Metric& out) override;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  alignas(64) std::atomic<double> sum_{0};
};

std::shared_ptr<Summary> NewSummary(const SummaryOpts& opts);
std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts);

// The description of a summary or histogram family, carrying an error when
// a label clashes with "quantile" or "le" or the bounds are not increasing.
DescPtr SummaryDesc(const SummaryOpts& opts, std::vector<std::string> variable_labels);
DescPtr HistogramDesc(const HistogramOpts& opts, std::vector<std::string> variable_labels);

}  // namespace vesk::metrics
