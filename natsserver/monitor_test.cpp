// The monitoring pages under clients that send their requests slowly or not
// at all, and what the pages show of the names clients chose. Both run
// against the standard nats-server too, which behaves the same.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "natsserver/monitor.h"
#include "natsserver/testing/support.h"

namespace vesk::natsserver::testing {
namespace {

using namespace std::chrono_literals;

const TestCerts& Certs() {
  static TestCerts* certs = new TestCerts();
  return *certs;
}

// A connection that sends `head`, then one more byte every 100 ms and never
// ends its request, until it is dropped or the server closes it.
class Trickler {
 public:
  Trickler(int port, std::string_view head) : fd_(ConnectTCP(port)) {
    if (fd_ < 0) return;
    (void)!::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { Run(); });
  }
  ~Trickler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool WaitSent(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_ >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!closed_) {
      if (cv_.wait_for(lock, 100ms, [&] { return stop_; })) return;
      char b = 'a';
      bool gone = ::send(fd_, &b, 1, MSG_NOSIGNAL) != 1;
      ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone = true;
      if (gone) closed_ = true;
      else ++sent_;
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, closed_ = false;
  int sent_ = 0;
};

class Monitoring : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::kReference && !ReferenceAvailable()) GTEST_SKIP() << "reference nats-server is not installed";
  }
  bool embedded() const { return GetParam() == Mode::kEmbedded; }
};

TEST_P(Monitoring, SlowAndSilentClientsHoldUpNobody) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  TestOptions o;
  o.tls_cert = Certs().server_cert;
  o.tls_key = Certs().server_key;
  o.monitor = true;
  TestServer srv(GetParam(), o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  ASSERT_GT(srv.https_port(), 0);
  const bool http = srv.http_port() > 0;  // the reference serves HTTPS alone with TLS on
  const int plain_port = http ? srv.http_port() : srv.https_port();

  // More silent connections than are served at once, then a request that
  // never ends and a TLS handshake that never ends, all before the readers.
  std::vector<int> silent;
  for (size_t i = 0; i < Monitor::kMaxConnections + 8; ++i) {
    int fd = ConnectTCP(plain_port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  std::unique_ptr<Trickler> slow_http;
  if (http) slow_http = std::make_unique<Trickler>(srv.http_port(), "GET /varz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  // A handshake record announcing 512 bytes that come one at a time.
  Trickler slow_tls(srv.https_port(), std::string_view("\x16\x03\x01\x02\x00", 5));
  ASSERT_TRUE(slow_tls.ok());
  ASSERT_TRUE(slow_tls.WaitSent(2, 5s));
  if (slow_http) {
    ASSERT_TRUE(slow_http->WaitSent(2, 5s));
  }

  struct Page {
    const char* path;
    const char* key;
  } pages[] = {{"/healthz", "\"status\""}, {"/varz", "\"server_id\""}, {"/connz", "\"connections\""}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : pages) {
      HttpReply s = HttpGet(srv.https_port(), p.path, Certs().server_cert);
      EXPECT_EQ(s.status, 200) << "https " << p.path;
      EXPECT_NE(s.body.find(p.key), std::string::npos) << s.body;
      if (!http) continue;
      HttpReply r = HttpGet(srv.http_port(), p.path);
      EXPECT_EQ(r.status, 200) << "http " << p.path;
      EXPECT_NE(r.body.find(p.key), std::string::npos) << r.body;
    }
  }
  if (embedded()) {
    // Each connection has one deadline for its whole request, however
    // steadily its bytes come.
    EXPECT_TRUE(slow_tls.WaitClosed(Monitor::kRequestDeadline + 10s));
    if (slow_http) {
      EXPECT_TRUE(slow_http->WaitClosed(Monitor::kRequestDeadline + 10s));
    }
  }
  for (int fd : silent) ::close(fd);
}

TEST_P(Monitoring, ConnzShowsInvalidUtf8NamesAsReplacementCharacters) {
  TestOptions o;
  o.monitor = true;
  TestServer srv(GetParam(), o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  ASSERT_GT(srv.http_port(), 0);
  struct Case {
    std::string sent, shown;
  } cases[] = {
      {"plain", "plain"},
      {"z\xC3\xBCrich-\xE6\x9D\xB1\xE4\xBA\xAC-\xF0\x9F\x9A\x8C", "z\xC3\xBCrich-\xE6\x9D\xB1\xE4\xBA\xAC-\xF0\x9F\x9A\x8C"},
      {"bad\xFF\xFEname", "bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond\xF4\x90\x80\x80", "beyond\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone\x80", "lone\xEF\xBF\xBD"},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const auto& c : cases) {
    auto rc = std::make_unique<RawConn>(srv.port());
    ASSERT_TRUE(rc->ok());
    rc->Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"" + c.sent + "\"}\r\nPING\r\n");
    ASSERT_NE(rc->ReadUntil("PONG\r\n", 2s).find("PONG"), std::string::npos) << c.shown;
    conns.push_back(std::move(rc));
  }
  HttpReply r = HttpGet(srv.http_port(), "/connz");
  ASSERT_EQ(r.status, 200);
  nlohmann::json page;
  ASSERT_NO_THROW(page = nlohmann::json::parse(r.body)) << r.body;
  std::vector<std::string> names;
  for (const auto& c : page.at("connections")) names.push_back(c.value("name", ""));
  ASSERT_EQ(names.size(), std::size(cases));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], cases[i].shown) << i;
}

INSTANTIATE_TEST_SUITE_P(Servers, Monitoring, ::testing::Values(Mode::kEmbedded, Mode::kReference),
                         [](const auto& info) { return info.param == Mode::kEmbedded ? "Embedded" : "Reference"; });

}  // namespace
}  // namespace vesk::natsserver::testing
