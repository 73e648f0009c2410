#pragma once
// Test helpers: a server under test (the embedded one, or the standard
// nats-server as a reference), a raw protocol socket and libnats handles.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "natsserver/admission.h"
#include "natsserver/server.h"

namespace vesk::natsserver::testing {

enum class Mode { kEmbedded, kReference };

// A user of the reference server's authorization block, standing for what
// an admission callback decides on the embedded one.
struct TestUser {
  std::string user, pass;
  std::vector<std::string> publish, subscribe;
};

// Settings both kinds of server understand.
struct TestOptions {
  int64_t max_payload = kDefaultMaxPayload;
  int64_t max_pending = kDefaultMaxPending;
  int max_control_line = kDefaultMaxControlLine;
  std::chrono::milliseconds ping_interval{120000};
  int max_pings_out = 2;
  std::chrono::milliseconds write_deadline{10000};
  int max_subscriptions = 0;
  int io_threads = 0;  // embedded only
  // Embedded only: the anonymous account's limits.
  std::string anonymous_account;
  int anonymous_max_subscriptions = 0, max_anonymous_connections = 0, max_anonymous_connections_per_address = 0;

  // TLS for clients when a certificate is set (files in PEM).
  std::string tls_cert, tls_key, tls_client_ca;
  double tls_timeout = 4;
  // The reference cannot ask for a client certificate only optionally:
  // either it requires one (verify on) or it asks for none.
  bool reference_verify = false;
  // Monitoring on free ports: HTTP, and HTTPS too with TLS (the reference
  // takes only one of them: HTTPS with TLS).
  bool monitor = false;
  // Embedded: the admission callback; reference: the users.
  std::shared_ptr<Admission> admission;
  std::chrono::milliseconds admission_timeout{2000};
  int admission_threads = 16;
  int max_pending_admissions = 1024;
  std::vector<TestUser> users;
};

// Test certificates made with the openssl command in a fresh directory:
// a self-signed server certificate for localhost and 127.0.0.1, a client
// CA with one client, and an unrelated CA with a client of its own.
struct TestCerts {
  TestCerts();
  ~TestCerts();
  bool ok = false;
  std::string error;
  std::string dir;
  std::string server_cert, server_key;
  std::string client_ca, client_cert, client_key;
  std::string other_ca, other_cert, other_key;
};

// Keeps every line the server logs with its level, for tests to wait on.
class RecordingLogger : public Logger {
 public:
  enum class Level { kTrace, kDebug, kNotice, kWarn, kError, kFatal };
  struct Line {
    Level level;
    std::string text;
  };
  void Notice(std::string_view l) override { Add(Level::kNotice, l); }
  void Warn(std::string_view l) override { Add(Level::kWarn, l); }
  void Error(std::string_view l) override { Add(Level::kError, l); }
  void Fatal(std::string_view l) override { Add(Level::kFatal, l); }
  void Debug(std::string_view l) override { Add(Level::kDebug, l); }
  void Trace(std::string_view l) override { Add(Level::kTrace, l); }
  std::vector<Line> Lines();
  // The first line holding `part`, once logged; none when the time ran out.
  std::optional<Line> WaitFor(std::string_view part, std::chrono::milliseconds timeout);

 private:
  void Add(Level level, std::string_view l);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// An admission callback made of a function.
std::shared_ptr<Admission> MakeAdmission(std::function<AdmissionDecision(const AdmissionRequest&)> check);

struct HttpReply {
  int status = 0;
  std::string body;
};
// GET over loopback; with `ca_file` set, over TLS verified against it.
HttpReply HttpGet(int port, const std::string& path, const std::string& ca_file = {});

class TestServer {
 public:
  TestServer(Mode mode, const TestOptions& opts);
  ~TestServer();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return (tls_ ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(port_); }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  Server* embedded() const { return server_.get(); }
  const std::string& error() const { return error_; }

 private:
  Mode mode_;
  bool tls_ = false;
  int port_ = -1;
  int http_port_ = -1;
  int https_port_ = -1;
  std::unique_ptr<Server> server_;
  int child_ = -1;
  std::string dir_;
  std::string error_;
};

// Whether the reference server binary is installed.
bool ReferenceAvailable();

// Tests run once against our server and once against the reference.
class BothServers : public ::testing::TestWithParam<Mode> {
 protected:
  // Null when the reference is asked for and not installed.
  std::unique_ptr<TestServer> Start(const TestOptions& opts = {}) {
    if (GetParam() == Mode::kReference && !ReferenceAvailable()) return nullptr;
    auto s = std::make_unique<TestServer>(GetParam(), opts);
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
  }
  bool embedded() const { return GetParam() == Mode::kEmbedded; }
};

#define START_OR_SKIP(var, ...)                                       \
  auto var = Start(__VA_ARGS__);                                      \
  if (!var) GTEST_SKIP() << "reference nats-server is not installed"; \
  ASSERT_TRUE(var->ok())
int FreePort();
// A blocking TCP connection to the loopback port, or -1.
// `from`: the local IPv4 address to connect from; null: any.
int ConnectTCP(int port, const char* from = nullptr);

// A plain TCP client speaking the protocol by hand.
class RawConn {
 public:
  // `from`: the local IPv4 address to connect from (a loopback one).
  explicit RawConn(int port, const char* from = nullptr);
  ~RawConn();
  bool ok() const { return fd_ >= 0; }
  const std::string& info() const { return info_; }
  // Returns false once the peer is gone.
  bool Send(std::string_view data);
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
// Options for a TLS server with the test certificates; with `cert` and
// `key`, the client presents that certificate.
OptsPtr NewTlsOptions(const std::string& url, const TestCerts& certs, const std::string& cert = {}, const std::string& key = {});
ConnPtr Connect(natsOptions* opts);
ConnPtr Connect(const std::string& url);
SubPtr SubscribeSync(natsConnection* nc, const char* subject, const char* queue = nullptr);
MsgPtr NextMsg(natsSubscription* sub, int64_t timeout_ms = 2000);

}  // namespace vesk::natsserver::testing
