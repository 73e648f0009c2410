/*
 * Times repeated calls from concurrent emitters and reduces their latencies to quantiles. Each
 * emitter thread gathers its own samples and merges them into the shared result under a mutex
 * once, when its loop ends. Payload bytes come from a generator the caller owns.
 */
#include "bench/road/closed_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace vesk::bench::road {

using Clock = std::chrono::steady_clock;

double LoopResult::QuantileMs(double q) const {
  if (latency_ms.empty()) return 0;
  std::vector<double> v = latency_ms;
  // Nearest rank, zero-based: q = 0.99 over 50 samples gives ceil(49.5) - 1 = 49, the largest.
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

LoopResult ClosedLoop(int emitters, double warm_s, double measure_s, const std::function<utils::Error(int)>& one) {
  LoopResult r;
  std::mutex mu;
  const auto start = Clock::now();
  const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm_s));
  const auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(measure_s));
  std::vector<std::thread> loops;
  for (int e = 0; e < emitters; ++e) {
    // The index is copied because the loop variable moves on; one() runs concurrently, so state it
    // shares between indices needs its own locking.
    loops.emplace_back([&, e] {
      std::vector<double> mine;
      int64_t measured = 0, total = 0;
      utils::Error failure;
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        if (auto err = one(e)) {
          failure = err;
          break;
        }
        const auto t1 = Clock::now();
        ++total;
        // The end time decides: a call begun in warm-up counts with its full latency if it ends
        // inside the window.
        if (t1 >= from && t1 <= until) {
          ++measured;
          mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
      }
      std::lock_guard lk(mu);
      r.measured += measured;
      r.total += total;
      r.latency_ms.insert(r.latency_ms.end(), mine.begin(), mine.end());
      if (failure) {
        ++r.failed;
        if (r.failures.size() < 10) r.failures.push_back("emitter " + std::to_string(e) + ": " + failure.message());
      }
    });
  }
  // The threads hold references to these locals, so all must finish before returning.
  for (auto& t : loops) t.join();
  r.seconds = measure_s;
  return r;
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  // The tail takes one draw per byte: n = 13 uses one 8-byte draw, then five.
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

}  // namespace vesk::bench::road
