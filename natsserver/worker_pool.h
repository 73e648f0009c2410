#pragma once
// A fixed set of threads running queued jobs: admission decisions, which may
// block on a database, run here instead of on the I/O threads.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::natsserver {

class WorkerPool {
 public:
  WorkerPool(int threads, std::string name);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Returns false once the pool is stopping. A job must not throw.
  bool Submit(std::function<void()> job);
  // Lets the running jobs finish, drops the queued ones, joins the threads.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  std::string name_;
};

}  // namespace vesk::natsserver
