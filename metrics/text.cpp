/*
 * Renders gathered families as text. GatherText collects, TextFormat walks the families in the
 * order given, and WriteText writes each one's header and then its samples, with the family's type
 * deciding which lines a sample becomes. Nothing is sorted or checked here; that is the gatherer's
 * work.
 */
#include "metrics/text.h"

#include <charconv>
#include <cmath>

#include "metrics/registry.h"

namespace vesk::metrics {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Catches negative zero too, which would otherwise print with a sign.
  if (v == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  // The exponent is read from the shortest form: 123456 has 5 and prints in full, 1000000 has 6
  // and prints as 1e+06, 0.00001 has -5 and prints as 1e-05.
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // Help text is not quoted, so there a quote falls through and is copied as it is.
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// name{labels,extra="x"} value
void AppendSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  std::string_view extra_name, std::string_view extra_value, std::string_view value) {
  out += name;
  out += suffix;
  if (!m.labels.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : m.labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    }
    // An empty extra_name means no extra label. The value is not escaped, so callers must pass
    // plain text such as a formatted number.
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      out += extra_value;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Counts bypass FormatFloat, which would turn 1000000 into 1e+06 and round very large values.
std::string Uint(uint64_t v) {
  std::string s;
  AppendUint(s, v);
  return s;
}

}  // namespace

void WriteText(std::string& out, const MetricFamily& f) {
  // A family without samples writes no header either.
  if (f.metrics.empty()) return;
  if (!f.help.empty()) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += '\n';
  }
  out += "# TYPE ";
  out += f.name;
  out += ' ';
  out += TypeName(f.type);
  out += '\n';
  for (const auto& m : f.metrics) {
    switch (f.type) {
      case MetricType::kSummary:
        for (const auto& q : m.quantiles) {
          AppendSample(out, f.name, "", m, "quantile", FormatFloat(q.quantile), FormatFloat(q.value));
        }
        AppendSample(out, f.name, "_sum", m, "", "", FormatFloat(m.sample_sum));
        AppendSample(out, f.name, "_count", m, "", "", Uint(m.sample_count));
        break;
      case MetricType::kHistogram:
        for (const auto& b : m.buckets) {
          AppendSample(out, f.name, "_bucket", m, "le", FormatFloat(b.upper_bound), Uint(b.cumulative_count));
        }
        // Histogram::Write leaves +Inf out of its buckets, so the closing bucket is made here from
        // the total count.
        AppendSample(out, f.name, "_bucket", m, "le", "+Inf", Uint(m.sample_count));
        AppendSample(out, f.name, "_sum", m, "", "", FormatFloat(m.sample_sum));
        AppendSample(out, f.name, "_count", m, "", "", Uint(m.sample_count));
        break;
      default:
        AppendSample(out, f.name, "", m, "", "", FormatFloat(m.value));
    }
  }
}

std::string TextFormat(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) WriteText(out, f);
  return out;
}

utils::Error GatherText(Gatherer& g, std::string& out) {
  std::vector<MetricFamily> families;
  utils::Error err = g.Gather(families);
  // Replaces out, where WriteText appends, and does so even when err is set.
  out = TextFormat(families);
  return err;
}

}  // namespace vesk::metrics
