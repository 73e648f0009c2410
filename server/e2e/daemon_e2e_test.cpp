// veskd serve as an operator runs it, watched from outside: its metrics
// endpoint read over HTTP and checked by promtool, and its log lines
// forwarded to a local HTTP server standing in for Sentry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "storage/sql/account.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/model/model.h"
#include "storage/sql/password.h"
#include "sentry/testing/store_server.h"
#include "server/testing/daemon.h"
#include "server/testing/http.h"

namespace vesk::server::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Eventually;
using testing::Has;
using testing::ReadFile;

// A loopback port that nothing listens on at the moment of asking.
using sentry::testing::UnusedPort;

using testing::HTTPGet;
using testing::HTTPReply;

using sentry::testing::StoreServer;

// The message of the daemon's warn line provoked below: a password login
// of an account whose name cannot stand in a subject.
constexpr const char* kWarnLine = "account name is not a plain subject token; its name subjects are left out";
constexpr const char* kInfoLine = "will do a password auth";
constexpr const char* kPassword = "Zq8-very-private-pass";

class DaemonTest : public testing::DaemonFixture {
 protected:
  DaemonTest() : DaemonFixture("/tmp/veskd-e2e.") {}

  // An enabled actor account with a password, made straight in the
  // database.
  void CreateAccount(const std::string& name, const std::string& password) {
    auto db = sqldb::NewDB("postgres", db_->dsn(), 2, 0, nullptr);
    ASSERT_TRUE(db.ok());
    auto map = std::make_shared<sqlmodel::DbMap>(*db, sqlmodel::NewModel());
    sqlstorage::AccountStorage accounts(map, logger::BaseLogger());
    vesk::Account a;
    a.set_name(name);
    a.set_type(vesk::Account::ACTOR);
    a.set_status(vesk::Account::ENABLED);
    auto made = accounts.Create(utils::Context::Background(), a);
    ASSERT_TRUE(made.ok()) << made.error().message();
    sqlstorage::PasswordStorage passwords(map, logger::BaseLogger());
    ASSERT_FALSE(passwords.SetPassword(utils::Context::Background(), api::MustUUIDFromBytes(made->id()), password));
  }

  // Connects to the daemon's NATS server over TLS with a password; true
  // when admitted.
  bool ConnectWithPassword(const std::string& user, const std::string& password) {
    natsOptions* o = nullptr;
    natsConnection* nc = nullptr;
    natsOptions_Create(&o);
    std::string url = "nats://localhost:" + std::to_string(nats_port_);
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetName(o, "e2e@3.0");
    natsOptions_SetUserInfo(o, user.c_str(), password.c_str());
    natsOptions_SetSecure(o, true);
    natsOptions_SetCATrustedCertificates(o, ReadFile(dir_ + "/certs/ServerCA.crt").c_str());
    natsOptions_SetExpectedHostname(o, "localhost");
    natsOptions_SetAllowReconnect(o, false);
    natsOptions_SetTimeout(o, 10000);
    natsStatus s = natsConnection_Connect(&nc, o);
    natsOptions_Destroy(o);
    if (s == NATS_OK) natsConnection_FlushTimeout(nc, 5000);
    if (nc) natsConnection_Destroy(nc);
    return s == NATS_OK;
  }

  size_t Count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
    return n;
  }

};

double Sample(const std::string& exposition, const std::string& name) {
  std::smatch m;
  std::regex re("(^|\n)" + name + " ([^\n]+)");
  if (!std::regex_search(exposition, m, re)) return -1;
  return std::stod(m[2]);
}

