#include "natsserver/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "natsserver/event_loop.h"
#include "natsserver/server.h"
#include "natsserver/subject.h"

namespace vesk::natsserver {
namespace {

constexpr size_t kReadBufferStart = 16 * 1024;
constexpr size_t kReadBufferMax = 1024 * 1024;
constexpr size_t kPerClientCacheMax = 256;
constexpr size_t kIdleOutKeep = 64 * 1024;
constexpr size_t kEagerFlush = 256 * 1024;
constexpr auto kMaxStall = std::chrono::milliseconds(20);

inline char* PutInt(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }
inline char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A cheap per-thread generator to pick queue members.
uint32_t FastRandom() {
  thread_local uint32_t state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state)) | 1u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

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
  }
  return "Unknown";
}

Client::Client(Server& server, EventLoop& loop, int fd, uint64_t cid, std::string remote)
    : server_(server),
      loop_(loop),
      fd_(fd),
      cid_(cid),
      remote_(std::move(remote)),
      parser_(*this, server.options().max_control_line, server.options().max_payload) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
  std::free(rbuf_);
}

void Client::Start() {
  auto now = Clock::now();
  next_ping_ = now + server_.options().ping_interval;
  last_in_ = now;
  std::string ip = remote_.substr(0, remote_.rfind(':'));
  if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  Queue(server_.InfoLine(cid_, ip));
  if (server_.debug()) server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Client connection created");
}

void Client::OnReadable() {
  if (fully_closed_) return;
  if (closing_.load(std::memory_order_acquire)) {
    int r = close_reason_.load();
    Close(r >= 0 ? static_cast<CloseReason>(r) : CloseReason::kClientClosed);
    return;
  }
  if (!rbuf_) {
    rbuf_cap_ = kReadBufferStart;
    rbuf_ = static_cast<char*>(std::malloc(rbuf_cap_));
    if (!rbuf_) throw std::bad_alloc();
  }
  ssize_t n;
  do {
    n = ::read(fd_, rbuf_, rbuf_cap_);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    Close(CloseReason::kClientClosed);
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Close(CloseReason::kReadError);
    return;
  }
  last_in_ = Clock::now();
  ParseResult r = parser_.Parse(rbuf_, static_cast<size_t>(n));
  if (r.error != ParseError::kNone) {
    HandleParseError(r.error);
    return;
  }
  if (closing_.load(std::memory_order_acquire)) {
    int reason = close_reason_.load();
    Close(reason >= 0 ? static_cast<CloseReason>(reason) : CloseReason::kProtocolViolation);
    return;
  }
  // A full read means more is waiting: read bigger next time. A run of
  // small reads gives the memory back.
  size_t cap = rbuf_cap_;
  if (static_cast<size_t>(n) == rbuf_cap_) {
    small_reads_ = 0;
    if (rbuf_cap_ < kReadBufferMax) cap = rbuf_cap_ * 2;
  } else if (static_cast<size_t>(n) < rbuf_cap_ / 4 && rbuf_cap_ > kReadBufferStart && ++small_reads_ >= 16) {
    small_reads_ = 0;
    cap = rbuf_cap_ / 2;
  }
  if (cap != rbuf_cap_) {
    char* fresh = static_cast<char*>(std::realloc(rbuf_, cap));
    if (fresh) {
      rbuf_ = fresh;
      rbuf_cap_ = cap;
    }
  }
}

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

void Client::OnWritable() {
  if (fully_closed_) return;
  Flush();
  std::lock_guard lock(out_mu_);
  if (want_write_ && out_.pending() == 0 && fd_ >= 0) {
    want_write_ = false;
    loop_.ArmWrite(*this, false);
  }
}

