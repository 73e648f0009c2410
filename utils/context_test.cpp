#include "utils/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::utils {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  child.OnDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
  cancel_child();
}

TEST(Context, DeadlineFiresAndCauseIsKept) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));

  const Error why = Error::New("shutting down");
  auto [c2, cancel2] = Context::WithCancelCause(Context::Background());
  cancel2(why);
  EXPECT_TRUE(c2.Err().Is(ErrCanceled));
  EXPECT_TRUE(c2.Cause().Is(why));
  cancel();
}

TEST(Context, ValuesAreInheritedAndParentDeadlineWins) {
  static int key;
  auto v = Context::WithValue(Context::Background(), &key, std::make_shared<int>(7));
  auto [d, cancel] = Context::WithTimeout(v, 1h);
  auto [d2, cancel2] = Context::WithTimeout(d, 2h);
  EXPECT_EQ(*d2.ValueAs<int>(&key), 7);
  EXPECT_EQ(*d2.Deadline(), *d.Deadline());
  cancel();
  EXPECT_TRUE(d2.Done());
  cancel2();
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace vesk::utils
