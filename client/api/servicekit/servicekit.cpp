/*
 * Turns a service description into working bus traffic: it dispatches incoming messages to methods
 * on the server side, and builds subjects, makes calls and opens subscriptions on the client side.
 * A received message goes from Handler to Serve, which parses the subject, finds the method, has
 * the derived class decode the payload through Prepare, and then executes the request or queues
 * it. Client calls take a subject that may already be a failure, so that a bad parameter is
 * counted like any other failed call. Both directions share one ServiceMetrics set per service,
 * and the subjects built for publishing and for subscribing must stay token for token the same.
 */
#include "client/api/servicekit/servicekit.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace vesk::servicekit {

using busrpc::LogLine;
using busrpc::LogPrefixed;
using busrpc::Msg;
using busrpc::RPCRequest;
using google::protobuf::Message;
using utils::Error;
using utils::Result;

// ---- Metrics

namespace {

// Shared by the client and server counters, so that successes carry the same result_type on both
// sides.
constexpr std::string_view kSuccess = "success";

std::shared_ptr<metrics::SummaryVec> TimeVec(const std::string& name, const std::string& help,
                                             const std::string& service) {
  metrics::SummaryOpts o;
  o.name = name;
  o.help = help;
  o.const_labels = {{"service", service}};
  // Made here, not as a namespace-level constant: the sets are made during
  // static initialisation of the generated code.
  o.objectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}};
  return metrics::NewSummaryVec(o, {"method"});
}

std::shared_ptr<metrics::CounterVec> CountVec(const std::string& name, const std::string& help,
                                              const std::string& service) {
  metrics::CounterOpts o;
  o.name = name;
  o.help = help;
  o.const_labels = {{"service", service}};
  // Label values are given by position, so every WithLabelValues call on these counters must pass
  // method, encoding and result type in this order.
  return metrics::NewCounterVec(o, {"method", "encoding", "result_type"});
}

}  // namespace

ServiceMetrics::ServiceMetrics(const std::string& service)
    : clientRCT(TimeVec("busrpc_client_request_completion_time_seconds",
                        "The request completion time for calls, measured client-side.", service)),
      serverHET(TimeVec("busrpc_server_handler_execution_time_seconds",
                        "The handler execution time for calls, measured server-side.", service)),
      clientCalls(CountVec("busrpc_client_calls_count", "The count of calls made by the client.", service)),
      serverRequests(
          CountVec("busrpc_server_requests_count", "The count of requests handled by the server.", service)) {}

void ServiceMetrics::Register(metrics::Registerer& r) const {
  r.MustRegister({clientRCT, serverHET, clientCalls, serverRequests});
}

