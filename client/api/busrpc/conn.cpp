#include "client/api/busrpc/conn.h"

#include <nats/nats.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <vector>
#include <thread>

#include "client/api/busrpc/served.h"

namespace vesk::busrpc {

using utils::Error;
using utils::Result;

const Error ErrTimeout = Error::New("nats: timeout");
const Error ErrNoResponders = Error::New("nats: no responders available for request");
const Error ErrConnectionClosed = Error::New("nats: connection closed");
const Error ErrInvalidConnection = Error::New("nats: invalid connection");
const Error ErrBadSubscription = Error::New("nats: invalid subscription");
const Error ErrBadSubject = Error::New("nats: invalid subject");
const Error ErrSlowConsumer = Error::New("nats: slow consumer, messages dropped");
const Error ErrMaxPayload = Error::New("nats: maximum payload exceeded");
const Error ErrNoServers = Error::New("nats: no servers available for connection");
const Error ErrAuthorization = Error::New("nats: authorization violation");
const Error ErrConnectionDraining = Error::New("nats: connection draining");
const Error ErrPermissionViolation = Error::New("nats: permissions violation");

Error StatusError(int status) {
  auto s = static_cast<natsStatus>(status);
  switch (s) {
    case NATS_OK:
      return Error();
    case NATS_TIMEOUT:
      return ErrTimeout;
    case NATS_NO_RESPONDERS:
      return ErrNoResponders;
    case NATS_CONNECTION_CLOSED:
      return ErrConnectionClosed;
    case NATS_INVALID_SUBSCRIPTION:
      return ErrBadSubscription;
    case NATS_INVALID_SUBJECT:
      return ErrBadSubject;
    case NATS_SLOW_CONSUMER:
      return ErrSlowConsumer;
    case NATS_MAX_PAYLOAD:
      return ErrMaxPayload;
    case NATS_NO_SERVER:
      return ErrNoServers;
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      return ErrAuthorization;
    case NATS_DRAINING:
      return ErrConnectionDraining;
    default:
      break;
  }
  std::string text = natsStatus_GetText(s);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error::New("nats: " + text);
}

namespace {

// The library frees a closed connection's TLS context on its own threads,
// which may still run while the program exits. OpenSSL's exit handler
// would tear its locks down under them, so it is not installed: the
// process is ending, its memory goes with it. Done before main, ahead of
// any other use of OpenSSL.
const bool kOpenSSLKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

int64_t Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : ms;
}

Msg CopyMsg(natsMsg* m) {
  Msg out;
  if (const char* s = natsMsg_GetSubject(m)) out.subject = s;
  if (const char* r = natsMsg_GetReply(m)) out.reply = r;
  if (const char* d = natsMsg_GetData(m)) out.data.assign(d, static_cast<size_t>(natsMsg_GetDataLength(m)));
  const char* status = nullptr;
  if (natsMsgHeader_Get(m, "Status", &status) == NATS_OK && status != nullptr) {
    out.status = status;
  } else if (natsMsg_IsNoResponders(m)) {
    out.status = "503";
  }
  return out;
}

}  // namespace

// Subscriptions taken off their connection but not freed yet. The C
// client's reader thread looks a message's subscription up under a lock
// that it lets go of before it uses the subscription, holding no reference
// of its own: a subscription freed as soon as it is unsubscribed can be
// freed under a message still being read in for it (a stream given up
// while its records pour in crashed that thread). So a subscription is
// freed once a PING sent after its removal has been answered, since the
// reader handles the PONG after every message read before it, or once the
// connection is closed and its reader joined.
class SubscriptionReaper {
 public:
  explicit SubscriptionReaper(natsConnection* nc) : nc_(nc) {}
  ~SubscriptionReaper() { Closed(); }
  SubscriptionReaper(const SubscriptionReaper&) = delete;
  SubscriptionReaper& operator=(const SubscriptionReaper&) = delete;

