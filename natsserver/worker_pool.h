#pragma once
// A fixed set of threads running queued jobs: admission decisions, which may
// block on a database, run here instead of on the I/O threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::natsserver {

class WorkerPool {
 public:
  enum class SubmitResult { kQueued, kFull, kStopped };

  // At most `max_queued` jobs wait for a thread.
  WorkerPool(int threads, std::string name, size_t max_queued);
  ~WorkerPool();  // Stop with no wait for running jobs
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A job must not throw.
  SubmitResult Submit(std::function<void()> job);
  // Drops the queued jobs and waits up to `grace` for the running ones.
  // Threads still busy after that are left to finish on their own: a job
  // must own (share) everything it touches.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::natsserver
