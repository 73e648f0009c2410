/*
 * Collects observations into summaries and histograms and builds their descriptions. A summary
 * value travels from a stripe's buffer to the shared pending list and from there, sorted, into the
 * quantile streams; a scrape drains this path before it queries. Locks are taken in that same
 * order, stripe before mu_. Histograms and summaries without objectives use only atomics. Bad
 * options do not throw: they give a description that carries an error, which surfaces at
 * registration.
 */
#include "metrics/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <time.h>

#include <fmt/format.h>

#include "utils/text.h"

namespace vesk::metrics {

using utils::Error;

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> LinearBuckets(double start, double width, int count) {
  std::vector<double> out;
  // Multiplying avoids piling up rounding errors. Start 1, width 2, count 3 gives 1, 3, 5; a count
  // of zero or less gives none.
  for (int i = 0; i < count; ++i) out.push_back(start + width * i);
  return out;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  // Start 1, factor 10, count 3 gives 1, 10, 100.
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

namespace {

Error CheckReserved(std::string_view reserved, std::string_view kind, const Labels& const_labels,
                    const std::vector<std::string>& variable_labels) {
  bool clash = const_labels.count(std::string(reserved)) > 0 ||
               std::find(variable_labels.begin(), variable_labels.end(), reserved) != variable_labels.end();
  if (!clash) return {};
  return Error::New(fmt::format("{} is not allowed as label name in {}", utils::Quote(reserved), kind));
}

}  // namespace

DescPtr SummaryDesc(const SummaryOpts& o, std::vector<std::string> variable_labels) {
  if (auto err = CheckReserved("quantile", "summaries", o.const_labels, variable_labels)) {
    return std::make_shared<const Desc>(err);
  }
  for (auto [q, e] : o.objectives) {
    // Written as negated comparisons so that NaN is refused too.
    if (!(q >= 0 && q <= 1) || !(e >= 0)) {
      return std::make_shared<const Desc>(Error::New(fmt::format("invalid quantile objective {} with error {}", q, e)));
    }
  }
  return NewDesc(BuildFQName(o.namespace_name, o.subsystem, o.name), o.help, std::move(variable_labels),
                 o.const_labels);
}

DescPtr HistogramDesc(const HistogramOpts& o, std::vector<std::string> variable_labels) {
  if (auto err = CheckReserved("le", "histograms", o.const_labels, variable_labels)) {
    return std::make_shared<const Desc>(err);
  }
  for (size_t i = 1; i < o.buckets.size(); ++i) {
    // Equal neighbours fail as well as falling ones. Lists of no or one bound skip the loop.
    if (!(o.buckets[i - 1] < o.buckets[i])) {
      return std::make_shared<const Desc>(Error::New("histogram buckets must be in increasing order"));
    }
  }
  return NewDesc(BuildFQName(o.namespace_name, o.subsystem, o.name), o.help, std::move(variable_labels),
                 o.const_labels);
}

namespace {

constexpr size_t kStripes = 8;

// Age buckets last minutes: a clock of a few milliseconds' resolution is
// plenty and costs a fraction of the precise one.
std::chrono::steady_clock::time_point CoarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Threads are numbered in order of first use and keep their stripe for life, the same in every
// summary; the first and ninth thread share stripe 0.
size_t StripeOfThread() {
  static std::atomic<size_t> next{0};
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

}  // namespace

// The alignment keeps neighbouring stripes off each other's cache line. expiry is a copy of the
// summary's expiry_, so Observe can test it without taking mu_.
struct alignas(64) Summary::Stripe {
  std::mutex mu;
  std::vector<double> buf;
  Clock::time_point expiry;
};

Summary::Summary(DescPtr desc, std::vector<LabelPair> labels, const SummaryOpts& opts)
    : SelfCollector(std::move(desc), std::move(labels)) {
  for (auto [q, e] : opts.objectives) ranks_.push_back(q);
  // Without objectives there are no streams or stripes, so Observe and Write must branch on ranks_
  // before touching them.
  if (ranks_.empty()) return;
  int buckets = std::max(opts.age_buckets, 1);
  auto max_age = opts.max_age > Clock::duration::zero() ? opts.max_age : std::chrono::minutes(10);
  stream_duration_ = std::chrono::duration_cast<Clock::duration>(max_age) / buckets;
  stripe_cap_ = std::max<size_t>(opts.buf_cap / 4, 16);
  pending_cap_ = std::max<size_t>(opts.buf_cap, 1);
  // Room for a nearly full list plus one whole stripe, so Fold never reallocates: a buf_cap of 500
  // gives stripes of 125 and at most 499 + 125 values.
  pending_.reserve(pending_cap_ + stripe_cap_);
  for (int i = 0; i < buckets; ++i) streams_.emplace_back(opts.objectives);
  expiry_ = CoarseNow() + stream_duration_;
  head_expiry_ = expiry_;
  stripes_ = std::make_unique<Stripe[]>(kStripes);
  for (size_t i = 0; i < kStripes; ++i) stripes_[i].expiry = expiry_;
}

// Defined here because destroying stripes_ needs the complete Stripe type.
Summary::~Summary() = default;

void Summary::Observe(double v) {
  if (ranks_.empty()) {
    plain_sum_.fetch_add(v, std::memory_order_relaxed);
    plain_count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Stripe& s = stripes_[StripeOfThread()];
  std::lock_guard lock(s.mu);
  auto now = CoarseNow();
  // The age bucket ended: what is buffered belongs to it, not to v's.
  if (now > s.expiry) Fold(s, now);
  if (s.buf.capacity() == 0) s.buf.reserve(stripe_cap_);  // once per stripe
  s.buf.push_back(v);
  if (s.buf.size() >= stripe_cap_) Fold(s, now);
}

void Summary::Fold(Stripe& s, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Values of an ended bucket go in before the window moves.
  if (now > expiry_) FlushPending();
  for (double v : s.buf) {
    pending_.push_back(v);
    // Lifetime totals: Advance never takes anything back from them, only the quantiles age.
    ++count_;
    sum_ += v;
  }
  s.buf.clear();
  if (pending_.size() >= pending_cap_) FlushPending();
  Advance(now);
  // Without the new deadline, each later Observe on this stripe would find its bucket ended and
  // fold again.
  s.expiry = expiry_;
}

// Sorted once, merged into every stream.
void Summary::FlushPending() {
  if (pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end());
  for (auto& stream : streams_) stream.InsertSorted(pending_);
  pending_.clear();
}

// Moves the window to now: the streams whose bucket has ended are cleared
// and become the newest.
void Summary::Advance(Clock::time_point now) {
  if (now > expiry_) FlushPending();
  while (now > expiry_) expiry_ += stream_duration_;
  // Both ends move in steps of stream_duration_ from the same start, so they meet exactly. After
  // three idle steps three streams are cleared; after as many steps as there are streams, all are.
  while (head_expiry_ != expiry_) {
    streams_[head_].Reset();
    head_ = (head_ + 1) % streams_.size();
    head_expiry_ += stream_duration_;
  }
}

void Summary::Write(Metric& out) {
  WriteHead(out, MetricType::kSummary);
  if (ranks_.empty()) {
    out.sample_count = plain_count_.load(std::memory_order_relaxed);
    out.sample_sum = plain_sum_.load(std::memory_order_relaxed);
    return;
  }
  auto now = CoarseNow();
  // Each stripe is released before the next, and mu_ is not held while waiting for one, which
  // keeps the lock order. Values arriving after their stripe's turn may wait for the next scrape.
  for (size_t i = 0; i < kStripes; ++i) {
    std::lock_guard lock(stripes_[i].mu);
    Fold(stripes_[i], now);
  }
  std::lock_guard lock(mu_);
  FlushPending();
  // The window moves on even without traffic.
  Advance(now);
  out.sample_count = count_;
  out.sample_sum = sum_;
  auto& head = streams_[head_];
  for (double q : ranks_) {
    // An empty window has no quantiles and reports NaN, though count and sum stay.
    double v = head.Count() == 0 ? std::numeric_limits<double>::quiet_NaN() : head.Query(q);
    out.quantiles.push_back({q, v});
  }
}

Histogram::Histogram(DescPtr desc, std::vector<LabelPair> labels, std::vector<double> bounds)
    : SelfCollector(std::move(desc), std::move(labels)), bounds_(std::move(bounds)) {
  // The overflow slot already stands for +Inf; keeping the bound would make the text output write
  // that bucket twice.
  if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v. With bounds 1, 2.5, 5, the value 2.5 goes to slot 1 and 7
  // to slot 3, the overflow slot.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::Write(Metric& out) {
  WriteHead(out, MetricType::kHistogram);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Slots hold separate counts and are summed only here: 2, 1, 0 and overflow 3 give buckets 2,
    // 3, 3 and a count of 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.buckets.push_back({bounds_[i], cumulative});
  }
  // The count is the sum of the buckets, so the two always agree.
  out.sample_count = cumulative + counts_[bounds_.size()].load(std::memory_order_relaxed);
  out.sample_sum = sum_.load(std::memory_order_relaxed);
}

std::shared_ptr<Summary> NewSummary(const SummaryOpts& opts) {
  DescPtr desc = SummaryDesc(opts, {});
  // Copied before desc is moved from on the next line.
  std::vector<LabelPair> labels = desc->const_labels();
  return std::make_shared<Summary>(std::move(desc), std::move(labels), opts);
}

std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts) {
  DescPtr desc = HistogramDesc(opts, {});
  std::vector<LabelPair> labels = desc->const_labels();
  return std::make_shared<Histogram>(std::move(desc), std::move(labels), opts.buckets);
}

}  // namespace vesk::metrics
