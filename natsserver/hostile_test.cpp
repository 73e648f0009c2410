// Clients that misbehave on purpose: floods of small operations, readers
// that never read, bad subjects, long lines, connections that hang up while
// their admission waits, descriptor exhaustion, shut-down with decisions
// stuck. The Hostile suite also runs against the standard nats-server,
// which shows the behaviour is the standard one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "natsserver/permissions.h"
#include "natsserver/server.h"
#include "natsserver/subject.h"
#include "natsserver/sublist.h"
#include "natsserver/testing/support.h"

namespace vesk::natsserver::testing {
namespace {

using namespace std::chrono_literals;

// With verbose off the server sends no +OK lines, so the tests can compare replies byte for byte.
const std::string kConnect = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\n";

// Each TEST_P below runs once per Mode given at the instantiation; embedded() tells which server
// is being tested.
class Hostile : public BothServers {};

// One user that may use "ok" only, as allow lists (reference) and as the
// admission decision (embedded).
void ConfineToOk(TestOptions& o) {
  // The first form configures the reference by user lists, the second decides in code. Both must
  // grant the same rights, or one expected reply could not serve both servers.
  o.users = {{"u", "p", {"ok"}, {"ok"}}};
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.user == "u" && r.pass == "p") return AdmissionDecision::Account("a", {{"ok"}, {"ok"}});
    return AdmissionDecision::Refuse();
  });
}

TEST_P(Hostile, RepliesToAClientThatNeverReadsAreBounded) {
  TestOptions o;
  o.max_pending = 256 * 1024;
  o.max_payload = 64 * 1024;
  // The reference cuts such a flood only when its writes fall behind, which
  // depends on the machine's speed; only ours is held to the bound.
  if (!embedded()) GTEST_SKIP() << "the reference does not always cut a reply flood";
  START_OR_SKIP(srv, o);
  struct Flood {
    const char* name;
    std::string line;
  };
  // PONGs, and -ERRs six times longer than what asks for them.
  for (const Flood& f : {Flood{"PING", "PING\r\n"}, Flood{"refused SUB", "SUB a..b 1\r\n"}}) {
    RawConn raw(srv->port());
    ASSERT_TRUE(raw.Send(kConnect));
    // Whole lines are repeated until the chunk reaches 65536 bytes: 10923 PINGs make 65538 bytes,
    // and 5462 of the 12-byte SUB lines make 65544.
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += f.line;
    // Far more replies than the limit and the socket buffers hold.
    bool cut = false;
    // Nothing is read here, so replies pile up at the server. A failing Send is the sign that the
    // connection was cut and ends the loop before the 256 MiB are used up.
    for (size_t sent = 0; sent < (size_t{256} << 20) && !cut; sent += chunk.size()) cut = !raw.Send(chunk);
    EXPECT_TRUE(cut) << f.name;
  }
  if (embedded()) {
    // Each of the two floods has to be counted as a slow consumer of its own.
    EXPECT_GE(srv->embedded()->Varz().slow_consumers, 2);
  }
}

