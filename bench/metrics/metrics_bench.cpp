// Cost of recording: one counter increment and one summary observation
// through a labelled vector (the way the call metrics record), on one
// thread and on 8 threads at once. The reference is a relaxed atomic add
// on one shared word, measured the same way in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

using namespace vesk::metrics;
using Clock = std::chrono::steady_clock;

namespace {

// ns per operation with `threads` threads each running `op` for ~250 ms.
double Measure(int threads, const std::function<void()>& op) {
  constexpr int kBatch = 1000;
  const auto budget = std::chrono::milliseconds(250);
  std::atomic<bool> go{false};
  std::vector<uint64_t> ops(threads);
  std::vector<double> secs(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load()) {
      }
      auto start = Clock::now();
      uint64_t n = 0;
      while (Clock::now() - start < budget) {
        for (int i = 0; i < kBatch; ++i) op();
        n += kBatch;
      }
      ops[t] = n;
      secs[t] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  double per_thread_ns = 0;
  for (int t = 0; t < threads; ++t) per_thread_ns += secs[t] * 1e9 / static_cast<double>(ops[t]);
  return per_thread_ns / threads;  // mean latency of one operation on one thread
}

}  // namespace

int main() {
  const std::map<double, double> objectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}};
  auto counter = NewCounterVec({.name = "busrpc_client_calls_count", .help = "Calls.",
                                .const_labels = {{"service", "Broker"}}},
                               {"method", "encoding", "result_type"});
  auto summary = NewSummaryVec({.name = "busrpc_client_request_completion_time_seconds", .help = "Time.",
                                .const_labels = {{"service", "Broker"}}, .objectives = objectives},
                               {"method"});
  std::atomic<uint64_t> word{0};
  for (int threads : {1, 8}) {
    double ref = Measure(threads, [&] { word.fetch_add(1, std::memory_order_relaxed); });
    double inc = Measure(threads, [&] { counter->WithLabelValues("Output", "protobuf", "success").Inc(); });
    double obs = Measure(threads, [&] { summary->WithLabelValues("Output").Observe(0.0042); });
    std::printf("reference atomic add, %d thread(s): %.1f ns\n", threads, ref);
    std::printf("counter increment (WithLabelValues + Inc), %d thread(s): %.1f ns, %.1fx reference\n", threads, inc,
                inc / ref);
    std::printf("summary observation (WithLabelValues + Observe), %d thread(s): %.1f ns, %.1fx reference\n", threads,
                obs, obs / ref);
  }
  std::string text;
  GatherText(*[&] {
    auto r = NewRegistry();
    r->MustRegister({counter, summary});
    return r;
  }(), text);
  std::printf("exposition of the two families: %zu bytes\n", text.size());
  return 0;
}
