#pragma once
// One I/O thread: an epoll set of client sockets (and, on the first loop,
// the listener). A loop reads and parses its own clients; publishers append
// to subscribers of any loop and flush them at the end of each read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vesk::natsserver {

class Client;
class Server;

// Counters a loop owns alone; the server sums them for a snapshot.
struct alignas(64) LoopCounters {
  std::atomic<int64_t> in_msgs{0};
  std::atomic<int64_t> in_bytes{0};
  std::atomic<int64_t> out_msgs{0};
  std::atomic<int64_t> out_bytes{0};
};

class EventLoop {
 public:
  EventLoop(Server& server, int index);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The clients' listener, and the start-up one that lets in only the
  // embedding program's own connection until the clients' one opens.
  enum class Listener { kClients = 0, kStartup = 1 };

  bool Init(std::string& error);
  // Any thread; the loop closes it in the end. Waits (briefly) until a
  // running loop watches it.
  void WatchListener(int fd, Listener which = Listener::kClients);
  // Any thread: stops accepting and closes that listener, or both; waits
  // (briefly) until the loop has done so.
  void StopListening();
  void StopListening(Listener which);
  void Start();
  void Stop();  // any thread; the loop closes its clients and ends
  void Join();

  // Any thread: hands a fresh connection to this loop.
  void AddClient(std::shared_ptr<Client> client);
  // Any thread: runs `task` on this loop's thread soon; dropped when the
  // loop has ended. A task must not throw.
  void Post(std::function<void()> task);
  // Any thread, under the client's output lock: whether the client's socket
  // wakes the loop when writable (and readable, unless reading is paused).
  void ArmWrite(Client& client, bool on);
  // Loop thread: the client has data queued by this loop.
  void MarkFlush(std::shared_ptr<Client> client);
  // Loop thread: the client is gone; keep it alive to the end of the batch.
  void RemoveClient(Client& client);
  // Loop thread: the client stopped reading until a subscriber drains; the
  // loop looks at it often until it resumes.
  void AddStalled(std::shared_ptr<Client> client);

  // The loop running on this thread, if any.
  static EventLoop* Current();

  int index() const { return index_; }
  LoopCounters& counters() { return counters_; }

  // Counted locally and published once per batch.
  int64_t pending_in_msgs = 0, pending_in_bytes = 0, pending_out_msgs = 0, pending_out_bytes = 0;

 private:
  void Run();
  void AcceptAll(int which);
  void TakeIncoming();
  void RunTasks();
  void FlushPending();
  void PublishCounters();
  void Tick();
  void CheckStalled(std::chrono::steady_clock::time_point now);
  void CloseListener(int which);
  void WatchListenerNow(int which);
  // Runs `task` on the loop thread and waits (briefly) for it; at once
  // before the loop started or after it ended.
  void RunOnLoop(std::function<void()> task);
  // Stops watching the listener for a while after an accept error such as
  // running out of descriptors, which would wake the loop at once again.
  void BackOffAccept(int err);
  int WaitMillis(std::chrono::steady_clock::time_point now) const;

  Server& server_;
  const int index_;
  int epfd_ = -1;
  int wakefd_ = -1;
  int listen_fd_[2] = {-1, -1};
  bool listener_watched_[2] = {false, false};
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex incoming_mu_;
  std::vector<std::shared_ptr<Client>> incoming_;
  std::vector<std::function<void()>> tasks_;

  std::unordered_map<Client*, std::shared_ptr<Client>> clients_;
  std::vector<std::shared_ptr<Client>> pending_flush_;
  std::vector<std::shared_ptr<Client>> graveyard_;
  std::vector<std::shared_ptr<Client>> stalled_;
  std::chrono::milliseconds accept_delay_{0};
  std::chrono::steady_clock::time_point accept_resume_{};
  std::chrono::steady_clock::time_point next_tick_{};
  std::chrono::milliseconds tick_{};

  LoopCounters counters_;
};

}  // namespace vesk::natsserver