TEST_P(Hostile, ASubscriberThatNeverReadsHoldsUpNoBystander) {
  TestOptions o;
  o.max_pending = 4 * 1024 * 1024;
  o.io_threads = 1;  // publisher, subscriber and bystander share one loop
  START_OR_SKIP(srv, o);
  RawConn slow(srv->port());
  slow.Send(kConnect + "SUB flood 1\r\nPING\r\n");
  // The PONG shows that the SUB before it has been handled, so no message of the flood can come
  // too early for it.
  ASSERT_EQ(slow.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn bystander(srv->port());
  bystander.Send(kConnect + "PING\r\n");
  ASSERT_EQ(bystander.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  std::atomic<bool> done{false};
  natsStatus flushed = NATS_ERR;
  std::thread publisher([&] {
    auto nc = Connect(srv->url());
    // 32768 messages of 1024 bytes make 32 MiB, eight times the subscriber's limit of 4 MiB.
    std::string msg(1024, 'm');
    // Small messages, so that many land while the subscriber sits just
    // below its limit.
    for (int i = 0; i < 32 * 1024; ++i) natsConnection_Publish(nc.get(), "flood", msg.data(), static_cast<int>(msg.size()));
    flushed = natsConnection_FlushTimeout(nc.get(), 20000);
    done = true;
  });
  int rounds = 0;
  // The bystander makes round trips for as long as the publisher runs. Each must end within 3 s,
  // which fails if the shared loop blocks on the slow subscriber.
  while (!done.load()) {
    bystander.Send("PING\r\n");
    std::string got = bystander.ReadUntil("PONG\r\n", 3s);
    // The standard server pings new clients early on.
    for (size_t at; (at = got.find("PING\r\n")) != std::string::npos;) {
      // The server's own PING is taken out of the text, six bytes with its line end, and answered
      // as a client should, so that only the awaited PONG is compared.
      got.erase(at, 6);
      bystander.Send("PONG\r\n");
    }
    if (got != "PONG\r\n") {
      // A fatal assertion would return with the publisher thread still joinable, and its
      // destructor would end the program; hence a plain failure and a break to the join.
      ADD_FAILURE() << "bystander waited in round " << rounds << ": " << got;
      break;
    }
    ++rounds;
  }
  // `flushed` is an ordinary variable written by the other thread, so it is read only after the
  // join.
  publisher.join();
  EXPECT_EQ(flushed, NATS_OK) << "the publisher is unharmed";
  slow.ReadFor(10s);  // what the socket holds, then the end
  EXPECT_TRUE(slow.closed()) << "the subscriber that never reads is cut off";
  if (embedded()) {
    EXPECT_GE(srv->embedded()->Varz().slow_consumers, 1);
  }
}

// The responder publishes to whatever reply subject it is given. The test sends it one with an
// empty token and one with a wildcard, then shows that it still answers a proper request.
TEST_P(Hostile, BadReplySubjectLeavesTheResponderConnected) {
  START_OR_SKIP(srv);
  auto responder = Connect(srv->url());
  natsSubscription* raw = nullptr;
  natsConnection_Subscribe(
      &raw, responder.get(), "svc.echo",
      [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
        if (const char* reply = natsMsg_GetReply(m))
          natsConnection_Publish(nc, reply, natsMsg_GetData(m), natsMsg_GetDataLength(m));
        natsMsg_Destroy(m);
      },
      nullptr);
  SubPtr sub(raw);
  // Flush waits for the server's PONG, so the subscription is in place before the bad requests are
  // sent.
  ASSERT_EQ(natsConnection_Flush(responder.get()), NATS_OK);
  RawConn evil(srv->port());
  evil.Send(kConnect + "PUB svc.echo evil..reply 1\r\nx\r\nPUB svc.echo evil.*.reply 1\r\nx\r\nPING\r\n");
  ASSERT_EQ(evil.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  auto client = Connect(srv->url());
  natsMsg* reply = nullptr;
  EXPECT_EQ(natsConnection_RequestString(&reply, client.get(), "svc.echo", "hi", 2000), NATS_OK);
  MsgPtr r(reply);
  EXPECT_EQ(natsConnection_FlushTimeout(responder.get(), 2000), NATS_OK);
  // Checked after another flush, so that an error provoked by the bad replies has had time to
  // arrive.
  EXPECT_EQ(natsConnection_Status(responder.get()), NATS_CONN_STATUS_CONNECTED);
}

// One row of a table test: what is sent on a fresh or shared connection and the exact text
// expected back. `name` labels a failure, and rows marked embedded_only are passed over for the
// reference.
struct Exchange {
  const char* name;
  std::string input;
  std::string want;  // before the PONG
  bool embedded_only = false;
};

TEST_P(Hostile, SubjectsAndQueueNamesTable) {
  START_OR_SKIP(srv);
  const std::string pedantic = "CONNECT {\"verbose\":false,\"pedantic\":true}\r\n";
  // In "MSG foo 1 2" the 1 is the subscription's id and the 2 is the payload's length. An empty
  // `want` means that the PONG must be the first thing to arrive.
  const std::vector<Exchange> cases = {
      {"wildcard subject dropped", kConnect + "SUB foo.bar 1\r\nPUB foo.* 2\r\nhi\r\nPUB foo.> 2\r\nhi\r\n", ""},
      {"empty token dropped", kConnect + "SUB foo.bar 1\r\nPUB foo..bar 2\r\nhi\r\n", ""},
      {"pedantic client told", pedantic + "SUB foo.bar 1\r\nPUB foo.* 2\r\nhi\r\n", "-ERR 'Invalid Publish Subject'\r\n"},
      {"queue name is not a subject", kConnect + "SUB foo q.* 1\r\nPUB foo 2\r\nhi\r\n", "MSG foo 1 2\r\nhi\r\n"},
      {"queue name ending in >", kConnect + "SUB foo q.> 1\r\nPUB foo 2\r\nhi\r\n", "MSG foo 1 2\r\nhi\r\n"},
      // The standard server passes such a reply on to the responder.
      {"bad reply dropped", kConnect + "SUB foo 1\r\nPUB foo bad..reply 2\r\nhi\r\nPUB foo bad.> 2\r\nhi\r\n", "", true},
      {"bad reply, pedantic", pedantic + "SUB foo 1\r\nPUB foo bad..reply 2\r\nhi\r\n", "-ERR 'Invalid Publish Subject'\r\n",
       true},
  };
  for (const auto& c : cases) {
    if (c.embedded_only && !embedded()) continue;
    RawConn raw(srv->port());
    // The final PING marks the end: a connection's lines are answered in order, so replies to the
    // input have to stand before its PONG, and silence can be checked without waiting.
    raw.Send(c.input + "PING\r\n");
    EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), c.want + "PONG\r\n") << c.name;
    EXPECT_FALSE(raw.closed()) << c.name;
  }
}

TEST_P(Hostile, OnlyConnectMayUseALongControlLine) {
  TestOptions o;
  // The reference holds every line to one limit: the standard 4096.
  if (!embedded()) o.max_control_line = 4096;
  START_OR_SKIP(srv, o);
  const std::string err = "-ERR 'maximum control line exceeded'\r\n";
  const std::string long_subject(5000, 's');
  // The last row has no line end, so the server has to refuse it by the length received so far
  // instead of waiting for the rest.
  const std::vector<Exchange> cases = {
      {"long SUB", kConnect + "SUB " + long_subject + " 1\r\n", err},
      {"long PUB", kConnect + "PUB " + long_subject + " 1\r\nx\r\n", err},
      {"long UNSUB", kConnect + "UNSUB " + long_subject + "\r\n", err},
      {"long SUB without end", kConnect + "SUB " + long_subject, err},
  };
  for (const auto& c : cases) {
    RawConn raw(srv->port());
    raw.Send(c.input);
    EXPECT_EQ(raw.ReadFor(1500ms), c.want) << c.name;
    EXPECT_TRUE(raw.closed()) << c.name;
  }
  // Within the limit: fine.
  RawConn raw(srv->port());
  // With 4000 bytes of subject the longer of the two lines, "PUB", a space, the subject and " 1",
  // comes to 4006 bytes, just inside the 4096.
  std::string subject(4000, 's');
  raw.Send(kConnect + "SUB " + subject + " 1\r\nPUB " + subject + " 1\r\nx\r\nPING\r\n");
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "MSG " + subject + " 1 1\r\nx\r\nPONG\r\n");
  if (embedded()) {
    // CONNECT keeps the large limit, for a certificate as token.
    RawConn big(srv->port());
    // The 30000-byte token is far beyond the 4096 set above, so it passes only if CONNECT is
    // measured by another limit.
    big.Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"auth_token\":\"" + std::string(30000, 't') + "\"}\r\nPING\r\n");
    EXPECT_EQ(big.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  }
}

