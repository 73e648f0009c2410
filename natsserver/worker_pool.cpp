/*
 * Runs queued jobs on a fixed set of threads, with a cap on how many may wait. Submit and Stop
 * share one locked State with the threads, which loop in Run until `stop` is set. Stopping
 * discards waiting jobs, gives running ones a grace period, then leaves late threads to finish
 * alone, so whatever a job uses must stay valid past the pool's end.
 */
#include "natsserver/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vesk::natsserver {

// Shared with the threads, so that one left running past Stop still has it.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;       // jobs or stop
  std::condition_variable idle_cv;  // a thread ended
  std::deque<std::function<void()>> jobs;
  size_t max_queued = 0;
  bool stop = false;
  int alive = 0;
};

WorkerPool::WorkerPool(int threads, std::string name, size_t max_queued) : state_(std::make_shared<State>()) {
  if (threads < 1) threads = 1;
  state_->max_queued = max_queued;
  state_->alive = threads;
  threads_.reserve(static_cast<size_t>(threads));
  // Linux limits thread names to 15 characters plus the closing zero, and pthread_setname_np
  // refuses longer ones, hence the cut.
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([state = state_, n = (name + "-" + std::to_string(i)).substr(0, 15)] {
      pthread_setname_np(pthread_self(), n.c_str());
      Run(state);
    });
}

WorkerPool::~WorkerPool() { Stop(std::chrono::milliseconds(0)); }

WorkerPool::SubmitResult WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop) return SubmitResult::kStopped;
    // Running jobs have left the queue and do not count: with 2 threads and a limit of 3, five
    // jobs can be in hand.
    if (state_->jobs.size() >= state_->max_queued) return SubmitResult::kFull;
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return SubmitResult::kQueued;
}

void WorkerPool::Stop(std::chrono::milliseconds grace) {
  std::deque<std::function<void()>> dropped;
  bool all_done;
  {
    std::unique_lock lock(state_->mu);
    state_->stop = true;
    dropped.swap(state_->jobs);
    state_->cv.notify_all();
    // `alive` reaches 0 only once every thread has left its loop, so the joins below cannot wait
    // on a job.
    all_done = state_->idle_cv.wait_for(lock, grace, [&] { return state_->alive == 0; });
  }
  dropped.clear();  // outside the lock: a job's captures may be heavy
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (all_done) t.join();
    else t.detach();
  }
  threads_.clear();
}

void WorkerPool::Run(const std::shared_ptr<State>& state) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
      if (state->stop) break;
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    job();
  }
  std::lock_guard lock(state->mu);
  --state->alive;
  state->idle_cv.notify_all();
}

}  // namespace vesk::natsserver
