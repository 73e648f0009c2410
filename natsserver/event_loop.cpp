/*
 * Runs one epoll thread that owns a set of client sockets. Init must succeed before Start launches
 * Run, which waits, sends each event by its data.ptr to the wake-up, a listener or a client, then
 * flushes, publishes counters, resumes stalled clients and ticks. Other threads hand over
 * connections and tasks in two vectors under incoming_mu_ and wake the loop through an eventfd;
 * the client lists take no lock, as they belong to the loop thread. After Stop, Run closes the
 * listeners and clients itself, so Join must come before the descriptors are closed.
 */
#include "natsserver/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "natsserver/client.h"
#include "natsserver/server.h"

namespace vesk::natsserver {
namespace {

// Set while the loop's thread is inside Run, so Current() returns null on a thread that runs no
// loop.
thread_local EventLoop* current_loop = nullptr;

// Tags for the non-client members of the epoll set.
char listener_tags[2];
// Only the addresses count: Run compares data.ptr with them before it casts the pointer to a
// Client.
char wake_tag;

// An IPv6 host is put in brackets so that the port's colon stands apart, as in [::1]:4222; an
// address of another family gives "?".
std::string PeerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "?";
}

}  // namespace

EventLoop::EventLoop(Server& server, int index) : server_(server), index_(index) {}

// The thread uses both descriptors until Run returns, so they are closed after the join.
// Descriptors left by a failed Init are closed here too.
EventLoop::~EventLoop() {
  Stop();
  Join();
  if (wakefd_ >= 0) ::close(wakefd_);
  if (epfd_ >= 0) ::close(epfd_);
}

EventLoop* EventLoop::Current() { return current_loop; }

bool EventLoop::Init(std::string& error) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakefd_ < 0) {
    error = std::string("cannot create event loop: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_tag;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  auto& o = server_.options();
  auto shortest = std::min(o.ping_interval, o.write_deadline);
  // Handshake and admission deadlines are checked on the same tick.
  if (o.admission) shortest = std::min(shortest, o.admission_timeout);
  if (o.tls.enabled()) shortest = std::min(shortest, server_.tls_timeout());
  // A shortest deadline of 1 s gives a tick of 250 ms. One of 20 ms would give 5 and is raised to
  // 10; one of 10 s would give 2500 and is cut to 500.
  tick_ = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
  return true;
}

// With no thread to join, the caller runs the task itself. It must not be called on the running
// loop's own thread, which would wait out the second for a task only it can run.
void EventLoop::RunOnLoop(std::function<void()> task) {
  if (!thread_.joinable()) {
    task();
    return;
  }
  // The caller may give up while the task is still queued, so both share the promise and the later
  // one frees it.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  Post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  // A loop that has ended closed its listeners already.
  f.wait_for(std::chrono::seconds(1));
}

// A failed add leaves the flag false with the descriptor still open, and Run then tries again.
void EventLoop::WatchListenerNow(int which) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listener_tags[which];
  listener_watched_[which] = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_[which], &ev) == 0;
}

// Takes over `fd`: a listener already in that slot is closed first, and the new one is closed at
// once if the loop has been told to stop.
void EventLoop::WatchListener(int fd, Listener which) {
  const int i = static_cast<int>(which);
  RunOnLoop([this, fd, i] {
    CloseListener(i);
    listen_fd_[i] = fd;
    if (stop_.load(std::memory_order_acquire)) {
      CloseListener(i);
      return;
    }
    // While accepting is backed off the loop watches it again on time.
    if (accept_resume_ <= std::chrono::steady_clock::now()) WatchListenerNow(i);
  });
}

// The -1 makes a second call harmless and also ends the loop in AcceptAll.
void EventLoop::CloseListener(int which) {
  if (listen_fd_[which] < 0) return;
  if (listener_watched_[which]) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_[which], nullptr);
  listener_watched_[which] = false;
  ::close(listen_fd_[which]);
  listen_fd_[which] = -1;
}

void EventLoop::StopListening() {
  RunOnLoop([this] {
    CloseListener(0);
    CloseListener(1);
  });
}

void EventLoop::StopListening(Listener which) {
  RunOnLoop([this, i = static_cast<int>(which)] { CloseListener(i); });
}

// Successive failures wait 10, 20, 40 and so on to 640 ms, then 1000; one successful accept in
// AcceptAll sets the delay back to zero.
void EventLoop::BackOffAccept(int err) {
  // As the standard server: 10 ms, doubling up to a second, one line each.
  accept_delay_ = accept_delay_.count() == 0 ? std::chrono::milliseconds(10)
                                             : std::min(accept_delay_ * 2, std::chrono::milliseconds(1000));
  server_.LogError(std::string("Temporary Client Accept Error(") + std::strerror(err) + "), sleeping " +
                   std::to_string(accept_delay_.count()) + "ms");
  // Both listeners leave the epoll set but stay open, so new connections wait in the kernel's
  // backlog until accept_resume_.
  for (int i = 0; i < 2; ++i) {
    if (listener_watched_[i]) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_[i], nullptr);
    listener_watched_[i] = false;
  }
  accept_resume_ = std::chrono::steady_clock::now() + accept_delay_;
}

