#pragma once
// One client connection: reads and parses on its event loop, delivers
// publications to the subscribers' outbound buffers, and is cut off when it
// cannot keep up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "natsserver/connect.h"
#include "natsserver/out_buffer.h"
#include "natsserver/parser.h"
#include "natsserver/sublist.h"

namespace vesk::natsserver {

class EventLoop;
class Server;

enum class CloseReason {
  kClientClosed,
  kProtocolViolation,
  kMaxPayload,
  kMaxControlLine,
  kSlowConsumerPending,
  kSlowConsumerWriteDeadline,
  kStaleConnection,
  kReadError,
  kWriteError,
  kServerShutdown,
  kMaxConnections,
};

std::string_view CloseReasonText(CloseReason r);

class Client final : public ParserHandler, public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;

  Client(Server& server, EventLoop& loop, int fd, uint64_t cid, std::string remote);
  ~Client() override;

  uint64_t cid() const { return cid_; }
  int fd() const { return fd_; }
  EventLoop& loop() const { return loop_; }
  const std::string& remote() const { return remote_; }
  bool closed() const { return closing_.load(std::memory_order_acquire); }

  // Owner loop only.
  void Start();  // sends INFO
  void OnReadable();
  void OnWritable();
  void OnTick(Clock::time_point now);
  // Closes the connection now; owner loop only. `err` is sent first when set.
  void Close(CloseReason reason, std::string_view err = {});

  // Any loop: queue bytes and have the calling loop flush them.
  void Queue(std::string_view a, std::string_view b = {}, std::string_view c = {});
  // Writes what is pending; returns false when the client was cut off.
  bool Flush();
  bool FlushLocked();  // out_mu_ held
  // Any thread: stop delivering to this client and have its loop close it.
  void CloseSoon(CloseReason reason);

  // ParserHandler.
  bool OnConnect(std::string_view json) override;
  bool OnPub(const PubArgs& args, std::string_view payload) override;
  bool OnSub(std::string_view subject, std::string_view queue, std::string_view sid) override;
  bool OnUnsub(std::string_view sid, int64_t max) override;
  bool OnPing() override;
  bool OnPong() override;

 private:
  friend class EventLoop;

  // Appends one MSG/HMSG for `sub`; returns false when nothing was queued.
  bool Deliver(Subscription& sub, const PubArgs& args, std::string_view payload);
  void RemoveSubscription(const SubscriptionPtr& sub);
  void SendNoResponders(std::string_view reply);
  void SendOK();
  void SendErr(std::string_view text);
  void MarkForFlush();
  SublistResultPtr MatchCached(std::string_view subject);
  void HandleParseError(ParseError err);

  Server& server_;
  EventLoop& loop_;
  int fd_;
  const uint64_t cid_;
  const std::string remote_;
  Parser parser_;
  ConnectOptions opts_;
  bool connected_ = false;

  std::atomic<bool> closing_{false};
  std::atomic<int> close_reason_{-1};
  bool fully_closed_ = false;

  // Subscriptions by sid. Other loops remove auto-unsubscribed ones.
  std::mutex subs_mu_;
  std::unordered_map<std::string, SubscriptionPtr, StringHash, std::equal_to<>> subs_;

  // Outbound: publishers on any loop append under out_mu_.
  std::mutex out_mu_;
  OutBuffer out_;
  bool flush_marked_ = false;
  bool want_write_ = false;  // EPOLLOUT armed
  Clock::time_point stall_since_{};
  bool stalled_ = false;

  // Match results for the subjects this client publishes to.
  std::unordered_map<std::string, SublistResultPtr, StringHash, std::equal_to<>> cache_;
  uint64_t cache_gen_ = 0;

  // Owner loop only.
  char* rbuf_ = nullptr;
  size_t rbuf_cap_ = 0;
  int small_reads_ = 0;
  int pings_out_ = 0;
  Clock::time_point next_ping_{};
  Clock::time_point last_in_{};
};

}  // namespace vesk::natsserver
