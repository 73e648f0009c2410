#pragma once
// What the generated service code stands on: the description of a service
// (tokens, methods, kinds), the metric set of a service, the dispatching
// half of every service handler, and the call, publication and
// subscription helpers of every client stub. Generated handlers and stubs
// are thin layers over these.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/log.h"
#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/request.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/stream.h"
#include "metrics/registry.h"
#include "metrics/vec.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::servicekit {

using Clock = std::chrono::steady_clock;
using busrpc::Duration;

inline constexpr std::chrono::seconds kDefaultTimeout{5};

// ---- Metrics

// The four vectors of one service, told apart from other services' by the
// constant label "service".
struct ServiceMetrics {
  explicit ServiceMetrics(const std::string& service);
  std::shared_ptr<metrics::SummaryVec> clientRCT;       // busrpc_client_request_completion_time_seconds
  std::shared_ptr<metrics::SummaryVec> serverHET;       // busrpc_server_handler_execution_time_seconds
  std::shared_ptr<metrics::CounterVec> clientCalls;     // busrpc_client_calls_count
  std::shared_ptr<metrics::CounterVec> serverRequests;  // busrpc_server_requests_count
  // Registers the four in this order; raises the first failure.
  void Register(metrics::Registerer& r) const;
};

// Whole seconds plus the nanoseconds as a fraction.
double Seconds(Clock::duration d);

// ---- Service descriptions

enum class MethodKind { kRequestReply, kStreamed, kNoReply, kPublish };
std::string_view KindName(MethodKind k);  // "request-reply", "streamed", "no-reply", "publish"

struct MethodInfo {
  std::string name;   // schema name, "Output"
  std::string token;  // subject token, "output"
  MethodKind kind;
  std::vector<std::string> params;  // method subject parameters, in order
  bool void_request = false;
  bool void_reply = false;
};

struct ServiceInfo {
  std::string name;             // schema name, "Broker"
  std::string package_subject;  // "vesk.default"
  std::vector<std::string> package_params;
  std::string token;  // service subject token(s), "broker", "core.events"
  std::vector<std::string> service_params;
  std::vector<MethodInfo> methods;
  const ServiceMetrics* metrics;
};

// ---- Handlers

// The dispatching half of a service handler: subject parsing, method
// lookup, decoding, metrics and hand-over to the pool or execution. The
// generated handler supplies, per method, the decoding of the request and
// the server call.
class HandlerBase {
 public:
  // Requests run under ctx, inside Handler; publications in protobuf.
  HandlerBase(const ServiceInfo& info, utils::Context ctx, std::shared_ptr<busrpc::RPCConn> nc);
  // Requests are queued in the pool and run under its context; nothing is
  // published until SetEncodings.
  HandlerBase(const ServiceInfo& info, std::shared_ptr<busrpc::RPCWorkerPool> workers,
              std::shared_ptr<busrpc::RPCConn> nc);
  virtual ~HandlerBase() = default;
  HandlerBase(const HandlerBase&) = delete;
  HandlerBase& operator=(const HandlerBase&) = delete;

  // The subscription subject: package subject, a "*" per package and per
  // service parameter, service token(s) and ">".
  std::string Subject() const;
  // Serves one received message. Never raises.
  void Handler(const busrpc::Msg& msg);
  // Set before the handler serves or publishes.
  void SetEncodings(std::vector<std::string> encodings) { encodings_ = std::move(encodings); }
  const std::vector<std::string>& Encodings() const { return encodings_; }
  const ServiceInfo& Info() const { return info_; }

 protected:
  // Decodes `payload` in req.encoding as the request of method `index` and
  // sets req.server_call; gives the decoding failure.
  virtual utils::Error Prepare(size_t index, std::string_view payload, busrpc::RPCRequest& req,
                               std::vector<std::string> params) = 0;
  // The publish operation of method `index`, in every encoding in turn.
  utils::Error Publish(size_t index, std::initializer_list<std::string_view> params,
                       const google::protobuf::Message& record) const;

 private:
  void Serve(const busrpc::Msg& msg);

  const ServiceInfo& info_;
  utils::Context ctx_;
  std::shared_ptr<busrpc::RPCWorkerPool> workers_;
  std::shared_ptr<busrpc::RPCConn> nc_;
  std::vector<std::string> encodings_;
};

// Server-call results of the method kinds.
template <class R>
busrpc::CallResult ReplyOf(utils::Result<R> r) {
  if (!r.ok()) return {nullptr, r.error()};
  return {std::make_unique<R>(std::move(r).value()), utils::Error()};
}
busrpc::CallResult VoidReplyOf(utils::Error err);  // an empty Void on success
busrpc::CallResult NoReplyOf();
busrpc::CallResult StreamEndOf(utils::Error err);
// The failure of a request that reaches a handler without a server.
busrpc::CallResult NoServer(std::string_view service);

// ---- Client stubs

// The subject of a call: package subject, service token(s), service
// parameters, method token and method parameters joined by "."; every
// parameter must be one plain token, so that a value cannot reach another
// subject.
utils::Result<std::string> CallSubject(std::string_view pkg, std::string_view service,
                                       std::initializer_list<std::string_view> service_params,
                                       std::string_view method,
                                       std::initializer_list<std::string_view> method_params);