void EventLoop::AddStalled(std::shared_ptr<Client> client) { stalled_.push_back(std::move(client)); }

void EventLoop::CheckStalled(std::chrono::steady_clock::time_point now) {
  if (stalled_.empty()) return;
  std::vector<std::shared_ptr<Client>> waiting;
  // ResumeIfDrained may lead to AddStalled, which would grow the vector being walked, so the list
  // is emptied first.
  waiting.swap(stalled_);
  std::vector<std::shared_ptr<Client>> still;
  for (auto& c : waiting) {
    try {
      if (!c->ResumeIfDrained(now)) still.push_back(c);
    } catch (const std::exception& ex) {
      server_.LogError(std::string("client failed: ") + ex.what());
      c->Close(CloseReason::kProtocolViolation);
    }
  }
  // Resuming may have held a client back again: it is in stalled_ already.
  stalled_.insert(stalled_.end(), still.begin(), still.end());
  FlushPending();
  PublishCounters();
}

// The wait is one tick, cut to 1 ms while a client is stalled and to the time left while a
// listener is backed off.
int EventLoop::WaitMillis(std::chrono::steady_clock::time_point now) const {
  auto wait = tick_;
  if (!stalled_.empty()) wait = std::chrono::milliseconds(1);
  if ((listen_fd_[0] >= 0 && !listener_watched_[0]) || (listen_fd_[1] >= 0 && !listener_watched_[1])) {
    // The cast rounds down, so a millisecond is added to avoid waking just too early: 3.4 ms left
    // becomes 4.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(accept_resume_ - now) + std::chrono::milliseconds(1);
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

void EventLoop::Start() {
  thread_ = std::thread([this] {
    std::string name = "nats-io-" + std::to_string(index_);
    pthread_setname_np(pthread_self(), name.c_str());
    current_loop = this;
    try {
      Run();
    } catch (const std::exception& e) {
      // An exception that left the thread function would end the whole program.
      server_.LogError(std::string("event loop failed: ") + e.what());
    } catch (...) {
      server_.LogError("event loop failed");
    }
    current_loop = nullptr;
  });
}

void EventLoop::Stop() {
  stop_.store(true, std::memory_order_release);
  if (wakefd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
  }
}

void EventLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

// The client is queued before the wake-up is written. In the other order the loop could wake, find
// nothing, and leave the client until some later wake-up.
void EventLoop::AddClient(std::shared_ptr<Client> client) {
  {
    std::lock_guard lock(incoming_mu_);
    incoming_.push_back(std::move(client));
  }
  uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(incoming_mu_);
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

// The tasks run outside the lock, so a task may call Post itself; what it posts runs after the
// next wake-up.
void EventLoop::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(incoming_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
}

void EventLoop::ArmWrite(Client& client, bool on) {
  if (client.fd() < 0) return;
  epoll_event ev{};
  // EPOLL_CTL_MOD replaces the whole mask, so it is worked out anew. A paused client drops EPOLLIN
  // because unread data would otherwise wake the level-triggered loop again and again.
  uint32_t read = client.read_paused() ? (client.watch_hangup() ? static_cast<uint32_t>(EPOLLRDHUP) : 0u)
                                       : static_cast<uint32_t>(EPOLLIN);
  ev.events = read | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.ptr = &client;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, client.fd(), &ev);
}

void EventLoop::MarkFlush(std::shared_ptr<Client> client) { pending_flush_.push_back(std::move(client)); }

// Run and the copied lists in Tick hold raw pointers, so the last reference moves to graveyard_
// instead of being dropped here.
void EventLoop::RemoveClient(Client& client) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, client.fd(), nullptr);
  auto it = clients_.find(&client);
  if (it != clients_.end()) {
    graveyard_.push_back(std::move(it->second));
    clients_.erase(it);
  }
}

void EventLoop::TakeIncoming() {
  std::vector<std::shared_ptr<Client>> fresh;
  {
    std::lock_guard lock(incoming_mu_);
    fresh.swap(incoming_);
  }
  for (auto& c : fresh) {
    if (stop_.load(std::memory_order_acquire)) {
      c->Close(CloseReason::kServerShutdown);
      continue;
    }
    // epoll keeps a bare pointer, so the map takes its reference before the socket is registered.
    clients_.emplace(c.get(), c);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd(), &ev);
    c->Start();
  }
}

