/*
 * Checks that a port lock excludes other holders, both across processes and within one, and that
 * the backoff grows within its bounds. An Error tests true when it carries a failure, so
 * EXPECT_FALSE around Lock or Unlock asserts success.
 */
#include "testutils/portlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutils/free_port.h"

namespace vesk::testutils {
namespace {

TEST(PortLock, HeldByAnotherProcessUntilItEnds) {
  const int port = FreePort();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PortLock lock(port);
    auto held = lock.TryLock();
    // The child cannot report through gtest's assertions in the parent, so it sends its result as
    // one byte over the pipe.
    char c = held.ok() && *held ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    ::pause();  // killed by the parent
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has made its attempt, so the parent's own attempt below cannot come
  // first. With the parent's write end closed, a child that dies early gives 0 here instead of a
  // hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  PortLock lock(port);
  EXPECT_EQ(lock.HostPort(), "127.0.0.1:" + std::to_string(port));
  auto held = lock.TryLock();
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
  EXPECT_FALSE(lock.Held());

  // An abnormal end releases it as well.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped, so its socket is closed and a single attempt is enough.
  held = lock.TryLock();
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(*held);
  EXPECT_FALSE(lock.Unlock());
  EXPECT_FALSE(lock.Held());
  EXPECT_FALSE(lock.Unlock());  // not held: nothing to close
}

TEST(PortLock, TwoLocksOfOneProcessOnTheDatabasePort) {
  // Lock, not TryLock: another harness may hold the port for a moment.
  PortLock first(1764);
  ASSERT_FALSE(first.Lock());
  PortLock second(1764);
  auto held = second.TryLock();
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
  EXPECT_FALSE(first.Unlock());
}

TEST(PortLock, FreeAgainAfterUnlock) {
  const int port = FreePort();
  PortLock first(port), second(port);
  ASSERT_TRUE(*first.TryLock());
  EXPECT_FALSE(*second.TryLock());
  EXPECT_FALSE(first.Unlock());
  // The refused attempt above left second not held, so the same object can try again.
  EXPECT_TRUE(*second.TryLock());
}

TEST(ExpBackoff, GrowsFromOneSecondByLessThanItself) {
  std::vector<std::chrono::nanoseconds> slept;
  // The given function records each delay instead of sleeping, so twenty growing delays take no
  // time.
  expBackoff b(std::chrono::seconds(1), [&](std::chrono::nanoseconds d) { slept.push_back(d); });
  for (int i = 0; i < 20; ++i) b.Sleep();
  ASSERT_EQ(slept.size(), 20u);
  EXPECT_EQ(slept[0], std::chrono::seconds(1));
  bool grew = false;
  for (size_t i = 1; i < slept.size(); ++i) {
    EXPECT_GE(slept[i], slept[i - 1]) << i;
    // The added part is the delay times a number below 1, so a step stays under double. It may be
    // nearly nothing, so growth is asked of the whole run and not of each step.
    EXPECT_LT(slept[i], 2 * slept[i - 1]) << i;
    grew = grew || slept[i] > slept[i - 1];
  }
  EXPECT_TRUE(grew);
}

}  // namespace
}  // namespace vesk::testutils