TEST_P(Hostile, SubscriptionLimitPerConnection) {
  TestOptions o;
  o.max_subscriptions = 3;
  START_OR_SKIP(srv, o);
  RawConn raw(srv->port());
  // Three subscriptions fill the limit. The fourth gets an error, yet the PONG after it shows that
  // the connection stays.
  raw.Send(kConnect + "SUB a 1\r\nSUB b 2\r\nSUB c 3\r\nSUB d 4\r\nPING\r\n");
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "-ERR 'maximum subscriptions exceeded'\r\nPONG\r\n");
  // Publishing to d must bring nothing, since its SUB was refused, while a still delivers to id 1.
  raw.Send("PUB d 1\r\nx\r\nPUB a 1\r\ny\r\nPING\r\n");
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "MSG a 1 1\r\ny\r\nPONG\r\n");
  // Room again once one goes.
  raw.Send("UNSUB 1\r\nSUB d 4\r\nPUB d 1\r\nz\r\nPING\r\n");
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "MSG d 4 1\r\nz\r\nPONG\r\n");
  EXPECT_FALSE(raw.closed());
}

TEST_P(Hostile, HeadersOnlyToSubscribersThatDeclaredThem) {
  START_OR_SKIP(srv);
  RawConn plain(srv->port());
  plain.Send(kConnect + "SUB h 1\r\nPING\r\n");
  ASSERT_EQ(plain.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn with(srv->port());
  with.Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true}\r\nSUB h 2\r\nPING\r\n");
  ASSERT_EQ(with.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn pub(srv->port());
  // The header block is 20 bytes: 10 for the version line, 8 for "X-A: 1" and 2 for the empty
  // line, each with its line end. With the payload "hi" the total is 22. The second HPUB has no
  // header bytes at all.
  pub.Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true}\r\n"
           "HPUB h 20 22\r\nNATS/1.0\r\nX-A: 1\r\n\r\nhi\r\nHPUB h 0 2\r\nyo\r\nPING\r\n");
  ASSERT_EQ(pub.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  // The publisher has its PONG, so both messages were routed by now and must come ahead of the
  // PONG this subscriber asks for.
  plain.Send("PING\r\n");
  // Without declared headers the subscriber gets the payload alone, 22 - 20 = 2 bytes, as a plain
  // MSG.
  EXPECT_EQ(plain.ReadUntil("PONG\r\n", 2s), "MSG h 1 2\r\nhi\r\nMSG h 1 2\r\nyo\r\nPONG\r\n");
  with.Send("PING\r\n");
  // The message with zero header bytes arrives as MSG here too, although this client declared
  // headers.
  EXPECT_EQ(with.ReadUntil("PONG\r\n", 2s), "HMSG h 2 20 22\r\nNATS/1.0\r\nX-A: 1\r\n\r\nhi\r\nMSG h 2 2\r\nyo\r\nPONG\r\n");
}

