/*
 * Checks the ways a context from CtxWithSignal ends: by a delivered signal, tried in a child
 * process, and by its own cancel function or its parent, tried in the test process itself.
 */
#include "client/utils/signal_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "utils/signals.h"

namespace vesk::client::utils {
namespace {

using namespace std::chrono_literals;
using vesk::utils::Context;

// In a fresh process, where the signal is blocked before any other thread
// exists, as a program's main does.
TEST(CtxWithSignal, ASignalCancelsTheContext) {
  // This style runs the test binary anew for the child instead of only forking it, which is what
  // makes the process fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vesk::utils::StartSignalWaiter({SIGUSR1});
        auto made = CtxWithSignal(Context::Background(), {SIGUSR1});
        Context ctx = made.first;
        ::kill(::getpid(), SIGUSR1);
        bool done = ctx.WaitFor(5s);
        std::fprintf(stderr, "cause=%s\n", ctx.Cause().message().c_str());
        made.second();
        std::exit(done ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "cause=caught signal: ");
}

TEST(CtxWithSignal, CancelAndParentEndIt) {
  auto [ctx, cancel] = CtxWithSignal(Context::Background(), {SIGUSR2});
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.WaitFor(1s));
  EXPECT_TRUE(ctx.Err().Is(vesk::utils::ErrCanceled));

  auto [parent, end_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = CtxWithSignal(parent, {SIGUSR2});
  // The parent alone must end the child here: cancel_child runs after the wait and merely releases
  // it.
  end_parent();
  EXPECT_TRUE(child.WaitFor(1s));
  cancel_child();
}

}  // namespace
}  // namespace vesk::client::utils
