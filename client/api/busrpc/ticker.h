#pragma once
// The timed work of open streams (heartbeats, the watch on a silent peer)
// done on one thread for the whole process: a call or a served stream
// starts no thread of its own.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vesk::busrpc {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the ticker's thread; it must not block. False ends the task.
  using Task = std::function<bool()>;

  // The one the streams of this process share; its thread starts with the
  // first task and is joined when the process ends.
  static Ticker& Shared();

  Ticker() = default;
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Runs `task` every `period`, the first time one period from now.
  uint64_t Add(Clock::duration period, Task task);
  // Runs the task as soon as the thread is free (once more when it is
  // running), its periods staying where they were. Nothing for a task that
  // ended.
  void Kick(uint64_t id);
  // Ends the task. Once it returned, the task is not running and never runs
  // again, except when called from the task itself.
  void Remove(uint64_t id);
  // Runs `fn` soon on a second thread of the ticker's, one at a time: work
  // that a task decides on but that may block (a give-up cancels a context,
  // whose callbacks may reach the network) keeps the beats of other streams
  // on time.
  // False once the ticker ends; the caller then runs it itself.
  bool Defer(std::function<void()> fn);
  // Whether the caller is the thread that runs deferred work.
  bool InDeferred() const;

 private:
  void Run();
  void RunDeferred();
  struct Entry {
    Clock::time_point next;  // of its period
    Clock::duration period;
    Task task;
    Clock::time_point queued;  // its place in due_; none while it runs
    bool in_queue = false;
    bool kicked = false;
  };
  void Queue(uint64_t id, Entry& e, Clock::time_point at);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> tasks_;
  std::set<std::pair<Clock::time_point, uint64_t>> due_;
  uint64_t last_ = 0;
  uint64_t running_ = 0;  // the task being run, 0 for none
  bool stop_ = false;
  std::thread thread_;
  std::deque<std::function<void()>> deferred_;
  std::condition_variable deferred_cv_;
  std::thread deferred_thread_;
  std::atomic<std::thread::id> deferred_id_{};  // read without the lock
};

}  // namespace vesk::busrpc
