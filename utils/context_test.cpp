#include "utils/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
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

// A callback running on the cancelling thread may refer to an object its
// remover destroys right after RemoveOnDone: the removal waits for it.
TEST(Context, RemovingACallbackThatRunsWaitsForItsEnd) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  uint64_t id = ctx.OnDone([&] {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  auto removed = std::async(std::launch::async, [&, c = ctx] {
    c.RemoveOnDone(id);
    return finished.load();
  });
  // Given time to return early, the removal must still be waiting.
  removed.wait_for(200ms);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(removed.get()) << "RemoveOnDone returned while its callback ran";
  canceller.join();
}

TEST(Context, ACallbackMayRemoveItselfAndItsNeighbours) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<uint64_t> ids;
  int ran = 0;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(ctx.OnDone([&, c = ctx] {
      ++ran;
      for (uint64_t id : ids) c.RemoveOnDone(id);
    }));
  }
  cancel();
  EXPECT_EQ(ran, 3);  // the cancel took all three before any removal
  ctx.RemoveOnDone(ids[0]);
}

}  // namespace
}  // namespace vesk::utils
