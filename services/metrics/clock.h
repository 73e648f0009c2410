#pragma once
// The time source of the slow collectors: the steady clock in the daemon,
// a hand-driven one in tests.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::metrics {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Waits on cv (lk held by the caller) until it is notified, the clock
  // reaches deadline, or a spurious wake-up: callers check their condition
  // in a loop.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) = 0;
};

// The steady clock.
std::shared_ptr<Clock> SteadyClock();

// A clock that moves only when told to, for tests. Waits return when
// Advance passes their deadline (or anything else notifies them).
class ManualClock final : public Clock {
 public:
  time_point Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) override;
  // Moves the clock on and wakes every waiter.
  void Advance(std::chrono::nanoseconds d);
  // Moves the clock to t (not back).
  void AdvanceTo(time_point t);
  // The start: time zero of a test.
  time_point Epoch() const { return epoch_; }

  // Waits that have begun so far.
  uint64_t Waits() const;
  // Blocks until more than `after` waits have begun and at least `parked`
  // callers are waiting right now: the waiters have acted on what came
  // before. False after the limit (a real-time safety net).
  bool Settle(uint64_t after, size_t parked = 1,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  const time_point epoch_ = time_point() + std::chrono::hours(1);
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  time_point now_ = epoch_;
  uint64_t waits_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace vesk::metrics
