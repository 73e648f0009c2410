/*
 * Supplies time and timed waits, either from the steady clock or from a hand-driven one. In the
 * latter, WaitUntil lists the waiter under mu_ and then sleeps on the caller's own variable,
 * Advance moves the time and notifies those listed, and Settle lets a test sleep until the waiters
 * are parked again.
 */
#include "services/metrics/clock.h"

namespace vesk::metrics {

namespace {

class steadyClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) override {
    cv.wait_until(lk, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<steadyClock>();
  return c;
}

}  // namespace vesk::metrics

namespace vesk::metrics {

Clock::time_point ManualClock::Now() const {
  std::lock_guard g(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) {
  {
    std::lock_guard g(mu_);
    if (now_ >= deadline) return;
    waiters_.push_back({lk.mutex(), &cv});
    ++waits_;
  }
  changed_.notify_all();
  // Advance takes lk's mutex before notifying, so no wake-up is lost
  // between the check above and this wait.
  cv.wait(lk);
  std::lock_guard g(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->cv == &cv && it->mu == lk.mutex()) {
      waiters_.erase(it);
      break;
    }
  }
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::vector<Waiter> wake;
  {
    std::lock_guard g(mu_);
    now_ += d;
    // Copied so that the waiters' mutexes are locked with mu_ free: WaitUntil takes mu_ while
    // holding lk, and the opposite nesting here could deadlock.
    wake = waiters_;
  }
  for (const auto& w : wake) {
    std::lock_guard g(*w.mu);
    w.cv->notify_all();
  }
}

void ManualClock::AdvanceTo(time_point t) {
  auto now = Now();
  if (t > now) Advance(t - now);
}

uint64_t ManualClock::Waits() const {
  std::lock_guard g(mu_);
  return waits_;
}

bool ManualClock::Settle(uint64_t after, size_t parked, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The first test is strict: with after = 3, a fourth wait must have begun.
  return changed_.wait_for(lk, limit, [&] { return waits_ > after && waiters_.size() >= parked; });
}

}  // namespace vesk::metrics
