// TLS, client admission, per-connection permissions and the monitoring
// pages. Where the standard nats-server can express a case through its
// configuration (TLS, users with allow lists) the case runs against both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "natsserver/permissions.h"
#include "natsserver/server.h"
#include "natsserver/testing/support.h"

namespace vesk::natsserver::testing {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows only in
// the comparison the caller makes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// JSON without the white space between tokens: the standard server
// indents its pages.
std::string Compact(const std::string& json) {
  std::string out;
  // White space inside a string is data and has to survive, so the scan tracks whether it stands
  // between quotes.
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied together with the character after it, so the quote in \" does not end
      // the string and blanks that follow it are still kept.
      if (c == '\\' && i + 1 < json.size()) out.push_back(json[++i]);
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

std::string Data(natsMsg* m) { return std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))); }

// Made on first use and shared by the tests of this process. The object is never deleted, so no
// destructor runs at exit. Making it can fail, which is why the tests assert ok before they use
// the paths.
const TestCerts& Certs() {
  static TestCerts* certs = new TestCerts();
  return *certs;
}

// Runs each test once per server kind; the parameter picks the server, and embedded() lets a test
// branch where the two behave differently.
class Secure : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the reference reports
    // these cases as skipped and not as failed.
    if (GetParam() == Mode::kReference && !ReferenceAvailable()) GTEST_SKIP() << "reference nats-server is not installed";
  }
  bool embedded() const { return GetParam() == Mode::kEmbedded; }
  // Pass true in tests whose client presents a certificate and false where a client connects
  // without one. The client CA is set either way.
  TestOptions TlsOptions(bool reference_verify) const {
    TestOptions o;
    o.tls_cert = Certs().server_cert;
    o.tls_key = Certs().server_key;
    o.tls_client_ca = Certs().client_ca;
    o.reference_verify = reference_verify;
    return o;
  }
  // ASSERT needs a function returning void, so a failed start is only recorded here and the server
  // is returned all the same. Callers assert ok() themselves before going on.
  std::unique_ptr<TestServer> Start(const TestOptions& o) {
    auto s = std::make_unique<TestServer>(GetParam(), o);
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
  }
};

// Publishes and receives on the same connection, so each payload crosses the link in both
// directions. An ASSERT leaves only this helper: a failure marks the test, but the caller carries
// on with its next statement.
void PubSubRoundTrip(natsConnection* nc, size_t size) {
  auto sub = SubscribeSync(nc, "tls.data");
  ASSERT_TRUE(sub);
  // -1 lifts both the message and the byte limit, so libnats does not drop messages as for a slow
  // consumer while the loop below is still publishing.
  natsSubscription_SetPendingLimits(sub.get(), -1, -1);
  std::string payload(size, 'p');
  // Replaces the filler with a repeating alphabet, so that bytes lost or moved within a payload
  // change it; a run of one letter would hide that.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(natsConnection_Publish(nc, "tls.data", payload.data(), static_cast<int>(payload.size())), NATS_OK);
  ASSERT_EQ(natsConnection_FlushTimeout(nc, 5000), NATS_OK);
  for (int i = 0; i < kCount; ++i) {
    auto m = NextMsg(sub.get(), 5000);
    ASSERT_TRUE(m) << "message " << i;
    ASSERT_EQ(Data(m.get()), payload);
  }
}

TEST_P(Secure, TlsClientWithoutCertificate) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  auto srv = Start(TlsOptions(false));
  ASSERT_TRUE(srv->ok());
  RawConn raw(srv->port());
  // INFO arrives in the clear ahead of the handshake, so a plain socket can read that the server
  // demands TLS.
  EXPECT_NE(raw.info().find("\"tls_required\":true"), std::string::npos) << raw.info();
  auto opts = NewTlsOptions(srv->url(), Certs());
  auto nc = Connect(opts.get());
  ASSERT_TRUE(nc) << nats_GetLastError(nullptr);
  PubSubRoundTrip(nc.get(), 128);
  // A TLS record holds at most 16 KB of plain text, so each of these payloads spans at least seven
  // records and has to be put together again.
  PubSubRoundTrip(nc.get(), 100 * 1024);
}

TEST_P(Secure, TlsClientWithCertificate) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  auto srv = Start(TlsOptions(true));
  ASSERT_TRUE(srv->ok());
  auto opts = NewTlsOptions(srv->url(), Certs(), Certs().client_cert, Certs().client_key);
  auto nc = Connect(opts.get());
  ASSERT_TRUE(nc) << nats_GetLastError(nullptr);
  PubSubRoundTrip(nc.get(), 1000);
}

TEST_P(Secure, TlsBurstLargerThanTheSocketBuffersArrivesIntact) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  auto srv = Start(TlsOptions(false));
  ASSERT_TRUE(srv->ok());
  auto sub_conn = Connect(NewTlsOptions(srv->url(), Certs()).get());
  auto pub_conn = Connect(NewTlsOptions(srv->url(), Certs()).get());
  ASSERT_TRUE(sub_conn && pub_conn);
  auto sub = SubscribeSync(sub_conn.get(), "bulk");
  natsSubscription_SetPendingLimits(sub.get(), -1, -1);
  // The server must know the subscription before the other connection publishes, or the first
  // messages would find no subscriber and be lost.
  natsConnection_Flush(sub_conn.get());
  // About 18 MB at once: the server's TLS writes back up and are resumed.
  // Each message's bytes depend on its number, so a record sent twice,
  // lost or cut shows.
  constexpr int kCount = 300;
  // Length and content both follow from i: message 2 has 61442 bytes and starts with the value 62.
  // The period of 251 is prime, so the pattern does not line up with buffer sizes that are powers
  // of two.
  auto body = [](int i) {
    std::string b(60 * 1024 + i, '\0');
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>((i * 31 + k) % 251);
    return b;
  };
  // Publishing runs on its own thread so that this one can take messages off while the burst is
  // still going out.
  std::thread pub([&] {
    for (int i = 0; i < kCount; ++i) {
      std::string b = body(i);
      natsConnection_Publish(pub_conn.get(), "bulk", b.data(), static_cast<int>(b.size()));
    }
    natsConnection_FlushTimeout(pub_conn.get(), 10000);
  });
  for (int i = 0; i < kCount; ++i) {
    auto m = NextMsg(sub.get(), 10000);
    ASSERT_TRUE(m) << "message " << i;
    ASSERT_EQ(Data(m.get()), body(i)) << "message " << i;
  }
  pub.join();
}

