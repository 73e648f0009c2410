#pragma once
// How the daemon serves the control services: every handler in one queue
// group, and only Process through a worker pool.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "client/api/busrpc/conn.h"

namespace vesk::control {

inline constexpr std::string_view kControlQueueGroup = "vesk.control";

// The control service's pool, given to the Process handler.
struct ControlPoolSettings {
  size_t workers = 5;
  size_t max_pending = 5;
  busrpc::Duration max_wait = std::chrono::seconds(1);
  busrpc::Duration close_grace = std::chrono::seconds(1);
};

}  // namespace vesk::control