TEST_F(DaemonTest, MetricsEndpoint) {
  int port = UnusedPort();
  Serve({"--metrics-http-port", std::to_string(port)});
  EXPECT_TRUE(Has(Log(), "Metrics served on http://localhost:" + std::to_string(port) + "/metrics")) << Log();

  HTTPReply r = HTTPGet(port, "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string& m = r.body;
  std::smatch info;
  ASSERT_TRUE(std::regex_search(m, info, std::regex("\nvesk_server_info\\{([^}]*)\\} 1\n"))) << m;
  std::string labels = info[1];
  for (const char* l : {"instance_name=\"vesk\"", "protocol=\"3.0\"", "version=\"3.5.0\"", "instance_production=\"false\"",
                        "sentry_environment=\"\""}) {
    EXPECT_TRUE(Has(labels, l)) << l << " in " << labels;
  }
  EXPECT_TRUE(std::regex_search(labels, std::regex("commit=\"[0-9a-f]{40}\""))) << labels;
  EXPECT_TRUE(std::regex_search(m, std::regex("\nnats_server_info\\{proto=\"1\",version=\"[^\"]+\"\\} 1\n"))) << m;
  // The daemon's own connection at least.
  EXPECT_GE(Sample(m, "nats_server_varz_connections"), 1) << m;
  EXPECT_GE(Sample(m, "nats_server_varz_subscriptions"), 0) << m;
  EXPECT_TRUE(std::regex_search(m, std::regex("db_name=\"process-storage\""))) << m;

  // The metrics service's registry is merged in (on by default): no global
  // route of its own.
  EXPECT_TRUE(Has(m, "\nvesk_server_days_to_certificate_expiration{name=\"server-ca\"} ")) << m;
  EXPECT_EQ(HTTPGet(port, "/metrics/global").status, 404);

  // promtool reads the whole exposition; what it lints may only be the
  // names and types the daemon must keep.
  std::string file = dir_ + "/metrics.txt", out = dir_ + "/promtool.out";
  std::ofstream(file) << m;
  int st = std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  std::string findings = ReadFile(out);
  EXPECT_FALSE(Has(findings, "error while linting")) << findings;
  std::istringstream lines(findings);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // The bus layer's call counters keep their established names.
    static const std::regex kAllowed(
        "^((nats_server_varz_(total_connections|msg_in|msg_out|bytes_in|bytes_out)|busrpc_client_calls_count|"
        "busrpc_server_requests_count) counter metrics should have \"_total\" suffix|"
        "(busrpc_client_calls|busrpc_server_requests|vesk_storage|vesk_process)_count non-histogram and "
        "non-summary metrics should not have \"_count\" suffix|"
        "vesk_server_(account_)?days_to_certificate_expiration use base unit \"seconds\" instead of \"days\")$");
    EXPECT_TRUE(std::regex_search(line, kAllowed)) << "promtool: " << line;
  }
  EXPECT_TRUE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 3)) << findings;

  EXPECT_EQ(Terminate(), 0) << Log();
}

// A metrics port that is taken stops the start and names the port: a
// daemon running without the endpoint its operator set would look healthy.
TEST_F(DaemonTest, MetricsPortInUseStopsTheStart) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_EQ(Run({"serve", "--metrics-http-host", "127.0.0.1", "--metrics-http-port", std::to_string(port)}), 1);
  std::string log = ReadFile(dir_ + "/run.err");
  EXPECT_TRUE(Has(log, "Error in metricsServer.ListenAndServe(): listen tcp 127.0.0.1:" + std::to_string(port) + ": "))
      << log;
  EXPECT_TRUE(Has(log, "Could not start the server: the metrics port " + std::to_string(port) +
                           " cannot be used (listen tcp 127.0.0.1:" + std::to_string(port) + ": "))
      << log;
  EXPECT_FALSE(Has(log, "Server started")) << log;
  EXPECT_FALSE(Has(log, "Metrics served on")) << log;
  ::close(taken);
}

