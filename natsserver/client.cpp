/*
 * Carries one client connection from its INFO line to its close. Input flows from OnReadable
 * through ReadLoop and Consume into the parser, whose On... callbacks act on each operation; a
 * publish is matched and written straight into the output buffers of the subscribers, which may
 * belong to other loops. For that reason out_mu_ guards the buffer, the socket and the TLS object.
 * A phase steps from TLS through CONNECT and admission to connected, and input read too early
 * waits in held_input_. Other threads merely mark a connection as closing and shut its socket
 * down; the owner loop then runs Close.
 */
#include "natsserver/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "natsserver/event_loop.h"
#include "natsserver/permissions.h"
#include "natsserver/server.h"
#include "natsserver/subject.h"
#include "natsserver/tls.h"

namespace vesk::natsserver {
namespace {

// ReadLoop doubles the buffer from this size up to kReadBufferMax after reads that fill it: 16 KiB
// reaches 1 MiB in six steps.
constexpr size_t kReadBufferStart = 16 * 1024;
constexpr size_t kReadBufferMax = 1024 * 1024;
// When the cache holds this many subjects, MatchCached empties it whole instead of evicting one
// entry.
constexpr size_t kPerClientCacheMax = 256;
// Longer subjects are matched every time rather than kept.
constexpr size_t kCacheSubjectMax = 256;
constexpr size_t kIdleOutKeep = 64 * 1024;
// Deliver flushes at once when a subscriber's buffer reaches this size or half of max_pending,
// whichever is smaller.
constexpr size_t kEagerFlush = 256 * 1024;
// The longest a publisher is held back for a subscriber that does not drain
// at all; after that the subscriber is cut off when it passes its limit.
constexpr auto kMaxStall = std::chrono::milliseconds(1000);
// How long a slow consumer that was cut off has to take what it was sent
// and the refusal before it is closed.
constexpr auto kSlowConsumerLinger = std::chrono::milliseconds(1000);
// Appended directly to the buffer, because Queue drops its input once draining_ is set.
constexpr std::string_view kSlowConsumerErr = "-ERR 'Slow Consumer'\r\n";

// Wall-clock time for the timestamps that are reported; deadlines in this file are taken from
// Clock instead.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first byte of a TLS handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// Writes without a terminator and returns the next free position. The 20 bytes suffice for the
// longest int64_t, a sign and 19 digits; the caller must have reserved them.
inline char* PutInt(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }
// Does no bounds check: Deliver reserves the room for the whole message before its first call.
inline char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A cheap per-thread generator to pick queue members.
uint32_t FastRandom() {
  // The address of the thread's own variable serves as the seed, so threads start differently. The
  // low bit is forced on because zero is the one state the shifts below would never leave.
  thread_local uint32_t state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state)) | 1u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

// The switch has no default, so a compiler can warn when a reason is added without a text. Reasons
// travel as int in close_reason_, hence the fallback at the end for a value that matches none.
std::string_view CloseReasonText(CloseReason r) {
  switch (r) {
    case CloseReason::kClientClosed: return "Client Closed";
    case CloseReason::kProtocolViolation: return "Protocol Violation";
    case CloseReason::kMaxPayload: return "Maximum Payload Exceeded";
    case CloseReason::kMaxControlLine: return "Maximum Control Line Exceeded";
    case CloseReason::kSlowConsumerPending: return "Slow Consumer (Pending Bytes)";
    case CloseReason::kSlowConsumerWriteDeadline: return "Slow Consumer (Write Deadline)";
    case CloseReason::kStaleConnection: return "Stale Connection";
    case CloseReason::kReadError: return "Read Error";
    case CloseReason::kWriteError: return "Write Error";
    case CloseReason::kServerShutdown: return "Server Shutdown";
    case CloseReason::kMaxConnections: return "Maximum Connections Exceeded";
    case CloseReason::kAuthViolation: return "Authentication Failure";
    case CloseReason::kAuthTimeout: return "Authentication Timeout";
    case CloseReason::kTlsRequired: return "TLS Required";
    case CloseReason::kTlsHandshakeError: return "TLS Handshake Failure";
  }
  return "Unknown";
}

// Takes over fd, which Close or the destructor closes. The parser gets this object as its handler,
// along with the control line and payload limits as the options hold them now.
Client::Client(Server& server, EventLoop& loop, int fd, uint64_t cid, std::string remote)
    : server_(server),
      loop_(loop),
      fd_(fd),
      cid_(cid),
      remote_(std::move(remote)),
      parser_(*this, server.options().max_control_line, server.options().max_payload),
      start_unix_ns_(UnixNanos()) {}

// After Close, fd_ is -1 and rbuf_ is null, so the socket and the buffer are released here just
// for a connection that was never closed. The TLS object goes before the socket it works on.
Client::~Client() {
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
  FreeBlock(rbuf_, rbuf_cap_);
}

// Sets the timers and picks the first phase, and sends INFO in both cases. Without an admission
// callback the client counts as admitted from the start, so a plain connection then gets no phase
// deadline.
void Client::Start() {
  auto now = Clock::now();
  next_ping_ = now + server_.options().ping_interval;
  last_in_ = now;
  last_activity_ns_.store(start_unix_ns_, std::memory_order_relaxed);
  std::string ip = remote_.substr(0, remote_.rfind(':'));
  if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  ip_ = ip;
  admitted_ = server_.admission() == nullptr;
  if (server_.tls_context()) {
    // INFO goes out in the clear; then the client starts the handshake.
    phase_ = Phase::kTlsWait;
    phase_deadline_ = now + server_.tls_timeout();
    Queue(server_.InfoLine(cid_, ip));
    // ssl_ is still null, so this takes the plain send path. Handshake will not go on while a part
    // of INFO is unsent.
    Flush();
  } else {
    phase_ = Phase::kAwaitConnect;
    if (!admitted_) phase_deadline_ = now + server_.options().admission_timeout;
    Queue(server_.InfoLine(cid_, ip));
  }
  if (server_.debug()) server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Client connection created");
}

// Entry from the loop when the socket has input or was shut down. The closing check comes first,
// because CloseSoon and failed writes rely on this wake-up to get the connection closed on its own
// loop.
void Client::OnReadable() {
  if (fully_closed_) return;
  if (closing_.load(std::memory_order_acquire)) {
    // A negative value means that no reason was recorded.
    int r = close_reason_.load();
    Close(r >= 0 ? static_cast<CloseReason>(r) : CloseReason::kClientClosed);
    return;
  }
  if (phase_ == Phase::kTlsWait || phase_ == Phase::kTlsHandshake) {
    Handshake();
    return;
  }
  // Input stays in the socket while the admission is being decided; OnAdmission reads it
  // afterwards.
  if (phase_ == Phase::kAdmitting) return;
  ReadLoop();
}

// Returns the byte count, 0 at the end of the stream, -1 when nothing is there now and -2 on
// failure. ReadLoop depends on -1 and -2 staying distinct: the first waits, the second closes.
ssize_t Client::ReadSome(char* buf, size_t cap) {
  if (!ssl_) {
    ssize_t n;
    do {
      n = ::read(fd_, buf, cap);
    } while (n < 0 && errno == EINTR);
    if (n > 0 || n == 0) return n;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  }
  // Publishers on other threads may be writing through the same TLS object, which OpenSSL does not
  // allow to be used by two threads at once.
  std::lock_guard lock(out_mu_);
  if (fd_ < 0) return -2;
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
  // would make this result look like a failure.
  ERR_clear_error();
  int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(cap, 1u << 30)));
  if (n > 0) return n;
  switch (SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    // With errno at 0 the peer dropped the connection without a TLS close message; that counts as
    // an ordinary end of the stream.
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return errno == 0 ? 0 : -2;
    default:
      ERR_clear_error();
      return -2;
  }
}