void Client::OnTick(Clock::time_point now) {
  if (fully_closed_) return;
  if (closing_.load(std::memory_order_acquire)) {
    int r = close_reason_.load();
    Close(r >= 0 ? static_cast<CloseReason>(r) : CloseReason::kClientClosed);
    return;
  }
  {
    std::unique_lock lock(out_mu_);
    out_.ShrinkIfIdle(kIdleOutKeep);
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
    if (pings_out_ + 1 > server_.options().max_pings_out) {
      server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Stale Client Connection - Closing");
      Close(CloseReason::kStaleConnection, "Stale Connection");
      return;
    }
    ++pings_out_;
    Queue("PING\r\n");
  }
}

void Client::Close(CloseReason reason, std::string_view err) {
  if (fully_closed_) return;
  fully_closed_ = true;
  bool slow = reason == CloseReason::kSlowConsumerPending || reason == CloseReason::kSlowConsumerWriteDeadline;
  {
    std::lock_guard lock(out_mu_);
    if (fd_ >= 0) {
      if (!err.empty() && !slow) {
        out_.Append("-ERR '");
        out_.Append(err);
        out_.Append("'\r\n");
      }
      // Best effort: what fits in the socket now (an -ERR above all).
      if (out_.pending() && !slow) (void)::send(fd_, out_.data(), out_.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
      loop_.RemoveClient(*this);
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
    out_.Release();
  }
  closing_.store(true, std::memory_order_release);
  std::unordered_map<std::string, SubscriptionPtr, StringHash, std::equal_to<>> subs;
  {
    std::lock_guard lock(subs_mu_);
    subs.swap(subs_);
  }
  std::vector<SubscriptionPtr> gone;
  gone.reserve(subs.size());
  for (auto& [sid, sub] : subs) {
    sub->closed.store(true, std::memory_order_release);
    gone.push_back(sub);
  }
  server_.sublist().RemoveBatch(gone);
  cache_.clear();
  std::free(rbuf_);
  rbuf_ = nullptr;
  if (server_.debug())
    server_.LogDebug(remote_ + " - cid:" + std::to_string(cid_) + " - Client connection closed: " + std::string(CloseReasonText(reason)));
  server_.ClientClosed(*this, slow);
}

void Client::CloseSoon(CloseReason reason) {
  int expected = -1;
  close_reason_.compare_exchange_strong(expected, static_cast<int>(reason));
  closing_.store(true, std::memory_order_release);
  // Wakes the owner loop, which closes the connection.
  std::lock_guard lock(out_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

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

void Client::Queue(std::string_view a, std::string_view b, std::string_view c) {
  std::lock_guard lock(out_mu_);
  if (fd_ < 0) return;
  out_.Append(a);
  if (!b.empty()) out_.Append(b);
  if (!c.empty()) out_.Append(c);
  MarkForFlush();
}

bool Client::Flush() {
  std::lock_guard lock(out_mu_);
  flush_marked_ = false;
  return FlushLocked();
}

bool Client::FlushLocked() {
  if (fd_ < 0 || closing_.load(std::memory_order_acquire)) return false;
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
    int expected = -1;
    close_reason_.compare_exchange_strong(expected, static_cast<int>(CloseReason::kWriteError));
    closing_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  stalled_ = false;
  return true;
}

void Client::SendOK() { Queue("+OK\r\n"); }

void Client::SendErr(std::string_view text) { Queue("-ERR '", text, "'\r\n"); }

bool Client::OnConnect(std::string_view json) {
  if (!ParseConnectOptions(json, opts_)) {
    // The standard server closes such a connection.
    closing_.store(true, std::memory_order_release);
    close_reason_.store(static_cast<int>(CloseReason::kProtocolViolation));
    Close(CloseReason::kProtocolViolation, "Unknown Protocol Operation");
    return false;
  }
  parser_.set_headers_enabled(opts_.headers);
  connected_ = true;
  if (server_.trace()) {
    // Never the password or token.
    std::string line = remote_ + " - cid:" + std::to_string(cid_) + " - <<- [CONNECT name=" + opts_.name + " lang=" + opts_.lang +
                       " version=" + opts_.version + " verbose=" + (opts_.verbose ? "true" : "false") +
                       " echo=" + (opts_.echo ? "true" : "false") + " headers=" + (opts_.headers ? "true" : "false") + "]";
    server_.LogTrace(line);
  }
  if (opts_.verbose) SendOK();
  return true;
}

SublistResultPtr Client::MatchCached(std::string_view subject) {
  uint64_t gen = server_.sublist().generation();
  if (gen != cache_gen_) {
    cache_.clear();
    cache_gen_ = gen;
  }
  auto it = cache_.find(subject);
  if (it != cache_.end()) return it->second;
  if (!IsValidLiteralSubject(subject)) return nullptr;
  SublistResultPtr r = server_.sublist().Match(subject);
  if (cache_.size() >= kPerClientCacheMax) cache_.clear();
  cache_.emplace(std::string(subject), r);
  return r;
}

bool Client::Deliver(Subscription& sub, const PubArgs& pa, std::string_view payload) {
  Client* dst = sub.client.get();
  if (dst == this && !opts_.echo) return false;
  if (sub.closed.load(std::memory_order_relaxed) || dst->closing_.load(std::memory_order_relaxed)) return false;
  int64_t max = sub.max.load(std::memory_order_relaxed);
  int64_t n = sub.delivered.fetch_add(1, std::memory_order_relaxed) + 1;
  if (max >= 0 && n > max) return false;

  bool with_headers = pa.header_size >= 0;
  size_t need = 5 + pa.subject.size() + 1 + sub.sid.size() + 1 + pa.reply.size() + 1 + 42 + payload.size() + 2;
  int64_t max_pending = server_.options().max_pending;
  {
    std::lock_guard lock(dst->out_mu_);
    if (dst->fd_ < 0) return false;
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
    p = PutInt(p, static_cast<int64_t>(payload.size()));
    *p++ = '\r';
    *p++ = '\n';
    p = Put(p, payload);
    *p++ = '\r';
    *p++ = '\n';
    dst->out_.Commit(static_cast<size_t>(p - start));
    // A burst for one subscriber goes out at once instead of piling up to
    // the end of the read.
    if (dst->out_.pending() >= std::min<size_t>(kEagerFlush, static_cast<size_t>(max_pending / 2))) dst->FlushLocked();
    // Close to the limit: hold the publisher back a little so that a
    // subscriber that reads, only slower than the burst, is not cut off.
    size_t stall_at = static_cast<size_t>(max_pending / 4 * 3);
    if (dst->out_.pending() > stall_at && dst != this) {
      auto deadline = Clock::now() + kMaxStall;
      while (dst->fd_ >= 0 && dst->out_.pending() > stall_at && Clock::now() < deadline) {
        pollfd pfd{dst->fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 2);
        if (!dst->FlushLocked()) break;
      }
    }
    if (static_cast<int64_t>(dst->out_.pending()) > max_pending) {
      // Cut off: drop what it has not read, never let it grow memory.
      dst->out_.Release();
      int expected = -1;
      if (dst->close_reason_.compare_exchange_strong(expected, static_cast<int>(CloseReason::kSlowConsumerPending))) {
        server_.CountSlowConsumer();
        server_.LogNotice(dst->remote_ + " - cid:" + std::to_string(dst->cid_) + " - Slow Consumer Detected: MaxPending of " +
                          std::to_string(max_pending) + " Exceeded");
      }
      dst->closing_.store(true, std::memory_order_release);
      if (dst->fd_ >= 0) ::shutdown(dst->fd_, SHUT_RDWR);
      return false;
    }
    if (dst->out_.pending()) dst->MarkForFlush();
  }
  loop_.pending_out_msgs += 1;
  loop_.pending_out_bytes += static_cast<int64_t>(payload.size());
  return true;
}

void Client::RemoveSubscription(const SubscriptionPtr& sub) {
  if (!sub) return;
  {
    std::lock_guard lock(subs_mu_);
    auto it = subs_.find(sub->sid);
    if (it != subs_.end() && it->second == sub) subs_.erase(it);
  }
  sub->closed.store(true, std::memory_order_release);
  server_.sublist().Remove(sub);
}

bool Client::OnPub(const PubArgs& pa, std::string_view payload) {
  loop_.pending_in_msgs += 1;
  loop_.pending_in_bytes += static_cast<int64_t>(payload.size());
  if (server_.trace()) {
    server_.LogTrace(remote_ + " - cid:" + std::to_string(cid_) + " - <<- [" + (pa.header_size >= 0 ? "HPUB " : "PUB ") +
                     std::string(pa.subject) + (pa.reply.empty() ? "" : " " + std::string(pa.reply)) + " " +
                     std::to_string(pa.size) + "]");
  }
  SublistResultPtr r = MatchCached(pa.subject);
  if (!r) {
    // Wildcards and empty tokens are never delivered as a subject.
    SendErr("Invalid Publish Subject");
    return true;
  }
  if (opts_.verbose) SendOK();
  int delivered = 0;
  for (const auto& sub : r->psubs) {
    if (Deliver(*sub, pa, payload)) {
      ++delivered;
      if (sub->max.load(std::memory_order_relaxed) >= 0 &&
          sub->delivered.load(std::memory_order_relaxed) >= sub->max.load(std::memory_order_relaxed))
        sub->client->RemoveSubscription(sub);
    }
  }
  for (const auto& group : r->qsubs) {
    size_t size = group.size();
    if (size == 0) continue;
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
  return !closing_.load(std::memory_order_relaxed);
}

void Client::SendNoResponders(std::string_view reply) {
  if (!IsValidLiteralSubject(reply)) return;
  // The status goes to this client's own subscription on the reply subject.
  SublistResultPtr r = server_.sublist().Match(reply);
  const Subscription* mine = nullptr;
  for (const auto& sub : r->psubs)
    if (sub->client.get() == this) {
      mine = sub.get();
      break;
    }
  if (!mine) {
    for (const auto& group : r->qsubs) {
      for (const auto& sub : group)
        if (sub->client.get() == this) {
          mine = sub.get();
          break;
        }
      if (mine) break;
    }
  }
  if (!mine) return;
  std::string line = "HMSG ";
  line.append(reply);
  line.push_back(' ');
  line.append(mine->sid);
  line.append(" 16 16\r\nNATS/1.0 503\r\n\r\n\r\n");
  Queue(line);
}

bool Client::OnSub(std::string_view subject, std::string_view queue, std::string_view sid) {
  if (server_.trace())
    server_.LogTrace(remote_ + " - cid:" + std::to_string(cid_) + " - <<- [SUB " + std::string(subject) +
                     (queue.empty() ? "" : " " + std::string(queue)) + " " + std::string(sid) + "]");
  if (!IsValidSubject(subject) || (!queue.empty() && !IsValidLiteralSubject(queue))) {
    SendErr("Invalid Subject");
    return true;
  }
  {
    std::lock_guard lock(subs_mu_);
    if (subs_.find(sid) == subs_.end()) {
      auto sub = std::make_shared<Subscription>();
      sub->client = shared_from_this();
      sub->subject = std::string(subject);
      sub->queue = std::string(queue);
      sub->sid = std::string(sid);
      subs_.emplace(sub->sid, sub);
      server_.sublist().Insert(sub);
    }
  }
  if (opts_.verbose) SendOK();
  return true;
}

bool Client::OnUnsub(std::string_view sid, int64_t max) {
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
  return true;
}

bool Client::OnPing() {
  Queue("PONG\r\n");
  return true;
}

bool Client::OnPong() {
  pings_out_ = 0;
  return true;
}

}  // namespace vesk::natsserver
