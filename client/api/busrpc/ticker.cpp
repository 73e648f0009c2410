/*
 * Runs periodic tasks on one thread and possibly blocking work on a second, each started on first
 * use, with one mutex over their shared state. Add stores a task in tasks_ and its time in due_,
 * the ordered set whose first pair Run takes next. A running task has no place in due_; running_
 * names it, so Remove can wait for its return. Both threads release the mutex while they call out,
 * so a task may itself use Kick, Remove or Defer.
 */
#include "client/api/busrpc/ticker.h"

#include <pthread.h>

#include "client/api/busrpc/log.h"
#include "utils/error.h"

namespace vesk::busrpc {

Ticker& Ticker::Shared() {
  static Ticker ticker;
  return ticker;
}

Ticker::~Ticker() {
  {
    // Set under the lock, so a thread that has just read stop_ as false cannot miss the wake-up
    // that follows.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  deferred_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (deferred_thread_.joinable()) deferred_thread_.join();
}

bool Ticker::Defer(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return false;
    deferred_.push_back(std::move(fn));
    if (!deferred_thread_.joinable()) deferred_thread_ = std::thread([this] { RunDeferred(); });
  }
  deferred_cv_.notify_all();
  return true;
}

bool Ticker::InDeferred() const { return std::this_thread::get_id() == deferred_id_.load(); }

void Ticker::RunDeferred() {
  pthread_setname_np(pthread_self(), "vesk-giveup");
  deferred_id_.store(std::this_thread::get_id());
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (deferred_.empty()) {
      deferred_cv_.wait(lk);
      continue;
    }
    auto fn = std::move(deferred_.front());
    deferred_.pop_front();
    lk.unlock();
    try {
      fn();
    } catch (...) {
      LogPrefixed("stream give-up failed: " + utils::ErrorFromException(std::current_exception()).message());
    }
    // Destroys the captures before the lock is taken again, since their destructors may run
    // arbitrary code.
    fn = nullptr;
    lk.lock();
  }
}

// The caller holds mu_. The old pair goes first, so an id has at most one place in due_, and
// queued must match that pair for a later erase to find it.
void Ticker::Queue(uint64_t id, Entry& e, Clock::time_point at) {
  if (e.in_queue) due_.erase({e.queued, id});
  e.queued = at;
  e.in_queue = true;
  due_.emplace(at, id);
}

uint64_t Ticker::Add(Clock::duration period, Task task) {
  std::lock_guard lk(mu_);
  const uint64_t id = ++last_;
  auto& e = tasks_.emplace(id, Entry{Clock::now() + period, period, std::move(task), {}}).first->second;
  Queue(id, e, e.next);
  // Started by the first task: a program that opens no stream needs none.
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
  cv_.notify_all();
  return id;
}

void Ticker::Kick(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    Entry& e = it->second;
    if (!e.in_queue) {
      e.kicked = true;  // running: once more when it returns
      return;
    }
    Queue(id, e, Clock::now());
  }
  cv_.notify_all();
}

void Ticker::Remove(uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    if (it->second.in_queue) due_.erase({it->second.queued, id});
    tasks_.erase(it);
  }
  // A task that removes itself would otherwise wait here for its own return.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  cv_.wait(lk, [&] { return running_ != id; });
}

void Ticker::Run() {
  pthread_setname_np(pthread_self(), "vesk-ticker");
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const auto [due, id] = *due_.begin();
    if (Clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    due_.erase(due_.begin());
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    it->second.in_queue = false;
    // Run outside the lock, from a copy: Remove may drop the entry
    // meanwhile, and waits on running_.
    Task task = it->second.task;
    running_ = id;
    lk.unlock();
    bool again = false;
    try {
      again = task();
    } catch (...) {
      LogPrefixed("stream timer task failed: " + utils::ErrorFromException(std::current_exception()).message());
    }
    // This copy's captures go before running_ is cleared, so they are gone when a waiting Remove
    // returns.
    task = nullptr;
    lk.lock();
    running_ = 0;
    cv_.notify_all();
    it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    Entry& e = it->second;
    if (!again) {
      tasks_.erase(it);
      continue;
    }
    // With a period of 10 and next at 100, a return at 103 gives 110; a return at 125 finds 110
    // past and gives 135. A kicked run that ends before next leaves it unchanged.
    const auto now = Clock::now();
    if (e.next <= now) {
      // A missed period is not made up: the next one counts from now.
      e.next += e.period;
      if (e.next <= now) e.next = now + e.period;
    }
    Queue(id, e, e.kicked ? now : e.next);
    e.kicked = false;
  }
}

}  // namespace vesk::busrpc
