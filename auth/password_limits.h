#pragma once
// How far failed password logins slow the next ones, and the threads that
// check passwords apart from every other login.
#include <chrono>
#include <cstddef>

namespace vesk::auth {

struct PasswordLimits {
  // Consecutive failures (of one address, or for one user name) answered
  // without a delay: a typo or two costs nothing.
  int free_failures = 2;
  // The delay after the next failure, doubled with each one after it; zero:
  // no delay at all.
  std::chrono::milliseconds delay{1000};
  // The longest delay of one address: the main brake on guessing.
  std::chrono::milliseconds address_delay_max{30000};
  // The longest delay of one user name, short so that guesses from other
  // addresses cannot keep its owner out for long.
  std::chrono::milliseconds user_delay_max{5000};
  // Failures are forgotten after this long without one.
  std::chrono::milliseconds forget_after{std::chrono::minutes(10)};
  // Addresses, and user names, whose failures are kept; beyond, the one
  // seen longest ago is forgotten.
  size_t kept = 10000;
  // The longest a login is held before its check or its refusal: a client
  // gives up on an answer after about two seconds.
  std::chrono::milliseconds hold{1000};
  // Password checks at once, and those waiting for a thread; a login
  // beyond them is refused.
  int threads = 2;
  size_t queued = 64;
};

}  // namespace vesk::auth
