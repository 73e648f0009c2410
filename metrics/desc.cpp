/*
 * Builds metric descriptions and turns them, with label values supplied at collection time, into
 * samples. A Desc checks its names once, in the constructor, and keeps the first error instead of
 * throwing; the sample builders return that error when the description is used. NewConstMetric,
 * NewConstSummary and NewConstHistogram share NewBase, which pairs labels through MakeLabelPairs,
 * and then fill in the fields for their own type. Samples hold a shared pointer to their immutable
 * description.
 */
#include "metrics/desc.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "metrics/hash.h"
#include "utils/text.h"

namespace vesk::metrics {

using utils::Error;
using utils::Quote;

// The switch has no default; kUntyped, like a value outside the enum, reaches the final return.
std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A colon is allowed at any position, a digit anywhere but first: "a:1" passes, "1a" and the empty
// string fail.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

// Unlike metric names, label names may not contain a colon, and a leading "__" is refused.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

// ("", "http", "requests") gives "http_requests". An empty name gives an empty result whatever the
// other parts are, and ValidMetricName then rejects it.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

Desc::Desc(utils::Error err) : err_(std::move(err)) {}

// Each early return leaves id_ and dim_hash_ at 0, so check err() before relying on either hash.
Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels, const Labels& const_labels)
    : fq_name_(std::move(fq_name)), help_(std::move(help)), variable_labels_(std::move(variable_labels)) {
  for (const auto& [k, v] : const_labels) const_labels_.push_back({k, v});
  if (!ValidMetricName(fq_name_)) {
    err_ = Error::New(fmt::format("{} is not a valid metric name", Quote(fq_name_)));
    return;
  }
  // The views point into const_labels_ and variable_labels_, so neither vector may change while
  // this set is in use.
  std::set<std::string_view> names;
  Hasher id;
  id.Add(fq_name_);
  for (const auto& l : const_labels_) {
    if (!ValidLabelName(l.name)) {
      err_ = Error::New(fmt::format("{} is not a valid label name for metric {}", Quote(l.name), Quote(fq_name_)));
      return;
    }
    if (!utils::ValidUTF8(l.value)) {
      err_ = Error::New(fmt::format("label value {} is not valid UTF-8", Quote(l.value)));
      return;
    }
    names.insert(l.name);
    // Only the value is hashed, in label name order. {a="1"} and {b="1"} under one metric name
    // therefore share an id, and it is dim_hash_ that tells them apart.
    id.Add(l.value);
  }
  for (const auto& name : variable_labels_) {
    if (!ValidLabelName(name)) {
      err_ = Error::New(fmt::format("{} is not a valid label name for metric {}", Quote(name), Quote(fq_name_)));
      return;
    }
    // Constant names come from map keys and are already unique, so a failed insert means a
    // variable label repeats a constant one or an earlier variable one.
    if (!names.insert(name).second) {
      err_ = Error::New(fmt::format("duplicate label names in constant and variable labels for metric {}",
                                    Quote(fq_name_)));
      return;
    }
  }
  id_ = id.Sum();
  Hasher dim;
  dim.Add(help_);
  // Constant and variable names are merged here, so neither declaration order nor the kind of a
  // label affects the hash: constant a with variable b matches constant b with variable a if the
  // help is equal.
  for (auto name : names) dim.Add(name);  // std::set iterates sorted
  dim_hash_ = dim.Sum();
}

std::string Desc::String() const {
  std::string consts;
  for (const auto& l : const_labels_) {
    if (!consts.empty()) consts += ',';
    consts += l.name + "=" + Quote(l.value);
  }
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{{}}}, variableLabels: {}}}", Quote(fq_name_),
                     Quote(help_), consts, utils::FormatList(variable_labels_));
}

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                const Labels& const_labels) {
  return std::make_shared<const Desc>(std::move(fq_name), std::move(help), std::move(variable_labels), const_labels);
}

// Values match variable labels by position in declaration order, and sorting comes last. With
// constant zone="z", variable labels [code, app] and values ["200", "x"], the result is app="x",
// code="200", zone="z".
utils::Result<std::vector<LabelPair>> MakeLabelPairs(const Desc& desc, std::span<const std::string> values) {
  if (values.size() != desc.variable_labels().size()) {
    return Error::New(fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                                  desc.variable_labels().size(), values.size(),
                                  utils::FormatList(std::vector<std::string>(values.begin(), values.end()))));
  }
  std::vector<LabelPair> pairs;
  pairs.reserve(desc.const_labels().size() + values.size());
  pairs = desc.const_labels();
  for (size_t i = 0; i < values.size(); ++i) {
    if (!utils::ValidUTF8(values[i])) {
      return Error::New(fmt::format("label value {} is not valid UTF-8", Quote(values[i])));
    }
    pairs.push_back({desc.variable_labels()[i], values[i]});
  }
  std::sort(pairs.begin(), pairs.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return pairs;
}

namespace {

// The pointer must not be null. The description's own error is returned first, since its labels
// may be invalid or duplicated.
utils::Result<Metric> NewBase(const DescPtr& desc, MetricType type, std::span<const std::string> label_values) {
  if (desc->err()) return desc->err();
  auto pairs = MakeLabelPairs(*desc, label_values);
  if (!pairs.ok()) return pairs.error();
  Metric m;
  m.desc = desc;
  m.type = type;
  m.labels = std::move(pairs.value());
  return m;
}

}  // namespace

utils::Result<Metric> NewConstMetric(const DescPtr& desc, MetricType type, double value,
                                     std::span<const std::string> label_values) {
  // These types need a count and a sum, which one value cannot supply; NewConstSummary and
  // NewConstHistogram build them.
  if (type == MetricType::kSummary || type == MetricType::kHistogram) {
    return Error::New("a constant metric of one value cannot be a summary or a histogram");
  }
  auto m = NewBase(desc, type, label_values);
  if (m.ok()) m->value = value;
  return m;
}

Metric MustNewConstMetric(const DescPtr& desc, MetricType type, double value,
                          std::span<const std::string> label_values) {
  return std::move(NewConstMetric(desc, type, value, label_values).value());
}

utils::Result<Metric> NewConstSummary(const DescPtr& desc, uint64_t count, double sum,
                                      const std::map<double, double>& quantiles,
                                      std::span<const std::string> label_values) {
  auto m = NewBase(desc, MetricType::kSummary, label_values);
  if (!m.ok()) return m;
  m->sample_count = count;
  m->sample_sum = sum;
  // Map iteration gives the ascending order that Metric::quantiles promises.
  for (auto [q, v] : quantiles) m->quantiles.push_back({q, v});
  return m;
}

utils::Result<Metric> NewConstHistogram(const DescPtr& desc, uint64_t count, double sum,
                                        const std::map<double, uint64_t>& cumulative_buckets,
                                        std::span<const std::string> label_values) {
  auto m = NewBase(desc, MetricType::kHistogram, label_values);
  if (!m.ok()) return m;
  m->sample_count = count;
  m->sample_sum = sum;
  // Counts are copied as already cumulative, not added up. With {0.1: 3, 1: 5, +Inf: 7}, the
  // stored buckets are 3 and 5, and the total comes from the count argument, not from the 7.
  for (auto [b, c] : cumulative_buckets) {
    if (b == std::numeric_limits<double>::infinity()) continue;  // implied by the count
    m->buckets.push_back({b, c});
  }
  return m;
}

}  // namespace vesk::metrics