  // Takes the subscription, already unsubscribed, and frees it in time.
  void Add(natsSubscription* sub) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        pending_.push_back(sub);
        // Started at the first one: most connections never need it.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        cv_.notify_one();
        return;
      }
    }
    natsSubscription_Destroy(sub);
  }

  // Called once the connection is closed and its reader joined: frees
  // what is left and stops the thread.
  void Closed() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      t = std::move(thread_);
    }
    cv_.notify_one();
    if (t.joinable()) t.join();
    std::vector<natsSubscription*> rest;
    {
      std::lock_guard lk(mu_);
      rest.swap(pending_);
      rest.insert(rest.end(), held_.begin(), held_.end());
      held_.clear();
    }
    for (natsSubscription* sub : rest) natsSubscription_Destroy(sub);
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "nats-sub-reaper");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closed_ || !pending_.empty(); });
      if (closed_) return;
      std::vector<natsSubscription*> batch;
      batch.swap(pending_);
      lk.unlock();
      // A connection away or closing answers no PING: what was not passed
      // waits for the next answered one, or for the close.
      const bool passed = natsConnection_FlushTimeout(nc_, 10000) == NATS_OK;
      lk.lock();
      if (!passed) {
        held_.insert(held_.end(), batch.begin(), batch.end());
        continue;
      }
      batch.insert(batch.end(), held_.begin(), held_.end());
      held_.clear();
      lk.unlock();
      for (natsSubscription* sub : batch) natsSubscription_Destroy(sub);
      lk.lock();
    }
  }

  natsConnection* const nc_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<natsSubscription*> pending_;  // since the last PING
  std::vector<natsSubscription*> held_;     // whose PING was not answered
  std::thread thread_;
};

namespace {

// State of an asynchronous subscription, shared with the C callbacks. The
// C closure owns one reference, released by the completion callback, which
// the client calls after the last message callback has returned.
struct AsyncState {
  MsgHandler cb;
  std::mutex mu;
  std::condition_variable cv;
  bool complete = false;
  std::atomic<std::thread::id> cb_thread{};
};

void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  MsgPtr owned(m);
  auto& st = **static_cast<std::shared_ptr<AsyncState>*>(closure);
  st.cb_thread.store(std::this_thread::get_id());
  try {
    st.cb(CopyMsg(m));
  } catch (...) {
    // Nothing may unwind through the client's thread.
    std::fprintf(stderr, "busrpc: subscription callback raised: %s\n",
                 utils::ErrorFromException(std::current_exception()).message().c_str());
  }
}

void OnComplete(void* closure) {
  auto* holder = static_cast<std::shared_ptr<AsyncState>*>(closure);
  {
    std::lock_guard lk((*holder)->mu);
    (*holder)->complete = true;
  }
  (*holder)->cv.notify_all();
  delete holder;
}

class NatsSubscription : public Subscription {
 public:
  NatsSubscription(natsSubscription* sub, std::shared_ptr<AsyncState> st, std::string subject,
                   std::shared_ptr<SubscriptionReaper> reaper)
      : sub_(sub), st_(std::move(st)), subject_(std::move(subject)), reaper_(std::move(reaper)) {}

  ~NatsSubscription() override {
    natsSubscription_Unsubscribe(sub_);
    if (st_ && st_->cb_thread.load() != std::this_thread::get_id()) {
      std::unique_lock lk(st_->mu);
      // Bounded: a client that never completes must not hang its owner.
      st_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st_->complete; });
    }
    reaper_->Add(sub_);
  }

  Error Unsubscribe() override { return StatusError(natsSubscription_Unsubscribe(sub_)); }
  Error AutoUnsubscribe(int max) override { return StatusError(natsSubscription_AutoUnsubscribe(sub_, max)); }
  Error SetPendingLimits(int msg_limit, int bytes_limit) override {
    return StatusError(natsSubscription_SetPendingLimits(sub_, msg_limit, bytes_limit));
  }
  Result<Msg> NextMsg(Duration timeout) override {
    natsMsg* m = nullptr;
    natsStatus s = natsSubscription_NextMsg(&m, sub_, Millis(timeout));
    if (s != NATS_OK) return StatusError(s);
    MsgPtr owned(m);
    return CopyMsg(m);
  }
  int PendingMsgs() const override {
    int msgs = 0;
    if (natsSubscription_GetPending(sub_, &msgs, nullptr) != NATS_OK) return 0;
    return msgs;
  }
  std::string Subject() const override { return subject_; }
  bool IsValid() const override { return natsSubscription_IsValid(sub_); }

 private:
  natsSubscription* sub_;
  std::shared_ptr<AsyncState> st_;
  std::string subject_;
  std::shared_ptr<SubscriptionReaper> reaper_;
};