// Reads, parses and adapts the buffer size. A plain socket gets one pass per wake-up; a TLS one
// repeats while the TLS layer still holds data.
void Client::ReadLoop() {
  if (!rbuf_) {
    rbuf_ = AllocBlock(kReadBufferStart);
    rbuf_cap_ = kReadBufferStart;
  }
  while (true) {
    ssize_t n = ReadSome(rbuf_, rbuf_cap_);
    if (n == 0) {
      Close(CloseReason::kClientClosed);
      return;
    }
    if (n == -1) return;
    if (n < 0) {
      Close(CloseReason::kReadError);
      return;
    }
    last_in_ = Clock::now();
    last_activity_ns_.store(UnixNanos(), std::memory_order_relaxed);
    // On false the connection was closed or paused. Close has freed rbuf_ by then, so nothing
    // below may touch it.
    if (!Consume(rbuf_, static_cast<size_t>(n))) return;
    // A full read means more is waiting: read bigger next time. A run of
    // small reads gives the memory back.
    size_t cap = rbuf_cap_;
    // A read that fills a 16 KiB buffer makes the next one 32 KiB. In a 64 KiB buffer, reads under
    // 16 KiB are counted, and the sixteenth halves it to 32 KiB. Reads in between leave the count
    // as it is; a full read resets it.
    if (static_cast<size_t>(n) == rbuf_cap_) {
      small_reads_ = 0;
      if (rbuf_cap_ < kReadBufferMax) cap = rbuf_cap_ * 2;
    } else if (static_cast<size_t>(n) < rbuf_cap_ / 4 && rbuf_cap_ > kReadBufferStart && ++small_reads_ >= 16) {
      small_reads_ = 0;
      cap = rbuf_cap_ / 2;
    }
    if (cap != rbuf_cap_) {
      // Everything read was parsed: nothing in the buffer needs keeping.
      rbuf_ = ResizeBlock(rbuf_, rbuf_cap_, cap, 0);
      rbuf_cap_ = cap;
    }
    // A plain socket wakes the loop again while data waits; what the TLS
    // layer already holds does not.
    if (!ssl_) return;
    // SSL_has_pending needs the lock for the same reason as the read, and fd_ may be -1 by now.
    std::lock_guard lock(out_mu_);
    if (fd_ < 0 || !SSL_has_pending(ssl_.get())) return;
  }
}

// Parses one piece of input and then looks at what the callbacks left behind: an error, a close, a
// started admission or a request to stall. True means go on reading. On false the caller must
// stop, as the unparsed rest was either moved to held_input_ or dropped with the connection.
bool Client::Consume(const char* data, size_t n) {
  ParseResult r = parser_.Parse(data, n);
  if (r.error != ParseError::kNone) {
    HandleParseError(r.error);
    return false;
  }
  // A callback may have closed the connection itself or merely marked it. Close does nothing the
  // second time, so both cases can take this path.
  if (closing_.load(std::memory_order_acquire) || fully_closed_) {
    int reason = close_reason_.load();
    Close(reason >= 0 ? static_cast<CloseReason>(reason) : CloseReason::kProtocolViolation);
    return false;
  }
  if (phase_ == Phase::kAdmitting) {
    // The rest of this read waits for the decision.
    held_input_.append(data + r.consumed, n - r.consumed);
    return false;
  }
  if (stall_request_) {
    // A subscriber is near its limit: the rest waits until it drains.
    held_input_.append(data + r.consumed, n - r.consumed);
    BeginStall();
    return false;
  }
  return true;
}

// Stops reading this publisher until the subscriber in stall_request_ drains. The strong pointer
// is exchanged for a weak one, so a waiting publisher does not keep a departed subscriber alive.
void Client::BeginStall() {
  stall_on_ = stall_request_;
  {
    std::lock_guard lock(stall_request_->out_mu_);
    // The starting mark against which ResumeIfDrained measures the subscriber's progress.
    stall_pending_ = stall_request_->out_.pending();
  }
  stall_request_.reset();
  read_stalled_ = true;
  stall_until_ = Clock::now() + kMaxStall;
  // Unread input now backs up in the socket, so TCP slows the publisher down while the loop's
  // thread carries on with other work.
  SetReadPaused(true);
  loop_.AddStalled(shared_from_this());
}

// Returns false while the stall lasts and true once it is over. Say max_pending is 64 MiB and the
// stall began with 50 MiB pending. At 32 MiB or less, reading resumes. After a second with 45 MiB
// left, 45 + 4 is within 50, so another round starts from 45. With 48 MiB left, 48 + 4 exceeds 50
// and the wait is given up.
bool Client::ResumeIfDrained(Clock::time_point now) {
  if (fully_closed_ || !read_stalled_) return true;
  auto dst = stall_on_.lock();
  bool drained = true;
  size_t pending = 0;
  // A subscriber that is gone, closed or already cut off counts as drained: there is nothing left
  // to wait for.
  if (dst && !dst->closed() && !dst->draining_.load(std::memory_order_relaxed)) {
    size_t resume_at = static_cast<size_t>(server_.options().max_pending / 2);
    std::lock_guard lock(dst->out_mu_);
    pending = dst->out_.pending();
    drained = dst->fd_ < 0 || pending <= resume_at;
  }
  if (!drained && now < stall_until_) return false;
  if (!drained && pending + static_cast<size_t>(server_.options().max_pending / 16) <= stall_pending_) {
    // Slow but reading at a fair pace: wait another round for it. One that
    // trickles is not worth holding the publisher for.
    stall_pending_ = pending;
    stall_until_ = now + kMaxStall;
    return false;
  }
  // dst is set here, because drained turns false in the block above alone. The flag stops Deliver
  // from holding publishers back for this subscriber until its buffer has emptied once.
  if (!drained) dst->no_stall_.store(true, std::memory_order_relaxed);
  stall_on_.reset();
  read_stalled_ = false;
  // Must precede the parsing below: the held input can start a new stall, which pauses reading
  // again, and a later resume would undo that.
  SetReadPaused(false);
  if (!held_input_.empty()) {
    // Consume may append to held_input_ again while it parses, so it works on a separate string.
    std::string held;
    held.swap(held_input_);
    // False means that the connection closed or that BeginStall registered a new stall; in both
    // cases this one is finished.
    if (!Consume(held.data(), held.size())) return true;
  }
  // What arrived meanwhile may sit in the TLS layer, which wakes nobody.
  ReadLoop();
  return true;
}

