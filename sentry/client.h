#pragma once
// The Sentry sender: events are queued without blocking the caller and
// posted to the project's store endpoint by one sender thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sentry/dsn.h"
#include "sentry/event.h"
#include "utils/error.h"

namespace vesk::sentry {

struct ClientOptions {
  std::string dsn;
  // Filled into events that leave them empty.
  std::string release{};
  std::string environment{};
  std::string server_name{};
  // Events waiting to be sent; more are dropped.
  size_t queue_size = 100;
  // Longest time one post may take.
  std::chrono::milliseconds http_timeout = std::chrono::seconds(5);
  // Receives the sender's own log lines (queue overflow, failed posts).
  // Called without the queue lock, possibly on the sender thread; a capture
  // made from inside it is dropped, so a logger that forwards to this
  // client cannot loop.
  std::function<void(std::string_view)> log{};
  // Events of one kind (level and message, the peer's address and
  // connection id left out) sent per window; more are left out and their
  // number rides on the next event of that kind sent ("dropped-repeats").
  // 0 sends every event.
  size_t repeat_limit = 5;
  std::chrono::milliseconds repeat_window = std::chrono::minutes(1);
  // The clock of the repeat windows; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

// The message with a leading peer address ("127.0.0.1:4222 - ", "[::1]:80 - ")
// and connection id ("cid:12 - ") taken off: what makes repeats of one
// message from many peers one kind.
std::string_view WithoutPeerPrefix(std::string_view message);

class Client {
 public:
  // Fails for a bad DSN. The sender thread starts with Start().
  static utils::Result<std::unique_ptr<Client>> New(ClientOptions opts);
  ~Client();  // Stop()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start();
  // Ends the sender thread at once, abandoning queued events and aborting a
  // post in progress. Flush first to deliver them.
  void Stop();

  // Queues the event (masked, with identifier and time filled in) and
  // returns its identifier; never blocks. Empty when it was dropped
  // because the queue is full or the client is stopped, or left out as a
  // repeat.
  std::string Capture(Event e);
  // As Capture, but the event is made only when there is room for it, so
  // that a full queue costs the caller no more than the check; make may
  // give none (nothing is sent, nothing counted).
  std::string CaptureLazy(const std::function<std::optional<Event>()>& make);
  // Waits until every queued event has been posted (or has failed), at
  // most timeout; false when events were still pending.
  bool Flush(std::chrono::milliseconds timeout);

  // Events dropped because the queue was full or the client stopped.
  uint64_t Dropped() const;
  // Events left out as repeats beyond repeat_limit.
  uint64_t Repeats() const;
  uint64_t Sent() const;
  const Dsn& dsn() const;
  // The options it was made with (release, environment, ...).
  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::sentry