Result<std::unique_ptr<Subscription>> SubscribeAsync(natsConnection* nc, std::shared_ptr<SubscriptionReaper> reaper,
                                                     const std::string& subject, const std::string* queue,
                                                     MsgHandler cb) {
  auto st = std::make_shared<AsyncState>();
  st->cb = std::move(cb);
  auto* holder = new std::shared_ptr<AsyncState>(st);
  natsSubscription* sub = nullptr;
  natsStatus s = queue ? natsConnection_QueueSubscribe(&sub, nc, subject.c_str(), queue->c_str(), OnMsg, holder)
                       : natsConnection_Subscribe(&sub, nc, subject.c_str(), OnMsg, holder);
  if (s != NATS_OK) {
    delete holder;
    return StatusError(s);
  }
  if (natsSubscription_SetOnCompleteCB(sub, OnComplete, holder) != NATS_OK) {
    // Already closed: nothing will call OnComplete, nor OnMsg any more.
    st->complete = true;
    delete holder;
  }
  return std::unique_ptr<Subscription>(new NatsSubscription(sub, std::move(st), subject, std::move(reaper)));
}

Result<std::unique_ptr<Subscription>> SubscribeSyncImpl(natsConnection* nc,
                                                        std::shared_ptr<SubscriptionReaper> reaper,
                                                        const std::string& subject, const std::string* queue) {
  natsSubscription* sub = nullptr;
  natsStatus s = queue ? natsConnection_QueueSubscribeSync(&sub, nc, subject.c_str(), queue->c_str())
                       : natsConnection_SubscribeSync(&sub, nc, subject.c_str());
  if (s != NATS_OK) return StatusError(s);
  return std::unique_ptr<Subscription>(new NatsSubscription(sub, nullptr, subject, std::move(reaper)));
}

MsgHandler IntoChannel(std::shared_ptr<MsgChannel> ch) {
  return [ch = std::move(ch)](Msg m) { ch->TryPush(std::move(m)); };
}

}  // namespace

// ---- MsgChannel

bool MsgChannel::TryPush(Msg m) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    q_.push_back(std::move(m));
  }
  cv_.notify_all();
  return true;
}

std::optional<Msg> MsgChannel::PopUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return !q_.empty() || woken_ || closed_; });
  woken_ = false;
  if (q_.empty()) return std::nullopt;
  Msg m = std::move(q_.front());
  q_.pop_front();
  return m;
}

std::optional<Msg> MsgChannel::TryPop() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  Msg m = std::move(q_.front());
  q_.pop_front();
  return m;
}

void MsgChannel::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void MsgChannel::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool MsgChannel::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t MsgChannel::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

uint64_t MsgChannel::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// ---- Pending requests

namespace {

// The subject a permission refusal names, and whether it is a reply
// subject (a refused reply subject, or a reply inbox that could not be
// subscribed); false when the text is no refusal of either kind. The
// server quotes the subject with "\" escapes.
bool RefusedSubject(std::string_view text, std::string& subject, bool& reply) {
  static constexpr std::pair<std::string_view, bool> kForms[] = {
      {"Permissions Violation for Publish to \"", false},
      {"Permissions Violation for Publish with Reply of \"", true},
      {"Permissions Violation for Subscription to \"", true},
  };
  for (const auto& [prefix, is_reply] : kForms) {
    const size_t at = text.find(prefix);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + prefix.size());
    subject.clear();
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '"') {
        reply = is_reply;
        return true;
      }
      if (c == '\\' && i + 1 < rest.size()) {
        c = rest[++i];
        if (c == 'x' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
          c = static_cast<char>(std::strtol(std::string(rest.substr(i + 1, 2)).c_str(), nullptr, 16));
          i += 2;
        }
      }
      subject.push_back(c);
    }
    return false;
  }
  return false;
}

}  // namespace