TEST_P(Secure, CertificateFromAnotherCAFailsTheHandshake) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  auto srv = Start(TlsOptions(true));
  ASSERT_TRUE(srv->ok());
  auto opts = NewTlsOptions(srv->url(), Certs(), Certs().other_cert, Certs().other_key);
  natsConnection* nc = nullptr;
  natsStatus st = natsConnection_Connect(&nc, opts.get());
  // Takes ownership before the status is looked at, so the connection is released even when the
  // connect seemed to succeed.
  ConnPtr owned(nc);
  // TLS 1.3 reports the refusal after the client's side completed: the
  // first exchange fails then.
  if (st == NATS_OK) st = natsConnection_FlushTimeout(nc, 2000);
  EXPECT_NE(st, NATS_OK);
}

TEST_P(Secure, ClientWithoutTlsIsRefused) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  auto srv = Start(TlsOptions(false));
  ASSERT_TRUE(srv->ok());
  // The standard client refuses by itself...
  auto plain = NewOptions("nats://127.0.0.1:" + std::to_string(srv->port()));
  natsConnection* nc = nullptr;
  EXPECT_NE(natsConnection_Connect(&nc, plain.get()), NATS_OK);
  ConnPtr owned(nc);
  // ...and the server ends one that speaks the protocol in the clear.
  RawConn raw(srv->port());
  ASSERT_TRUE(raw.ok());
  // The server expects the start of a handshake at this point and gets protocol text instead. The
  // PING would draw a PONG if the text were processed after all.
  raw.Send("CONNECT {\"verbose\":false}\r\nSUB x 1\r\nPING\r\n");
  std::string got = raw.ReadFor(1500ms);
  EXPECT_EQ(got.find("PONG"), std::string::npos) << got;
  EXPECT_TRUE(raw.closed());
}

// Users and lists the reference expresses in its configuration and the
// embedded server gets from its admission callback.
std::vector<TestUser> Users() {
  // Each user has the publish list first and the subscribe list second. The lists of acct mix the
  // shapes an entry can have: a closing ">", a "*" at the end, a "*" in the middle and a plain
  // literal. The user open may do everything and serves as an observer.
  return {
      {"acct", "pw1", {"svc.>", "_INBOX.acct.out.*", "x.*.z"}, {"_INBOX.acct.>", "events.*", "feed.*.json", "lit.one"}},
      {"open", "pw2", {">"}, {">"}},
  };
}

// Answers from the same table the reference gets as configuration, so both servers enforce equal
// rights. Name and password must both match one row; otherwise the client is refused.
std::shared_ptr<Admission> UsersAdmission() {
  return MakeAdmission([](const AdmissionRequest& r) {
    for (const auto& u : Users())
      if (r.user == u.user && r.pass == u.pass) return AdmissionDecision::Account(u.user, {u.publish, u.subscribe});
    return AdmissionDecision::Refuse();
  });
}