// Tells whether input is still waiting, without consuming it: in held_input_, in the TLS layer or
// in the socket.
bool Client::PeerHasData() {
  if (!held_input_.empty()) return true;
  std::lock_guard lock(out_mu_);
  if (fd_ < 0) return false;
  if (ssl_) {
    if (!tls_ready_) return false;
    char c;
    ERR_clear_error();
    // The raw socket cannot answer this under TLS, since its bytes may be a mere close message. A
    // peek that yields a decrypted byte proves that there is real input.
    int n = SSL_peek(ssl_.get(), &c, 1);
    ERR_clear_error();
    return n > 0;
  }
  char c;
  // At the end of the stream recv returns 0, which counts as no data.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The peer has stopped sending while reads are paused. A client may send CONNECT, a few publishes
// and a PING and then close its sending side; it still gets its decision, while one that left
// nothing behind is closed at once.
void Client::OnPeerHalfClosed() {
  if (fully_closed_) return;
  if (phase_ == Phase::kAdmitting && !PeerHasData()) {
    // Gone before its decision: the queued check is skipped.
    Close(CloseReason::kClientClosed);
    return;
  }
  // Operations still wait to be read: the decision goes on.
  std::lock_guard lock(out_mu_);
  if (fd_ < 0) return;
  // The hang-up is dealt with, so the watch comes off and the socket is registered again with its
  // write interest unchanged.
  watch_hangup_ = false;
  loop_.ArmWrite(*this, want_write_);
}

// Advances the TLS set-up as far as the socket allows and is entered again from OnReadable and
// OnWritable. The first phase sends INFO in the clear and checks the client's first byte; the
// second drives OpenSSL. Close takes out_mu_ itself, so the paths that call it unlock first.
void Client::Handshake() {
  std::unique_lock lock(out_mu_);
  if (fd_ < 0) return;
  if (phase_ == Phase::kTlsWait) {
    // INFO has to leave completely before ssl_ exists, because from then on the buffer is written
    // through TLS.
    if (out_.pending()) {
      FlushLocked();
      if (out_.pending()) return;
    }
    // A client that does not start a handshake gets a plain refusal.
    unsigned char first = 0;
    // Peeks, because OpenSSL must still find this byte in the socket as the start of the
    // handshake.
    ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      lock.unlock();
      Close(n == 0 ? CloseReason::kClientClosed : CloseReason::kReadError);
      return;
    }
    if (first != kTlsHandshakeRecord) {
      lock.unlock();
      server_.LogError(remote_ + " - cid:" + std::to_string(cid_) + " - Client attempted to connect without TLS");
      Close(CloseReason::kTlsRequired, "Secure Connection - TLS Required");
      return;
    }
    ssl_.reset(SSL_new(server_.tls_context()));
    if (!ssl_ || !AttachSocket(ssl_.get(), fd_)) {
      std::string why = TakeSslError();
      lock.unlock();
      server_.LogError(remote_ + " - cid:" + std::to_string(cid_) + " - TLS handshake error: " + why);
      Close(CloseReason::kTlsHandshakeError);
      return;
    }
    // Gives the object the server's role; SSL_do_handshake cannot start without knowing it.
    SSL_set_accept_state(ssl_.get());
    phase_ = Phase::kTlsHandshake;
  }
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_.get());
  if (rc == 1) {
    tls_ready_ = true;
    hs_want_write_ = false;
    tls_state_ = TlsStateOf(ssl_.get());
    {
      // Info may run on another thread and reads these copies under info_mu_.
      std::lock_guard info_lock(info_mu_);
      tls_version_ = tls_state_->version;
      tls_cipher_ = tls_state_->cipher;
    }
    phase_ = Phase::kAwaitConnect;
    // The time for CONNECT and admission counts from the end of the handshake, not from the
    // accept. A default time_point means no deadline, and OnTick tests for it.
    phase_deadline_ = admitted_ ? Clock::time_point{} : Clock::now() + server_.options().admission_timeout;
    // ReadLoop takes out_mu_ for its TLS reads, so the lock has to go first.
    lock.unlock();
    if (server_.debug())
      server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - TLS handshake complete (" + tls_state_->version + " " +
                       tls_state_->cipher + ")");
    // The client's first operations may already sit in the TLS layer.
    ReadLoop();
    return;
  }
  int e = SSL_get_error(ssl_.get(), rc);
  if (e == SSL_ERROR_WANT_READ) {
    hs_want_write_ = false;
    return;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    // Keeps OnWritable from switching off the write interest while out_ is empty but the handshake
    // still has bytes to send.
    hs_want_write_ = true;
    if (!want_write_) {
      want_write_ = true;
      loop_.ArmWrite(*this, true);
    }
    return;
  }
  // With an empty error queue there is no TLS error to report: the connection just ended.
  std::string why = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? std::string("connection closed") : TakeSslError();
  lock.unlock();
  server_.LogError(remote_ + " - cid:" + std::to_string(cid_) + " - TLS handshake error: " + why);
  Close(CloseReason::kTlsHandshakeError);
}

// Each parse error ends the connection. kClientError closes without an -ERR line; the other cases
// name the problem to the client.
void Client::HandleParseError(ParseError err) {
  switch (err) {
    case ParseError::kMaxPayload:
      Close(CloseReason::kMaxPayload, "Maximum Payload Violation");
      break;
    case ParseError::kMaxControlLine:
      Close(CloseReason::kMaxControlLine, "maximum control line exceeded");
      break;
    case ParseError::kClientError:
      Close(CloseReason::kProtocolViolation);
      break;
    default:
      Close(CloseReason::kProtocolViolation, "Unknown Protocol Operation");
  }
}

// Runs when the socket can take more. The handshake goes first, since queued output cannot be sent
// through TLS before it completes; Flush then writes what is pending.
void Client::OnWritable() {
  if (fully_closed_) return;
  if (phase_ == Phase::kTlsHandshake) {
    Handshake();
    if (fully_closed_) return;
  }
  Flush();
  std::unique_lock lock(out_mu_);
  // A subscriber that was cut off has now taken its last messages and the refusal, so it need not
  // wait for drain_until_.
  if (draining_.load(std::memory_order_relaxed) && out_.pending() == 0) {
    lock.unlock();
    Close(CloseReason::kSlowConsumerPending);
    return;
  }
  // An idle socket is nearly always writable, so leaving the interest on with nothing to send
  // would keep waking the loop.
  if (want_write_ && out_.pending() == 0 && fd_ >= 0 && !hs_want_write_) {
    want_write_ = false;
    loop_.ArmWrite(*this, false);
  }
}

// Periodic checks, in an order that matters: a draining or closing connection is finished before a
// deadline or a PING is considered. At most one of the closing paths runs per tick.
void Client::OnTick(Clock::time_point now) {
  if (fully_closed_) return;
  if (draining_.load(std::memory_order_acquire)) {
    std::unique_lock lock(out_mu_);
    // Ends the draining at whichever comes first, the empty buffer or the end of the linger time.
    if (out_.pending() == 0 || now >= drain_until_) {
      lock.unlock();
      Close(CloseReason::kSlowConsumerPending);
    }
    return;
  }
  if (closing_.load(std::memory_order_acquire)) {
    int r = close_reason_.load();
    Close(r >= 0 ? static_cast<CloseReason>(r) : CloseReason::kClientClosed);
    return;
  }
  if (phase_deadline_ != Clock::time_point{} && phase_ != Phase::kConnected && now >= phase_deadline_) {
    if (phase_ == Phase::kTlsWait || phase_ == Phase::kTlsHandshake) {
      server_.LogError(remote_ + " - cid:" + std::to_string(cid_) + " - TLS handshake timeout");
      Close(CloseReason::kTlsHandshakeError);
    } else {
      server_.LogError(remote_ + " - cid:" + std::to_string(cid_) + " - Authentication Timeout");
      Close(CloseReason::kAuthTimeout, "Authentication Timeout");
    }
    return;
  }
  // No PING inside a handshake or before the admission.
  if (phase_ != Phase::kConnected && !(phase_ == Phase::kAwaitConnect && admitted_)) return;
  {
    std::unique_lock lock(out_mu_);
    out_.ShrinkIfIdle(kIdleOutKeep);
    // stall_since_ moves forward whenever a flush gets some bytes out, so this measures time
    // without progress and not the age of the backlog.
    if (stalled_ && now - stall_since_ > server_.options().write_deadline) {
      lock.unlock();
      server_.CountSlowConsumer();
      server_.LogNotice(remote_ + " - cid:" + std::to_string(cid_) + " - Slow Consumer Detected: WriteDeadline of " +
                        std::to_string(server_.options().write_deadline.count()) + "ms Exceeded");
      Close(CloseReason::kSlowConsumerWriteDeadline);
      return;
    }
  }
  if (now >= next_ping_) {
    next_ping_ = now + server_.options().ping_interval;
    // With max_pings_out at 2, two intervals send a PING each and the third closes, as 2 + 1
    // exceeds 2. A PONG sets the count back to zero, while other input does not.
    if (pings_out_ + 1 > server_.options().max_pings_out) {
      server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Stale Client Connection - Closing");
      Close(CloseReason::kStaleConnection, "Stale Connection");
      return;
    }
    ++pings_out_;
    Queue("PING\r\n");
  }
}

