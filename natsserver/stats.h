#pragma once
// A point-in-time copy of the server's counters, in the shape of the
// standard server's general statistics.
#include <cstdint>
#include <string>

namespace vesk::natsserver {

struct Stats {
  int64_t connections = 0;        // clients connected now
  int64_t total_connections = 0;  // since start
  int64_t routes = 0;             // no clustering: always 0
  int64_t remotes = 0;            // no clustering: always 0
  int64_t in_msgs = 0;
  int64_t out_msgs = 0;
  int64_t in_bytes = 0;
  int64_t out_bytes = 0;
  int64_t slow_consumers = 0;
  int64_t max_payload = 0;
  int64_t max_pending = 0;
  int64_t subscriptions = 0;  // current count
  std::string version;
  int proto = 1;
};

}  // namespace vesk::natsserver