TEST_P(Secure, RefusedAdmissionGetsAuthorizationViolation) {
  TestOptions o;
  o.users = Users();
  o.admission = UsersAdmission();
  auto srv = Start(o);
  ASSERT_TRUE(srv->ok());
  RawConn raw(srv->port());
  EXPECT_NE(raw.info().find("\"auth_required\":true"), std::string::npos) << raw.info();
  // PING goes out in the same write, so a server that let the client in would answer PONG. Its
  // absence shows that nothing after the refused CONNECT was carried out.
  raw.Send("CONNECT {\"verbose\":false,\"user\":\"acct\",\"pass\":\"wrong\"}\r\nPING\r\n");
  std::string got = raw.ReadFor(1500ms);
  EXPECT_NE(got.find("-ERR 'Authorization Violation'\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("PONG"), std::string::npos) << got;
  EXPECT_TRUE(raw.closed());

  auto opts = NewOptions(srv->url());
  natsOptions_SetUserInfo(opts.get(), "acct", "wrong");
  natsConnection* nc = nullptr;
  // The library turns the server's error line into a status of its own, which tells a refusal
  // apart from a connection that merely broke.
  EXPECT_EQ(natsConnection_Connect(&nc, opts.get()), NATS_CONNECTION_AUTH_FAILED);
  ConnPtr owned(nc);
}

TEST_P(Secure, PermissionsConfineAnAccount) {
  TestOptions o;
  o.users = Users();
  o.admission = UsersAdmission();
  auto srv = Start(o);
  ASSERT_TRUE(srv->ok());
  RawConn raw(srv->port());
  // Echo is off because raw later publishes to _INBOX.acct.out.r1 while it holds a granted
  // subscription to _INBOX.acct.>. With echo the message would come back and spoil the exact
  // comparison of replies.
  raw.Send("CONNECT {\"verbose\":false,\"echo\":false,\"user\":\"acct\",\"pass\":\"pw1\"}\r\nPING\r\n");
  ASSERT_NE(raw.ReadUntil("PONG\r\n", 2s).find("PONG"), std::string::npos);
  struct Case {
    const char* subject;
    bool allowed;
    // Marks a subject for which the standard server gives another answer than `allowed`. It is
    // still sent to both servers, to keep the exchange in step, but checked only on the embedded
    // one.
    bool reference_differs = false;
  };
  // A wildcard in the subject must not reach further than the entry. _INBOX.*.in.abc is refused
  // because its "*" also stands for accounts other than acct, while _INBOX.acct.* lies wholly
  // within _INBOX.acct.> and passes.
  const Case subs[] = {
      {"_INBOX.acct.in.abc", true},  {"_INBOX.acct.>", true},   {"_INBOX.acct.*", true},
      {"_INBOX.>", false},           {"_INBOX.*.in.abc", false}, {"_INBOX.other.in.abc", false},
      {"events.a", true},            {"events.*", true},        {"events.>", false, true},
      {"events.a.b", false},         {"feed.x.json", true},     {"feed.*.json", true},
      {"feed.x.xml", false},         {"lit.one", true},         {"lit.*", false},
      {">", false},                  {"elsewhere", false},
  };
  int sid = 0;
  for (const auto& c : subs) {
    // The PING marks the end of the reply: lines are handled in order, so whatever this SUB causes
    // comes before its PONG, and no sleep is needed. Each SUB gets a fresh id, as earlier ones may
    // still be subscribed.
    raw.Send("SUB " + std::string(c.subject) + " " + std::to_string(++sid) + "\r\nPING\r\n");
    std::string got = raw.ReadUntil("PONG\r\n", 2s);
    std::string err = "-ERR 'Permissions Violation for Subscription to \"" + std::string(c.subject) + "\"'\r\n";
    // The standard server lets "*" in an entry stand for a ">" in the
    // subject, which widens the entry; this server does not.
    if (c.reference_differs && !embedded()) continue;
    if (c.allowed) EXPECT_EQ(got, "PONG\r\n") << c.subject;
    else EXPECT_EQ(got, err + "PONG\r\n") << c.subject;
  }
  // Near misses test the token count: svc lacks the token that ">" in svc.> needs,
  // _INBOX.acct.out.r1.x has one more than _INBOX.acct.out.* takes, and x.y is one short of x.*.z.
  const Case pubs[] = {
      {"svc.echo", true}, {"svc.a.b", true}, {"svc", false},      {"_INBOX.acct.out.r1", true}, {"_INBOX.acct.out.r1.x", false},
      {"x.y.z", true},    {"x.y", false},    {"other", false},
  };
  for (const auto& c : pubs) {
    raw.Send("PUB " + std::string(c.subject) + " 2\r\nhi\r\nPING\r\n");
    std::string got = raw.ReadUntil("PONG\r\n", 2s);
    std::string err = "-ERR 'Permissions Violation for Publish to \"" + std::string(c.subject) + "\"'\r\n";
    if (c.allowed) EXPECT_EQ(got, "PONG\r\n") << c.subject;
    else EXPECT_EQ(got, err + "PONG\r\n") << c.subject;
  }
  EXPECT_FALSE(raw.closed()) << "violations leave the connection open";

  // A forbidden publication reaches nobody; a reply is checked like any
  // other publication.
  RawConn watcher(srv->port());
  // This user subscribes to everything, so whatever raw gets through from here on is delivered to
  // the watcher.
  watcher.Send("CONNECT {\"verbose\":false,\"user\":\"open\",\"pass\":\"pw2\"}\r\nSUB > 1\r\nPING\r\n");
  ASSERT_NE(watcher.ReadUntil("PONG\r\n", 2s).find("PONG"), std::string::npos);
  raw.Send("PUB other 1\r\na\r\nPUB svc.ok _INBOX.acct.in.r 1\r\nb\r\nPING\r\n");
  // The PONG shows that both publications were handled before the watcher's PING is sent. A
  // message that leaked would therefore have to appear ahead of the watcher's PONG.
  raw.ReadUntil("PONG\r\n", 2s);
  watcher.Send("PING\r\n");
  // Only the second publication arrives. Its reply _INBOX.acct.in.r is outside the publish list of
  // acct but inside its subscribe list.
  EXPECT_EQ(watcher.ReadUntil("PONG\r\n", 2s), "MSG svc.ok 1 _INBOX.acct.in.r 1\r\nb\r\nPONG\r\n");
}

// Filled by the library's callback thread and read by the test thread, so both take the mutex
// around texts.
struct ErrorLog {
  std::mutex mu;
  std::vector<std::string> texts;
};

void OnAsyncError(natsConnection* nc, natsSubscription*, natsStatus, void* closure) {
  auto* log = static_cast<ErrorLog*>(closure);
  const char* text = nullptr;
  // The text belongs to the connection, so it is copied into the log. It may be null, which must
  // not reach the std::string constructor; an empty string stands in for it.
  natsConnection_GetLastError(nc, &text);
  std::lock_guard lock(log->mu);
  log->texts.push_back(text ? text : "");
}

TEST_P(Secure, PermissionErrorsOverTlsWithAndWithoutCertificate) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  for (bool with_cert : {false, true}) {
    // The reference asks for a certificate only when it requires one.
    TestOptions o = TlsOptions(with_cert);
    o.users = Users();
    o.admission = UsersAdmission();
    auto srv = Start(o);
    ASSERT_TRUE(srv->ok()) << srv->error();
    auto opts = with_cert ? NewTlsOptions(srv->url(), Certs(), Certs().client_cert, Certs().client_key)
                          : NewTlsOptions(srv->url(), Certs());
    natsOptions_SetUserInfo(opts.get(), "acct", "pw1");
    // Declared before nc and so destroyed after it: the connection keeps the address of this log
    // for its error handler.
    ErrorLog log;
    natsOptions_SetErrorHandler(opts.get(), OnAsyncError, &log);
    auto nc = Connect(opts.get());
    ASSERT_TRUE(nc) << nats_GetLastError(nullptr);
    // This subscription should raise no error. If it did, its text would be counted and the size
    // check below would fail.
    auto allowed = SubscribeSync(nc.get(), "events.a");
    // One at a time: the callback reads the connection's last error.
    auto wait_for = [&](size_t n) {
      // Gives up without a word after 300 rounds of 10 ms, about three seconds; the size assertion
      // below then reports the missing error.
      for (int i = 0; i < 300; ++i) {
        {
          std::lock_guard lock(log.mu);
          if (log.texts.size() >= n) return;
        }
        std::this_thread::sleep_for(10ms);
      }
    };
    // The refusal comes back later as an error line, so the test learns of it through the handler
    // and not from this call.
    auto forbidden = SubscribeSync(nc.get(), "_INBOX.>");
    natsConnection_Flush(nc.get());
    wait_for(1);
    ASSERT_EQ(natsConnection_PublishString(nc.get(), "elsewhere", "x"), NATS_OK);
    natsConnection_Flush(nc.get());
    wait_for(2);
    std::lock_guard lock(log.mu);
    std::vector<std::string> want = {"Permissions Violation for Subscription to \"_INBOX.>\"",
                                     "Permissions Violation for Publish to \"elsewhere\""};
    ASSERT_EQ(log.texts.size(), want.size()) << (with_cert ? "with" : "without") << " certificate";
    // The expected words are sought anywhere in the text, so anything the client library puts
    // around them does not matter.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(log.texts[i].find(want[i]), std::string::npos) << log.texts[i];
    EXPECT_TRUE(natsConnection_Status(nc.get()) == NATS_CONN_STATUS_CONNECTED) << "the connection stays open";
  }
}

TEST_P(Secure, HandshakeTimeoutClosesASilentClient) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  TestOptions o = TlsOptions(false);
  // Short against the two seconds of reading below, so a connection closed by then was ended by
  // the timeout. The client reads but never starts a handshake.
  o.tls_timeout = 0.3;
  auto srv = Start(o);
  ASSERT_TRUE(srv->ok()) << srv->error();
  RawConn raw(srv->port());
  ASSERT_TRUE(raw.ok());
  raw.ReadFor(2000ms);
  EXPECT_TRUE(raw.closed());
}

