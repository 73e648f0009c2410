#pragma once
// Descriptions of metric families and the collected samples that scrapes
// turn into the text exposition.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vesk::metrics {

// Label name to value; a std::map so that iteration is in name order.
using Labels = std::map<std::string, std::string>;

struct LabelPair {
  std::string name;
  std::string value;
};
inline bool operator==(const LabelPair& a, const LabelPair& b) { return a.name == b.name && a.value == b.value; }

enum class MetricType { kCounter, kGauge, kSummary, kHistogram, kUntyped };
// "counter", "gauge", "summary", "histogram", "untyped".
std::string_view TypeName(MetricType t);

// Name validity as the exposition format defines it.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// Namespace, subsystem and name joined by "_", skipping empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// What a family looks like: name, help, constant labels and the names of its
// variable labels. A description with a bad name or label carries that
// error, and registering a collector that announces it fails with it.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels, const Labels& const_labels);
  // A description that only carries an error.
  explicit Desc(utils::Error err);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  // Sorted by name.
  const std::vector<LabelPair>& const_labels() const { return const_labels_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Identity within a registry: name and constant label values.
  uint64_t id() const { return id_; }
  // Help and every label name: must agree between descriptions of one name.
  uint64_t dim_hash() const { return dim_hash_; }
  const utils::Error& err() const { return err_; }
  // For error texts: Desc{fqName: "x", help: "y", constLabels: {a="b"}, variableLabels: [c]}.
  std::string String() const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<LabelPair> const_labels_;
  std::vector<std::string> variable_labels_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
  utils::Error err_;
};
using DescPtr = std::shared_ptr<const Desc>;

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                const Labels& const_labels = {});

struct Quantile {
  double quantile = 0;
  double value = 0;
};
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One collected sample set: the value of a counter, gauge or untyped metric,
// or the count, sum and quantiles or buckets of a summary or histogram.
struct Metric {
  DescPtr desc;
  MetricType type = MetricType::kUntyped;
  std::vector<LabelPair> labels;  // constant and variable, sorted by name
  double value = 0;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;  // ascending
  std::vector<Bucket> buckets;      // ascending, +Inf implied by sample_count
};

// All samples of one name, as gathered from a registry.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// The constant labels of desc and its variable labels with these values,
// sorted by name. Fails when the count of values does not match or a value
// is not UTF-8.
utils::Result<std::vector<LabelPair>> MakeLabelPairs(const Desc& desc, std::span<const std::string> values);

// Samples built by collectors at scrape time.
utils::Result<Metric> NewConstMetric(const DescPtr& desc, MetricType type, double value,
                                     std::span<const std::string> label_values = {});
// Raises the error of NewConstMetric.
Metric MustNewConstMetric(const DescPtr& desc, MetricType type, double value,
                          std::span<const std::string> label_values = {});
utils::Result<Metric> NewConstSummary(const DescPtr& desc, uint64_t count, double sum,
                                      const std::map<double, double>& quantiles,
                                      std::span<const std::string> label_values = {});
utils::Result<Metric> NewConstHistogram(const DescPtr& desc, uint64_t count, double sum,
                                        const std::map<double, uint64_t>& cumulative_buckets,
                                        std::span<const std::string> label_values = {});

// Something that announces descriptions and produces samples at scrape
// time. Both may be called from several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  // Every description this collector can produce; none makes it an
  // unchecked collector, registered without consistency checks.
  virtual void Describe(std::vector<DescPtr>& out) = 0;
  virtual void Collect(std::vector<Metric>& out) = 0;
};

}  // namespace vesk::metrics
