#pragma once
// One client connection: reads and parses on its event loop, delivers
// publications to the subscribers' outbound buffers, and is cut off when it
// cannot keep up.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "natsserver/admission.h"
#include "natsserver/connect.h"
#include "natsserver/out_buffer.h"
#include "natsserver/parser.h"
#include "natsserver/sublist.h"
#include "natsserver/tls.h"

namespace vesk::natsserver {

class ConnectionPermissions;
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
  kAuthViolation,
  kAuthTimeout,
  kTlsRequired,
  kTlsHandshakeError,
};

// One connection as the monitoring pages show it.
struct ConnectionInfo {
  uint64_t cid = 0;
  std::string remote;
  int64_t start_unix_ns = 0;
  int64_t last_activity_unix_ns = 0;
  int64_t pending_bytes = 0;
  int64_t in_msgs = 0, out_msgs = 0, in_bytes = 0, out_bytes = 0;
  int64_t subscriptions = 0;
  std::string name, lang, version;
  std::string tls_version, tls_cipher;
  std::string account;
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
  // Under the output lock: the socket is not read until the admission
  // decision has come.
  bool read_paused() const { return read_paused_; }
  // Under the output lock: while paused for its admission, a hang-up of the
  // peer wakes the loop (the decision is then not needed).
  bool watch_hangup() const { return watch_hangup_; }
  // Any thread.
  ConnectionInfo Info();
  // Any thread: bytes waiting to be written; -1 once it is cut off or closed.
  int64_t PendingBytes();
  // Owner loop, or once admitted: whether it was admitted without restriction.
  bool unrestricted() const { return unrestricted_; }
  // Set once admitted as the anonymous account; read by the server at close.
  bool anonymous() const { return anonymous_; }
  const std::string& ip() const { return ip_; }

  // Before the loop has it: only an unrestricted decision admits it (it
  // came in through the start-up port).
  void AdmitOnlyUnrestricted() { only_unrestricted_ = true; }

  // Owner loop only.
  void Start();  // sends INFO
  void OnReadable();
  void OnWritable();
  void OnTick(Clock::time_point now);
  // Closes the connection now; owner loop only. `err` is sent first when set.
  void Close(CloseReason reason, std::string_view err = {});
  // Owner loop: the admission decision for this connection.
  void OnAdmission(AdmissionDecision decision);
  // Owner loop: the peer shut its side while reading is paused.
  void OnPeerHalfClosed();
  // Owner loop, for a publisher held back by a full subscriber: resumes
  // reading once that one has drained, is gone, or the wait ran out.
  // Returns false while it is still held back.
  bool ResumeIfDrained(Clock::time_point now);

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
  // out_mu_ held: whether n more bytes keep it within its pending limit
  // (an empty buffer takes anything), after writing what the socket takes.
  bool FitsLocked(size_t n);
  // out_mu_ held: stops deliveries, queues the refusal after what is
  // pending and has the loop close the client once written or soon.
  void CutSlowConsumerLocked();
  void BeginStall();
  bool PeerHasData();
  void SendOK();
  void SendErr(std::string_view text);
  void MarkForFlush();
  SublistResultPtr MatchCached(std::string_view subject);
  void HandleParseError(ParseError err);
  bool AuthViolationBeforeConnect();
  // Reads and parses until the socket (and the TLS layer) has nothing more.
  void ReadLoop();
  // Returns bytes read, 0 at the end of the stream, -1 when nothing is
  // waiting, -2 on an error.
  ssize_t ReadSome(char* buf, size_t cap);
  // Returns false when parsing must stop (the connection closes or waits).
  bool Consume(const char* data, size_t n);
  void Handshake();
  bool FlushTlsLocked();
  void StartAdmission();
  void SetReadPaused(bool paused, bool watch_hangup = false);

  enum class Phase { kTlsWait, kTlsHandshake, kAwaitConnect, kAdmitting, kConnected };

  Server& server_;
  EventLoop& loop_;
  int fd_;
  const uint64_t cid_;
  const std::string remote_;
  Parser parser_;
  ConnectOptions opts_;
  bool connected_ = false;

  // Owner loop only, but for the SSL object, which is used under out_mu_.
  Phase phase_ = Phase::kAwaitConnect;
  Clock::time_point phase_deadline_{};  // zero: none
  bool admitted_ = true;                // false while an admission is due
  bool unrestricted_ = false;           // admitted without restriction: never held back
  bool anonymous_ = false;              // holds one of the anonymous places
  std::string ip_;
  bool only_unrestricted_ = false;
  std::string held_input_;              // read after CONNECT, parsed once admitted
  std::unique_ptr<ConnectionPermissions> perms_;
  SslPtr ssl_;
  bool tls_ready_ = false;
  bool hs_want_write_ = false;
  bool read_paused_ = false;  // under out_mu_
  bool watch_hangup_ = false;  // under out_mu_
  // Held back from reading while a subscriber it fed drains.
  std::weak_ptr<Client> stall_on_;
  std::shared_ptr<Client> stall_request_;  // set by a delivery, taken after the operation
  Clock::time_point stall_until_{};
  size_t stall_pending_ = 0;  // the subscriber's pending bytes when the round began
  bool read_stalled_ = false;
  std::shared_ptr<const TlsState> tls_state_;

  // What the monitoring pages show.
  std::mutex info_mu_;
  std::string account_;
  std::string name_, lang_, version_, tls_version_, tls_cipher_;
  const int64_t start_unix_ns_;
  std::atomic<int64_t> last_activity_ns_{0};
  std::atomic<int64_t> in_msgs_{0}, in_bytes_{0};
  std::atomic<int64_t> out_msgs_{0}, out_bytes_{0};  // written under out_mu_
  // Whether this client declared headers; read by publishers on any loop.
  std::atomic<bool> headers_{false};
  // A publisher waited for this client in vain: the next ones do not wait
  // until it has drained.
  std::atomic<bool> no_stall_{false};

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
  // Cut off as a slow consumer: no more deliveries, what it has (within its
  // limit) and the refusal are written for a moment, then it is closed.
  std::atomic<bool> draining_{false};
  Clock::time_point drain_until_{};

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