TEST_P(Secure, NoRespondersStatusCountsTowardTheMaximum) {
  auto srv = Start({});
  ASSERT_TRUE(srv->ok());
  RawConn raw(srv->port());
  // UNSUB 7 1 ends the subscription after one message. Nobody listens on nobody.home, so the
  // server itself sends a status to the reply subject, and that status is the one message.
  raw.Send("CONNECT {\"verbose\":false,\"headers\":true,\"no_responders\":true}\r\n"
           "SUB _INBOX.me.1 7\r\nUNSUB 7 1\r\nPUB nobody.home _INBOX.me.1 0\r\n\r\nPING\r\n");
  std::string got = raw.ReadUntil("PONG\r\n", 2s);
  // The two numbers are header length and total length. NATS/1.0 503 has 12 bytes and two line
  // ends add 4, which makes 16; with no payload the total is the same.
  EXPECT_NE(got.find("HMSG _INBOX.me.1 7 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"), std::string::npos) << got;
  // The standard server keeps the inbox until one more message arrives
  // for it, which for a unique inbox is never; this one removes it with
  // the status.
  if (embedded()) {
    EXPECT_EQ(srv->embedded()->Varz().subscriptions, 0);
    // Were the subscription still there, this message would be delivered ahead of the PONG. It
    // names no reply subject, so no status is sent for it either.
    raw.Send("PUB _INBOX.me.1 4\r\nlate\r\nPING\r\n");
    EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  }
}

TEST_P(Secure, MonitoringPagesOverHttpAndHttps) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  TestOptions o = TlsOptions(false);
  o.monitor = true;
  auto srv = Start(o);
  ASSERT_TRUE(srv->ok()) << srv->error();
  auto opts = NewTlsOptions(srv->url(), Certs());
  natsOptions_SetName(opts.get(), "monitored@3.0");
  // No admission is set in this test. The token serves as a marker that must not turn up in the
  // body of a page.
  natsOptions_SetToken(opts.get(), "very-secret-token-123");
  auto nc = Connect(opts.get());
  ASSERT_TRUE(nc) << nats_GetLastError(nullptr);
  auto sub = SubscribeSync(nc.get(), "mon.a");
  natsConnection_Flush(nc.get());
  // Tries for at least two seconds until the pages answer. If they never do, the loop just ends
  // and the assertions below report it.
  for (int i = 0; i < 200 && HttpGet(srv->https_port(), "/healthz", Certs().server_cert).status != 200; ++i)
    std::this_thread::sleep_for(10ms);
  if (embedded()) {
    // Only the embedded server must offer plain HTTP beside HTTPS. Where the port is missing on
    // the reference, the loop below leaves out the plain requests.
    EXPECT_GT(srv->http_port(), 0);
  }
  ASSERT_GT(srv->https_port(), 0);

  struct Page {
    const char* path;
    std::vector<const char*> keys;
  };
  // A key written with its value pins that value, which is known because a single client is
  // connected. A bare key asks only that the field is there, since its value varies from run to
  // run.
  const Page pages[] = {
      {"/varz", {"\"server_id\"", "\"version\"", "\"connections\":1", "\"total_connections\"", "\"in_msgs\"", "\"out_bytes\"",
                 "\"slow_consumers\"", "\"subscriptions\"", "\"max_payload\"", "\"tls_required\":true"}},
      {"/connz", {"\"num_connections\":1", "\"connections\":[", "\"cid\"", "\"name\":\"monitored@3.0\"", "\"tls_version\""}},
      {"/subsz", {"\"num_subscriptions\"", "\"num_cache\""}},
      {"/healthz", {"\"status\":\"ok\""}},
  };
  for (const auto& p : pages) {
    for (bool tls : {false, true}) {
      if (!tls && srv->http_port() <= 0) continue;
      HttpReply r = tls ? HttpGet(srv->https_port(), p.path, Certs().server_cert) : HttpGet(srv->http_port(), p.path);
      ASSERT_EQ(r.status, 200) << p.path << (tls ? " https" : " http");
      // The expected keys are written without blanks after the colon, so an indented page would
      // not match them as it stands.
      r.body = Compact(r.body);
      for (const char* k : p.keys) EXPECT_NE(r.body.find(k), std::string::npos) << p.path << " lacks " << k << ": " << r.body;
      EXPECT_EQ(r.body.find("very-secret-token-123"), std::string::npos) << p.path;
    }
  }
  EXPECT_EQ(HttpGet(srv->https_port(), "/nothing-here", Certs().server_cert).status, 404);
}

