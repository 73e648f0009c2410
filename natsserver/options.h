#pragma once
// Settings of one embedded NATS server. Defaults follow the standard server,
// except the listening host, which stays on loopback unless told otherwise.
#include <chrono>
#include <cstdint>
#include <string>

namespace vesk::natsserver {

inline constexpr int kDefaultPort = 4222;
// A 768000-byte fragment with its framing fits comfortably.
inline constexpr int64_t kDefaultMaxPayload = 1024 * 1024;
// Room for a CONNECT whose token is a whole PEM certificate.
inline constexpr int kDefaultMaxControlLine = 64 * 1024;
inline constexpr int64_t kDefaultMaxPending = 64 * 1024 * 1024;

struct Options {
  std::string server_name;  // empty: the server id
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0 picks a free port, readable after start
  int64_t max_payload = kDefaultMaxPayload;
  int max_control_line = kDefaultMaxControlLine;
  int64_t max_pending = kDefaultMaxPending;  // per client, then slow consumer
  int max_connections = 64 * 1024;
  std::chrono::milliseconds write_deadline{10000};
  std::chrono::milliseconds ping_interval{120000};
  int max_pings_out = 2;
  int io_threads = 0;  // 0: one per core, at most 4
  bool debug = false;
  bool trace = false;
};

}  // namespace vesk::natsserver
