/*
 * Runs jobs at or after a given time on a fixed set of threads. Submit files a job in a
 * time-ordered map and wakes the threads; Run takes the earliest job once it is due and executes
 * it without the lock. Stop sets a flag that is not cleared again, so a stopped pool takes no more
 * jobs.
 */
#include "auth/delayed_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace vesk::auth {

struct DelayedPool::State {
  std::mutex mu;
  std::condition_variable cv;
  // By time, then in arrival order.
  std::multimap<Clock::time_point, std::function<void()>> jobs;
  size_t max_queued = 0;
  bool stop = false;
};

DelayedPool::DelayedPool(int threads, std::string name, size_t max_queued) : state_(std::make_shared<State>()) {
  state_->max_queued = max_queued;
  for (int i = 0; i < std::max(threads, 1); ++i) {
    // Each thread holds its own reference to the state, so one that Stop detached can still leave
    // its loop after the pool is gone. Linux allows 15 characters in a thread name.
    threads_.emplace_back([state = state_, n = (name + "-" + std::to_string(i)).substr(0, 15)] {
      pthread_setname_np(pthread_self(), n.c_str());
      Run(state);
    });
  }
}

DelayedPool::~DelayedPool() { Stop(); }

bool DelayedPool::Submit(Clock::time_point not_before, std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop || state_->jobs.size() >= state_->max_queued) return false;
    state_->jobs.emplace(not_before, std::move(job));
  }
  // Every thread: one waiting for a later job must see an earlier one.
  state_->cv.notify_all();
  return true;
}

void DelayedPool::Stop() {
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
  dropped.clear();
  for (auto& t : threads_) {
    // The last owner of what a job holds may be the job itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  threads_.clear();
}

void DelayedPool::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (!state->stop) {
    if (state->jobs.empty()) {
      state->cv.wait(lock);
      continue;
    }
    auto first = state->jobs.begin();
    if (first->first > Clock::now()) {
      state->cv.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> job = std::move(first->second);
    state->jobs.erase(first);
    lock.unlock();
    job();
    // The captures are released before the lock is taken again, because their destructors may end
    // in Stop, which locks the same mutex.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vesk::auth