TEST_P(Hostile, ConnectAndAdmissionRefusals) {
  TestOptions o;
  ConfineToOk(o);
  START_OR_SKIP(srv, o);
  // The first row gives the right user and password, so its refusal can come only from asking for
  // no_responders without headers. The other two send an operation before they have logged in.
  const std::vector<Exchange> cases = {
      {"no responders without headers", "CONNECT {\"verbose\":false,\"user\":\"u\",\"pass\":\"p\",\"no_responders\":true}\r\n",
       "-ERR 'no responders requires headers support'\r\n"},
      {"PING before CONNECT", "PING\r\n", "-ERR 'Authorization Violation'\r\n"},
      {"PONG before CONNECT", "PONG\r\n", "-ERR 'Authorization Violation'\r\n"},
  };
  for (const auto& c : cases) {
    RawConn raw(srv->port());
    raw.Send(c.input);
    EXPECT_EQ(raw.ReadFor(1500ms), c.want) << c.name;
    EXPECT_TRUE(raw.closed()) << c.name;
  }
}

TEST_P(Hostile, PermissionErrorsQuoteTheSubjectAndNameTheQueue) {
  TestOptions o;
  ConfineToOk(o);
  START_OR_SKIP(srv, o);
  RawConn raw(srv->port());
  raw.Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"user\":\"u\",\"pass\":\"p\"}\r\nPING\r\n");
  ASSERT_EQ(raw.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  // The subject is quoted and escaped inside the error line: the single byte 0x01 comes back as
  // the four characters \x01, while the well-formed UTF-8 of the last row stays as it is.
  const std::vector<Exchange> cases = {
      {"queue named", "SUB no grp 1\r\n", "-ERR 'Permissions Violation for Subscription to \"no\" using queue \"grp\"'\r\n"},
      {"quote escaped", "SUB a\"b 2\r\n", "-ERR 'Permissions Violation for Subscription to \"a\\\"b\"'\r\n"},
      {"control byte escaped", "PUB a\x01 1\r\nx\r\n", "-ERR 'Permissions Violation for Publish to \"a\\x01\"'\r\n"},
      {"backslash escaped", "PUB a\\b 1\r\nx\r\n", "-ERR 'Permissions Violation for Publish to \"a\\\\b\"'\r\n"},
      {"utf-8 kept", "PUB caf\xc3\xa9 1\r\nx\r\n", "-ERR 'Permissions Violation for Publish to \"caf\xc3\xa9\"'\r\n"},
  };
  // The rows share one connection, so a violation must not close it. The payload of a refused PUB
  // has to be consumed as well, or "x" would be read as the next operation.
  for (const auto& c : cases) {
    raw.Send(c.input + "PING\r\n");
    EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), c.want + "PONG\r\n") << c.name;
  }
}

// The generator turns the mode into the suffix of the test's name, which lets either server be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Servers, Hostile, ::testing::Values(Mode::kEmbedded, Mode::kReference),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param == Mode::kEmbedded ? "Embedded" : "Reference"; });

// Embedded only: descriptors, admission and shut-down.

class CountingLogger : public Logger {
 public:
  void Notice(std::string_view) override {}
  void Warn(std::string_view) override {}
  void Error(std::string_view l) override {
    std::lock_guard lock(mu_);
    ++errors_;
    // The text has to match the line written by EventLoop::BackOffAccept; if that wording changes,
    // this count stays at zero.
    if (l.find("Temporary Client Accept Error") != std::string_view::npos) ++backoffs_;
    cv_.notify_all();
  }
  void Fatal(std::string_view) override {}
  void Debug(std::string_view) override {}
  void Trace(std::string_view) override {}
  // Waits for `n` back-off lines; returns the error lines seen by then.
  int WaitBackoffs(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // On a timeout the result is -1, which the caller's check for a positive count turns into a
    // failure.
    if (!cv_.wait_for(lock, timeout, [&] { return backoffs_ >= n; })) return -1;
    return errors_;
  }

 private:
  // Guards both counters, since the lines are logged on a loop's thread while the test waits on
  // its own.
  std::mutex mu_;
  std::condition_variable cv_;
  int errors_ = 0, backoffs_ = 0;
};

