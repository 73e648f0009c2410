#include "utils/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vesk::utils {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// One thread serves every deadline so that timeouts cost no thread each.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  uint64_t Add(Context::Clock::time_point at, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = ++next_;
    timers_.emplace(std::make_pair(at, id), std::move(fn));
    cv_.notify_one();
    return id;
  }
  void Remove(Context::Clock::time_point at, uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    timers_.erase(std::make_pair(at, id));
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = timers_.begin();
      // A copy: Remove may erase the entry while the wait has the lock released.
      const Context::Clock::time_point at = it->first.first;
      if (at > Context::Clock::now()) {
        cv_.wait_until(l, at);
        continue;
      }
      auto fn = std::move(it->second);
      timers_.erase(it);
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::function<void()>> timers_;
  uint64_t next_ = 0;
};

}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancellable = false;  // value-only and background states forward to the parent

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  Error err, cause;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken by Cancel and not yet finished, and the thread running
  // them: a removal waits for its callback to finish, since the callback may
  // refer to what the remover is about to destroy.
  std::set<uint64_t> running;
  std::thread::id runner;
  std::condition_variable ran;
  uint64_t parent_cb = 0;
  uint64_t timer_id = 0;  // guarded by mu
  Clock::time_point timer_at;

  // Nearest state that owns cancellation (self or an ancestor), or null.
  const State* Owner() const {
    const State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    uint64_t tid = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      cbs.swap(callbacks);
      for (const auto& [id, fn] : cbs) running.insert(id);
      runner = std::this_thread::get_id();
      tid = timer_id;
    }
    cv.notify_all();
    if (tid) DeadlineTimer::Get().Remove(timer_at, tid);
    if (parent) {
      if (auto* o = const_cast<State*>(parent->Owner())) o->RemoveCb(parent_cb);
    }
    for (auto& [id, fn] : cbs) {
      struct Finished {
        State* s;
        uint64_t id;
        ~Finished() {
          {
            std::lock_guard<std::mutex> l(s->mu);
            s->running.erase(id);
          }
          s->ran.notify_all();
        }
      } finished{this, id};
      fn();
    }
  }

  uint64_t AddCb(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!done) {
        uint64_t id = ++next_id;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  void RemoveCb(uint64_t id) {
    std::unique_lock<std::mutex> l(mu);
    callbacks.erase(id);
    // A callback may remove itself, or another of the same cancel, on the
    // cancelling thread; that thread must not wait for itself.
    if (runner == std::this_thread::get_id()) return;
    ran.wait(l, [&] { return !running.count(id); });
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

static std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->cancellable = true;
  s->deadline = parent->deadline;
  for (auto* p = parent.get(); p && !s->deadline; p = p->parent.get()) s->deadline = p->deadline;
  return s;
}

static void Link(const std::shared_ptr<Context::State>& s) {
  auto* owner = const_cast<Context::State*>(s->parent->Owner());
  if (!owner) return;
  std::weak_ptr<Context::State> weak = s;
  s->parent_cb = owner->AddCb([weak, owner] {
    if (auto c = weak.lock()) {
      Error e, cause;
      {
        std::lock_guard<std::mutex> l(owner->mu);
        e = owner->err;
        cause = owner->cause;
      }
      c->Cancel(e, cause);
    }
  });
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_);
  Link(s);
  return {Context(s), [s] { s->Cancel(ErrCanceled, Error()); }};
}

std::pair<Context, Context::CancelCauseFunc> Context::WithCancelCause(const Context& parent) {
  auto s = NewChild(parent.s_);
  Link(s);
  return {Context(s), [s](Error cause) { s->Cancel(ErrCanceled, std::move(cause)); }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent.s_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  Link(s);
  if (deadline <= Clock::now()) {
    s->Cancel(ErrDeadlineExceeded, Error());
  } else if (!s->done) {
    std::weak_ptr<State> weak = s;
    std::lock_guard<std::mutex> l(s->mu);
    s->timer_at = deadline;
    s->timer_id = DeadlineTimer::Get().Add(deadline, [weak] {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded, Error());
    });
  }
  return {Context(s), [s] { s->Cancel(ErrCanceled, Error()); }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

bool Context::Done() const {
  const State* o = s_->Owner();
  if (!o) return false;
  std::lock_guard<std::mutex> l(o->mu);
  return o->done;
}

Error Context::Err() const {
  const State* o = s_->Owner();
  if (!o) return Error();
  std::lock_guard<std::mutex> l(o->mu);
  return o->err;
}

Error Context::Cause() const {
  const State* o = s_->Owner();
  if (!o) return Error();
  std::lock_guard<std::mutex> l(o->mu);
  return o->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->deadline) return s->deadline;
  }
  return std::nullopt;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const State* o = s_->Owner();
  if (!o) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> l(o->mu);
  return o->cv.wait_for(l, timeout, [o] { return o->done; });
}

void Context::Wait() const {
  const State* o = s_->Owner();
  if (!o) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> l(o->mu);
  o->cv.wait(l, [o] { return o->done; });
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  auto* o = const_cast<State*>(s_->Owner());
  if (!o) return 0;
  return o->AddCb(std::move(fn));
}

void Context::RemoveOnDone(uint64_t id) const {
  auto* o = const_cast<State*>(s_->Owner());
  if (o && id) o->RemoveCb(id);
}

}  // namespace vesk::utils
