#pragma once
// A queue between the tasks of one long control method: a fixed capacity
// (0: a send waits until a receiver has taken the item), closed by its
// producer side, and every wait bounded by a context, so that a task never
// outlives the request that started it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/context.h"

namespace vesk::control {

template <class T>
class chan {
 public:
  explicit chan(size_t capacity) : st_(std::make_shared<state>()), cap_(capacity) {}
  chan(const chan&) = delete;
  chan& operator=(const chan&) = delete;

  // Waits for room (with capacity 0, for a receiver to take the item);
  // false when the queue was closed or `ctx` ended first. An item not
  // taken by then is withdrawn.
  bool Send(T v, const utils::Context& ctx) {
    watch w(st_, ctx);
    std::unique_lock lk(st_->mu);
    const size_t room = cap_ == 0 ? 1 : cap_;
    st_->cv.wait(lk, [&] { return st_->closed || ctx.Done() || st_->items.size() < room; });
    if (st_->closed || ctx.Done()) return false;
    st_->items.push_back(std::move(v));
    const uint64_t mine = ++st_->pushed;
    st_->cv.notify_all();
    if (cap_ > 0) return true;
    st_->cv.wait(lk, [&] { return st_->taken >= mine || ctx.Done(); });
    if (st_->taken >= mine) return true;
    // Still the last item: nobody took it.
    st_->items.pop_back();
    --st_->pushed;
    st_->cv.notify_all();
    return false;
  }

  // The next item; none once the queue is closed and empty, or when `ctx`
  // ends first.
  std::optional<T> Recv(const utils::Context& ctx) {
    watch w(st_, ctx);
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return !st_->items.empty() || st_->closed || ctx.Done(); });
    if (st_->items.empty() || ctx.Done()) return std::nullopt;
    T v = std::move(st_->items.front());
    st_->items.pop_front();
    ++st_->taken;
    st_->cv.notify_all();
    return v;
  }
  // The same without a context: waits until an item or the close.
  std::optional<T> Recv() { return Recv(utils::Context::Background()); }

  // Items already queued can still be received.
  void Close() {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    uint64_t pushed = 0, taken = 0;
    bool closed = false;
  };
  // Wakes the waiters of the queue when the context ends; the callback
  // holds the state, so it may run after the queue is gone.
  class watch {
   public:
    watch(const std::shared_ptr<state>& st, const utils::Context& ctx) : ctx_(ctx) {
      std::weak_ptr<state> weak = st;
      id_ = ctx_.OnDone([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard lk(s->mu);
          s->cv.notify_all();
        }
      });
    }
    ~watch() { ctx_.RemoveOnDone(id_); }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

   private:
    utils::Context ctx_;
    uint64_t id_;
  };

  std::shared_ptr<state> st_;
  size_t cap_;
};

}  // namespace vesk::control