// The descriptor limit that leaves exactly `room` free numbers below it: the
// limit bounds descriptor numbers, and an inherited high descriptor leaves
// holes that a count of open ones would miss.
rlim_t LimitLeaving(int room) {
  std::set<int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  // Walks up the numbers until `room` unused ones are passed. With 0, 1, 2 and 7 open and room 5,
  // the free ones are 3, 4, 5, 6 and 8, so the limit is 9.
  int n = 0;
  for (int free = 0; free < room; ++n) {
    if (!open.count(n)) ++free;
  }
  return static_cast<rlim_t>(n);
}

TEST(HostileEmbedded, RunningOutOfDescriptorsBacksOffAccepting) {
  Options o;
  // Port 0 lets the system choose a free port; the test asks for it with port().
  o.port = 0;
  o.max_connections = 1 << 20;  // far above what the descriptors allow
  auto s = Server::Create(o, nullptr);
  ASSERT_TRUE(s);
  auto log = std::make_shared<CountingLogger>();
  s->SetLogger(log, false, false);
  ASSERT_TRUE(s->Start());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
  // privileges.
  rlimit low = old;
  low.rlim_cur = LimitLeaving(48);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // 40 of ours and 8 accepted fill the table; the rest wait in the backlog.
  std::vector<int> held;
  // Server and test share one process and so one descriptor table. A connect completes in the
  // backlog without being accepted, which is how all 40 can succeed before the server runs short.
  for (int i = 0; i < 40; ++i) {
    int fd = ConnectTCP(s->port());
    if (fd >= 0) held.push_back(fd);
  }
  // The fifth line is due after the first four pauses, 10 + 20 + 40 + 80 = 150 ms, well inside the
  // ten seconds.
  int errors = log->WaitBackoffs(5, 10s);
  // Descriptors and the old limit are given back before the first assertion, so that a failure
  // does not leave later tests without descriptors.
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_GT(errors, 0) << "no back-off line";
  // 10, 20, 40, 80 and 160 ms: one line each, no storm between them.
  EXPECT_LE(errors, 10);
  // The INFO greeting is sent by the server after accepting, so seeing it proves more than a
  // connect that only reached the backlog.
  RawConn after(s->port());
  EXPECT_NE(after.info().find("INFO {"), std::string::npos) << "accepting again";
  s->Shutdown();
}

// A decision that waits until the test lets it go.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Counts the checks that have begun, whether or not they have ended; WaitEntered relies on it to
  // know that a thread is occupied.
  int entered = 0;
  bool destroyed = false;
  // `released` is not set back, so checks that begin later pass straight through.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered >= n; });
  }
};

// Its Check holds the admission thread without a time limit until Release. The latch is shared
// with the test, so the destructor can still report to it after the server and the test have let
// go of this object.
struct BlockingAdmission : Admission {
  explicit BlockingAdmission(std::shared_ptr<Latch> l) : latch(std::move(l)) {}
  ~BlockingAdmission() override {
    std::lock_guard lock(latch->mu);
    latch->destroyed = true;
    latch->cv.notify_all();
  }
  AdmissionDecision Check(const AdmissionRequest&) override {
    std::unique_lock lock(latch->mu);
    ++latch->entered;
    latch->cv.notify_all();
    latch->cv.wait(lock, [&] { return latch->released; });
    return AdmissionDecision::Unrestricted();
  }
  std::shared_ptr<Latch> latch;
};

