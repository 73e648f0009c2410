#pragma once
// An inter-process lock held by listening on a TCP port of 127.0.0.1: two
// harnesses that must not share a resource (a database being reset) take
// the same port. The lock lives as long as the socket, so a process that
// ends in any way releases it; the socket is not inherited by children.
#include <chrono>
#include <functional>
#include <string>

#include "utils/error.h"

namespace vesk::testutils {

// The growing delay between attempts: each step adds the delay times a
// random number of [0, 1).
class expBackoff {
 public:
  using SleepFunc = std::function<void(std::chrono::nanoseconds)>;
  explicit expBackoff(std::chrono::nanoseconds start = std::chrono::seconds(1), SleepFunc sleep = {});
  // Sleeps for the current delay, then grows it.
  void Sleep();
  // The current delay, then grows it (Sleep without sleeping).
  std::chrono::nanoseconds Next();
  std::chrono::nanoseconds Current() const { return delay_; }

 private:
  std::chrono::nanoseconds delay_;
  SleepFunc sleep_;
};

// NewPortLock of the design: construct one, PortLock lock(1764).
class PortLock {
 public:
  explicit PortLock(int port);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  // Waits, with no limit, until the lock is held.
  vesk::utils::Error Lock();
  // Whether the lock is now held; any failure to listen means not held.
  vesk::utils::Result<bool> TryLock();
  // Closes the socket when held.
  vesk::utils::Error Unlock();

  bool Held() const { return ln_ >= 0; }
  const std::string& HostPort() const { return hostport_; }

 private:
  std::string hostport_;
  int port_;
  int ln_ = -1;
};


}  // namespace vesk::testutils