TEST_F(DaemonTest, WarnLinesBecomeSentryEvents) {
  StoreServer sentry;
  CreateAccount("ops.team", kPassword);
  std::string dsn = sentry.Dsn("pubkey");
  Serve({"--sentry.dsn", dsn, "--sentry.environment", "e2e"});

  ASSERT_TRUE(ConnectWithPassword("ops.team", kPassword)) << Log();
  auto warned = [&] {
    for (const auto& e : sentry.Events()) {
      if (e.value("message", "") == kWarnLine) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(warned)) << Log();
  // Both lines still reach the daemon's log, unchanged.
  std::string log = Log();
  EXPECT_TRUE(Has(log, kWarnLine)) << log;
  EXPECT_TRUE(Has(log, kInfoLine)) << log;

  for (const auto& req : sentry.Requests()) {
    EXPECT_EQ(req.line, "POST /api/42/store/ HTTP/1.1");
    EXPECT_TRUE(Has(req.raw_headers, "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=vesk/3.5.0, sentry_key=pubkey"))
        << req.raw_headers;
    EXPECT_FALSE(Has(req.body, kPassword)) << req.body;
  }
  for (const auto& e : sentry.Events()) {
    EXPECT_FALSE(e.contains("unreadable")) << e.dump();
    // The info line logged just before the warn line is never forwarded.
    EXPECT_NE(e.value("message", ""), kInfoLine);
    EXPECT_NE(e.value("level", ""), "info");
    if (e.value("message", "") != kWarnLine) continue;
    EXPECT_EQ(e.value("level", ""), "warning") << e.dump();
    EXPECT_EQ(e.value("environment", ""), "e2e") << e.dump();
    EXPECT_EQ(e.value("release", ""), "3.5.0") << e.dump();
    ASSERT_TRUE(e.contains("extra")) << e.dump();
    EXPECT_TRUE(e["extra"].contains("account-id")) << e.dump();
    EXPECT_EQ(e["extra"].value("app", ""), "veskd") << e.dump();
    ASSERT_TRUE(e.contains("tags")) << e.dump();
    EXPECT_EQ(e["tags"].value("vesk.instance", ""), "vesk") << e.dump();
  }
  EXPECT_EQ(Terminate(), 0) << Log();
}

TEST_F(DaemonTest, ShutdownFlushDeliversPendingEvents) {
  StoreServer sentry;
  sentry.Hold();
  CreateAccount("ops.team", kPassword);
  Serve({"--sentry.dsn", sentry.Dsn("pubkey")});
  // Two warn lines: while the stand-in keeps the first post waiting, the
  // second is queued in the daemon.
  ASSERT_TRUE(ConnectWithPassword("ops.team", kPassword)) << Log();
  ASSERT_TRUE(ConnectWithPassword("ops.team", kPassword)) << Log();
  ASSERT_TRUE(Eventually([&] { return Count(Log(), kWarnLine) == 2 && !sentry.Requests().empty(); })) << Log();

  ::kill(pid_, SIGTERM);
  // The daemon is shutting down with an event still queued; the slow
  // answer comes well within its second of flushing.
  ASSERT_TRUE(Eventually([&] { return Has(Log(), "Signal 'terminated' caught, shutting down"); })) << Log();
  std::this_thread::sleep_for(100ms);
  sentry.Release();
  int st = Wait(pid_);
  pid_ = -1;
  EXPECT_EQ(st, 0) << Log();
  size_t warns = 0;
  for (const auto& e : sentry.Events()) warns += e.value("message", "") == kWarnLine;
  EXPECT_EQ(warns, 2u) << Log();
}

// The failure that ends the daemon at start is the event that matters
// most; it is logged after the server has undone its start.
TEST_F(DaemonTest, StartFailureReachesSentry) {
  StoreServer sentry;
  pid_ = Spawn({"serve", "--storage.envelope.impl", "foo", "--sentry.dsn",
                sentry.Dsn("pubkey")},
               "serve");
  ASSERT_GT(pid_, 0);
  int st = Wait(pid_);
  pid_ = -1;
  EXPECT_EQ(st, 1) << Log();
  const std::string message = "Could not start the server: invalid envelope-storage type: foo";
  ASSERT_TRUE(Has(Log(), message)) << Log();
  size_t found = 0;
  for (const auto& e : sentry.Events()) {
    if (e.value("message", "") != message) continue;
    ++found;
    EXPECT_EQ(e.value("level", ""), "error") << e.dump();
  }
  EXPECT_EQ(found, 1u) << Log();
}

TEST_F(DaemonTest, SentryThatNeverAnswersDelaysNeitherAdmissionNorShutdown) {
  StoreServer sentry;
  sentry.Hold();  // never released before the daemon has ended
  CreateAccount("ops.team", kPassword);
  Serve({"--sentry.dsn", sentry.Dsn("pubkey")});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ConnectWithPassword("ops.team", kPassword)) << Log();
  EXPECT_TRUE(Eventually([&] { return Count(Log(), kWarnLine) == 3; })) << Log();
  // The flush gives up after its second and the post in progress is
  // abandoned; the limit here only catches a daemon that hangs.
  ::kill(pid_, SIGTERM);
  int st = Wait(pid_, 20s);
  pid_ = -1;
  EXPECT_EQ(st, 0) << Log();
  EXPECT_LE(sentry.Requests().size(), 1u);
}