// The names end in /Embedded and /Reference, so a test filter can pick one server.
INSTANTIATE_TEST_SUITE_P(Servers, Secure, ::testing::Values(Mode::kEmbedded, Mode::kReference),
                         [](const auto& info) { return info.param == Mode::kEmbedded ? "Embedded" : "Reference"; });

// Admission cases the reference cannot express: a callback.

TEST(Admission, RequestCarriesConnectOptionsTlsStateAndRemote) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  std::mutex mu;
  std::vector<AdmissionRequest> seen;
  TestOptions o;
  o.tls_cert = Certs().server_cert;
  o.tls_key = Certs().server_key;
  o.tls_client_ca = Certs().client_ca;
  // Requests are copied under the lock because the callback runs on the server's side while the
  // test thread reads the list later.
  o.admission = MakeAdmission([&](const AdmissionRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return AdmissionDecision::Unrestricted();
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();

  auto with_cert = NewTlsOptions(srv.url(), Certs(), Certs().client_cert, Certs().client_key);
  natsOptions_SetName(with_cert.get(), "client1@3.0(vesk-client@3.5.0)");
  natsOptions_SetUserInfo(with_cert.get(), "alice", "pw");
  auto a = Connect(with_cert.get());
  ASSERT_TRUE(a) << nats_GetLastError(nullptr);
  auto without = NewTlsOptions(srv.url(), Certs());
  natsOptions_SetToken(without.get(), "tok-1");
  auto b = Connect(without.get());
  ASSERT_TRUE(b) << nats_GetLastError(nullptr);

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  // The clients connect one after the other, and each Connect returns only once it was admitted,
  // so the order of the requests is known: first the one with the certificate, then the one
  // without.
  const AdmissionRequest& r1 = seen[0];
  EXPECT_EQ(r1.name, "client1@3.0(vesk-client@3.5.0)");
  EXPECT_EQ(r1.user, "alice");
  EXPECT_EQ(r1.pass, "pw");
  // rfind with position 0 matches only at the start of the text. The port after the colon is
  // chosen by the system and so left open.
  EXPECT_EQ(r1.remote.rfind("127.0.0.1:", 0), 0u) << r1.remote;
  ASSERT_TRUE(r1.tls);
  EXPECT_FALSE(r1.tls->version.empty());
  ASSERT_EQ(r1.tls->verified_chains.size(), 1u);
  ASSERT_EQ(r1.tls->verified_chains[0].size(), 2u) << "leaf and client CA";
  // The leaf as PEM, byte for byte what the openssl command wrote.
  EXPECT_EQ(r1.tls->verified_chains[0][0].pem, ReadFile(Certs().client_cert));
  EXPECT_FALSE(r1.tls->verified_chains[0][0].der.empty());

  const AdmissionRequest& r2 = seen[1];
  EXPECT_EQ(r2.auth_token, "tok-1");
  ASSERT_TRUE(r2.tls);
  // A client CA does not make a certificate compulsory here. The callback gets TLS state with no
  // verified chain and has to look at the chains itself if it wants to insist on one.
  EXPECT_TRUE(r2.tls->verified_chains.empty());
}

TEST(Admission, PlainConnectionHasNoTlsStateAndUnrestrictedAdmissionWorks) {
  // Starts as true, so the false expected below can come only from the callback having run and
  // seen no TLS state.
  std::atomic<bool> tls_seen{true};
  TestOptions o;
  o.admission = MakeAdmission([&](const AdmissionRequest& r) {
    tls_seen = r.tls != nullptr;
    // The daemon's own client: its token, no restriction.
    return r.auth_token == "daemon-token" ? AdmissionDecision::Unrestricted() : AdmissionDecision::Refuse();
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto opts = NewOptions(srv.url());
  natsOptions_SetToken(opts.get(), "daemon-token");
  auto nc = Connect(opts.get());
  ASSERT_TRUE(nc);
  EXPECT_FALSE(tls_seen.load());
  auto sub = SubscribeSync(nc.get(), ">");
  ASSERT_EQ(natsConnection_PublishString(nc.get(), "any.subject.at.all", "x"), NATS_OK);
  EXPECT_TRUE(NextMsg(sub.get()));
}

TEST(Admission, AccountInboxWildcardRefused) {
  const std::string id = "3f2a1c9e-7b4d-4e8a-9c1f-0d2b3a4c5e6f";
  TestOptions o;
  o.admission = MakeAdmission([&](const AdmissionRequest&) {
    return AdmissionDecision::Account("acme", {{"_INBOX." + id + ".out.*"}, {"_INBOX." + id + ".>"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn raw(srv.port());
  raw.Send("CONNECT {\"verbose\":false}\r\nSUB _INBOX.> 1\r\nSUB _INBOX." + id + ".> 2\r\nPING\r\n");
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 2s), "-ERR 'Permissions Violation for Subscription to \"_INBOX.>\"'\r\nPONG\r\n");
  // Only the account's own inbox is registered; the refused SUB left nothing behind.
  EXPECT_EQ(srv.embedded()->Varz().subscriptions, 1);
}

// A responder answers on the reply subject with its own rights, so an
// account may name as reply only what its own subscribe list covers.
TEST(Admission, ReplySubjectMustBeOneTheAccountMaySubscribe) {
  TestOptions o;
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.auth_token == "daemon-token") return AdmissionDecision::Unrestricted();
    // Reached by a connection without the daemon's token, such as acct below. The publish list
    // comes first, so svc.> may be published to but not named as a reply.
    return AdmissionDecision::Account("acct", {{"svc.>"}, {"_INBOX.acct.in.*", "events.*", "lit.one"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Three roles: the watcher sees whatever is delivered, acct is confined and daemon is not. Each
  // waits for its PONG, so all are admitted and the watcher's subscription stands before the first
  // case runs.
  RawConn watcher(srv.port());
  watcher.Send("CONNECT {\"verbose\":false,\"headers\":true,\"auth_token\":\"daemon-token\"}\r\nSUB > 1\r\nPING\r\n");
  ASSERT_EQ(watcher.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn acct(srv.port());
  acct.Send("CONNECT {\"verbose\":false,\"headers\":true}\r\nPING\r\n");
  ASSERT_EQ(acct.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  RawConn daemon(srv.port());
  daemon.Send("CONNECT {\"verbose\":false,\"headers\":true,\"auth_token\":\"daemon-token\"}\r\nPING\r\n");
  ASSERT_EQ(daemon.ReadUntil("PONG\r\n", 2s), "PONG\r\n");

  struct Case {
    const char* reply;
    bool allowed;
  };
  // Replies are measured against the subscribe list. _INBOX.acct.in.r1.heartbeat has one token
  // more than _INBOX.acct.in.* takes, and events.a.b one more than events.*; both are refused
  // although they begin like an allowed subject.
  const Case cases[] = {
      {"_INBOX.acct.in.r1", true},
      {"events.a", true},
      {"lit.one", true},
      {"_INBOX.acct.in.r1.heartbeat", false},
      {"_INBOX.acct.out.r1", false},
      {"_INBOX.other.in.r1", false},
      {"events.a.b", false},
      {"vesk.default.control.account.delete", false},
      {"svc.echo", false},  // publishable, not subscribable
  };
  for (bool headers : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.reply) + (headers ? " HPUB" : " PUB"));
      // The header block NATS/1.0 with two line ends has 12 bytes, and the payload hi brings the
      // total to 14. HMSG below repeats both numbers, while the plain form carries the payload
      // length 2 alone.
      const std::string pub = headers ? "HPUB svc.echo " + std::string(c.reply) + " 12 14\r\nNATS/1.0\r\n\r\nhi\r\n"
                                      : "PUB svc.echo " + std::string(c.reply) + " 2\r\nhi\r\n";
      const std::string delivered = headers ? "HMSG svc.echo 1 " + std::string(c.reply) + " 12 14\r\nNATS/1.0\r\n\r\nhi\r\n"
                                            : "MSG svc.echo 1 " + std::string(c.reply) + " 2\r\nhi\r\n";
      acct.Send(pub + "PING\r\n");
      const std::string err = "-ERR 'Permissions Violation for Publish with Reply of \"" + std::string(c.reply) + "\"'\r\n";
      // A refusal is exactly one error line. acct has no subscription, so nothing else can come
      // between.
      EXPECT_EQ(acct.ReadUntil("PONG\r\n", 2s), c.allowed ? "PONG\r\n" : err + "PONG\r\n");
      // Sent after acct got its PONG, so a delivery would already be ahead of the watcher's PONG.
      // For a refused reply the whole publication must be missing, not just its reply subject.
      watcher.Send("PING\r\n");
      EXPECT_EQ(watcher.ReadUntil("PONG\r\n", 2s), c.allowed ? delivered + "PONG\r\n" : "PONG\r\n");
      // The daemon's own connection names any reply.
      daemon.Send(pub + "PING\r\n");
      EXPECT_EQ(daemon.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
      watcher.Send("PING\r\n");
      EXPECT_EQ(watcher.ReadUntil("PONG\r\n", 2s), delivered + "PONG\r\n");
    }
  }
  // Refusals leave the connection open and working.
  acct.Send("PUB svc.after 1\r\nx\r\nPING\r\n");
  EXPECT_EQ(acct.ReadUntil("PONG\r\n", 2s), "PONG\r\n");
  EXPECT_FALSE(acct.closed());
  watcher.Send("PING\r\n");
  // Without a reply subject the line holds the subject, the subscription id 1 and the payload
  // length 1.
  EXPECT_EQ(watcher.ReadUntil("PONG\r\n", 2s), "MSG svc.after 1 1\r\nx\r\nPONG\r\n");
}

TEST(Admission, ProtocolAfterConnectWaitsForTheDecision) {
  TestOptions o;
  o.admission = MakeAdmission([](const AdmissionRequest&) {
    // Holds the decision open while the lines after CONNECT are already on their way to the
    // server.
    std::this_thread::sleep_for(150ms);
    return AdmissionDecision::Account("a", {{"out"}, {"in"}});
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn raw(srv.port());
  // All in one write: what follows CONNECT is held until the decision and
  // then checked against the lists it brought.
  raw.Send("CONNECT {\"verbose\":false}\r\nSUB in 1\r\nSUB nope 2\r\nPUB in 2\r\nok\r\nPING\r\n");
  // The two lists are kept apart: in may be subscribed to but not published to. SUB in passes
  // silently, so the errors are those for nope and for the PUB, in the order sent.
  EXPECT_EQ(raw.ReadUntil("PONG\r\n", 3s),
            "-ERR 'Permissions Violation for Subscription to \"nope\"'\r\n"
            "-ERR 'Permissions Violation for Publish to \"in\"'\r\nPONG\r\n");
}

TEST(Admission, DeadlineEndsASlowDecision) {
  TestOptions o;
  // The deadline falls at 300 ms, reading ends after 1200 ms and the callback answers after 1500
  // ms. The error and the close seen by then can therefore come only from the deadline, not from
  // the late decision.
  o.admission_timeout = 300ms;
  o.admission = MakeAdmission([](const AdmissionRequest&) {
    std::this_thread::sleep_for(1500ms);
    return AdmissionDecision::Unrestricted();
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn raw(srv.port());
  raw.Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  std::string got = raw.ReadFor(1200ms);
  EXPECT_EQ(got, "-ERR 'Authentication Timeout'\r\n");
  EXPECT_TRUE(raw.closed());
}

TEST(Admission, OperationsBeforeConnectAreRefused) {
  TestOptions o;
  // This callback would admit anyone, so the refusal below can come only from the missing CONNECT.
  o.admission = MakeAdmission([](const AdmissionRequest&) { return AdmissionDecision::Unrestricted(); });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn raw(srv.port());
  raw.Send("SUB x 1\r\n");
  EXPECT_EQ(raw.ReadFor(500ms), "-ERR 'Authorization Violation'\r\n");
  EXPECT_TRUE(raw.closed());
}

TEST(Admission, ThrowingCallbackRefuses) {
  TestOptions o;
  // The result type is spelled out because a body that only throws would be deduced as returning
  // void.
  o.admission = MakeAdmission([](const AdmissionRequest&) -> AdmissionDecision { throw std::runtime_error("db down"); });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  RawConn raw(srv.port());
  raw.Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  // The client sees the same line as for an ordinary refusal; the text of the exception does not
  // reach it, and the PING gets no answer.
  EXPECT_EQ(raw.ReadFor(800ms), "-ERR 'Authorization Violation'\r\n");
}

TEST(Admission, DecisionsRunSideBySide) {
  std::atomic<int> running{0}, most{0};
  TestOptions o;
  o.admission = MakeAdmission([&](const AdmissionRequest&) {
    // Counts the callbacks now inside and raises most to that number. When the exchange fails it
    // reloads m, so the loop either tries again or stops because another thread has already stored
    // a value at least as high.
    int now = ++running;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    std::this_thread::sleep_for(100ms);
    --running;
    return AdmissionDecision::Unrestricted();
  });
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::vector<std::unique_ptr<RawConn>> conns;
  // All eight send CONNECT before any reply is read. Waiting for each PONG in this loop would line
  // the decisions up one after another.
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    conns.back()->Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  }
  for (auto& c : conns) {
    EXPECT_EQ(c->ReadUntil("PONG\r\n", 3s), "PONG\r\n");
  }
  // Asks for some overlap and not for eight at once, since how many callbacks meet depends on the
  // server's threads and on timing.
  EXPECT_GT(most.load(), 1);
}

// Gathers the lines of all levels in one text, so a search finds a secret whatever level it was
// logged at. Calls may come from different server threads, so Add locks; All returns a copy that
// can be searched without the lock.
class CaptureLogger : public Logger {
 public:
  void Notice(std::string_view l) override { Add(l); }
  void Warn(std::string_view l) override { Add(l); }
  void Error(std::string_view l) override { Add(l); }
  void Fatal(std::string_view l) override { Add(l); }
  void Debug(std::string_view l) override { Add(l); }
  void Trace(std::string_view l) override { Add(l); }
  std::string All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  void Add(std::string_view l) {
    std::lock_guard lock(mu_);
    all_.append(l);
    all_.push_back('\n');
  }
  std::mutex mu_;
  std::string all_;
};

TEST(Admission, SecretsStayOutOfLogsAndPages) {
  Options o;
  // Neither value is a fixed port. The ports really in use are read back from the server once it
  // has started.
  o.port = 0;
  o.http_port = -1;
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.pass != "right-pass") return AdmissionDecision::Refuse();
    return AdmissionDecision::Account(
        "acct", {{"vesk.default.client.whoami.key-in-subject-77"}, {"vesk.default.client.whoami.*.reply"}});
  });
  std::string error;
  auto server = Server::Create(o, &error);
  ASSERT_TRUE(server) << error;
  auto logger = std::make_shared<CaptureLogger>();
  // Set before Start, so that lines written while starting are caught as well.
  server->SetLogger(logger, true, true);
  ASSERT_TRUE(server->Start());
  {
    // One client is refused and one admitted, so secrets pass through both paths. The block closes
    // both connections before Shutdown.
    RawConn bad(server->port());
    bad.Send("CONNECT {\"verbose\":false,\"user\":\"acct\",\"pass\":\"wrong-pass-55\",\"auth_token\":\"tok-secret-66\"}\r\n");
    bad.ReadFor(300ms);
    RawConn good(server->port());
    // The SUB and the first PUB are within the lists of acct. The PUB to key-in-subject-88 is not,
    // so the subject of a refused publication is put to the test too.
    good.Send("CONNECT {\"verbose\":false,\"user\":\"acct\",\"pass\":\"right-pass\"}\r\n"
              "SUB vesk.default.client.whoami.key-in-subject-77.reply 1\r\n"
              "PUB vesk.default.client.whoami.key-in-subject-77 0\r\n\r\n"
              "PUB vesk.default.client.whoami.key-in-subject-88 0\r\n\r\nPING\r\n");
    good.ReadUntil("PONG\r\n", 2s);
    // Fetched while the admitted client is still connected, so that its entry is on the page being
    // searched.
    HttpReply r = HttpGet(server->http_port(), "/connz");
    ASSERT_EQ(r.status, 200);
    for (const char* secret : {"right-pass", "wrong-pass-55", "tok-secret-66"}) EXPECT_EQ(r.body.find(secret), std::string::npos);
  }
  server->Shutdown();
  // Taken after Shutdown, so lines written while stopping are searched too.
  std::string logs = logger->All();
  // Shows that subjects were logged at all. Without this the search for secrets would also pass on
  // an empty log.
  EXPECT_NE(logs.find("vesk.default.client.whoami.<redacted>.reply"), std::string::npos) << logs;
  for (const char* secret : {"right-pass", "wrong-pass-55", "tok-secret-66", "key-in-subject"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in " << logs;
}

TEST(Tls, VanishedSubscriberRaisesNoSigpipe) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  // libnats ignores SIGPIPE for the whole process; the server must not
  // depend on that.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // By default SIGPIPE ends the process, so a failure here would show as the test program dying
  // and not as a failed expectation.
  sigaction(SIGPIPE, &dfl, nullptr);
  TestOptions o;
  o.tls_cert = Certs().server_cert;
  o.tls_key = Certs().server_key;
  TestServer srv(Mode::kEmbedded, o);
  ASSERT_TRUE(srv.ok()) << srv.error();
  for (int round = 0; round < 3; ++round) {
    // A bare socket with OpenSSL on top lets the test drop the TCP connection without closing TLS
    // first, which a client library would not do.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char info[4096];
    // INFO comes in the clear and has to be taken off the socket first; SSL_connect would
    // otherwise read it as part of the handshake and fail.
    ASSERT_GT(::recv(fd, info, sizeof info, 0), 0);
    // A client context does not verify the peer by default, so the handshake succeeds without
    // loading a CA for the test certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string hello = "CONNECT {\"verbose\":false}\r\nSUB flood 1\r\nPING\r\n";
    SSL_write(ssl, hello.data(), static_cast<int>(hello.size()));
    char buf[256];
    // The answer to PING shows that the SUB before it was handled, so the flood below has a
    // subscriber.
    ASSERT_GT(SSL_read(ssl, buf, sizeof buf), 0);
    auto pub = Connect(NewTlsOptions(srv.url(), Certs()).get());
    ASSERT_TRUE(pub);
    // Default action only while the server writes to the vanishing peer:
    // the client library's own teardown writes with plain write().
    sigaction(SIGPIPE, &dfl, nullptr);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      std::string payload(16 * 1024, 'f');
      while (!stop.load()) natsConnection_Publish(pub.get(), "flood", payload.data(), static_cast<int>(payload.size()));
    });
    // Nothing reads from ssl any more, so data for this peer backs up while the flood goes on.
    std::this_thread::sleep_for(100ms);
    // Gone in the middle of the stream, with a reset: the server's next
    // write to it fails with EPIPE.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    // The flood keeps running after the close, so the server goes on having messages for the dead
    // connection.
    std::this_thread::sleep_for(200ms);
    stop = true;
    flood.join();
    // The publisher is still served: losing one subscriber must not harm other connections.
    EXPECT_EQ(natsConnection_FlushTimeout(pub.get(), 5000), NATS_OK);
    // SSL_set_fd leaves the descriptor with the caller, so freeing ssl does not close fd a second
    // time.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // pub is destroyed at the end of the round, after this line, so its teardown runs with the
    // signal ignored.
    sigaction(SIGPIPE, &ign, nullptr);
  }
}

TEST(Tls, BadConfigurationIsRefusedAtCreate) {
  ASSERT_TRUE(Certs().ok) << Certs().error;
  struct Case {
    const char* what;
    std::string cert, key, ca;
  };
  // The three cases cover a file that is missing, two files that do not belong together, and a
  // file that exists but holds the wrong kind of content.
  const Case cases[] = {
      {"missing certificate file", Certs().dir + "/none.crt", Certs().server_key, ""},
      {"key of another certificate", Certs().server_cert, Certs().client_key, ""},
      {"client CA that is no certificate", Certs().server_cert, Certs().server_key, Certs().server_key},
  };
  for (const auto& c : cases) {
    Options o;
    o.port = 0;
    o.tls.cert_file = c.cert;
    o.tls.key_file = c.key;
    o.tls.client_ca_file = c.ca;
    std::string error;
    EXPECT_FALSE(Server::Create(o, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // HTTPS pages need a certificate just as client TLS does, so asking for the port without one is
  // refused as well.
  Options https_without_cert;
  https_without_cert.https_port = -1;
  std::string error;
  EXPECT_FALSE(Server::Create(https_without_cert, &error));
}

TEST(Permissions, SubsetOfAnEntry) {
  struct Case {
    const char* entry;
    const char* subject;
    bool covered;
  };
  // Each row is an entry, then a subject. a.b does not cover a.* because the subject reaches
  // further than the entry, while a.> covers a.* because any rest of at least one token will do.
  const Case cases[] = {
      {"a.b", "a.b", true},     {"a.b", "a.*", false},    {"a.b", "a.>", false},   {"a.*", "a.b", true},
      {"a.*", "a.*", true},     {"a.*", "a.>", false},    {"a.*", "a.b.c", false}, {"a.>", "a.b.c", true},
      {"a.>", "a.*", true},     {"a.>", "a.>", true},     {"a.>", "a", false},     {">", "x", true},
      {">", ">", true},         {"*.b", "x.b", true},     {"*.b", "*.b", true},    {"a.*.c", "a.*.c", true},
      {"a.*.c", "a.b.d", false}, {"_INBOX.id.>", "_INBOX.>", false}, {"_INBOX.id.out.*.heartbeat", "_INBOX.id.out.*.heartbeat", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SubjectIsSubset(c.entry, c.subject), c.covered) << c.entry << " / " << c.subject;
  ConnectionPermissions p({{"pub.*"}, {"sub.>"}});
  EXPECT_TRUE(p.CanPublish("pub.x"));
  EXPECT_FALSE(p.CanPublish("pub.x.y"));
  EXPECT_TRUE(p.CanPublish("pub.x")) << "cached answer";
  EXPECT_TRUE(p.CanSubscribe("sub.a.*"));
  EXPECT_FALSE(p.CanSubscribe("sub"));
  // Empty lists allow nothing; a connection that may do everything needs the entry ">" or an
  // unrestricted admission.
  ConnectionPermissions none({{}, {}});
  EXPECT_FALSE(none.CanPublish("anything"));
  EXPECT_FALSE(none.CanSubscribe("anything"));
}

}  // namespace
}  // namespace vesk::natsserver::testing
