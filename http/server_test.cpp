/*
 * Exercises the router, the query parser and a running server over real loopback sockets. Router
 * and parser cases call the code directly, while the server cases add routes to the fixture's
 * router, call Start and then talk to the port it picked. Well-formed traffic goes through the
 * shared test client; a raw socket class sends half-finished headers, oversized bodies and early
 * hang-ups. Handlers run on server threads, so the cases pass state to them through atomics, a
 * mutex with a condition variable, or a promise. Waits on the server carry a time limit in most
 * places, so that a broken server tends to show as a failed check and not as a hang.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "http/testing/client.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Conn;
using testing::Fetch;
using testing::Get;
using testing::Send;

// A raw loopback connection, for what the test client does not send.
class RawConn {
 public:
  // From `source` (a loopback address) when given.
  explicit RawConn(int port, const char* source = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Binding before the connect fixes the address the server sees as its caller. The port stays
    // 0, so the kernel picks a free one.
    if (source != nullptr) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &s.sin_addr);
      // Returning here leaves connected_ false, so a failed bind shows up in Connected() just like
      // a failed connect.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connect as soon as the connection is in the listener's queue, so
    // true does not mean that the server has accepted it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  // A copy would hold the same descriptor and close it a second time, perhaps after the number was
  // given to another socket.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view data) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would end the
    // whole test process. A partial send counts as failure too.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `end` has arrived, the peer closes, or the limit passes;
  // returns what was read up to and including `end`.
  std::string ReadUntil(std::string_view end, std::chrono::milliseconds limit = 30s) {
    // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // The buffer is searched before the socket is polled, because one recv may have brought more
      // than the last caller asked for. Bytes after `end` stay in buf_ for the next call.
      size_t at = buf_.find(end);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + end.size());
        buf_.erase(0, at + end.size());
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The time left is cut to whole milliseconds, so less than one counts as expired. A poll
      // error ends the read in the same way as a timeout.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    // Without `end`, whatever has arrived is handed out and the buffer emptied, so a later call
    // does not see these bytes again. An empty result means that nothing came.
    return std::exchange(buf_, {});
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset to -1 makes a second Close, such as the destructor's after an explicit one, do
    // nothing.
    fd_ = -1;
  }
  // Whether the peer ends the connection within the limit (what it still
  // sends is dropped).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      // Both an orderly end (0) and a reset (-1) count as closed. A reset is normal when the
      // server closes while bytes it never read are still waiting.
      if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// Linux lists one directory entry for each live thread of the process here, so the count covers
// the test's own threads as well as the server's.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections waiting in the queue of this process's socket listening on
// the port; -1 when there is none.
int AcceptQueueLength(int port) {
  // Walks the process's own descriptors, since the server does not hand out its listening socket.
  // This works because the server runs inside the test process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    // Files and pipes fail this call. Accepted connections pass it with 0, and they must be
    // skipped here because they share the listener's local port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in a{};
    // The call before wrote its own result size into len, so it is set again for the larger
    // address struct.
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port) {
      continue;
    }
    tcp_info info{};
    len = sizeof info;
    // For a listening socket the kernel reports its accept queue here.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
  }
  return -1;
}

// Makes a handler whose reply tells which route ran and what it bound: Named("output") with actor
// "e" writes "output actor=e". Vars is a map, so several variables would come out in name order.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [k, v] : r.Vars) body += " " + k + "=" + v;
    (void)w.Write(body);
  };
}

TEST(RouterTest, FindsTheFirstRouteThatMatches) {
  Router router;
  router.Handle("/{actor}/output", Named("output"));
  router.Handle("/{actor}/request", Named("request"));
  router.HandlePrefix("/ui", Named("ui"));
  router.Handle("/fixed/output", Named("fixed"));  // shadowed by the pattern above
  router.HandleUpgrade("/__raw__", [](UpgradeRequest&) {});

  struct Case {
    std::string path;
    std::string route;  // "" : no match, "upgrade"
    std::string actor;
  };
  // "/fixed/output" is expected to give "output" because the earlier pattern wins, even though a
  // later route has that literal text. "/a%2Fb/output" shows that the path is split before
  // decoding: the escaped slash stays within the one segment and becomes "a/b" afterwards.
  const Case cases[] = {
      {"/e/output", "output", "e"},
      {"/e/request", "request", "e"},
      {"/fixed/output", "output", "fixed"},
      {"/%22x/output", "output", "\"x"},
      {"/a%2Fb/output", "output", "a/b"},
      {"//output", "", ""},  // an empty segment names nothing
      {"/e/output/", "", ""},
      {"/e/f/output", "", ""},
      {"/e/Output", "", ""},
      {"/ui", "ui", ""},
      {"/ui/x/y", "ui", ""},
      {"/uiother", "ui", ""},  // a prefix route is a plain prefix
      {"/__raw__", "upgrade", ""},
      {"/__raw__/x", "", ""},
      {"/", "", ""},
      {"/%zz/output", "", ""},  // a malformed escape matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = router.Find(c.path);
    // Both pointers are checked, since a match sets one or the other depending on the kind of
    // route.
    if (c.route.empty()) {
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_EQ(m.upgrade, nullptr);
      continue;
    }
    if (c.route == "upgrade") {
      EXPECT_NE(m.upgrade, nullptr);
      continue;
    }
    ASSERT_NE(m.handler, nullptr);
    Request r;
    r.Vars = m.vars;
    // Keeps the written body in memory, so that a matched handler can be run without a server. The
    // other overrides are there because the base class declares them pure.
    struct Capture : ResponseWriter {
      std::string body;
      void SetHeader(std::string_view, std::string_view) override {}
      void AddHeader(std::string_view, std::string_view) override {}
      std::string GetHeader(std::string_view) const override { return {}; }
      void DelHeader(std::string_view) override {}
      void WriteHeader(int) override {}
      vesk::utils::Error Write(std::string_view b) override {
        body += b;
        return {};
      }
      bool Started() const override { return false; }
    } w;
    (*m.handler)(w, r);
    // Rebuilds the text that Named produces: "output actor=e" for a pattern, plain "ui" for a
    // prefix route, which binds no variable.
    std::string want = c.route;
    if (!c.actor.empty()) want += " actor=" + c.actor;
    EXPECT_EQ(w.body, want);
  }
}

TEST(QueryTest, DecodesPairsInOrder) {
  // The text splits at "&" into seven pieces and five survive: the empty piece between "&&" and
  // the malformed "bad=%zz" are dropped. "flag" and "e=" both give an empty value.
  auto q = ParseQuery("key=a%20b&x=1&key=c+d&&flag&bad=%zz&e=");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"key", "a b"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"x", "1"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"key", "c d"}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"e", ""}));
  Request r;
  r.RawQuery = "key=&key=k2";
  // The first value wins even when it is empty; Query does not go on to "k2".
  EXPECT_EQ(r.Query("key"), "");
  EXPECT_EQ(r.QueryValues("key"), (std::vector<std::string>{"", "k2"}));
}

// A server on a free port of the loopback, serving until the test ends.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(router_, logger::Logger(), opts);
    // The port is bound before Serve runs on its thread, so a test may connect as soon as Start
    // returns; an early connection waits in the listener's queue. A failed ASSERT leaves Start but
    // not the test that called it.
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    // The future must be kept: one returned by std::async blocks in its destructor until the task
    // ends, so dropping it here would wait on Serve forever.
    served_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    // server_ is null when a test has shut the server down and released it itself.
    if (server_) {
      (void)server_->Shutdown(5s);
      // Shutdown has to come first, or get() would wait for a Serve that nobody stops. The future
      // is not valid if Start failed before launching Serve.
      if (served_.valid()) {
        EXPECT_TRUE(served_.get().Is(ErrServerClosed));
      }
    }
  }

  // Members are destroyed in reverse order: the future, then the server, then the router that the
  // server was built from. Keep the router declared first.
  Router router_;
  std::unique_ptr<Server> server_;
  std::future<vesk::utils::Error> served_;
  int port_ = 0;
};

TEST_F(ServerTest, AnswersOnAKeptAliveConnection) {
  router_.Handle("/{actor}/echo", [](ResponseWriter& w, Request& r) {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
    // the checks below. ASSERT macros return without a value, which a void handler allows.
    ASSERT_FALSE(r.ReadBody());
    w.SetHeader("Content-Type", "text/plain");
    w.SetHeader("X-Method", r.Method);
    w.WriteHeader(201);
    (void)w.Write(r.Var("actor") + ":" + r.Query("q") + ":" + r.Header("x-custom") + ":" + r.Body);
  });
  router_.Handle("/{actor}/empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Start();
  Conn c(port_);
  for (int i = 0; i < 3; ++i) {
    // One connection carries three rounds, which works because the handler reads the body each
    // time. The reply "a b:1:v:hi" has 3+1+1+1+1+1+2 = 10 bytes, the Content-Length expected
    // below.
    auto r = c.Do(Send("PUT", "/a%20b/echo?q=1", "hi", {{"X-Custom", "v"}}));
    ASSERT_EQ(r.status, 201) << r.error;
    EXPECT_EQ(r.body, "a b:1:v:hi");
    EXPECT_EQ(r.Header("x-method"), "PUT");
    EXPECT_EQ(r.Header("Content-Length"), "10");
  }
  auto e = c.Do(Get("/x/empty"));
  EXPECT_EQ(e.status, 204);
  EXPECT_EQ(e.body, "");
  auto none = c.Do(Get("/nothing"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  EXPECT_EQ(none.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServerTest, StreamsABodyOfKnownLength) {
  router_.Handle("/{x}/big", [](ResponseWriter& w, Request&) {
    const std::string part(100000, 'x');
    // Setting the length before the first Write selects streaming: 20 parts of 100000 bytes make
    // the 2000000 checked below. Without it the writer would keep the whole body until the handler
    // returns.
    w.SetHeader("Content-Length", std::to_string(part.size() * 20));
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(w.Write(part));
    }
  });
  Start();
  auto r = Fetch(port_, Get("/a/big"));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body.size(), 2000000u);
}

TEST_F(ServerTest, RefusesABodyOverTheLimit) {
  std::atomic<int> called{0};
  // The handler never reads the body, so a refusal can come only from the declared length. A count
  // that stays at 1 shows that the 1001-byte request did not reach it, while exactly 1000 bytes is
  // still allowed.
  router_.Handle("/{x}/in", [&](ResponseWriter& w, Request&) { ++called; });
  Start({.MaxBodyBytes = 1000});
  auto small = Fetch(port_, Send("POST", "/a/in", std::string(1000, 'x')));
  EXPECT_EQ(small.status, 200) << small.error;
  auto big = Fetch(port_, Send("POST", "/a/in", std::string(1001, 'x')));
  EXPECT_EQ(big.status, 413) << big.error;
  EXPECT_EQ(called.load(), 1);
}

// A caller sending its header a line at a time is cut at the header's
// time (408, then the end of the connection); one address holds at most
// its share of the connections (503 past it) while another is served.
TEST_F(ServerTest, BoundsSlowHeadersAndConnectionsPerAddress) {
  router_.Handle("/{x}/in", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Start({.HeaderTimeout = 1s, .MaxConnectionsPerAddress = 2});

  RawConn slow(port_), held(port_);
  ASSERT_TRUE(slow.Connected() && held.Connected());
  ASSERT_TRUE(slow.Send("GET /a/in HTTP/1.1\r\n"));
  ASSERT_TRUE(held.Send("GET /a/in HTTP/1.1\r\n"));
  // Both are served (their header is awaited) before the third comes.
  ASSERT_TRUE(slow.Send("X-A: 1\r\n"));
  // The server must stay silent while a header is incomplete. The 100 ms also give it time to take
  // in both connections before the third arrives.
  EXPECT_EQ(slow.ReadUntil("\r\n", 100ms), "");
  RawConn over(port_);
  ASSERT_TRUE(over.Connected());
  std::string refused = over.ReadUntil("address\n", 10s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\r\n\r\ntoo many connections from your address\n"), std::string::npos) << refused;
  EXPECT_TRUE(over.ClosedWithin(10s));

  RawConn other(port_, "127.0.0.2");
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(other.Send("GET /a/in HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string served = other.ReadUntil("ok", 10s);
  EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;

  // A line now and then does not keep the slow caller's header open.
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string cut;
  while (cut.empty() && std::chrono::steady_clock::now() < until) {
    // The send fails once the server has closed the connection. The 408 may still be waiting to be
    // read then, and the read after the loop picks it up.
    if (!slow.Send("X-A: 1\r\n")) break;
    // The 100 ms wait doubles as the pause between lines, so about ten lines go out before the 1 s
    // header time is over. If each line restarted that time, the loop would run its full 20 s.
    cut = slow.ReadUntil("timeout\n", 100ms);
  }
  if (cut.empty()) cut = slow.ReadUntil("timeout\n", 10s);
  EXPECT_EQ(cut.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << cut;
  EXPECT_NE(cut.find("\r\n\r\nrequest header timeout\n"), std::string::npos) << cut;
  EXPECT_TRUE(slow.ClosedWithin(10s));
  // The one that sent nothing more since is cut too, and its address
  // has its share again.
  EXPECT_TRUE(held.ClosedWithin(10s));
  slow.Close();
  held.Close();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // The client can see the close before the server has given the place back, so a 503 is tried
  // again for up to 10 s. Any other answer ends the loop and is judged below.
  do {
    RawConn again(port_);
    ASSERT_TRUE(again.Send("GET /a/in HTTP/1.1\r\nHost: x\r\n\r\n"));
    served = again.ReadUntil("ok", 10s);
  } while (served.rfind("HTTP/1.1 503", 0) == 0 && std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
}

// A handler that refuses from the header alone leaves the body unread: the
// answer says the connection closes, and it does, long before the
// announced body could have been sent.
TEST_F(ServerTest, LeavesTheBodyOfARefusedRequestUnread) {
  router_.Handle("/{x}/in", [](ResponseWriter& w, Request&) {
    w.WriteHeader(404);
    (void)w.Write("refused");
  });
  router_.Handle("/{x}/read", [](ResponseWriter& w, Request& r) {
    EXPECT_TRUE(r.ReadBody().Is(ErrBodyTooLarge));
    w.WriteHeader(413);
  });
  // The limit is 1048576 bytes, above the 1000000 announced below, so that request reaches its
  // handler and is not answered 413 from its length.
  Start({.MaxBodyBytes = 1 << 20});
  RawConn c(port_);
  ASSERT_TRUE(c.Connected());
  // Just 1000 of the announced 1000000 bytes are sent. A server that tried to drain the body
  // before closing would wait for the rest, and the close check below would fail.
  ASSERT_TRUE(c.Send("POST /a/in HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x')));
  std::string reply = c.ReadUntil("refused", 10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(c.ClosedWithin(10s));

  // A chunked body has no length to refuse from the header: its reader
  // stops at the limit.
  RawConn chunked(port_);
  ASSERT_TRUE(chunked.Send("POST /a/read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The size line is hexadecimal: 10000 is 65536 bytes. Sixteen chunks make exactly the limit of
  // 1048576, so it takes the seventeenth to go over it. No closing chunk is sent, so the reader
  // has to stop on the count alone.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(chunked.Send(chunk));
  reply = chunked.ReadUntil("\r\n\r\n", 10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(chunked.ClosedWithin(10s));
}

TEST_F(ServerTest, AnswersContinueBeforeTheBodyIsSent) {
  router_.Handle("/{x}/in", [](ResponseWriter& w, Request& r) {
    ASSERT_FALSE(r.ReadBody());
    (void)w.Write("got " + r.Body);
  });
  Start({.MaxBodyBytes = 1000});

  RawConn c(port_);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("POST /a/in HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The body is held back until this interim answer has come, so a server that read first and
  // answered later would leave both sides waiting.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  std::string reply = c.ReadUntil("got hello");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("got hello"), std::string::npos) << reply;

  // The next request on the same connection asks again and is told again.
  ASSERT_TRUE(c.Send("POST /a/in HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n"));
  // This request spells the value "100-Continue", so the match must ignore case.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("ok"));
  reply = c.ReadUntil("got ok");
  EXPECT_NE(reply.find("got ok"), std::string::npos) << reply;

  // A body announced over the limit is refused at once, with no go-ahead.
  RawConn big(port_);
  ASSERT_TRUE(big.Connected());
  ASSERT_TRUE(big.Send("POST /a/in HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n"));
  // The read stops at the first blank line, so an interim 100 would be what it returned. Finding
  // 413 at the start proves that none was sent.
  reply = big.ReadUntil("\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
}

TEST_F(ServerTest, IdleCallersAboveTheBoundWaitWithoutAThread) {
  router_.Handle("/{x}/ping", [](ResponseWriter& w, Request&) { (void)w.Write("pong"); });
  constexpr size_t kBound = 3, kAbove = 40;
  Start({.MaxConnections = kBound});
  // Counted after Start, so that the thread running Serve is part of the base and what is added
  // later comes from connections.
  const size_t base = ThreadCount();

  // Half-sent requests: each would hold a thread until the silence limit.
  std::vector<std::unique_ptr<RawConn>> conns;
  // The header lacks its closing blank line, which keeps the server waiting for more. The default
  // header time of 10 s applies, so the first callers must get their remaining lines before it
  // runs out.
  auto open = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<RawConn>(port_));
      ASSERT_TRUE(conns.back()->Connected());
      ASSERT_TRUE(conns.back()->Send("GET /a/ping HTTP/1.1\r\nHost: x\r\n"));
    }
  };
  auto wait_until = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  };
  open(kBound);
  // Filling the bound first makes sure that it is these three callers that hold the places, and
  // that the next forty are the ones left in the queue.
  wait_until([&] { return AcceptQueueLength(port_) == 0; });  // all taken in
  open(kAbove);
  // Either the callers above the bound queue up, or each got a thread.
  wait_until([&] {
    // The second condition ends the wait early when callers do get threads, so that failure is
    // reported without waiting out the 30 s.
    return AcceptQueueLength(port_) == static_cast<int>(kAbove) || ThreadCount() >= base + kBound + kAbove;
  });
  EXPECT_EQ(AcceptQueueLength(port_), static_cast<int>(kAbove));
  EXPECT_LE(ThreadCount(), base + kBound + 1);  // and the hang-up watcher

  // A served caller ends its request; the first one waiting is then served.
  const std::string rest = "Connection: close\r\n\r\n";
  ASSERT_TRUE(conns[0]->Send(rest));
  std::string reply = conns[0]->ReadUntil("pong");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  // Index 3 is the first caller opened above the bound, and the kernel hands out queued
  // connections in order of arrival.
  ASSERT_TRUE(conns[kBound]->Send(rest));
  reply = conns[kBound]->ReadUntil("pong");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_LE(ThreadCount(), base + kBound + 1);
}

TEST_F(ServerTest, ShutdownWaitsForARunningRequestThenCancelsItsContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  router_.Handle("/{x}/slow", [&](ResponseWriter& w, Request& r) {
    {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // Waiting releases the mutex, so the test thread can see `entered` and later set `release`.
      // The predicate also covers a release set before the wait starts.
      cv.wait(lock, [&] { return release; });
    }
    (void)w.Write("done");
  });
  Start();

  // A request that ends within the limit gets its whole reply.
  auto slow = std::async(std::launch::async, [&] { return Fetch(port_, Get("/a/slow")); });
  {
    std::unique_lock lock(mu);
    // Shutdown must start while the handler is running; called earlier, it could find nothing to
    // drain. The flag is cleared because the second half of the test waits on it again.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
    entered = false;
  }
  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(30s); });
  // A timeout is the wanted result: Shutdown returning within 100 ms would mean that it had not
  // waited for the handler.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // still draining
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_FALSE(stopped.get());
  auto r = slow.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "done");
  // Taking the result leaves the future invalid, and the reset below leaves server_ null, so
  // TearDown has nothing more to do.
  EXPECT_TRUE(served_.get().Is(ErrServerClosed));
  // Nothing is accepted any more.
  EXPECT_EQ(Fetch(port_, Get("/a/slow")).status, -1);
  server_.reset();

  // A request past the limit has its context ended.
  Router stuck_router;
  stuck_router.Handle("/{x}/stuck", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      entered = true;
      cv.notify_all();
    }
    // Returns only once the context has ended, so the 503 below is itself the proof of the
    // cancellation.
    r.Ctx.Wait();
    w.WriteHeader(503);
  });
  // Declared after its router, so that it is destroyed before it.
  Server s(stuck_router, logger::Logger());
  ASSERT_FALSE(s.Listen("127.0.0.1", 0));
  auto serving = std::async(std::launch::async, [&] { return s.Serve(); });
  // The port is read while the lambda is being made, on the test's thread, so the task does not
  // touch the server object.
  auto stuck = std::async(std::launch::async, [&, p = s.Port()] { return Fetch(p, Get("/a/stuck")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  auto err = s.Shutdown(50ms);
  // This outcome needs the context to stay open until the limit: ended at the start, it would let
  // the handler finish within the 50 ms and Shutdown would succeed.
  EXPECT_EQ(err.message(), "shutdown timed out");
  // The handler is left to end on its own, and its connection stays usable, so the caller still
  // gets the answer after Shutdown has returned.
  EXPECT_EQ(stuck.get().status, 503);
  EXPECT_TRUE(serving.get().Is(ErrServerClosed));
}

TEST_F(ServerTest, ARequestsContextEndsWhenTheCallerHangsUp) {
  std::promise<void> ended;
  router_.Handle("/{x}/wait", [&](ResponseWriter& w, Request& r) {
    r.Ctx.Wait();
    // A promise can be set just once, so this handler fits a test that makes a single request.
    ended.set_value();
  });
  Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /a/wait HTTP/1.1\r\nHost: x\r\n\r\n";
  // The whole request is sent before the close, so the handler does start and the hang-up reaches
  // it while it waits on its context.
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ::close(fd);
  // The limit turns an unnoticed hang-up into a failed check.
  EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(ServerTest, ListenOnABusyPortFails) {
  Start();
  Server other(router_, logger::Logger());
  // The first server still holds the port, so the error must come from Listen itself, without
  // Serve being called.
  auto err = other.Listen("127.0.0.1", port_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("listen tcp 127.0.0.1:"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace vesk::http
