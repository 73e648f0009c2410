#pragma once
// Statistics of a connection pool, read by the metrics code.
#include <chrono>
#include <cstdint>

namespace vesk::sqldb {

struct PoolStats {
  int max_open = 0;  // bound on open connections; 0 when unbounded
  int open = 0;      // connections open, in use or idle
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;                      // acquisitions that had to wait
  std::chrono::nanoseconds wait_duration{0};   // total time spent waiting
  // Exchanges with the server: each sends its statements at once and waits
  // for their answers (statements of one pipeline share one).
  int64_t round_trips = 0;
};

}  // namespace vesk::sqldb
