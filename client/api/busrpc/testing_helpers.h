#pragma once
// Test helpers: a connection to the test NATS server, a capture of the
// layer's log lines, and a minimal service handler that turns messages on
// "<service>.<method>[.<encoding>]" into executed requests.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/log.h"
#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/request.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/test_nats_server.h"

namespace vesk::busrpc::testing {

inline std::shared_ptr<NatsConn> Connect(const TestNatsServer& server = TestNatsServer::Shared()) {
  ConnectOptions o;
  o.url = server.Url();
  auto nc = NatsConn::Connect(o);
  if (!nc.ok()) throw utils::Exception(nc.error());
  return *nc;
}

// A connection to the restricting server that may publish and subscribe
// only the given subjects; the refusals are not printed.
inline std::shared_ptr<NatsConn> ConnectRestricted(std::vector<std::string> publish,
                                                   std::vector<std::string> subscribe) {
  auto& server = TestNatsServer::Restricting();
  ConnectOptions o;
  o.url = server.Url();
  o.user = "restricted-" + NewInboxToken();
  server.Admission()->Restrict(o.user, {std::move(publish), std::move(subscribe)});
  o.on_error = [](const std::string&, const std::string&) {};
  auto nc = NatsConn::Connect(o);
  if (!nc.ok()) throw utils::Exception(nc.error());
  return *nc;
}

// Collects the layer's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // True when some line holds `text`.
  bool Has(std::string_view text) const {
    std::lock_guard lk(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Fills the server call (and the streamed flag) of a parsed request.
using Configure = std::function<void(RPCRequest& req, const Msg& m)>;

// Serves "<service>.>" on `nc`: each message becomes a request whose method
// token and encoding come from the subject; it is executed inside the
// delivery, or queued in `pool` when given. `queued`, when given, is called
// once the pool took or refused the request, so a test knows what the pool
// holds without waiting a while.
inline std::unique_ptr<Subscription> Serve(std::shared_ptr<NatsConn> nc, const std::string& service,
                                           Configure configure, RPCWorkerPool* pool = nullptr,
                                           std::function<void()> queued = nullptr) {
  auto sub = nc->Subscribe(service + ".>", [nc, service, configure, pool, queued](Msg m) {
    auto req = std::make_shared<RPCRequest>();
    req->context = pool ? pool->context() : utils::Context::Background();
    req->connection = nc;
    req->subject = m.subject;
    req->reply_subject = m.reply;
    auto parsed = ParseMethodSubject("", 0, service, 0, m.subject);
    if (!parsed.ok()) return;
    req->method_token = parsed->method;
    req->tail = parsed->tail;
    auto tail = ParseMethodTail(0, parsed->tail);
    if (!tail.ok()) return;
    req->encoding = tail->encoding;
    configure(*req, m);
    if (pool) {
      pool->Enqueue(req);
      if (queued) queued();
    } else {
      req->Execute();
    }
  });
  if (!sub.ok()) throw utils::Exception(sub.error());
  // The server knows the subscription once this returns: a caller on another
  // connection meets no "no responders".
  if (auto err = nc->Flush()) throw utils::Exception(err);
  return std::move(sub.value());
}

// A service name no other test uses.
inline std::string UniqueService() { return "t" + NewInboxToken(); }

}  // namespace vesk::busrpc::testing
