#pragma once
// Emitters in closed loop: each sends one envelope, waits for its end, and
// sends the next, for a warm-up and then a measured window.
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "utils/error.h"

namespace vesk::bench::road {

struct LoopResult {
  int64_t measured = 0;  // ended inside the measured window
  int64_t total = 0;     // ended at all: warm-up and the tail after the window too
  double seconds = 0;    // the measured window
  std::vector<double> latency_ms;  // of the measured ones
  int64_t failed = 0;
  std::vector<std::string> failures;  // the first ten

  double Rate() const { return seconds > 0 ? static_cast<double>(measured) / seconds : 0; }
  // The q quantile of the measured latencies (0 without any).
  double QuantileMs(double q) const;
};

// `emitters` loops of one(emitter index) for warm_s, then for measure_s;
// no loop starts an envelope after the window. A loop ends at its first
// failure, so a broken road ends the line instead of spinning; one() must
// bound its own wait.
LoopResult ClosedLoop(int emitters, double warm_s, double measure_s, const std::function<utils::Error(int)>& one);

// n random bytes.
std::string RandomBytes(std::mt19937_64& rng, size_t n);

}  // namespace vesk::bench::road
