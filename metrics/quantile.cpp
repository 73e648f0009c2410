#include "metrics/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::metrics {

QuantileStream::QuantileStream(const std::map<double, double>& targets, size_t buffer)
    : buffer_cap_(std::max<size_t>(buffer, 1)) {
  for (auto [q, e] : targets) targets_.push_back({q, 2 * e / q, 2 * e / (1 - q)});
  buffer_.reserve(buffer_cap_);
}

// f(r, n) of the paper for targeted quantiles: the largest rank error that
// still meets every target's bound at rank r.
double QuantileStream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const auto& t : targets_) {
    double f = t.quantile * n_ <= r ? t.above * r : t.below * (n_ - r);
    m = std::min(m, f);
  }
  return m;
}

void QuantileStream::Insert(double v) {
  buffer_.push_back(v);
  if (buffer_.size() >= buffer_cap_) Flush();
}

void QuantileStream::Flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end());
  Merge(buffer_);
  buffer_.clear();
  Compress();
}

void QuantileStream::InsertSorted(const std::vector<double>& sorted) {
  Flush();
  if (sorted.empty()) return;
  Merge(sorted);
  Compress();
}

// Merges the sorted buffer into the sample list in one pass.
void QuantileStream::Merge(const std::vector<double>& sorted) {
  scratch_.clear();
  scratch_.reserve(samples_.size() + buffer_.size());
  double r = 0;
  size_t i = 0;
  for (double v : sorted) {
    while (i < samples_.size() && samples_[i].value <= v) {
      r += samples_[i].width;
      scratch_.push_back(samples_[i++]);
    }
    double delta = 0;
    // A new minimum or maximum is exact; anything inside gets the bound.
    if (i < samples_.size() && !scratch_.empty()) delta = std::max(0.0, std::floor(Invariant(r)) - 1);
    scratch_.push_back({v, 1, delta});
    n_ += 1;
    r += 1;
  }
  for (; i < samples_.size(); ++i) scratch_.push_back(samples_[i]);
  samples_.swap(scratch_);
}

void QuantileStream::Compress() {
  if (samples_.size() < 3) return;
  // Walks down from the maximum, folding a sample into its successor while
  // the merged sample stays within the error bound. The minimum is kept so
  // that low quantiles never report more than the smallest observation.
  scratch_.clear();
  Sample x = samples_.back();
  double r = n_ - 1 - x.width;
  for (size_t i = samples_.size() - 1; i-- > 1;) {
    const Sample c = samples_[i];
    if (c.width + x.width + x.delta <= Invariant(r)) {
      x.width += c.width;
    } else {
      scratch_.push_back(x);
      x = c;
    }
    r -= c.width;
  }
  scratch_.push_back(x);
  scratch_.push_back(samples_.front());
  std::reverse(scratch_.begin(), scratch_.end());
  samples_.swap(scratch_);
}

double QuantileStream::Query(double q) {
  if (samples_.empty()) {
    // Too few observations for a flush: exact answer from the buffer.
    if (buffer_.empty()) return 0;
    std::sort(buffer_.begin(), buffer_.end());
    auto i = static_cast<size_t>(std::ceil(static_cast<double>(buffer_.size()) * q));
    if (i > 0) --i;
    return buffer_[std::min(i, buffer_.size() - 1)];
  }
  Flush();
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &samples_[0];
  double r = 0;
  for (size_t i = 1; i < samples_.size(); ++i) {
    const Sample& c = samples_[i];
    r += p->width;
    if (r + c.width + c.delta > t) return p->value;
    p = &c;
  }
  return p->value;
}

void QuantileStream::Reset() {
  samples_.clear();
  buffer_.clear();
  n_ = 0;
}

}  // namespace vesk::metrics
