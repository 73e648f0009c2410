/*
 * Checks that a signal or a parent's end finishes a context with the right cause, and that a
 * signal no context asked for still kills the process. Cases that send real signals run in a child
 * process through EXPECT_EXIT, so neither the kill nor the exit touches the test runner.
 */
#include "utils/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace vesk::utils {
namespace {

using namespace std::chrono_literals;

// Each case runs in a fresh process (death-test style "threadsafe"), where
// the signal is blocked before any other thread exists, as main does.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsTest, ASignalEndsTheContextWithItsName) {
  // Both the exit code and the cause printed to stderr must match. The five-second bound makes a
  // lost signal a failure rather than a hang.
  EXPECT_EXIT(
      {
        StartSignalWaiter({SIGUSR1, SIGTERM});
        Context ctx = ContextWithSignals(Context::Background(), {SIGUSR1, SIGTERM});
        ::kill(::getpid(), SIGTERM);
        bool done = ctx.WaitFor(5s);
        std::fprintf(stderr, "cause=%s\n", ctx.Cause().message().c_str());
        std::exit(done && ctx.Cause().message() == "caught signal: terminated" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "cause=caught signal: terminated");
}

// No signal is sent, so this case can run in the test process itself.
TEST_F(SignalsTest, TheParentEndingEndsItToo) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context ctx = ContextWithSignals(parent, {SIGUSR2});
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.WaitFor(1s));
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  EXPECT_EQ(ctx.Cause().message(), "context canceled");
}

TEST_F(SignalsTest, AnUnwatchedSignalKeepsItsDefaultAction) {
  // SIGINT is waited for but has no context. If it were swallowed, the child would sleep on and
  // exit with 0, which KilledBySignal rejects.
  EXPECT_EXIT(
      {
        StartSignalWaiter({SIGINT});
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(5s);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(SignalName, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace vesk::utils
