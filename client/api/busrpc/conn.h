#pragma once
// The NATS connection as the remote-procedure layer sees it: RAII wrappers
// over the C client, messages copied into plain values at the boundary, and
// the client's failures turned into the error texts callers match on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;

namespace vesk::busrpc {

using Duration = std::chrono::steady_clock::duration;

// Failures of the NATS client, by the texts callers see.
extern const utils::Error ErrTimeout;            // "nats: timeout"
extern const utils::Error ErrNoResponders;       // "nats: no responders available for request"
extern const utils::Error ErrConnectionClosed;   // "nats: connection closed"
extern const utils::Error ErrInvalidConnection;  // "nats: invalid connection"
extern const utils::Error ErrBadSubscription;    // "nats: invalid subscription"
extern const utils::Error ErrBadSubject;         // "nats: invalid subject"
extern const utils::Error ErrSlowConsumer;       // "nats: slow consumer, messages dropped"
extern const utils::Error ErrMaxPayload;         // "nats: maximum payload exceeded"
extern const utils::Error ErrNoServers;          // "nats: no servers available for connection"
extern const utils::Error ErrAuthorization;      // "nats: authorization violation"
extern const utils::Error ErrConnectionDraining; // "nats: connection draining"
// The server refused a publication of a request (or the subscription of
// its reply inbox) for permissions. The failures given to waiting requests
// carry the server's own text ("Permissions Violation for Publish to
// \"<subject>\"") and answer Is(ErrPermissionViolation).
extern const utils::Error ErrPermissionViolation;  // "nats: permissions violation"

// The error for a status code of the C client (an int to keep nats.h out of
// this header); no error for NATS_OK.
utils::Error StatusError(int nats_status);

// A received message, copied out of the C client.
struct Msg {
  std::string subject;
  std::string reply;
  std::string data;
  std::string status;  // first value of the "Status" header, empty without one

  // The status message a server sends to an inbox when nobody serves the
  // request subject.
  bool IsNoResponders() const { return data.empty() && status == "503"; }
};

// A bounded queue of messages that a subscription delivers into; a message
// that finds it full is dropped, as the client does for a slow consumer.
class MsgChannel {
 public:
  explicit MsgChannel(size_t capacity) : capacity_(capacity) {}

  // False when the message was dropped (full or closed).
  bool TryPush(Msg m);
  // The next message, or none when `deadline` passed, the channel was woken
  // by Wake, or it is closed and empty.
  std::optional<Msg> PopUntil(std::chrono::steady_clock::time_point deadline);
  std::optional<Msg> TryPop();
  // Makes one pending or the next PopUntil return at once.
  void Wake();
  void Close();
  bool Closed() const;
  size_t Size() const;
  uint64_t Dropped() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> q_;
  bool woken_ = false;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

// A subscription; destroying it unsubscribes. For an asynchronous
// subscription the destructor also waits until its callback has returned
// (unless it runs inside that callback).
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual utils::Error Unsubscribe() = 0;
  virtual utils::Error AutoUnsubscribe(int max) = 0;
  virtual utils::Error SetPendingLimits(int msg_limit, int bytes_limit) = 0;
  // Synchronous subscriptions only: the next message within the time-out.
  virtual utils::Result<Msg> NextMsg(Duration timeout) = 0;
  // Messages received and not yet taken (0 when it cannot tell).
  virtual int PendingMsgs() const { return 0; }
  virtual std::string Subject() const = 0;
  virtual bool IsValid() const = 0;
};

using MsgHandler = std::function<void(Msg)>;

class ServedSubjects;
class SubscriptionReaper;
// Called with the server's refusal of a pending request, on the client's
// thread: it must not block.
using RefusedFunc = std::function<void(const utils::Error& refusal)>;
class PendingRequests;

// A request waiting for its answer, registered with its connection so that
// a permission refusal naming its subject or reply subject reaches it at
// once instead of after its time-out. Dropping it ends the registration;
// once the destructor returned, its function is not running and is never
// called again.
class PendingRequest {
 public:
  PendingRequest(std::shared_ptr<PendingRequests> registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

 private:
  std::shared_ptr<PendingRequests> registry_;
  uint64_t id_;
};

// The six NATS operations the remote-procedure layer uses.
class RPCConn {
 public:
  virtual ~RPCConn() = default;
  virtual utils::Result<std::unique_ptr<Subscription>> ChanSubscribe(const std::string& subject,
                                                                     std::shared_ptr<MsgChannel> ch) = 0;
  virtual utils::Error Publish(const std::string& subject, std::string_view data) = 0;
  virtual utils::Error PublishRequest(const std::string& subject, const std::string& reply,
                                      std::string_view data) = 0;
  virtual utils::Result<Msg> Request(const std::string& subject, std::string_view data, Duration timeout) = 0;
  virtual utils::Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject, MsgHandler cb) = 0;
  virtual utils::Result<std::unique_ptr<Subscription>> SubscribeSync(const std::string& subject) = 0;
  // The subjects this connection serves requests on, where no answer may
  // go; none for a connection that serves nothing.
  virtual const ServedSubjects* Served() const { return nullptr; }
  // Registers a request on `subject` answered on `reply` before it is
  // published (see PendingRequest). Null when the connection cannot tell
  // refusals (the default).
  virtual std::unique_ptr<PendingRequest> WatchRefusal(const std::string& subject, const std::string& reply,
                                                       RefusedFunc refused);
};

struct ConnectOptions {
  std::string url = "nats://127.0.0.1:4222";
  std::string name;  // connection name the server sees
  std::string token;
  std::string user;
  std::string password;
  Duration timeout = std::chrono::seconds(2);  // connect time-out
  bool allow_reconnect = true;
  int max_reconnect = -1;  // -1: forever
  Duration reconnect_wait = std::chrono::seconds(1);
  // Write each publication at once instead of through the client's flusher
  // thread: lower latency per call, more system calls under bulk traffic.
  bool send_asap = false;
  // Deliver the messages of asynchronous subscriptions on the library's
  // shared delivery thread instead of a thread started for each: for
  // connections whose callbacks only hand messages over, so that a call
  // that subscribes starts no thread. Each subscription keeps its order.
  bool shared_delivery = false;
  // TLS: set `secure` or any file to use it.
  bool secure = false;
  std::string ca_file;
  std::string ca_pem;  // trusted roots given as PEM text
  std::string cert_file;
  std::string key_file;
  // The client certificate chain and its private key as PEM text (both or
  // neither); used instead of the files.
  std::string cert_pem;
  std::string key_pem;
  std::string tls_hostname;
  // Accepts any server certificate: only for a first, anonymous contact
  // that pins the server's authority afterwards.
  bool skip_verify = false;
  // Connection events, called on the client's own threads.
  std::function<void()> on_disconnected;
  std::function<void()> on_reconnected;
  std::function<void()> on_closed;
  // Asynchronous errors (a slow subscription, a permission refused); the
  // subject is empty when the error concerns no subscription. Without it
  // they are printed on standard error. A refusal also fails the pending
  // requests it names.
  std::function<void(const std::string& subject, const std::string& error)> on_error;
};

// Holds the first refusal handed to a pending request until its waiter
// looks.
class RefusalSlot {
 public:
  void Set(const utils::Error& err) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = err;
  }
  utils::Error Get() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  utils::Error err_;
};

