#pragma once
// Options of the metric kinds. The family name is namespace, subsystem and
// name joined by "_" (empty parts skipped).
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "metrics/desc.h"

namespace vesk::metrics {

struct Opts {
  std::string namespace_name{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
};
using CounterOpts = Opts;
using GaugeOpts = Opts;

// Objectives: quantile -> allowed error; none gives count and sum only.
// The sliding window is max_age long, kept in age_buckets streams that
// rotate one by one.
struct SummaryOpts {
  std::string namespace_name{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
  std::map<double, double> objectives{};
  std::chrono::nanoseconds max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  size_t buf_cap = 500;
};

// A duration as observed by summaries and histograms: whole seconds plus
// the remaining nanoseconds divided by 10^9.
inline double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// The usual latency buckets in seconds.
std::vector<double> DefBuckets();
std::vector<double> LinearBuckets(double start, double width, int count);
std::vector<double> ExponentialBuckets(double start, double factor, int count);

struct HistogramOpts {
  std::string namespace_name{};
  std::string subsystem{};
  std::string name{};
  std::string help{};
  Labels const_labels{};
  std::vector<double> buckets = DefBuckets();  // upper bounds; +Inf is implied
};

}  // namespace vesk::metrics