class PendingRequests {
 public:
  uint64_t Add(std::string subject, std::string reply, RefusedFunc refused) {
    std::lock_guard lk(mu_);
    const uint64_t id = ++last_;
    entries_.emplace(id, Entry{std::move(subject), std::move(reply), std::move(refused)});
    return id;
  }
  // Waits for a running call of its function.
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(id);
  }
  // Fails every pending request the refusal names. The functions run under
  // the lock, so that a request being dropped waits for them.
  void Refused(const std::string& text) {
    std::string subject;
    bool reply = false;
    if (!RefusedSubject(text, subject, reply) || subject.empty()) return;
    const Error refusal = Error::WithCause(text, ErrPermissionViolation);
    std::lock_guard lk(mu_);
    for (auto& [id, e] : entries_) {
      if ((reply ? e.reply : e.subject) != subject) continue;
      try {
        e.refused(refusal);
      } catch (...) {
        std::fprintf(stderr, "busrpc: refusal handler raised: %s\n",
                     utils::ErrorFromException(std::current_exception()).message().c_str());
      }
    }
  }

 private:
  struct Entry {
    std::string subject;
    std::string reply;
    RefusedFunc refused;
  };
  std::mutex mu_;
  uint64_t last_ = 0;
  std::map<uint64_t, Entry> entries_;
};

PendingRequest::~PendingRequest() {
  if (registry_) registry_->Remove(id_);
}

std::unique_ptr<PendingRequest> RPCConn::WatchRefusal(const std::string&, const std::string&, RefusedFunc) {
  return nullptr;
}

// ---- NatsConn

struct NatsConn::Events {
  std::function<void()> on_disconnected;
  std::function<void()> on_reconnected;
  std::function<void()> on_closed;
  std::function<void(const std::string&, const std::string&)> on_error;
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
};

namespace {

void RunEvent(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (...) {
    std::fprintf(stderr, "busrpc: connection event handler raised: %s\n",
                 utils::ErrorFromException(std::current_exception()).message().c_str());
  }
}

using EventsHolder = std::shared_ptr<NatsConn::Events>;

void OnDisconnected(natsConnection*, void* closure) { RunEvent((*static_cast<EventsHolder*>(closure))->on_disconnected); }
void OnReconnected(natsConnection*, void* closure) { RunEvent((*static_cast<EventsHolder*>(closure))->on_reconnected); }
void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
  const auto& ev = **static_cast<EventsHolder*>(closure);
  if (err == NATS_NOT_PERMITTED) {
    // The server's text, which names the subject. libnats hands this
    // error's own copy to the thread that runs the callback, as that
    // thread's last error; the connection's last error is no use here: the
    // reader thread writes the next refusal into it meanwhile.
    natsStatus status = NATS_OK;
    const char* text = nats_GetLastError(&status);
    if (status == NATS_NOT_PERMITTED && text != nullptr && *text != '\0') {
      const std::string refusal = text;
      RunEvent([&] { ev.pending->Refused(refusal); });
    }
  }
  std::string subject;
  if (sub != nullptr) {
    if (const char* s = natsSubscription_GetSubject(sub)) subject = s;
  }
  if (!ev.on_error) {
    std::fprintf(stderr, "busrpc: nats error%s%s: %s\n", subject.empty() ? "" : " on ", subject.c_str(),
                 natsStatus_GetText(err));
    return;
  }
  RunEvent([&] { ev.on_error(subject, natsStatus_GetText(err)); });
}
// The closed event is the last one: it releases the closure.
void OnClosed(natsConnection*, void* closure) {
  auto* holder = static_cast<EventsHolder*>(closure);
  RunEvent((*holder)->on_closed);
  delete holder;
}

}  // namespace