// Ends the connection: last output, socket, subscriptions, then the notice to the server.
// fully_closed_ makes later calls return at once, so callers need not know whether it already ran.
// It takes out_mu_ and subs_mu_, so neither may be held by the caller.
void Client::Close(CloseReason reason, std::string_view err) {
  if (fully_closed_) return;
  fully_closed_ = true;
  // Whatever ended a draining connection, the slow consumer is the reason that gets reported.
  if (draining_.load(std::memory_order_acquire)) reason = CloseReason::kSlowConsumerPending;
  bool slow = reason == CloseReason::kSlowConsumerPending || reason == CloseReason::kSlowConsumerWriteDeadline;
  {
    std::lock_guard lock(out_mu_);
    if (fd_ >= 0) {
      // Inside a handshake neither plain text nor TLS data can be sent, so the refusal is left
      // out.
      bool in_handshake = ssl_ && !tls_ready_;
      if (!err.empty() && !slow && !in_handshake) {
        // Written straight to the buffer: out_mu_ is held already, and Queue would drop it once
        // closing_ is set.
        out_.Append("-ERR '");
        out_.Append(err);
        out_.Append("'\r\n");
      }
      // Best effort: what fits in the socket now (an -ERR above all).
      if (out_.pending() && !slow && !in_handshake) {
        if (ssl_) {
          ERR_clear_error();
          (void)SSL_write(ssl_.get(), out_.data(), static_cast<int>(std::min<size_t>(out_.pending(), 1u << 30)));
          (void)SSL_shutdown(ssl_.get());
          ERR_clear_error();
        } else {
          (void)::send(fd_, out_.data(), out_.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      // Has to come before the socket is closed, since the system may give the same descriptor
      // number to a new connection at once.
      loop_.RemoveClient(*this);
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      // Set under out_mu_, this tells publishers on other threads that the socket is gone; Queue,
      // Deliver and Flush test it under the same lock.
      fd_ = -1;
    }
    ssl_.reset();
    out_.Release();
  }
  closing_.store(true, std::memory_order_release);
  std::unordered_map<std::string, SubscriptionPtr, StringHash, std::equal_to<>> subs;
  {
    // Takes the whole map in one step, so that the sublist is updated below without holding
    // subs_mu_.
    std::lock_guard lock(subs_mu_);
    subs.swap(subs_);
  }
  std::vector<SubscriptionPtr> gone;
  gone.reserve(subs.size());
  for (auto& [sid, sub] : subs) {
    // Publishers may still hold match results that contain this subscription. Deliver checks the
    // flag, so marking comes before the removal from the sublist.
    sub->closed.store(true, std::memory_order_release);
    gone.push_back(sub);
  }
  server_.sublist().RemoveBatch(gone);
  cache_.clear();
  FreeBlock(rbuf_, rbuf_cap_);
  rbuf_ = nullptr;
  if (server_.debug())
    server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Client connection closed: " + std::string(CloseReasonText(reason)));
  server_.ClientClosed(*this, slow);
}

// Asks for a close from outside the owner loop. The first reason recorded wins, and it is stored
// before closing_, so a loop that sees the flag also sees the reason.
void Client::CloseSoon(CloseReason reason) {
  int expected = -1;
  close_reason_.compare_exchange_strong(expected, static_cast<int>(reason));
  closing_.store(true, std::memory_order_release);
  // Wakes the owner loop, which closes the connection.
  std::lock_guard lock(out_mu_);
  // Shut down but not closed: the descriptor stays valid until the owner loop has removed it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Needs out_mu_ held. Schedules one flush however many messages follow, until Flush clears the
// mark. On a loop's thread that loop does the flush, even for a subscriber of another loop;
// elsewhere the owner loop is woken through write interest.
void Client::MarkForFlush() {
  if (!flush_marked_) {
    flush_marked_ = true;
    if (EventLoop* cur = EventLoop::Current()) {
      cur->MarkFlush(shared_from_this());
    } else if (!want_write_) {
      want_write_ = true;
      loop_.ArmWrite(*this, true);
    }
  }
}

// Appends the parts of one reply under a single lock, so that a delivery from another thread
// cannot land between them. Nothing is added to a connection that is closing or draining.
void Client::Queue(std::string_view a, std::string_view b, std::string_view c) {
  std::lock_guard lock(out_mu_);
  if (fd_ < 0 || closing_.load(std::memory_order_acquire) || draining_.load(std::memory_order_relaxed)) return;
  // Replies count like deliveries: a client that sends PINGs and never
  // reads is cut off, not fed memory.
  if (!FitsLocked(a.size() + b.size() + c.size())) {
    CutSlowConsumerLocked();
    return;
  }
  out_.Append(a);
  if (!b.empty()) out_.Append(b);
  if (!c.empty()) out_.Append(c);
  MarkForFlush();
}

// An empty buffer accepts a message of whatever size, so one larger than max_pending can still go
// out. Otherwise, with a limit of 1000, 900 pending and 200 to add, it flushes first: if the
// socket takes 300, then 600 + 200 fits; if it takes nothing, the answer is false.
bool Client::FitsLocked(size_t n) {
  const size_t max = static_cast<size_t>(server_.options().max_pending);
  if (out_.pending() == 0 || out_.pending() + n <= max) return true;
  // What the socket takes now does not count.
  FlushLocked();
  return out_.pending() == 0 || out_.pending() + n <= max;
}

// Cuts off a subscriber over its limit, with out_mu_ held by the caller. Normally the buffered
// messages and a refusal still go out before OnWritable or OnTick closes it.
void Client::CutSlowConsumerLocked() {
  if (draining_.load(std::memory_order_relaxed)) return;
  // The exchange claims the reason and also detects a close already under way. That case, like a
  // missing socket or an unfinished handshake, leaves no way to send the refusal, so the output is
  // discarded.
  int expected = -1;
  if (!close_reason_.compare_exchange_strong(expected, static_cast<int>(CloseReason::kSlowConsumerPending)) || fd_ < 0 ||
      (ssl_ && !tls_ready_)) {
    // Closing already: nothing more for it.
    out_.Release();
    closing_.store(true, std::memory_order_release);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  server_.CountSlowConsumer();
  server_.LogNotice(remote_ + " - cid:" + std::to_string(cid_) + " - Slow Consumer Detected: MaxPending of " +
                    std::to_string(server_.options().max_pending) + " Exceeded");
  // What it holds is within its limit and ends on a whole operation: the
  // refusal goes after it, and a reader that is only slow gets both. One
  // that does not read is closed when the moment has passed. Nothing of
  // it is read meanwhile.
  draining_.store(true, std::memory_order_release);
  drain_until_ = Clock::now() + kSlowConsumerLinger;
  out_.Append(kSlowConsumerErr);
  // Set directly, as SetReadPaused would take out_mu_ again. The ArmWrite below applies the read
  // pause together with the write interest.
  read_paused_ = true;
  watch_hangup_ = false;
  want_write_ = true;
  loop_.ArmWrite(*this, true);
}

bool Client::Flush() {
  std::lock_guard lock(out_mu_);
  // Cleared before sending, so that output added after this flush can schedule another.
  flush_marked_ = false;
  return FlushLocked();
}

// Sends until the buffer is empty or the socket is full, with out_mu_ held by the caller. True can
// still leave output pending; false means that the connection cannot be written any more.
bool Client::FlushLocked() {
  if (fd_ < 0 || closing_.load(std::memory_order_acquire)) return false;
  // Before the handshake completes the output just stays queued, which is no failure.
  if (ssl_) return tls_ready_ ? FlushTlsLocked() : true;
  bool progressed = false;
  while (out_.pending()) {
    ssize_t n = ::send(fd_, out_.data(), out_.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.Consume(static_cast<size_t>(n));
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The write deadline counts time without any progress, so that a
      // subscriber that reads steadily behind a long burst is not cut off.
      if (!stalled_ || progressed) {
        stalled_ = true;
        stall_since_ = Clock::now();
      }
      if (!want_write_) {
        want_write_ = true;
        loop_.ArmWrite(*this, true);
      }
      return true;
    }
    // The failed socket may belong to another loop's client and the lock is held, so Close cannot
    // run here. The reason and the flag are recorded, and the shutdown wakes the owner.
    int expected = -1;
    close_reason_.compare_exchange_strong(expected, static_cast<int>(CloseReason::kWriteError));
    closing_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  // The buffer is empty: the write deadline stops counting, and publishers may be held back for
  // this subscriber again.
  stalled_ = false;
  no_stall_.store(false, std::memory_order_relaxed);
  return true;
}

// The TLS twin of the plain send loop, with the same rules for progress, the write deadline and
// failures.
bool Client::FlushTlsLocked() {
  bool progressed = false;
  while (out_.pending()) {
    ERR_clear_error();
    int n = SSL_write(ssl_.get(), out_.data(), static_cast<int>(std::min<size_t>(out_.pending(), 1u << 30)));
    if (n > 0) {
      out_.Consume(static_cast<size_t>(n));
      progressed = true;
      continue;
    }
    int e = SSL_get_error(ssl_.get(), n);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      if (!stalled_ || progressed) {
        stalled_ = true;
        stall_since_ = Clock::now();
      }
      // Only a wish to write needs write interest. When OpenSSL waits for input instead, a
      // writable socket would wake the loop for nothing.
      if (e == SSL_ERROR_WANT_WRITE && !want_write_) {
        want_write_ = true;
        loop_.ArmWrite(*this, true);
      }
      return true;
    }
    ERR_clear_error();
    int expected = -1;
    close_reason_.compare_exchange_strong(expected, static_cast<int>(CloseReason::kWriteError));
    closing_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  stalled_ = false;
  no_stall_.store(false, std::memory_order_relaxed);
  return true;
}

void Client::SendOK() { Queue("+OK\r\n"); }

void Client::SendErr(std::string_view text) { Queue("-ERR '", text, "'\r\n"); }

// Handles the first CONNECT and repeated ones. True lets the parser go on; false stops it, either
// because the connection closed or because the rest has to wait for the admission.
bool Client::OnConnect(std::string_view json) {
  if (!ParseConnectOptions(json, opts_)) {
    // The standard server closes such a connection.
    closing_.store(true, std::memory_order_release);
    close_reason_.store(static_cast<int>(CloseReason::kProtocolViolation));
    Close(CloseReason::kProtocolViolation, "Unknown Protocol Operation");
    return false;
  }
  // The no-responders notice is sent as an HMSG, which a client without headers could not read.
  if (opts_.no_responders && !opts_.headers) {
    closing_.store(true, std::memory_order_release);
    close_reason_.store(static_cast<int>(CloseReason::kProtocolViolation));
    Close(CloseReason::kProtocolViolation, "no responders requires headers support");
    return false;
  }
  parser_.set_headers_enabled(opts_.headers);
  // Atomic because Deliver reads it from the threads of other publishers.
  headers_.store(opts_.headers, std::memory_order_relaxed);
  connected_ = true;
  {
    std::lock_guard lock(info_mu_);
    name_ = opts_.name;
    lang_ = opts_.lang;
    version_ = opts_.version;
  }
  if (server_.trace()) {
    // Never the password or token.
    std::string line = remote_ + " - cid:" + std::to_string(cid_) + " - <<- [CONNECT name=" + opts_.name + " lang=" + opts_.lang +
                       " version=" + opts_.version + " verbose=" + (opts_.verbose ? "true" : "false") +
                       " echo=" + (opts_.echo ? "true" : "false") + " headers=" + (opts_.headers ? "true" : "false") + "]";
    server_.LogTrace(line);
  }
  // Stopping the parser here makes Consume keep what followed the CONNECT, such as a PING in the
  // same read, until the decision is in.
  if (!admitted_ && phase_ == Phase::kAwaitConnect) {
    StartAdmission();
    return false;
  }
  // Permissions are fixed at admission: a later CONNECT changes options only.
  opts_.pass.clear();
  opts_.auth_token.clear();
  if (phase_ == Phase::kAwaitConnect) phase_ = Phase::kConnected;
  if (opts_.verbose) SendOK();
  return true;
}

// Changes what the loop watches the socket for, and skips the call when nothing changes. The
// hang-up is watched only during a pause, since an active read notices the end of the stream by
// itself.
void Client::SetReadPaused(bool paused, bool watch_hangup) {
  std::lock_guard lock(out_mu_);
  if (fd_ < 0 || (read_paused_ == paused && watch_hangup_ == watch_hangup)) return;
  read_paused_ = paused;
  watch_hangup_ = paused && watch_hangup;
  loop_.ArmWrite(*this, want_write_);
}

// Hands the credentials to the worker pool and pauses reading until OnAdmission runs. The queued
// job holds a strong pointer to this client, so the object outlives a hang-up in the meantime.
void Client::StartAdmission() {
  phase_ = Phase::kAdmitting;
  AdmissionRequest req;
  req.cid = cid_;
  req.name = opts_.name;
  req.user = opts_.user;
  req.pass = std::move(opts_.pass);
  req.auth_token = std::move(opts_.auth_token);
  // A moved-from string has no guaranteed content; clearing makes sure that no credential stays in
  // opts_.
  opts_.pass.clear();
  opts_.auth_token.clear();
  req.tls = tls_state_;
  req.remote = remote_;
  SetReadPaused(true, true);
  // A check may outlive the server when shut-down stops waiting for it: it
  // owns the callback and touches the server and the loop only through
  // the gate, which shut-down closes before they go.
  auto self = shared_from_this();
  std::shared_ptr<Admission> admission = server_.shared_admission();
  std::shared_ptr<AdmissionGate> gate = server_.admission_gate();
  Server* server = &server_;
  // A weak pointer, so that a callback which keeps the request does not keep the connection's
  // object alive.
  req.gone = [weak = std::weak_ptr<Client>(self)] {
    auto c = weak.lock();
    return !c || c->closed();
  };
  auto queued = server_.SubmitAdmission([self, admission, gate, server, req = std::move(req)]() {
    // Hung up while waiting in the queue: no decision to make.
    if (self->closed()) return;
    // The callback might answer twice, or answer and then throw. The first outcome counts and
    // later ones are dropped.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto decided = [self, gate, server, once](AdmissionDecision d, const std::string& failure) {
      if (once->exchange(true)) return;
      // Held until the decision is posted, so the gate cannot close between the check and the use
      // of the server and the loop.
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      // Empty means that the callback gave a decision. A single space stands for an exception
      // without a message, which is logged without details.
      if (!failure.empty())
        server->LogError(self->remote() + " - cid:" + std::to_string(self->cid()) + " - admission failed" +
                         (failure == " " ? std::string() : failure));
      // The phase and the permissions belong to the loop's thread, so the decision is applied
      // there and not on the worker.
      self->loop().Post([self, d = std::move(d)]() mutable { self->OnAdmission(std::move(d)); });
    };
    try {
      // An exception thrown by the callback turns into a refusal: a check that fails admits
      // nobody.
      admission->CheckAsync(req, [decided](AdmissionDecision d) { decided(std::move(d), {}); });
    } catch (const std::exception& e) {
      decided(AdmissionDecision::Refuse(), std::string(": ") + e.what());
    } catch (...) {
      decided(AdmissionDecision::Refuse(), " ");
    }
  });
  if (queued == WorkerPool::SubmitResult::kFull) {
    server_.LogError(remote_ + " - cid:" + std::to_string(cid_) + " - Authentication Timeout: too many admissions waiting");
    Close(CloseReason::kAuthTimeout, "Authentication Timeout");
  } else if (queued == WorkerPool::SubmitResult::kStopped) {
    // Marked rather than closed: OnConnect returns false, and Consume then sees the flag and
    // closes with this reason.
    closing_.store(true, std::memory_order_release);
    close_reason_.store(static_cast<int>(CloseReason::kServerShutdown));
  }
}

// Applies the decision on the loop's thread. One that arrives after a close or outside the
// admitting phase is ignored.
void Client::OnAdmission(AdmissionDecision d) {
  if (fully_closed_ || phase_ != Phase::kAdmitting) return;
  // On such a connection an account is no better than a refusal, so both take the same path below.
  if (only_unrestricted_ && d.kind != AdmissionDecision::Kind::kUnrestricted) d = AdmissionDecision::Refuse();
  if (closing_.load(std::memory_order_acquire)) {
    int r = close_reason_.load();
    Close(r >= 0 ? static_cast<CloseReason>(r) : CloseReason::kClientClosed);
    return;
  }
  if (d.kind == AdmissionDecision::Kind::kRefuse) {
    // The admission callback logs why at error; a second error line per
    // refusal would double what any unauthenticated peer can make us log.
    server_.LogNotice(remote_ + " - cid:" + std::to_string(cid_) + " - authentication error");
    Close(CloseReason::kAuthViolation, "Authorization Violation");
    return;
  }
  const std::string& anonymous = server_.options().anonymous_account;
  if (d.kind == AdmissionDecision::Kind::kAccount && !anonymous.empty() && d.account == anonymous) {
    // Asked for only after the refusals are out of the way, as success takes up a place for this
    // address. anonymous_ records that and selects the anonymous subscription limit in OnSub.
    if (!server_.TakeAnonymousPlace(ip_)) {
      server_.LogWarn(remote_ + " - cid:" + std::to_string(cid_) + " - Maximum anonymous connections exceeded");
      Close(CloseReason::kMaxConnections, "maximum anonymous connections exceeded");
      return;
    }
    anonymous_ = true;
  }
  if (d.kind == AdmissionDecision::Kind::kAccount) {
    // perms_ stays null for an unrestricted connection and when there is no admission callback;
    // OnPub and OnSub then skip their checks.
    perms_ = std::make_unique<ConnectionPermissions>(d.permissions);
    std::lock_guard lock(info_mu_);
    account_ = d.account;
  }
  unrestricted_ = d.kind == AdmissionDecision::Kind::kUnrestricted;
  admitted_ = true;
  phase_ = Phase::kConnected;
  phase_deadline_ = {};
  // The +OK for CONNECT goes out before the held input is parsed, so replies keep the order of the
  // operations.
  if (opts_.verbose) SendOK();
  SetReadPaused(false);
  if (!held_input_.empty()) {
    std::string held;
    // Swapped out because parsing may fill held_input_ again, for instance when a held publish
    // starts a stall.
    held.swap(held_input_);
    if (!Consume(held.data(), held.size())) return;
  }
  // What arrived meanwhile may sit in the TLS layer, which wakes nobody.
  ReadLoop();
}

// Takes the locks one after another, never two together, so the figures may stem from slightly
// different moments.
ConnectionInfo Client::Info() {
  ConnectionInfo ci;
  ci.cid = cid_;
  ci.remote = remote_;
  ci.start_unix_ns = start_unix_ns_;
  ci.last_activity_unix_ns = last_activity_ns_.load(std::memory_order_relaxed);
  ci.in_msgs = in_msgs_.load(std::memory_order_relaxed);
  ci.in_bytes = in_bytes_.load(std::memory_order_relaxed);
  ci.out_msgs = out_msgs_.load(std::memory_order_relaxed);
  ci.out_bytes = out_bytes_.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(subs_mu_);
    ci.subscriptions = static_cast<int64_t>(subs_.size());
  }
  {
    std::lock_guard lock(out_mu_);
    ci.pending_bytes = static_cast<int64_t>(out_.pending());
  }
  std::lock_guard lock(info_mu_);
  ci.name = name_;
  ci.lang = lang_;
  ci.version = version_;
  ci.account = account_;
  ci.tls_version = tls_version_;
  ci.tls_cipher = tls_cipher_;
  return ci;
}

// Returns -1 for a connection that is closing, cut off or without a socket, which keeps it apart
// from an empty buffer.
int64_t Client::PendingBytes() {
  if (closing_.load(std::memory_order_acquire) || draining_.load(std::memory_order_acquire)) return -1;
  std::lock_guard lock(out_mu_);
  if (fd_ < 0) return -1;
  return static_cast<int64_t>(out_.pending());
}

// Returns null for a subject that is not a valid literal one, which OnPub uses as its validity
// check. A cache hit skips that check, since only valid subjects are stored.
SublistResultPtr Client::MatchCached(std::string_view subject) {
  // Read before the match: if the sublist changes in between, the stored result carries the older
  // number and the next call throws it away.
  uint64_t gen = server_.sublist().generation();
  if (gen != cache_gen_) {
    cache_.clear();
    cache_gen_ = gen;
  }
  auto it = cache_.find(subject);
  if (it != cache_.end()) return it->second;
  if (!IsValidLiteralSubject(subject)) return nullptr;
  SublistResultPtr r = server_.sublist().Match(subject);
  if (subject.size() > kCacheSubjectMax) return r;
  if (cache_.size() >= kPerClientCacheMax) cache_.clear();
  cache_.emplace(std::string(subject), r);
  return r;
}

// Writes one message into the subscriber's buffer and returns whether it was taken. It runs on the
// publisher's thread, so whatever it changes in dst is atomic or under dst's out_mu_. False lets
// OnPub try the next member of a queue group.
bool Client::Deliver(Subscription& sub, const PubArgs& pa, std::string_view payload) {
  Client* dst = sub.client.get();
  if (dst == this && !opts_.echo) return false;
  if (sub.closed.load(std::memory_order_relaxed) || dst->closing_.load(std::memory_order_relaxed) ||
      dst->draining_.load(std::memory_order_relaxed))
    return false;
  int64_t max = sub.max.load(std::memory_order_relaxed);
  // Counting and claiming are one atomic step, so two publishers cannot both take the last place:
  // with a maximum of 1 they get 1 and 2, and the second is turned away.
  int64_t n = sub.delivered.fetch_add(1, std::memory_order_relaxed) + 1;
  if (max >= 0 && n > max) return false;

  // A subscriber that did not declare headers gets the message without
  // them; an empty header block goes out as a plain message.
  bool with_headers = pa.header_size > 0 && dst->headers_.load(std::memory_order_relaxed);
  if (pa.header_size > 0 && !with_headers) payload.remove_prefix(static_cast<size_t>(pa.header_size));
  // An upper bound, so the writes below need no checks. The 42 covers two lengths of up to 19
  // digits, a space and the line end, 41 in all. Subject "a.b", sid "1", no reply and 5 payload
  // bytes reserve 61, of which "MSG a.b 1 5", the payload and two line ends use 20.
  size_t need = 5 + pa.subject.size() + 1 + sub.sid.size() + 1 + pa.reply.size() + 1 + 42 + payload.size() + 2;
  int64_t max_pending = server_.options().max_pending;
  // Set above three quarters of max_pending: with 64 MiB, beyond 48 MiB pending. ResumeIfDrained
  // lets go at half, so the gap between the two keeps a publisher from stopping and starting
  // around one value.
  bool hold_back = false;
  {
    std::lock_guard lock(dst->out_mu_);
    if (dst->fd_ < 0 || dst->draining_.load(std::memory_order_relaxed)) return false;
    if (!dst->FitsLocked(need)) {
      // Cut off: what it has not read stays within its limit, never grows.
      dst->CutSlowConsumerLocked();
      return false;
    }
    char* start = dst->out_.Reserve(need);
    char* p = start;
    p = Put(p, with_headers ? std::string_view("HMSG ") : std::string_view("MSG "));
    p = Put(p, pa.subject);
    *p++ = ' ';
    p = Put(p, sub.sid);
    *p++ = ' ';
    if (!pa.reply.empty()) {
      p = Put(p, pa.reply);
      *p++ = ' ';
    }
    if (with_headers) {
      p = PutInt(p, pa.header_size);
      *p++ = ' ';
    }
    // For HMSG this is the total of headers and body, after the header length alone. The payload
    // still begins with the header block then.
    p = PutInt(p, static_cast<int64_t>(payload.size()));
    *p++ = '\r';
    *p++ = '\n';
    p = Put(p, payload);
    *p++ = '\r';
    *p++ = '\n';
    dst->out_.Commit(static_cast<size_t>(p - start));
    // Load and store suffice in place of an atomic addition, because out_mu_ admits one writer at
    // a time; the atomic type serves Info, which reads without the lock.
    dst->out_msgs_.store(dst->out_msgs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    dst->out_bytes_.store(dst->out_bytes_.load(std::memory_order_relaxed) + static_cast<int64_t>(payload.size()),
                          std::memory_order_relaxed);
    // A burst for one subscriber goes out at once instead of piling up to
    // the end of the read.
    if (dst->out_.pending() >= std::min<size_t>(kEagerFlush, static_cast<size_t>(max_pending / 2))) dst->FlushLocked();
    // Close to the limit: this publisher stops reading until the subscriber
    // drains, so that one that reads, only slower than the burst, is not
    // cut off. The loop's thread never waits; the connection admitted
    // without restriction is never held back.
    hold_back = dst != this && !unrestricted_ && dst->out_.pending() > static_cast<size_t>(max_pending / 4 * 3) &&
                !dst->no_stall_.load(std::memory_order_relaxed);
    if (dst->out_.pending()) dst->MarkForFlush();
  }
  // Keeps the first such subscriber of this input. OnPub returns false because of it, and Consume
  // then starts the stall.
  if (hold_back && !stall_request_) stall_request_ = sub.client;
  loop_.pending_out_msgs += 1;
  loop_.pending_out_bytes += static_cast<int64_t>(payload.size());
  return true;
}

// May be called by a publisher's thread on another client when a subscription reaches its maximum,
// hence the lock. Calling it twice for the same subscription finds nothing more to erase.
void Client::RemoveSubscription(const SubscriptionPtr& sub) {
  if (!sub) return;
  {
    std::lock_guard lock(subs_mu_);
    auto it = subs_.find(sub->sid);
    // The sid may have been used again for a newer subscription, which must stay; so the entry has
    // to be this very object.
    if (it != subs_.end() && it->second == sub) subs_.erase(it);
  }
  sub->closed.store(true, std::memory_order_release);
  server_.sublist().Remove(sub);
}

// Returns false in each case, so a callback can return it directly to stop the parser.
bool Client::AuthViolationBeforeConnect() {
  // With admission on, nothing but CONNECT comes first.
  server_.LogError(remote_ + " - cid:" + std::to_string(cid_) + " - Authorization Violation: operation before CONNECT");
  Close(CloseReason::kAuthViolation, "Authorization Violation");
  return false;
}

// Handles one publish: count, validate, check permissions, deliver to plain subscribers and to one
// member per queue group, and report when nobody took it. Rejected messages are counted as input
// too. A violation sends an error but leaves the connection open.
bool Client::OnPub(const PubArgs& pa, std::string_view payload) {
  if (!admitted_) return AuthViolationBeforeConnect();
  loop_.pending_in_msgs += 1;
  loop_.pending_in_bytes += static_cast<int64_t>(payload.size());
  in_msgs_.store(in_msgs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  in_bytes_.store(in_bytes_.load(std::memory_order_relaxed) + static_cast<int64_t>(payload.size()), std::memory_order_relaxed);
  if (server_.trace()) {
    server_.LogTrace(remote_ + " - cid:" + std::to_string(cid_) + " - <<- [" + (pa.header_size >= 0 ? "HPUB " : "PUB ") +
                     server_.LogSubject(pa.subject) + (pa.reply.empty() ? "" : " " + server_.LogSubject(pa.reply)) + " " +
                     std::to_string(pa.size) + "]");
  }
  // Wildcards and empty tokens are never delivered, as subject or as reply
  // (the allow lists check literal subjects only, and a responder's answer
  // to a bad reply would be its own fault). Dropped without a word unless
  // the client asked for pedantic checks: a standard client closes on the
  // error.
  SublistResultPtr r = MatchCached(pa.subject);
  if (!r || (!pa.reply.empty() && !IsValidLiteralSubject(pa.reply))) {
    if (opts_.pedantic) SendErr("Invalid Publish Subject");
    return !closing_.load(std::memory_order_relaxed);
  }
  if (perms_ && !perms_->CanPublish(pa.subject)) {
    // The subject may carry a credential: it goes to this client only.
    if (server_.debug()) server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Publish Violation");
    SendErr("Permissions Violation for Publish to " + QuoteForError(pa.subject));
    return !closing_.load(std::memory_order_relaxed);
  }
  // A responder answers on the reply subject with its own rights: a client
  // may name only a subject it could subscribe itself, or it would make the
  // responder publish where it may not.
  if (perms_ && !pa.reply.empty() && !perms_->CanSubscribe(pa.reply)) {
    if (server_.debug()) server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Publish Reply Violation");
    SendErr("Permissions Violation for Publish with Reply of " + QuoteForError(pa.reply));
    return !closing_.load(std::memory_order_relaxed);
  }
  // Sent ahead of the deliveries, so the client sees the +OK before a copy of its own message.
  if (opts_.verbose) SendOK();
  int delivered = 0;
  for (const auto& sub : r->psubs) {
    if (Deliver(*sub, pa, payload)) {
      ++delivered;
      // Removes the subscription as soon as its maximum is used up: with a maximum of 5, right
      // after the fifth delivery.
      if (sub->max.load(std::memory_order_relaxed) >= 0 &&
          sub->delivered.load(std::memory_order_relaxed) >= sub->max.load(std::memory_order_relaxed))
        sub->client->RemoveSubscription(sub);
    }
  }
  for (const auto& group : r->qsubs) {
    size_t size = group.size();
    if (size == 0) continue;
    // Starts at a random member and goes round until one takes the message. In a group of three
    // with start 2 the order is 2, 0, 1, so a closed or cut-off member passes its turn on.
    size_t start = FastRandom() % size;
    for (size_t k = 0; k < size; ++k) {
      const auto& sub = group[(start + k) % size];
      if (Deliver(*sub, pa, payload)) {
        ++delivered;
        if (sub->max.load(std::memory_order_relaxed) >= 0 &&
            sub->delivered.load(std::memory_order_relaxed) >= sub->max.load(std::memory_order_relaxed))
          sub->client->RemoveSubscription(sub);
        break;
      }
    }
  }
  if (delivered == 0 && !pa.reply.empty() && opts_.headers && opts_.no_responders) SendNoResponders(pa.reply);
  // A wanted stall stops the parser too, so that the next publishes wait in held_input_ instead of
  // adding to the full buffer.
  return !closing_.load(std::memory_order_relaxed) && !stall_request_;
}

// Tells the requester that its request reached nobody. It looks for one of this client's own
// subscriptions on the reply subject, plain ones first and then queue groups, and does nothing
// when there is none.
void Client::SendNoResponders(std::string_view reply) {
  if (!IsValidLiteralSubject(reply)) return;
  // The status goes to this client's own subscription on the reply subject.
  SublistResultPtr r = server_.sublist().Match(reply);
  SubscriptionPtr mine;
  for (const auto& sub : r->psubs)
    if (sub->client.get() == this) {
      mine = sub;
      break;
    }
  if (!mine) {
    for (const auto& group : r->qsubs) {
      for (const auto& sub : group)
        if (sub->client.get() == this) {
          mine = sub;
          break;
        }
      if (mine) break;
    }
  }
  if (!mine || mine->closed.load(std::memory_order_relaxed)) return;
  // The status is a delivery like any other: it counts toward the
  // subscription's maximum, so a request inbox is removed after it.
  int64_t max = mine->max.load(std::memory_order_relaxed);
  int64_t n = mine->delivered.fetch_add(1, std::memory_order_relaxed) + 1;
  if (max >= 0 && n > max) return;
  std::string line = "HMSG ";
  line.append(reply);
  line.push_back(' ');
  line.append(mine->sid);
  // Both lengths are 16: the status line has 12 characters and the two line ends add 4. The body
  // is empty, and the last line end closes the message.
  line.append(" 16 16\r\nNATS/1.0 503\r\n\r\n\r\n");
  Queue(line);
  if (max >= 0 && n >= max) RemoveSubscription(mine);
}

// Registers a subscription in subs_ and in the server's sublist. A bad subject, a missing
// permission or a reached limit is answered with an error, and the connection goes on.
bool Client::OnSub(std::string_view subject, std::string_view queue, std::string_view sid) {
  if (!admitted_) return AuthViolationBeforeConnect();
  if (server_.trace())
    server_.LogTrace(remote_ + " - cid:" + std::to_string(cid_) + " - <<- [SUB " + server_.LogSubject(subject) +
                     (queue.empty() ? "" : " " + std::string(queue)) + " " + std::string(sid) + "]");
  // A queue name is a name, not a subject: "q.*" is fine.
  if (!IsValidSubject(subject)) {
    SendErr("Invalid Subject");
    return !closing_.load(std::memory_order_relaxed);
  }
  if (perms_ && !perms_->CanSubscribe(subject)) {
    if (server_.debug()) server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Subscription Violation");
    std::string err = "Permissions Violation for Subscription to " + QuoteForError(subject);
    if (!queue.empty()) err += " using queue " + QuoteForError(queue);
    SendErr(err);
    return !closing_.load(std::memory_order_relaxed);
  }
  {
    // Held from the limit check through the insertion into the sublist. A publisher that matches
    // the new entry at once and wants to remove it has to wait until both places contain it.
    std::unique_lock lock(subs_mu_);
    int limit = server_.options().max_subscriptions;
    if (anonymous_ && server_.options().anonymous_max_subscriptions > 0) limit = server_.options().anonymous_max_subscriptions;
    // A limit of zero or less means no limit. A sid that already exists adds nothing, so it passes
    // even at the limit.
    if (limit > 0 && !unrestricted_ && subs_.size() >= static_cast<size_t>(limit) && subs_.find(sid) == subs_.end()) {
      lock.unlock();
      SendErr("maximum subscriptions exceeded");
      return !closing_.load(std::memory_order_relaxed);
    }
    // A repeated sid keeps the first subscription as it is, even if the subject differs, and
    // verbose mode still answers +OK.
    if (subs_.find(sid) == subs_.end()) {
      auto sub = std::make_shared<Subscription>();
      // The client and its subscription now own each other; taking the entry out of subs_, in
      // RemoveSubscription or Close, breaks the cycle.
      sub->client = shared_from_this();
      sub->subject = std::string(subject);
      sub->queue = std::string(queue);
      sub->sid = std::string(sid);
      subs_.emplace(sub->sid, sub);
      server_.sublist().Insert(sub);
    }
  }
  if (opts_.verbose) SendOK();
  return !closing_.load(std::memory_order_relaxed);
}

// Without a positive max the subscription goes at once. With a max of 5 and 3 delivered it stays
// until OnPub or SendNoResponders counts the fifth; with 7 already delivered it goes now. An
// unknown sid is no error.
bool Client::OnUnsub(std::string_view sid, int64_t max) {
  if (!admitted_) return AuthViolationBeforeConnect();
  if (server_.trace())
    server_.LogTrace(remote_ + " - cid:" + std::to_string(cid_) + " - <<- [UNSUB " + std::string(sid) +
                     (max >= 0 ? " " + std::to_string(max) : "") + "]");
  SubscriptionPtr sub;
  {
    std::lock_guard lock(subs_mu_);
    auto it = subs_.find(sid);
    if (it != subs_.end()) sub = it->second;
  }
  if (sub) {
    if (max > 0) sub->max.store(max, std::memory_order_relaxed);
    if (max <= 0 || sub->delivered.load(std::memory_order_relaxed) >= max) RemoveSubscription(sub);
  }
  if (opts_.verbose) SendOK();
  return !closing_.load(std::memory_order_relaxed);
}

bool Client::OnPing() {
  if (!admitted_) return AuthViolationBeforeConnect();
  Queue("PONG\r\n");
  return !closing_.load(std::memory_order_relaxed);
}

bool Client::OnPong() {
  if (!admitted_) return AuthViolationBeforeConnect();
  // One PONG clears the whole count, however many PINGs were unanswered.
  pings_out_ = 0;
  return true;
}

}  // namespace vesk::natsserver
