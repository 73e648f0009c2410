#pragma once
// The Prometheus text exposition format, version 0.0.4.
#include <string>
#include <string_view>
#include <vector>

#include "metrics/desc.h"
#include "utils/error.h"

namespace vesk::metrics {

class Gatherer;

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Shortest text that reads back to v, in the exposition's forms: "+Inf",
// "-Inf", "NaN", exponent form from 1e+06 up and below 1e-04.
std::string FormatFloat(double v);

void WriteText(std::string& out, const MetricFamily& family);
std::string TextFormat(const std::vector<MetricFamily>& families);

// Gathers g and renders it; the text holds what could be gathered even
// when an error is returned.
utils::Error GatherText(Gatherer& g, std::string& out);

}  // namespace vesk::metrics
