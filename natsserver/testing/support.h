#pragma once
// Test helpers: a server under test (the embedded one, or the standard
// nats-server as a reference), a raw protocol socket and libnats handles.
#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>

#include "natsserver/server.h"

namespace vesk::natsserver::testing {

enum class Mode { kEmbedded, kReference };

// Settings both kinds of server understand.
struct TestOptions {
  int64_t max_payload = kDefaultMaxPayload;
  int64_t max_pending = kDefaultMaxPending;
  int max_control_line = kDefaultMaxControlLine;
  std::chrono::milliseconds ping_interval{120000};
  int max_pings_out = 2;
  std::chrono::milliseconds write_deadline{10000};
};

class TestServer {
 public:
  TestServer(Mode mode, const TestOptions& opts);
  ~TestServer();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  Server* embedded() const { return server_.get(); }
  const std::string& error() const { return error_; }

 private:
  Mode mode_;
  int port_ = -1;
  std::unique_ptr<Server> server_;
  int child_ = -1;
  std::string dir_;
  std::string error_;
};

// Whether the reference server binary is installed.
bool ReferenceAvailable();
int FreePort();

// A plain TCP client speaking the protocol by hand.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  bool ok() const { return fd_ >= 0; }
  const std::string& info() const { return info_; }
  void Send(std::string_view data);
  // Reads until `want` appears, the peer closes, or the time runs out.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds timeout);
  // Reads everything for `timeout` (or until closed).
  std::string ReadFor(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string info_;
  std::string buf_;
};

struct ConnDeleter {
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};
struct SubDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
struct OptsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using ConnPtr = std::unique_ptr<natsConnection, ConnDeleter>;
using SubPtr = std::unique_ptr<natsSubscription, SubDeleter>;
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;
using OptsPtr = std::unique_ptr<natsOptions, OptsDeleter>;

OptsPtr NewOptions(const std::string& url);
ConnPtr Connect(natsOptions* opts);
ConnPtr Connect(const std::string& url);
SubPtr SubscribeSync(natsConnection* nc, const char* subject, const char* queue = nullptr);
MsgPtr NextMsg(natsSubscription* sub, int64_t timeout_ms = 2000);

}  // namespace vesk::natsserver::testing
