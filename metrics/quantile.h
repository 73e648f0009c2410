#pragma once
// Targeted-quantile estimator (Cormode, Korn, Muthukrishnan, Srivastava:
// "Effective Computation of Biased Quantiles over Data Streams"). Keeps a
// compressed sample list whose error bound is tight only around the wanted
// quantiles, so memory stays small for any number of observations.
// Not thread-safe: the summary serialises access.
#include <cstddef>
#include <map>
#include <vector>

namespace vesk::metrics {

class QuantileStream {
 public:
  // quantile -> allowed absolute rank error (0.99 -> 0.001).
  explicit QuantileStream(const std::map<double, double>& targets, size_t buffer = 500);

  void Insert(double v);
  // Inserts values sorted in ascending order in one merge.
  void InsertSorted(const std::vector<double>& sorted);
  // The estimate for q, which should be one of the targets; 0 when empty.
  double Query(double q);
  size_t Count() const { return buffer_.size() + static_cast<size_t>(n_); }
  void Reset();
  // Compressed samples held (for tests of the memory bound).
  size_t SampleCount() const { return samples_.size(); }

 private:
  struct Sample {
    double value;
    double width;  // g: rank distance to the previous sample
    double delta;  // rank uncertainty
  };
  struct Target {
    double quantile;
    double above;  // 2e/q: the bound's slope for ranks at or above q*n
    double below;  // 2e/(1-q): its slope below
  };

  double Invariant(double r) const;
  void Flush();
  void Merge(const std::vector<double>& sorted);
  void Compress();

  std::vector<Target> targets_;
  std::vector<double> buffer_;
  size_t buffer_cap_;
  std::vector<Sample> samples_;
  std::vector<Sample> scratch_;
  double n_ = 0;
};

}  // namespace vesk::metrics
