#include "auth/password_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "auth/delayed_pool.h"

namespace vesk::auth {
namespace {

using namespace std::chrono_literals;
using Clock = PasswordThrottle::Clock;

PasswordLimits Limits() {
  PasswordLimits l;
  l.free_failures = 2;
  l.delay = 1s;
  l.address_delay_max = 8s;
  l.user_delay_max = 2s;
  l.hold = 1s;
  l.kept = 100;
  return l;
}

TEST(PasswordThrottle, FailuresDelayTheNextChecksOfTheirAddressAndUser) {
  PasswordThrottle t(Limits());
  const Clock::time_point t0 = Clock::now();
  // The free failures, then 1 s, 2 s, 4 s, 8 s, 8 s for the address; the
  // user's stop at 2 s.
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> want = {
      {0s, 0s}, {0s, 0s}, {1s, 1s}, {2s, 2s}, {4s, 2s}, {8s, 2s}, {8s, 2s}};
  Clock::time_point now = t0;
  std::chrono::milliseconds wait{0};
  for (size_t i = 0; i < want.size(); ++i) {
    now += wait;
    auto at = t.Admit("alice", "10.0.0.1", now);
    ASSERT_TRUE(at) << i;
    EXPECT_EQ(*at, now) << i;
    auto d = t.Failed("alice", "10.0.0.1", now);
    EXPECT_EQ(d.address_failures, static_cast<int>(i + 1));
    EXPECT_EQ(d.address, want[i].first) << i;
    EXPECT_EQ(d.user, want[i].second) << i;
    wait = d.address;
  }
  // Inside the window: refused beyond the hold, held within it.
  EXPECT_FALSE(t.Admit("alice", "10.0.0.1", now + 1s));
  EXPECT_FALSE(t.Admit("bob", "10.0.0.1", now + 1s)) << "another user name from the same address";
  auto held = t.Admit("bob", "10.0.0.1", now + 7500ms);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, now + 8s);
  // The granted check took the window: a second login meanwhile waits for
  // the next one.
  EXPECT_FALSE(t.Admit("carol", "10.0.0.1", now + 7600ms));

  // The user's delay is short: from another address its owner waits at
  // most user_delay_max, and a check there is held, not refused.
  auto other = t.Admit("alice", "10.0.0.2", now + 1s);
  ASSERT_TRUE(other);
  EXPECT_LE(*other - (now + 1s), 1s);
  EXPECT_TRUE(t.Admit("dave", "10.0.0.2", now + 1s)) << "a fresh user from a fresh address waits for nobody";
}

TEST(PasswordThrottle, ASuccessEndsTheSeriesAndOldFailuresAreForgotten) {
  PasswordLimits l = Limits();
  l.forget_after = 60s;
  PasswordThrottle t(l);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5; ++i) t.Failed("alice", "10.0.0.1", t0);
  EXPECT_FALSE(t.Admit("alice", "10.0.0.1", t0));
  t.Succeeded("alice", "10.0.0.1");
  EXPECT_EQ(t.Admit("alice", "10.0.0.1", t0), t0);
  EXPECT_EQ(t.Size(), (std::pair<size_t, size_t>{0, 0}));

  // Failures a minute apart still count; older ones are forgotten.
  for (int i = 0; i < 5; ++i) t.Failed("carol", "10.0.0.4", t0);
  EXPECT_EQ(t.Failed("carol", "10.0.0.4", t0 + 59s).address_failures, 6);
  for (int i = 0; i < 5; ++i) t.Failed("bob", "10.0.0.3", t0);
  auto d = t.Failed("bob", "10.0.0.3", t0 + 61s);
  EXPECT_EQ(d.address_failures, 1);
  EXPECT_EQ(d.user_failures, 1);
}

TEST(PasswordThrottle, ManyNamesAndAddressesKeepTheTableBounded) {
  PasswordLimits l = Limits();
  l.kept = 50;
  PasswordThrottle t(l);
  const Clock::time_point t0 = Clock::now();
  // The attacker's own address stays in the table among the names it
  // pushes through: the most recently used is kept.
  for (int i = 0; i < 5000; ++i) {
    t.Failed("name-" + std::to_string(i), i % 2 ? "10.0.0.1" : "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
             t0 + std::chrono::milliseconds(i));
    auto [addresses, users] = t.Size();
    ASSERT_LE(addresses, 50u);
    ASSERT_LE(users, 50u);
  }
  EXPECT_FALSE(t.Admit("anyone", "10.0.0.1", t0 + 5s)) << "the busiest address was pushed out";
  // A long user name costs no more than a short one.
  t.Failed(std::string(60000, 'x'), "10.0.0.9", t0 + 6s);
  EXPECT_LE(t.Size().second, 50u);
}

TEST(PasswordThrottle, AddressOfRemote) {
  EXPECT_EQ(PasswordThrottle::AddressOf("127.0.0.1:4711"), "127.0.0.1");
  EXPECT_EQ(PasswordThrottle::AddressOf("[::1]:4711"), "::1");
  EXPECT_EQ(PasswordThrottle::AddressOf("[fe80::1%eth0]:1"), "fe80::1%eth0");
  EXPECT_EQ(PasswordThrottle::AddressOf("no-port"), "no-port");
}

TEST(DelayedPool, JobsRunInTimeOrderNoEarlierThanTheirTimeAndTheQueueIsBounded) {
  DelayedPool pool(1, "test-delayed", 3);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  std::vector<Clock::time_point> when;
  const Clock::time_point t0 = Clock::now();
  auto job = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
      when.push_back(Clock::now());
      cv.notify_all();
    };
  };
  ASSERT_TRUE(pool.Submit(t0 + 300ms, job(3)));
  ASSERT_TRUE(pool.Submit(t0 + 150ms, job(2)));
  ASSERT_TRUE(pool.Submit(t0, job(1)));
  // Three wait (or run) already.
  bool fourth = pool.Submit(t0 + 10s, job(4));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ran.size() >= 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(when[1], t0 + 150ms);
  EXPECT_GE(when[2], t0 + 300ms);
  if (fourth) {
    EXPECT_EQ(ran.size(), 3u) << "a job ran before its time";
  }
  lock.unlock();
  // Some job ran: the queue may be full or not, but 10 more cannot all fit.
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += pool.Submit(t0 + 60s, [] {}) ? 1 : 0;
  EXPECT_LE(taken, 3);
}

}  // namespace
}  // namespace vesk::auth