// The plain NATS connection. Shared by reference (shared_ptr): wrappers
// such as the account inbox connection hold it without owning its close.
class NatsConn : public RPCConn, public std::enable_shared_from_this<NatsConn> {
 public:
  static utils::Result<std::shared_ptr<NatsConn>> Connect(const ConnectOptions& opts);
  ~NatsConn() override;
  NatsConn(const NatsConn&) = delete;
  NatsConn& operator=(const NatsConn&) = delete;

  utils::Result<std::unique_ptr<Subscription>> ChanSubscribe(const std::string& subject,
                                                             std::shared_ptr<MsgChannel> ch) override;
  utils::Error Publish(const std::string& subject, std::string_view data) override;
  utils::Error PublishRequest(const std::string& subject, const std::string& reply,
                              std::string_view data) override;
  // Through the C client's shared reply subscription, which only an
  // unrestricted connection may subscribe: it waits for its time-out
  // whatever the server refuses. Restricted connections request through
  // their own inboxes (client/tools/inbox_conn.h), which do not.
  utils::Result<Msg> Request(const std::string& subject, std::string_view data, Duration timeout) override;
  utils::Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject, MsgHandler cb) override;
  utils::Result<std::unique_ptr<Subscription>> SubscribeSync(const std::string& subject) override;
  const ServedSubjects* Served() const override;
  // Records a subject (wildcards allowed) that this connection subscribes
  // to for serving requests.
  void AddServed(std::string_view subject);
  std::unique_ptr<PendingRequest> WatchRefusal(const std::string& subject, const std::string& reply,
                                               RefusedFunc refused) override;

  utils::Result<std::unique_ptr<Subscription>> QueueSubscribe(const std::string& subject, const std::string& queue,
                                                               MsgHandler cb);
  utils::Result<std::unique_ptr<Subscription>> QueueSubscribeSync(const std::string& subject,
                                                                   const std::string& queue);
  utils::Result<std::unique_ptr<Subscription>> ChanQueueSubscribe(const std::string& subject,
                                                                  const std::string& queue,
                                                                  std::shared_ptr<MsgChannel> ch);
  utils::Error Flush(Duration timeout = std::chrono::seconds(10));
  void Close();
  bool IsClosed() const;
  bool IsConnected() const;
  std::string ConnectedUrl() const;

  // The C handle, for code at the boundary (the embedded server's tests).
  natsConnection* raw() const { return nc_; }

  struct Events;

 private:
  NatsConn(natsConnection* nc, std::shared_ptr<Events> ev);
  natsConnection* nc_;
  std::shared_ptr<Events> events_;
  std::unique_ptr<ServedSubjects> served_;
  // Frees the subscriptions once the reader is past them; shared with
  // subscriptions that outlive the connection.
  std::shared_ptr<SubscriptionReaper> reaper_;
  std::mutex close_mu_;
};

// A new unique token of 22 digits and letters (the client's own kind).
std::string NewInboxToken();
// "_INBOX." followed by a new token.
std::string NewInbox();

}  // namespace vesk::busrpc
