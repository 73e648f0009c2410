#pragma once
// Failed password logins per address and per user name, and when the next
// check for either may run. Bounded in memory: an attacker naming many users
// or coming from many addresses pushes out the oldest entries, not the
// daemon's memory. Thread-safe.
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "auth/password_limits.h"

namespace vesk::auth {

class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PasswordThrottle(PasswordLimits limits) : limits_(limits) {}

  // When a check of this login may run: at `now` or later, but no later
  // than limits.hold from now; empty when it would have to wait longer (the
  // login is then refused unchecked). A check granted after failures takes
  // the window: a second login meanwhile waits for the next one.
  std::optional<Clock::time_point> Admit(std::string_view user, std::string_view address, Clock::time_point now);

  struct Delays {
    int address_failures = 0, user_failures = 0;
    std::chrono::milliseconds address{0}, user{0};
  };
  // A failed check: the delays the next logins meet.
  Delays Failed(std::string_view user, std::string_view address, Clock::time_point now);
  // A right password ends both series.
  void Succeeded(std::string_view user, std::string_view address);

  // Entries kept: addresses, user names.
  std::pair<size_t, size_t> Size() const;

  // The address of "ip:port" or "[ip6]:port".
  static std::string_view AddressOf(std::string_view remote);

 private:
  struct Entry {
    uint64_t key = 0;
    int failures = 0;
    Clock::time_point blocked_until{};
    Clock::time_point last_failure{};
  };
  // Keys are hashes of the names: an entry has a fixed size whatever an
  // attacker names. Most recently used first.
  struct Table {
    std::list<Entry> order;
    std::unordered_map<uint64_t, std::list<Entry>::iterator> index;
  };

  std::chrono::milliseconds delayAfter(int failures, std::chrono::milliseconds max) const;
  Entry* find(Table& t, uint64_t key, Clock::time_point now);
  Entry& take(Table& t, uint64_t key, Clock::time_point now);

  const PasswordLimits limits_;
  mutable std::mutex mu_;
  Table addresses_, users_;
};

}  // namespace vesk::auth