Result<std::shared_ptr<NatsConn>> NatsConn::Connect(const ConnectOptions& o) {
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return Error::Wrap("nats options", StatusError(s));
  OptionsPtr opts(raw);
  auto check = [](natsStatus s, const char* what) -> Error {
    return s == NATS_OK ? Error() : Error::Wrap(what, StatusError(s));
  };
  if (auto e = check(natsOptions_SetURL(raw, o.url.c_str()), "nats url")) return e;
  if (!o.name.empty()) {
    if (auto e = check(natsOptions_SetName(raw, o.name.c_str()), "nats name")) return e;
  }
  if (!o.token.empty()) {
    if (auto e = check(natsOptions_SetToken(raw, o.token.c_str()), "nats token")) return e;
  }
  if (!o.user.empty()) {
    if (auto e = check(natsOptions_SetUserInfo(raw, o.user.c_str(), o.password.c_str()), "nats user")) return e;
  }
  if (auto e = check(natsOptions_SetTimeout(raw, Millis(o.timeout)), "nats timeout")) return e;
  if (auto e = check(natsOptions_SetAllowReconnect(raw, o.allow_reconnect), "nats reconnect")) return e;
  if (auto e = check(natsOptions_SetMaxReconnect(raw, o.max_reconnect), "nats reconnect")) return e;
  if (auto e = check(natsOptions_SetReconnectWait(raw, Millis(o.reconnect_wait)), "nats reconnect")) return e;
  if (o.send_asap) {
    if (auto e = check(natsOptions_SetSendAsap(raw, true), "nats send asap")) return e;
  }
  if (o.shared_delivery) {
    if (auto e = check(natsOptions_UseGlobalMessageDelivery(raw, true), "nats delivery")) return e;
  }
  bool tls = o.secure || !o.ca_file.empty() || !o.ca_pem.empty() || !o.cert_file.empty() || !o.cert_pem.empty();
  if (tls) {
    if (auto e = check(natsOptions_SetSecure(raw, true), "nats tls")) return e;
    if (!o.ca_file.empty()) {
      if (auto e = check(natsOptions_LoadCATrustedCertificates(raw, o.ca_file.c_str()), "nats tls ca")) return e;
    }
    if (!o.ca_pem.empty()) {
      if (auto e = check(natsOptions_SetCATrustedCertificates(raw, o.ca_pem.c_str()), "nats tls ca")) return e;
    }
    if (!o.cert_file.empty()) {
      if (auto e = check(natsOptions_LoadCertificatesChain(raw, o.cert_file.c_str(), o.key_file.c_str()),
                         "nats tls certificate")) {
        return e;
      }
    }
    if (!o.cert_pem.empty()) {
      if (auto e = check(natsOptions_SetCertificatesChain(raw, o.cert_pem.c_str(), o.key_pem.c_str()),
                         "nats tls certificate")) {
        return e;
      }
    }
    if (o.skip_verify) {
      if (auto e = check(natsOptions_SkipServerVerification(raw, true), "nats tls verification")) return e;
    }
    if (!o.tls_hostname.empty()) {
      if (auto e = check(natsOptions_SetExpectedHostname(raw, o.tls_hostname.c_str()), "nats tls hostname")) {
        return e;
      }
    }
  }
  auto events = std::make_shared<Events>();
  events->on_disconnected = o.on_disconnected;
  events->on_reconnected = o.on_reconnected;
  events->on_closed = o.on_closed;
  events->on_error = o.on_error;
  auto* holder = new EventsHolder(events);
  natsOptions_SetDisconnectedCB(raw, OnDisconnected, holder);
  natsOptions_SetReconnectedCB(raw, OnReconnected, holder);
  natsOptions_SetClosedCB(raw, OnClosed, holder);
  // Always: the refusals reach the pending requests through it.
  natsOptions_SetErrorHandler(raw, OnError, holder);

  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, raw);
  if (s != NATS_OK) {
    delete holder;
    return StatusError(s);
  }
  return std::shared_ptr<NatsConn>(new NatsConn(nc, std::move(events)));
}