// Splitting before the conversion keeps the whole seconds exact however long the duration.
// 2500000000 ns gives 2 + 500000000 / 1e9 = 2.5. Both parts truncate toward zero, so negative
// durations add up correctly too.
double Seconds(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::string_view KindName(MethodKind k) {
  switch (k) {
    case MethodKind::kRequestReply:
      return "request-reply";
    case MethodKind::kStreamed:
      return "streamed";
    case MethodKind::kNoReply:
      return "no-reply";
    case MethodKind::kPublish:
      return "publish";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "";
}

// ---- Handlers

HandlerBase::HandlerBase(const ServiceInfo& info, utils::Context ctx, std::shared_ptr<busrpc::RPCConn> nc)
    : info_(info), ctx_(std::move(ctx)), nc_(std::move(nc)), encodings_{std::string(busrpc::kProtobuf)} {}

// ctx_ stays default-constructed here because Serve takes the pool's context whenever workers_ is
// set. With encodings_ empty, the loop in Publish runs zero times and reports success.
HandlerBase::HandlerBase(const ServiceInfo& info, std::shared_ptr<busrpc::RPCWorkerPool> workers,
                         std::shared_ptr<busrpc::RPCConn> nc)
    : info_(info), workers_(std::move(workers)), nc_(std::move(nc)) {}

// With package subject "vesk.default", no package parameters, token "broker" and one service
// parameter, the result is "vesk.default.broker.*.>". The final ">" covers the method token and
// its tail, so one subscription serves all methods.
std::string HandlerBase::Subject() const {
  std::vector<std::string_view> t;
  if (!info_.package_subject.empty()) t.push_back(info_.package_subject);
  for (size_t i = 0; i < info_.package_params.size(); ++i) t.push_back("*");
  t.push_back(info_.token);
  for (size_t i = 0; i < info_.service_params.size(); ++i) t.push_back("*");
  t.push_back(">");
  return busrpc::JoinSubject(t);
}

// The boundary for exceptions: whatever Serve, Prepare or a directly executed request throws is
// logged here and does not reach the caller.
void HandlerBase::Handler(const Msg& msg) {
  try {
    Serve(msg);
  } catch (...) {
    LogPrefixed(fmt::format("{}Handler: failed serving {}: {}", info_.name, msg.subject,
                            utils::ErrorFromException(std::current_exception()).message()));
  }
}

void HandlerBase::Serve(const Msg& msg) {
  const ServiceMetrics& m = *info_.metrics;
  // Shared ownership, because a queued request outlives this call.
  auto req = std::make_shared<RPCRequest>();
  req->context = workers_ ? workers_->context() : ctx_;
  req->connection = nc_;
  req->subject = msg.subject;
  req->reply_subject = msg.reply;
  // Taken before parsing, so the observed execution time includes decoding and any wait in the
  // pool's queue.
  req->created_at = Clock::now();

  // The parameter counts tell the parser which tokens are parameters, since their values carry no
  // names. The loops below pair them with the declared names by position.
  auto parsed = busrpc::ParseMethodSubject(info_.package_subject, info_.package_params.size(), info_.token,
                                           info_.service_params.size(), msg.subject);
  if (!parsed.ok()) {
    LogLine(fmt::format("{}Hanlder: {} subject parsing failed: {}", info_.name, info_.name,
                        parsed.error().message()));
    // A subject that does not parse gets no answer and touches no counter; it is only logged.
    return;
  }
  req->method_token = parsed->method;
  req->tail = parsed->tail;
  for (size_t i = 0; i < info_.package_params.size(); ++i) {
    req->package_parameters[info_.package_params[i]] = parsed->package_params[i];
  }
  for (size_t i = 0; i < info_.service_params.size(); ++i) {
    req->service_parameters[info_.service_params[i]] = parsed->service_params[i];
  }

  // Stays empty as long as the request may run. Once set, the request skips execution and is
  // answered with this error at the end.
  Error handler_err;
  // The method count serves as "not found", as no valid index can equal it.
  size_t index = info_.methods.size();
  for (size_t i = 0; i < info_.methods.size(); ++i) {
    if (info_.methods[i].token == req->method_token) {
      index = i;
      break;
    }
  }
  if (index < info_.methods.size()) {
    const MethodInfo& mi = info_.methods[index];
    // The wildcard subscription also receives the service's own publications.
    if (mi.kind == MethodKind::kPublish) return;
    if (mi.kind == MethodKind::kNoReply) req->no_reply = true;
    auto tail = busrpc::ParseMethodTail(mi.params.size(), req->tail);
    if (!tail.ok()) {
      LogLine(fmt::format("{}Hanlder: {} subject parsing failed: {}", mi.name, mi.name, tail.error().message()));
      return;
    }
    // Must be set before Prepare, which decodes the payload in req.encoding.
    req->encoding = tail->encoding;
    if (auto err = Prepare(index, msg.data, *req, std::move(tail->params))) {
      LogLine(fmt::format("{}Handler: {} request unmarshal failed: {}", mi.name, mi.name, err.message()));
      handler_err = busrpc::NewRPCError(::busrpc::Error::CLIENT, "bad request received: " + err.message());
      m.serverRequests->WithLabelValues(mi.name, req->encoding, "unmarshal_fail").Inc();
    } else {
      req->streamed = mi.kind == MethodKind::kStreamed;
    }
  } else {
    LogLine(fmt::format("{}Handler: unknown name {}", info_.name, utils::Quote(req->method_token)));
    handler_err = busrpc::NewRPCError(::busrpc::Error::CLIENT, "unknown name: " + req->method_token);
    // No method was matched, so the service name stands in the method label and the encoding is
    // left empty.
    m.serverRequests->WithLabelValues(info_.name, "", "name_fail").Inc();
  }

  // Only the metrics pointer is captured, not the handler. The metric set must therefore outlive
  // every request still waiting in the pool.
  const ServiceMetrics* mp = &m;
  // Installed before the request is queued or executed, since it may finish on another thread at
  // once. An unanswered request adds to sendreply_fail and also to success or handler_fail, so the
  // result types do not sum to the number of requests.
  req->after_reply = [mp](const RPCRequest& r, bool succeeded, bool answered) {
    if (!answered) mp->serverRequests->WithLabelValues(r.method_token, r.encoding, "sendreply_fail").Inc();
    mp->serverRequests->WithLabelValues(r.method_token, r.encoding, succeeded ? kSuccess : "handler_fail").Inc();
    mp->serverHET->WithLabelValues(r.method_token).Observe(Seconds(Clock::now() - r.created_at));
  };

  if (!handler_err) {
    if (workers_) {
      if (auto err = workers_->Enqueue(req)) LogPrefixed(fmt::format("Error queuing the request: {}", err.message()));
    } else {
      req->Execute();
    }
    return;
  }
  if (auto err = req->Answer(nullptr, handler_err)) {
    LogLine(fmt::format("{}Handler: {} handler failed to publish the response: {}", info_.name, info_.name,
                        err.message()));
    m.serverRequests->WithLabelValues(req->method_token, req->encoding, "handler_fail").Inc();
  }
  // Times the requests refused above, which never reach Execute.
  m.serverHET->WithLabelValues(req->method_token).Observe(Seconds(Clock::now() - req->created_at));
}

// The index must be valid for info_.methods; it is not checked. The first failure ends the loop,
// so encodings earlier in the list may already have been published when an error is returned.
Error HandlerBase::Publish(size_t index, std::initializer_list<std::string_view> params,
                           const Message& record) const {
  const MethodInfo& mi = info_.methods[index];
  for (const std::string& enc : encodings_) {
    auto payload = busrpc::EncodeMessage(enc, record);
    if (!payload.ok()) {
      LogLine(fmt::format("{}Handler.{}Publish: error marshaling the message: {}", info_.name, mi.name,
                          payload.error().message()));
      return payload.error();
    }
    std::vector<std::string_view> t;
    if (!info_.package_subject.empty()) t.push_back(info_.package_subject);
    t.push_back(info_.token);
    t.push_back(mi.token);
    for (auto p : params) t.push_back(p);
    // Protobuf is the unmarked default and gets no suffix. PublicationSubject follows the same
    // rule, and a change to only one of them would leave subscribers listening on the wrong
    // subject.
    if (enc != busrpc::kProtobuf) t.push_back(enc);
    if (auto err = nc_->Publish(busrpc::JoinSubject(t), *payload)) return err;
  }
  return Error();
}

busrpc::CallResult VoidReplyOf(Error err) {
  if (err) return {nullptr, std::move(err)};
  return {std::make_unique<::busrpc::Void>(), Error()};
}

busrpc::CallResult NoReplyOf() { return {std::make_unique<::busrpc::NoReply>(), Error()}; }

// The message is null even on success: the result only marks how the stream ended.
busrpc::CallResult StreamEndOf(Error err) { return {nullptr, std::move(err)}; }

busrpc::CallResult NoServer(std::string_view service) {
  throw utils::Exception(fmt::format("{} handler has no server", service));
}

// ---- Client stubs

Result<std::string> CallSubject(std::string_view pkg, std::string_view service,
                                std::initializer_list<std::string_view> service_params, std::string_view method,
                                std::initializer_list<std::string_view> method_params) {
  // For example "vesk.default", "broker", {"a1"}, "output", {"x"} gives
  // "vesk.default.broker.a1.output.x". Only parameters are checked as single tokens, because the
  // package and service parts may themselves contain dots, as in "core.events".
  std::vector<std::string_view> t;
  if (!pkg.empty()) t.push_back(pkg);
  t.push_back(service);
  for (auto p : service_params) {
    if (auto err = busrpc::CheckSubjectToken(p)) return err;
    t.push_back(p);
  }
  t.push_back(method);
  for (auto p : method_params) {
    if (auto err = busrpc::CheckSubjectToken(p)) return err;
    t.push_back(p);
  }
  return busrpc::JoinSubject(t);
}

namespace {

Error NoConnection() { return Error::New("no connection"); }

}  // namespace

// A subject failure takes precedence over a missing connection. Failures are counted but not
// timed, so the completion times describe successful calls only.
Error CallUnary(const ServiceMetrics& m, std::string_view method, Clock::time_point start, busrpc::RPCConn* nc,
                Result<std::string> subject, const Message& request, Message* reply, Duration timeout,
                const std::string& encoding) {
  Error err;
  if (!subject.ok()) {
    err = subject.error();
  } else if (nc == nullptr) {
    err = NoConnection();
  } else {
    err = busrpc::CallMethod(request, reply, *nc, std::move(subject).value(), timeout, encoding);
  }
  if (err) {
    m.clientCalls->WithLabelValues(method, encoding, "call_fail").Inc();
    return err;
  }
  m.clientRCT->WithLabelValues(method).Observe(Seconds(Clock::now() - start));
  m.clientCalls->WithLabelValues(method, encoding, kSuccess).Inc();
  return Error();
}

Error CallStream(const ServiceMetrics& m, std::string_view method, Clock::time_point start,
                 const utils::Context& ctx, const std::shared_ptr<busrpc::RPCConn>& nc, Result<std::string> subject,
                 const Message& request, Message* record, Duration timeout, const std::string& encoding,
                 const std::function<void()>& on_record) {
  // Starts as a placeholder failure; each branch below replaces it before it is read.
  Result<std::unique_ptr<busrpc::StreamReader>> reader = Error();
  if (!subject.ok()) {
    reader = subject.error();
  } else if (!nc) {
    reader = NoConnection();
  } else {
    reader = busrpc::CallStreamed(ctx, nc, std::move(subject).value(), request, timeout, encoding);
  }
  if (!reader.ok()) {
    m.clientCalls->WithLabelValues(method, encoding, "error").Inc();
    return reader.error();
  }
  Error result;
  for (;;) {
    // The same record is refilled for each reply, so on_record must copy or move out what it wants
    // to keep before it returns.
    Error err = (*reader)->NextReply(record);
    if (err) {
      // The end-of-stream error is the normal finish and leaves result empty; any other error is
      // handed to the caller.
      if (!err.Is(busrpc::ErrEndOfStream)) result = err;
      break;
    }
    on_record();
  }
  m.clientRCT->WithLabelValues(method).Observe(Seconds(Clock::now() - start));
  m.clientCalls->WithLabelValues(method, encoding, kSuccess).Inc();
  return result;
}

// Must match what HandlerBase::Publish sends. With "vesk.default", "broker", "output", {"*"} and
// encoding "json" it gives "vesk.default.broker.output.*.json"; with protobuf the last token is
// absent.
std::string PublicationSubject(std::string_view pkg, std::string_view service, std::string_view method,
                               std::initializer_list<std::string_view> params, std::string_view encoding) {
  std::vector<std::string_view> t;
  if (!pkg.empty()) t.push_back(pkg);
  t.push_back(service);
  t.push_back(method);
  for (auto p : params) t.push_back(p);
  if (encoding != busrpc::kProtobuf) t.push_back(encoding);
  return busrpc::JoinSubject(t);
}

Error CheckSubscriptionSubject(std::string_view subject) {
  for (const std::string& tok : utils::Split(subject, ".")) {
    // Lets "*" through as a whole token, so that a subscriber can leave a parameter open;
    // CallSubject takes its parameters through a different check.
    if (tok != "*" && !busrpc::ValidSubjectToken(tok)) {
      return Error::New("invalid subject: " + utils::Quote(subject));
    }
  }
  return Error();
}

Result<std::unique_ptr<busrpc::Subscription>> SubscribeSync(busrpc::RPCConn* nc, const std::string& subject) {
  if (nc == nullptr) return NoConnection();
  if (auto err = CheckSubscriptionSubject(subject)) return err;
  return nc->SubscribeSync(subject);
}

// Works on the Message base class so that the Subscribe template stays thin. make and deliver must
// agree on the concrete type, since Subscribe casts the pointer back to R without a check.
Result<std::unique_ptr<busrpc::Subscription>> SubscribeDecoding(busrpc::RPCConn* nc, const std::string& subject,
                                                                std::string encoding, std::string log_name,
                                                                std::function<Message*()> make,
                                                                std::function<void(Message*)> deliver) {
  if (nc == nullptr) return NoConnection();
  if (auto err = CheckSubscriptionSubject(subject)) return err;
  // The encoding is the one of the subject subscribed, kept from now on:
  // a later change of the stub's encoding must not make these messages
  // undecodable.
  return nc->Subscribe(subject, [encoding = std::move(encoding), log_name = std::move(log_name),
                                 make = std::move(make), deliver = std::move(deliver)](Msg msg) {
    try {
      // Owned here until delivery, so a failed decode or an exception frees the record.
      std::unique_ptr<Message> record(make());
      if (auto err = busrpc::DecodeMessage(encoding, msg.data, record.get())) {
        LogLine(fmt::format("{}: Error decoding, {}", log_name, err.message()));
        return;
      }
      // Ownership passes to deliver, which must free the record. Under SubscribeChan this call
      // blocks until a reader takes the value or the queue is closed.
      deliver(record.release());
    } catch (...) {
      LogPrefixed(fmt::format("{}: handler failed: {}", log_name,
                              utils::ErrorFromException(std::current_exception()).message()));
    }
  });
}

}  // namespace vesk::servicekit