// A unary call (or a publication without reply when reply is a NoReply),
// counted and timed under `method`, from `start`.
utils::Error CallUnary(const ServiceMetrics& m, std::string_view method, Clock::time_point start,
                       busrpc::RPCConn* nc, utils::Result<std::string> subject,
                       const google::protobuf::Message& request, google::protobuf::Message* reply,
                       Duration timeout, const std::string& encoding);

// A streamed call: each reply is decoded into `record` and on_record is
// called; the normal end of the stream is success.
utils::Error CallStream(const ServiceMetrics& m, std::string_view method, Clock::time_point start,
                        const utils::Context& ctx, const std::shared_ptr<busrpc::RPCConn>& nc,
                        utils::Result<std::string> subject, const google::protobuf::Message& request,
                        google::protobuf::Message* record, Duration timeout, const std::string& encoding,
                        const std::function<void()>& on_record);

// The subject of a publication as a stub subscribes it: package subject,
// service token(s), method token, parameters, then "." and the encoding
// unless it is protobuf. Parameters may be "*".
std::string PublicationSubject(std::string_view pkg, std::string_view service, std::string_view method,
                               std::initializer_list<std::string_view> params, std::string_view encoding);

// "invalid subject: ..." unless every token is a plain token or "*".
utils::Error CheckSubscriptionSubject(std::string_view subject);

// A synchronous subscription to a publication, decoding in the encoding the
// stub had when it was made.
template <class R>
class SyncSubscription {
 public:
  SyncSubscription(std::unique_ptr<busrpc::Subscription> sub, std::string enc)
      : Subscription(std::move(sub)), encoding(std::move(enc)) {}

  std::unique_ptr<busrpc::Subscription> Subscription;
  std::string encoding;

  busrpc::Subscription* operator->() const { return Subscription.get(); }

  // The next publication within the time-out, decoded.
  utils::Result<R> Next(Duration timeout) {
    auto m = Subscription->NextMsg(timeout);
    if (!m.ok()) return m.error();
    R record;
    if (auto err = busrpc::DecodeMessage(encoding, m->data, &record)) return err;
    return record;
  }
};

utils::Result<std::unique_ptr<busrpc::Subscription>> SubscribeSync(busrpc::RPCConn* nc, const std::string& subject);

// Subscribes asynchronously; each message is decoded in `encoding` into a
// new record given to `deliver`. A message that does not decode is logged
// with "<log_name>: Error decoding, <failure>" and dropped.
utils::Result<std::unique_ptr<busrpc::Subscription>> SubscribeDecoding(
    busrpc::RPCConn* nc, const std::string& subject, std::string encoding, std::string log_name,
    std::function<google::protobuf::Message*()> make, std::function<void(google::protobuf::Message*)> deliver);

template <class R>
utils::Result<std::unique_ptr<busrpc::Subscription>> Subscribe(busrpc::RPCConn* nc, const std::string& subject,
                                                                std::string encoding, std::string log_name,
                                                                std::function<void(R)> handler) {
  return SubscribeDecoding(
      nc, subject, std::move(encoding), std::move(log_name), [] { return new R(); },
      [handler = std::move(handler)](google::protobuf::Message* m) {
        std::unique_ptr<R> r(static_cast<R*>(m));
        handler(std::move(*r));
      });
}

// An unbuffered queue: Put waits until a reader has taken the value.
// Closing wakes both sides; nothing is taken from a closed queue.
template <class T>
class RecordChan {
 public:
  // False when the queue was closed before a reader took the value.
  bool Put(T v) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(v);
    uint64_t mine = ++put_seq_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || taken_seq_ >= mine; });
    return taken_seq_ >= mine;
  }
  // The next value, or none when closed or at the deadline.
  std::optional<T> TakeUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return closed_ || slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }
  std::optional<T> TakeFor(Duration d) { return TakeUntil(Clock::now() + d); }
  // Waits without a deadline.
  std::optional<T> Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || slot_.has_value(); });
    return TakeLocked();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    if (closed_ || !slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_seq_;
    cv_.notify_all();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t put_seq_ = 0;
  uint64_t taken_seq_ = 0;
  bool closed_ = false;
};

// The queue of a SubscribeChan with its subscription. Ending it closes the
// queue first, so that a delivery waiting for a reader returns and the
// subscription can go.
template <class R>
class ChanSubscription {
 public:
  ChanSubscription(std::shared_ptr<RecordChan<R>> c, std::unique_ptr<busrpc::Subscription> sub)
      : chan(std::move(c)), Subscription(std::move(sub)) {}
  ChanSubscription(ChanSubscription&&) = default;
  ChanSubscription& operator=(ChanSubscription&&) = default;
  ~ChanSubscription() { Unsubscribe(); }

  std::shared_ptr<RecordChan<R>> chan;
  std::unique_ptr<busrpc::Subscription> Subscription;

  void Unsubscribe() {
    if (chan) chan->Close();
    Subscription.reset();
  }
};

template <class R>
utils::Result<ChanSubscription<R>> SubscribeChan(busrpc::RPCConn* nc, const std::string& subject,
                                                 std::string encoding, std::string log_name) {
  auto chan = std::make_shared<RecordChan<R>>();
  auto sub = Subscribe<R>(nc, subject, std::move(encoding), std::move(log_name),
                          [chan](R r) { chan->Put(std::move(r)); });
  if (!sub.ok()) return sub.error();
  return ChanSubscription<R>(std::move(chan), std::move(sub).value());
}

}  // namespace vesk::servicekit
