#pragma once
// A count of running tasks that can be waited for until it is zero.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vesk::services {

class TaskCounter {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (n_ > 0 && --n_ == 0) cv_.notify_all();
  }
  int64_t Count() const {
    std::lock_guard lk(mu_);
    return n_;
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }
  // True when the count reached zero within d.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return n_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

}  // namespace vesk::services