TEST(HostileEmbedded, ClientsThatHangUpBeforeTheirDecisionAreSkipped) {
  // Declared before the server, so that it outlives the admission threads that count in it.
  std::atomic<int> checks{0};
  TestOptions o;
  o.admission_threads = 2;
  o.admission = MakeAdmission([&](const AdmissionRequest&) {
    ++checks;
    std::this_thread::sleep_for(30ms);  // a database round trip
    return AdmissionDecision::Unrestricted();
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Each connection hangs up at the end of its round. If all 200 were checked, two threads at 30
  // ms each would need 200 * 30 / 2 = 3000 ms, the whole time the real client below is given.
  for (int i = 0; i < 200; ++i) {
    RawConn gone(srv.port());
    gone.Send("CONNECT {\"verbose\":false}\r\n");
  }
  RawConn real(srv.port());
  real.Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(real.ReadUntil("PONG\r\n", 3s), "PONG\r\n") << "after " << checks.load() << " checks";
}

TEST(HostileEmbedded, AdmissionQueueIsBounded) {
  auto latch = std::make_shared<Latch>();
  TestOptions o;
  o.admission_threads = 1;
  o.max_pending_admissions = 2;
  // Much longer than the reads below, so a refusal seen there comes from the full queue and not
  // from a decision that ran out of time.
  o.admission_timeout = 10s;
  o.admission = std::make_shared<BlockingAdmission>(latch);
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn first(srv.port());
  first.Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  // The first client must already occupy the only thread. If it were still queued, it would take
  // one of the two places and change the count.
  ASSERT_TRUE(latch->WaitEntered(1));
  std::vector<std::unique_ptr<RawConn>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<RawConn>(srv.port()));
    more.back()->Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  }
  // Two wait in the queue; the third finds it full.
  int refused = 0;
  // Which of the three is refused depends on the order in which the server takes them, so refusals
  // are counted and not tied to a connection.
  for (auto& c : more) {
    std::string got = c->ReadUntil("\r\n", 1500ms);
    if (got == "-ERR 'Authentication Timeout'\r\n") ++refused;
    else EXPECT_EQ(got, "");
  }
  EXPECT_EQ(refused, 1);
  // From here the first check and the two queued ones go through, so exactly two of the three
  // later clients get their PONG.
  latch->Release();
  EXPECT_EQ(first.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  int admitted = 0;
  for (auto& c : more)
    if (!c->closed() && c->ReadUntil("PONG\r\n", 2s) == "PONG\r\n") ++admitted;
  EXPECT_EQ(admitted, 2);
}

TEST(HostileEmbedded, ShutdownDoesNotWaitForAStuckDecision) {
  auto latch = std::make_shared<Latch>();
  TestOptions o;
  o.admission_threads = 1;
  // Longer than the 20 s allowed for Shutdown below, so the return cannot be owed to the decision
  // timing out.
  o.admission_timeout = 30s;
  auto admission = std::make_shared<BlockingAdmission>(latch);
  o.admission = admission;
  auto srv = std::make_unique<TestServer>(Mode::kEmbedded, o);
  ASSERT_TRUE(srv->ok()) << srv->error();
  int port = srv->port();
  RawConn stuck(port), queued(port);
  stuck.Send("CONNECT {\"verbose\":false}\r\n");
  // Makes sure that the stuck client holds the only thread before the second one is sent to wait
  // behind it.
  ASSERT_TRUE(latch->WaitEntered(1));
  queued.Send("CONNECT {\"verbose\":false}\r\n");
  Server* server = srv->embedded();
  auto done = std::async(std::launch::async, [server] { server->Shutdown(); });
  // The listener goes first, while shut-down still waits.
  bool refused = false;
  // Tries for about 5 s, 500 rounds with 10 ms between them, until a connect is refused.
  for (int i = 0; i < 500 && !refused; ++i) {
    int fd = ConnectTCP(port);
    if (fd < 0) refused = true;
    else {
      ::close(fd);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(refused) << "the listener stays open during shut-down";
  bool returned = done.wait_for(20s) == std::future_status::ready;
  // The future from std::async waits for its thread when destroyed, so a Shutdown that hangs has
  // to be let go before the assertion leaves the test.
  if (!returned) latch->Release();
  ASSERT_TRUE(returned) << "shut-down waits for the stuck decision";
  {
    std::lock_guard lock(latch->mu);
    EXPECT_EQ(latch->entered, 1) << "the queued decision was not made";
  }
  srv.reset();
  // The test gives up its own references, so that the one held by the abandoned check can be the
  // last and its end destroys the object.
  admission.reset();
  o.admission.reset();
  // The abandoned check ends after the server is gone, and lets go of
  // what it shared without touching the server.
  latch->Release();
  std::unique_lock lock(latch->mu);
  EXPECT_TRUE(latch->cv.wait_for(lock, 5s, [&] { return latch->destroyed; }));
}

TEST(HostileEmbedded, UnrestrictedConnectionHasNoSubscriptionLimit) {
  TestOptions o;
  o.max_subscriptions = 2;
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.user == "daemon") return AdmissionDecision::Unrestricted();
    return AdmissionDecision::Account("a", {{">"}, {">"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Three subscriptions against a limit of two: the unrestricted connection gets all of them, the
  // account's one is refused the third and stays connected.
  const std::string subs = "SUB a 1\r\nSUB b 2\r\nSUB c 3\r\nPING\r\n";
  RawConn daemon(srv.port());
  daemon.Send("CONNECT {\"verbose\":false,\"user\":\"daemon\"}\r\n" + subs);
  EXPECT_EQ(daemon.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn other(srv.port());
  other.Send("CONNECT {\"verbose\":false,\"user\":\"x\"}\r\n" + subs);
  EXPECT_EQ(other.ReadUntil("PONG\r\n", 2s), "-ERR 'maximum subscriptions exceeded'\r\nPONG\r\n");
}

TEST(HostileEmbedded, UnrestrictedPublisherCutsASubscriberThatNeverReads) {
  TestOptions o;
  // About 17 of the 60000-byte messages fit into this limit, so a burst of 100 goes well past it.
  o.max_pending = 1024 * 1024;
  o.max_payload = 64 * 1024;
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.user == "daemon") return AdmissionDecision::Unrestricted();
    return AdmissionDecision::Account("a", {{">"}, {">"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn slow(srv.port());
  slow.Send("CONNECT {\"verbose\":false,\"user\":\"x\"}\r\nSUB inbox 1\r\nPING\r\n");
  ASSERT_EQ(slow.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn daemon(srv.port());
  daemon.Send("CONNECT {\"verbose\":false,\"user\":\"daemon\"}\r\nPING\r\n");
  ASSERT_EQ(daemon.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  std::string msg = "PUB inbox 60000\r\n" + std::string(60000, 'd') + "\r\n";
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += msg;  // 6 MB
  daemon.Send(burst + "PING\r\n");
  // The PONG comes only after the whole burst was handled, so the publisher must not be held back
  // for the reader that takes nothing.
  EXPECT_EQ(daemon.ReadUntil("PONG\r\n", 3s), "PONG\r\n");
  EXPECT_GE(srv.embedded()->Varz().slow_consumers, 1);
}

TEST(HostileEmbedded, AnonymousConnectionsAreBounded) {
  TestOptions o;
  o.max_subscriptions = 100;
  o.anonymous_account = "anonymous";
  o.anonymous_max_subscriptions = 2;
  o.max_anonymous_connections = 3;
  o.max_anonymous_connections_per_address = 2;
  // The account's name decides: it equals anonymous_account for anyone who gives a user name,
  // while an empty user gets an ordinary account.
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.user.empty()) return AdmissionDecision::Account("acc", {{">"}, {">"}});
    return AdmissionDecision::Account("anonymous", {{">"}, {">"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::string subs = "SUB a 1\r\nSUB b 2\r\nSUB c 3\r\nPING\r\n";
  const std::string anon = "CONNECT {\"verbose\":false,\"user\":\"t\"}\r\n";
  // Two from 127.0.0.1, each with its two subscriptions.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConn>(srv.port()));
    held.back()->Send(anon + subs);
    // The third SUB fails at the anonymous limit of 2, although the general limit is 100.
    EXPECT_EQ(held.back()->ReadUntil("PONG\r\n", 2s), "-ERR 'maximum subscriptions exceeded'\r\nPONG\r\n");
  }
  // A third from that address is refused; one from another is let in (the
  // total is three); a fourth from there finds the total taken.
  RawConn third(srv.port());
  third.Send(anon + "PING\r\n");
  EXPECT_EQ(third.ReadFor(2s), "-ERR 'maximum anonymous connections exceeded'\r\n");
  EXPECT_TRUE(third.closed());
  RawConn other(srv.port(), "127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.Send(anon + "PING\r\n");
  EXPECT_EQ(other.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn fourth(srv.port(), "127.0.0.2");
  fourth.Send(anon + "PING\r\n");
  EXPECT_EQ(fourth.ReadFor(2s), "-ERR 'maximum anonymous connections exceeded'\r\n");
  // An account's connection is held to its own limit only.
  RawConn account(srv.port());
  account.Send("CONNECT {\"verbose\":false}\r\n" + subs);
  // No error for the third subscription: this connection falls under the general 100 and takes
  // none of the anonymous places, which are all in use.
  EXPECT_EQ(account.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  // A place comes free when its connection goes.
  held.pop_back();
  bool in = false;
  // The server learns of the hang-up on its own loop some time later, so the attempt is repeated
  // for up to 10 s. Any answer other than the known refusal fails the test at once.
  for (auto end = std::chrono::steady_clock::now() + 10s; !in && std::chrono::steady_clock::now() < end;) {
    // Until the server has seen the hang-up.
    RawConn next(srv.port());
    next.Send(anon + "PING\r\n");
    std::string got = next.ReadUntil("PONG\r\n", 2s);
    in = got == "PONG\r\n";
    if (!in) { ASSERT_EQ(got, "-ERR 'maximum anonymous connections exceeded'\r\n"); }
  }
  EXPECT_TRUE(in);
}

TEST(HostileEmbedded, ASlowConsumerGetsWhatItWasSentAndTheRefusal) {
  TestOptions o;
  o.max_pending = 1024 * 1024;
  o.max_payload = 64 * 1024;
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.user == "daemon") return AdmissionDecision::Unrestricted();
    return AdmissionDecision::Account("a", {{">"}, {">"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn slow(srv.port());
  slow.Send("CONNECT {\"verbose\":false,\"user\":\"x\"}\r\nSUB inbox 1\r\nPING\r\n");
  ASSERT_EQ(slow.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn daemon(srv.port());
  daemon.Send("CONNECT {\"verbose\":false,\"user\":\"daemon\"}\r\nPING\r\n");
  ASSERT_EQ(daemon.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  const std::string payload(60000, 'd');
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += "PUB inbox 60000\r\n" + payload + "\r\n";  // 6 MB
  daemon.Send(burst + "PING\r\n");
  EXPECT_EQ(daemon.ReadUntil("PONG\r\n", 5s), "PONG\r\n");
  // The publisher's PONG shows that the burst was handled. By then the subscription must be gone,
  // even though the slow client has not yet read what was sent to it.
  EXPECT_EQ(srv.embedded()->PendingFor("inbox"), -1) << "no more is kept for it";
  // Read now: whole messages, then the refusal, then the end.
  std::string got = slow.ReadFor(5s);
  EXPECT_TRUE(slow.closed());
  const std::string err = "-ERR 'Slow Consumer'\r\n";
  // Guards the subtraction below, which would wrap around if less than the refusal had arrived.
  ASSERT_GE(got.size(), err.size());
  EXPECT_EQ(got.substr(got.size() - err.size()), err);
  const std::string frame = "MSG inbox 1 60000\r\n" + payload + "\r\n";
  const std::string before = got.substr(0, got.size() - err.size());
  // A frame is 19 + 60000 + 2 = 60021 bytes. No remainder means that the refusal was not written
  // into the middle of a message.
  EXPECT_EQ(before.size() % frame.size(), 0u);
  EXPECT_GT(before.size(), 0u);
  EXPECT_LE(before.size(), static_cast<size_t>(o.max_pending) + (8u << 20)) << "its limit and the socket buffers";
  EXPECT_GE(srv.embedded()->Varz().slow_consumers, 1);
}

TEST(HostileEmbedded, PendingForTellsTheReadersBacklog) {
  TestOptions o;
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.user == "daemon") return AdmissionDecision::Unrestricted();
    return AdmissionDecision::Account("a", {{">"}, {">"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // -1 stands for no reader at all, in contrast to the 0 further down for a reader with nothing
  // waiting.
  EXPECT_EQ(srv.embedded()->PendingFor("r.1"), -1);
  RawConn daemon(srv.port());
  daemon.Send("CONNECT {\"verbose\":false,\"user\":\"daemon\"}\r\nSUB r.* 1\r\nPING\r\n");
  ASSERT_EQ(daemon.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  EXPECT_EQ(srv.embedded()->PendingFor("r.1"), -1) << "the unrestricted connection is not a reader";
  RawConn reader(srv.port());
  reader.Send("CONNECT {\"verbose\":false,\"user\":\"x\"}\r\nSUB r.1 1\r\nPING\r\n");
  ASSERT_EQ(reader.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  EXPECT_EQ(srv.embedded()->PendingFor("r.1"), 0);
  // The argument is a subject and not a pattern to search with: r.* does not find the reader of
  // r.1.
  EXPECT_EQ(srv.embedded()->PendingFor("r.*"), -1);
}

TEST(Subject, QuoteForErrorAsTheStandardServer) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.subject", "\"plain.subject\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\x01\x7f", 3), "\"t\\x01\\x7f\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"bom\xef\xbb\xbf", "\"bom\\ufeff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteForError(in), want) << in;
}

TEST(Permissions, CacheKeepsOnlyShortSubjects) {
  ConnectionPermissions perms({{"ok"}, {}});
  // The number at the end makes each subject different, as the letters repeat after 26. Kept in
  // the cache, they would take about 6 MB for a single connection.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(perms.CanPublish(std::string(60000, static_cast<char>('a' + i % 26)) + std::to_string(i)));
  EXPECT_EQ(perms.cached(), 0u);
  EXPECT_TRUE(perms.CanPublish("ok"));
  EXPECT_FALSE(perms.CanPublish("no"));
  // Both short answers are kept, the refusal as well as the permission.
  EXPECT_EQ(perms.cached(), 2u);
}

TEST(Sublist, LiteralChangesKeepOtherCachedResults) {
  Sublist sl;
  auto sub = [](const char* subject) {
    auto s = std::make_shared<Subscription>();
    s->subject = subject;
    return s;
  };
  // A match is cached even when it finds no subscriber, so both subjects now have an empty result
  // that a later insert has to replace.
  sl.Match("a.b");
  sl.Match("c.d");
  auto ab = sub("a.b");
  sl.Insert(ab);
  EXPECT_EQ(sl.cache_size(), 1u) << "only a.b was dropped";
  EXPECT_EQ(sl.Match("a.b")->psubs.size(), 1u);
  // A wildcard can touch many cached subjects; the empty result for c.d must not survive it.
  sl.Insert(sub("c.*"));
  EXPECT_EQ(sl.Match("c.d")->psubs.size(), 1u);
  // Removing has to drop the cached result as inserting does, or the next match would still return
  // the removed subscription.
  sl.Remove(ab);
  EXPECT_EQ(sl.Match("a.b")->psubs.size(), 0u);
}

}  // namespace
}  // namespace vesk::natsserver::testing
