#pragma once
// A few threads of their own running jobs, each no earlier than its time,
// with a bounded queue: the password checks, held back after failures,
// wait here and not on the threads every other login shares.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::auth {

class DelayedPool {
 public:
  using Clock = std::chrono::steady_clock;

  DelayedPool(int threads, std::string name, size_t max_queued);
  ~DelayedPool();  // Stop
  DelayedPool(const DelayedPool&) = delete;
  DelayedPool& operator=(const DelayedPool&) = delete;

  // False, the job dropped, when `max_queued` jobs already wait or the
  // pool stopped. A job must not throw.
  bool Submit(Clock::time_point not_before, std::function<void()> job);
  // Drops the waiting jobs; running ones finish on their own threads, which
  // own what they touch.
  void Stop();

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::auth