void EventLoop::AcceptAll(int which) {
  while (listen_fd_[which] >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_[which], reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // These errors concern a single attempt or connection, and the next one in the backlog may
      // be fine.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) BackOffAccept(err);
      return;
    }
    accept_delay_ = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    server_.Accept(fd, PeerText(ss), which == static_cast<int>(Listener::kStartup));
  }
}

// Access is by index and the size is read each round, so an entry added by a Flush is handled too,
// even if the vector moves.
void EventLoop::FlushPending() {
  // Flushing may queue nothing new on this loop, but swap to be safe.
  for (size_t i = 0; i < pending_flush_.size(); ++i) pending_flush_[i]->Flush();
  pending_flush_.clear();
}

// Relaxed order is enough as the totals guard no other data; the zero tests spare needless atomic
// writes.
void EventLoop::PublishCounters() {
  if (pending_in_msgs) counters_.in_msgs.fetch_add(pending_in_msgs, std::memory_order_relaxed);
  if (pending_in_bytes) counters_.in_bytes.fetch_add(pending_in_bytes, std::memory_order_relaxed);
  if (pending_out_msgs) counters_.out_msgs.fetch_add(pending_out_msgs, std::memory_order_relaxed);
  if (pending_out_bytes) counters_.out_bytes.fetch_add(pending_out_bytes, std::memory_order_relaxed);
  pending_in_msgs = pending_in_bytes = pending_out_msgs = pending_out_bytes = 0;
}

void EventLoop::Tick() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_tick_) return;
  next_tick_ = now + tick_;
  // OnTick may close a client and so erase it from clients_, hence the walk over a copy.
  std::vector<Client*> all;
  all.reserve(clients_.size());
  for (auto& [p, c] : clients_) all.push_back(p);
  for (Client* c : all) c->OnTick(now);
  FlushPending();
}

void EventLoop::Run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  next_tick_ = std::chrono::steady_clock::now() + tick_;
  while (!stop_.load(std::memory_order_acquire)) {
    int n = ::epoll_wait(epfd_, events, kMaxEvents, WaitMillis(std::chrono::steady_clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      server_.LogError(std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wake_tag) {
        // The eventfd is drained before the queues are taken: anything queued later writes to it
        // again and wakes the next round.
        uint64_t v;
        while (::read(wakefd_, &v, sizeof v) > 0) {
        }
        TakeIncoming();
        try {
          RunTasks();
        } catch (const std::exception& ex) {
          server_.LogError(std::string("loop task failed: ") + ex.what());
        }
        continue;
      }
      if (tag == &listener_tags[0] || tag == &listener_tags[1]) {
        AcceptAll(tag == &listener_tags[0] ? 0 : 1);
        continue;
      }
      auto* c = static_cast<Client*>(tag);
      uint32_t e = events[i].events;
      try {
        // A client waiting for its admission reads nothing; a hang-up then
        // ends it at once instead of waking the loop over and over.
        if ((e & (EPOLLHUP | EPOLLERR)) && c->read_paused()) c->Close(CloseReason::kClientClosed);
        else if ((e & EPOLLRDHUP) && c->read_paused()) c->OnPeerHalfClosed();
        else if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) c->OnReadable();
        if (e & EPOLLOUT) c->OnWritable();
      } catch (const std::exception& ex) {
        server_.LogError(std::string("client failed: ") + ex.what());
        c->Close(CloseReason::kProtocolViolation);
      }
      // Counted before the deliveries leave, so that a snapshot taken by a
      // receiver already includes them.
      PublishCounters();
      FlushPending();
    }
    // Wake-up tasks skip the flush in the client branch by `continue`, so what they queued goes
    // out here.
    FlushPending();
    PublishCounters();
    auto now = std::chrono::steady_clock::now();
    CheckStalled(now);
    if (now >= accept_resume_) {
      for (int i = 0; i < 2; ++i) {
        if (listen_fd_[i] >= 0 && !listener_watched_[i]) WatchListenerNow(i);
      }
    }
    Tick();
    // Freed only now, when the batch, the stalled clients and the tick are done with their raw
    // pointers.
    graveyard_.clear();
  }
  CloseListener(0);
  CloseListener(1);
  stalled_.clear();
  // Shutting down: close what is left.
  TakeIncoming();
  {
    std::lock_guard lock(incoming_mu_);
    // Tasks still queued are dropped; a RunOnLoop caller waiting for one returns when its second
    // is over.
    tasks_.clear();
  }
  std::vector<Client*> all;
  for (auto& [p, c] : clients_) all.push_back(p);
  for (Client* c : all) c->Close(CloseReason::kServerShutdown);
  pending_flush_.clear();
  PublishCounters();
  graveyard_.clear();
}

}  // namespace vesk::natsserver