NatsConn::NatsConn(natsConnection* nc, std::shared_ptr<Events> ev)
    : nc_(nc),
      events_(std::move(ev)),
      served_(std::make_unique<ServedSubjects>()),
      reaper_(std::make_shared<SubscriptionReaper>(nc)) {}

const ServedSubjects* NatsConn::Served() const { return served_.get(); }

void NatsConn::AddServed(std::string_view subject) { served_->Add(subject); }

NatsConn::~NatsConn() {
  Close();
  natsConnection_Destroy(nc_);
}

Result<std::unique_ptr<Subscription>> NatsConn::ChanSubscribe(const std::string& subject,
                                                              std::shared_ptr<MsgChannel> ch) {
  return SubscribeAsync(nc_, reaper_, subject, nullptr, IntoChannel(std::move(ch)));
}

Result<std::unique_ptr<Subscription>> NatsConn::ChanQueueSubscribe(const std::string& subject,
                                                                   const std::string& queue,
                                                                   std::shared_ptr<MsgChannel> ch) {
  return SubscribeAsync(nc_, reaper_, subject, &queue, IntoChannel(std::move(ch)));
}

Error NatsConn::Publish(const std::string& subject, std::string_view data) {
  return StatusError(natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())));
}

Error NatsConn::PublishRequest(const std::string& subject, const std::string& reply, std::string_view data) {
  return StatusError(natsConnection_PublishRequest(nc_, subject.c_str(), reply.c_str(), data.data(),
                                                   static_cast<int>(data.size())));
}

Result<Msg> NatsConn::Request(const std::string& subject, std::string_view data, Duration timeout) {
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), data.data(), static_cast<int>(data.size()),
                                        Millis(timeout));
  if (s != NATS_OK) return StatusError(s);
  MsgPtr owned(reply);
  Msg m = CopyMsg(reply);
  if (m.IsNoResponders()) return ErrNoResponders;
  return m;
}

Result<std::unique_ptr<Subscription>> NatsConn::Subscribe(const std::string& subject, MsgHandler cb) {
  return SubscribeAsync(nc_, reaper_, subject, nullptr, std::move(cb));
}

Result<std::unique_ptr<Subscription>> NatsConn::SubscribeSync(const std::string& subject) {
  return SubscribeSyncImpl(nc_, reaper_, subject, nullptr);
}

Result<std::unique_ptr<Subscription>> NatsConn::QueueSubscribe(const std::string& subject, const std::string& queue,
                                                               MsgHandler cb) {
  return SubscribeAsync(nc_, reaper_, subject, &queue, std::move(cb));
}

Result<std::unique_ptr<Subscription>> NatsConn::QueueSubscribeSync(const std::string& subject,
                                                                   const std::string& queue) {
  return SubscribeSyncImpl(nc_, reaper_, subject, &queue);
}

std::unique_ptr<PendingRequest> NatsConn::WatchRefusal(const std::string& subject, const std::string& reply,
                                                       RefusedFunc refused) {
  const uint64_t id = events_->pending->Add(subject, reply, std::move(refused));
  return std::make_unique<PendingRequest>(events_->pending, id);
}

Error NatsConn::Flush(Duration timeout) { return StatusError(natsConnection_FlushTimeout(nc_, Millis(timeout))); }

void NatsConn::Close() {
  // One close at a time: a second caller returns once the first has joined
  // the reader, so that the subscriptions are freed after it in any case.
  std::lock_guard lk(close_mu_);
  natsConnection_Close(nc_);
  reaper_->Closed();
}

bool NatsConn::IsClosed() const { return natsConnection_IsClosed(nc_); }

bool NatsConn::IsConnected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

std::string NatsConn::ConnectedUrl() const {
  char buf[256] = {0};
  if (natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK) return "";
  return buf;
}

std::string NewInboxToken() {
  std::string inbox = NewInbox();
  return inbox.substr(7);
}

std::string NewInbox() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) {
    throw utils::Exception("nats: could not create an inbox");
  }
  std::string out(inbox);
  natsInbox_Destroy(inbox);
  return out;
}

}  // namespace vesk::busrpc
