#pragma once
// Waiting in tests for a condition, with a bounded poll.
#include <chrono>
#include <functional>
#include <thread>

namespace vesk::server::testing {

// Polls until the condition holds or the (generous) limit passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vesk::server::testing