TEST_F(DaemonTest, UnreachableSentryIsReportedInTheLog) {
  int port = UnusedPort();  // nothing listens there
  CreateAccount("ops.team", kPassword);
  Serve({"--sentry.dsn", "http://pubkey@127.0.0.1:" + std::to_string(port) + "/42"});
  ASSERT_TRUE(ConnectWithPassword("ops.team", kPassword)) << Log();
  std::string report = "sentry: could not send event ";
  ASSERT_TRUE(Eventually([&] { return Has(Log(), report); })) << Log();
  std::string log = Log();
  EXPECT_TRUE(Has(log, " to http://127.0.0.1:" + std::to_string(port) + "/api/42/store/: ")) << log;
  // Once per run of failures, not once per event.
  ASSERT_TRUE(ConnectWithPassword("ops.team", kPassword)) << Log();
  EXPECT_EQ(Terminate(), 0) << Log();
  EXPECT_EQ(Count(Log(), report), 1u) << Log();
}

// Any peer can make the daemon log a refusal, so each costs one error line
// (the reason, naming the peer as the NATS server's own line does) and its
// repeats reach Sentry a few times a minute, however many peers there are.
TEST_F(DaemonTest, RefusedConnectionIsOneErrorLineAndItsRepeatsAreCapped) {
  StoreServer sentry;
  // Every try is checked: no delay after failed passwords.
  Serve({"--sentry.dsn", sentry.Dsn("pubkey"), "--auth-password-delay=0s"});
  constexpr size_t kTries = 8;
  for (size_t i = 0; i < kTries; ++i) EXPECT_FALSE(ConnectWithPassword("nobody", "wrong-pass")) << Log();
  ASSERT_TRUE(Eventually([&] {
    std::string log = Log();
    return Count(log, "\"unknown account\"") == kTries && Count(log, " - authentication error") == kTries;
  })) << Log();
  EXPECT_EQ(Terminate(), 0) << Log();

  std::vector<std::string> refusals, server_lines;
  size_t errors = 0;
  std::istringstream in(Log());
  for (std::string text; std::getline(in, text);) {
    auto line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    std::string message = line.value("message", "");
    std::string level = line.value("level", "");
    if (level == "error") {
      ++errors;
      EXPECT_EQ(message, "unknown account") << text;
      ASSERT_TRUE(line.contains("remote-addr") && line.contains("cid")) << text;
      refusals.push_back(line["remote-addr"].get<std::string>() + " - cid:" + std::to_string(line["cid"].get<uint64_t>()) +
                         " - authentication error");
    }
    if (message.find(" - authentication error") != std::string::npos) {
      EXPECT_EQ(level, "info") << text;
      server_lines.push_back(message);
    }
  }
  EXPECT_EQ(errors, kTries) << Log();
  std::sort(refusals.begin(), refusals.end());
  std::sort(server_lines.begin(), server_lines.end());
  EXPECT_EQ(refusals, server_lines) << "each refusal matches the server's line about its connection";

  size_t sent = 0;
  for (const auto& e : sentry.Events()) sent += e.value("message", "") == "unknown account";
  EXPECT_EQ(sent, 5u) << "repeats beyond a few per minute stay home";
}

}  // namespace
}  // namespace vesk::server::e2e
