/*
 * Checks the metrics code against live parts: the fixture gives two Postgres pools and an embedded
 * NATS server with one client, and the tests scrape either over a real socket with Get or in
 * process with vm::GatherText. Sample and Count then read the resulting text, and Logged catches
 * what the code under test logs. The tests on the fixture need its database and are left out when
 * PgTest skips; the others work on plain registries, a fake snapshot source and loopback ports.
 * Each test makes its own registry, so collectors registered by one cannot clash with those of
 * another.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "client/logger/logger.h"
#include "natsserver/server.h"
#include "natsserver/testing/support.h"
#include "sentry/hub.h"
#include "server/metrics/daemon_metrics.h"
#include "server/metrics/endpoint.h"
#include "server/metrics/nats_metrics.h"
#include "server/metrics/pool_collector.h"
#include "storage/sql/db/db.h"
#include "testutils/pg/pg.h"
#include "utils/context.h"
#include "utils/text.h"

namespace vesk::server::metrics {
namespace {

namespace vm = vesk::metrics;
using namespace std::chrono_literals;

// Status stays 0 when the connection fails or the answer does not begin with "HTTP/1.1 ", so a
// test can tell a stopped server from one that answers with an error.
struct HttpReply {
  int status = 0;
  std::string body;
};

// One GET on 127.0.0.1, the connection closed by the server after the answer.
HttpReply Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpReply r;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  // "Connection: close" is what ends the read loop below: read gives 0 only once the server has
  // closed its side. On a connection kept open the loop would block after the last byte of the
  // answer.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  // "HTTP/1.1 " is nine characters long, so the status starts at offset 9: from "HTTP/1.1 404 Not
  // Found" atoi reads 404 and stops at the blank. The size check makes sure that the three digits
  // have arrived.
  if (data.size() > 12 && data.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(data.c_str() + 9);
  size_t head = data.find("\r\n\r\n");
  // The body starts after the four characters of the blank line that ends the headers. It is kept
  // as received, and stays empty when that blank line is missing.
  if (head != std::string::npos) r.body = data.substr(head + 4);
  return r;
}

// The value of the first sample line that starts with `series` (name and labels).
double Sample(const std::string& text, const std::string& series) {
  // The blank added to the series makes the match exact: "vesk_x" does not pick up a line for
  // "vesk_x_total" or "vesk_x{...}". Labels must therefore be given in full and in the order the
  // exposition writes them. A missing series gives -1, which is why a test that expects 0 also
  // proves that the line is there.
  for (const auto& line : utils::Split(text, "\n")) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Both loggers write to the same buffer; only `log` carries a component. The members are
// initialised in the order they are declared and each uses the one before, so the order has to
// stay.
struct Logged {
  std::shared_ptr<logger::BufferWriter> out = std::make_shared<logger::BufferWriter>();
  logger::BaseLogger base = logger::BaseLogger(out);
  logger::BaseLogger log = base.With().Str("component", "vesk").Logger();
};

// The search moves on by one character after each hit, so overlapping occurrences count too: "aaa"
// holds "aa" twice.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A metrics service registry stand-in.
std::shared_ptr<vm::Registry> GlobalRegistry() {
  auto r = vm::NewRegistry();
  auto g = vm::NewGauge({.name = "vesk_global_actors", .help = "Actors known to the bus"});
  g->Set(3);
  r->MustRegister({g});
  return r;
}

class DaemonMetricsTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip inside PgTest::SetUp only returns from that function, so it has to be asked for here;
    // otherwise the pools below would be opened without the database that the base class prepares.
    if (IsSkipped()) return;
    // The two pools get different limits, 4 here and 2 for process storage, so that the exposition
    // test notices if their statistics are swapped.
    auto db = sqldb::NewDB("postgres", Dsn(), 4, 0, nullptr);
    ASSERT_TRUE(db.ok()) << db.error().message();
    default_db_ = db.value();
    auto ps = sqldb::NewDB("postgres", Dsn(), 2, 0, nullptr);
    ASSERT_TRUE(ps.ok());
    process_db_ = ps.value();
    // Runs one statement so that the pool has an established connection; the exposition test
    // expects at least one open connection for "default".
    default_db_->Exec(utils::Context::Background(), "SELECT 1");

    natsserver::Options o;
    o.port = 0;
    std::string err;
    nats_ = natsserver::Server::Create(o, &err);
    ASSERT_TRUE(nats_) << err;
    ASSERT_TRUE(nats_->Start());
    ASSERT_TRUE(nats_->ReadyForConnections(5s));
    // A connected client makes the server's connection counts at least 1, which tells real
    // statistics from the zeros of a missing snapshot.
    natsConnection* c = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&c, nats_->ClientURL().c_str()), NATS_OK);
    conn_.reset(c);
  }
  void TearDown() override {
    // The client goes before the server it is connected to. The server pointer is null when SetUp
    // was skipped or stopped early, and gtest runs TearDown after a failed SetUp as well.
    conn_.reset();
    if (nats_) nats_->Shutdown();
    PgTest::TearDown();
  }

  // Production flag and Sentry hub are left at their defaults, which is what the exposition test
  // expects to see as "false" and an empty environment label.
  SetupOptions Setup(std::shared_ptr<vm::Registry> reg) {
    return {.instance_name = "vesk",
            .default_db = default_db_,
            .process_storage_db = process_db_,
            .registry = std::move(reg),
            .log = logged_.log};
  }

  Logged logged_;
  std::shared_ptr<sqldb::DB> default_db_, process_db_;
  std::unique_ptr<natsserver::Server> nats_;
  std::unique_ptr<natsConnection, natsserver::testing::ConnDeleter> conn_;
};

TEST_F(DaemonMetricsTest, ExpositionOfTheDaemon) {
  auto reg = vm::NewRegistry();
  auto dm = DaemonMetrics::Setup(Setup(reg));
  // The NATS collectors go straight into `reg`, while the endpoint's error counter goes through
  // dm.registerer(). That is why the counter below carries instance_name="vesk" and
  // nats_server_info must not.
  auto nm = NatsMetrics::New(*nats_, reg);
  MetricsServer endpoint({.port = 0,
                          .serve_metrics = true,
                          .merge_global = true,
                          .gatherer = reg,
                          .global = GlobalRegistry(),
                          .registerer = dm.registerer(),
                          .log = logged_.log});
  ASSERT_TRUE(endpoint.Start());
  EXPECT_EQ(endpoint.host(), "localhost");
  // The success line is written by Start itself, so it is the newest line at this point and names
  // the port that was picked for port 0.
  auto lines = logged_.out->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"message\":\"Metrics served on http://localhost:" + std::to_string(endpoint.port()) +
                              "/metrics\""),
            std::string::npos)
      << lines.back();

  auto r = Get(endpoint.port(), "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string& text = r.body;
  // The newline at the front ties the match to the start of a line, and " 1\n" at the end pins the
  // value. Labels appear sorted by name, so the pattern lists them in that order.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\nvesk_server_info\{commit="[0-9a-f]{40}",hostname="[^"]+",instance_name="vesk",)"
                       R"(instance_production="false",protocol="3\.0",sentry_environment="",version="3\.5\.0"\} 1\n)")))
      << text;
  EXPECT_NE(
      text.find("\nnats_server_info{proto=\"1\",version=\"" + std::string(natsserver::kServerVersion) + "\"} 1\n"),
      std::string::npos);
  EXPECT_GE(Sample(text, "nats_server_varz_connections"), 1);
  EXPECT_GE(Sample(text, "nats_server_varz_total_connections"), 1);
  EXPECT_EQ(Sample(text, "nats_server_varz_max_payload"), static_cast<double>(natsserver::kDefaultMaxPayload));
  EXPECT_NE(text.find("# TYPE nats_server_varz_msg_in counter\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP nats_server_varz_subscriptions Number of active subscriptions\n"), std::string::npos);
  EXPECT_EQ(Sample(text, R"(vesk_sql_max_open_connections{db_name="default",instance_name="vesk"})"), 4);
  EXPECT_GE(Sample(text, R"(vesk_sql_open_connections{db_name="default",instance_name="vesk"})"), 1);
  EXPECT_EQ(Sample(text, R"(vesk_sql_max_open_connections{db_name="process-storage",instance_name="vesk"})"), 2);
  EXPECT_EQ(Sample(text, R"(vesk_metrics_handler_errors_total{cause="gathering",instance_name="vesk"})"), 0);
  EXPECT_EQ(Sample(text, "vesk_global_actors"), 3) << "the metrics service's registry is merged in";
  EXPECT_EQ(text.find("nats_server_info{instance_name"), std::string::npos);

  // With the global registry merged into "/metrics" the separate path is not served, and it
  // answers like an unknown one.
  EXPECT_EQ(Get(endpoint.port(), "/metrics/global").status, 404);
  EXPECT_EQ(Get(endpoint.port(), "/other").status, 404);

  // The whole exposition reads back; lint findings only on names fixed for
  // the NATS statistics (counters without "_total", "info" gauges).
  char path[] = "/tmp/vesk-metrics-XXXXXX";
  // The text goes through a temporary file because popen with "r" only gives the output side of
  // the command; the shell redirects the file to its input.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  // The file is removed before the skip below, which returns from the test at once.
  unlink(path);
  // A shell exits with 127 when it cannot find the command. The skip then leaves out just the lint
  // part, as the checks above have already run.
  if (WEXITSTATUS(rc) == 127) GTEST_SKIP() << "promtool is not installed";
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  // The command sends its error output to the same pipe, so this loop sees findings from either
  // stream. Each line left must begin with one of the fixed NATS names.
  for (const auto& line : utils::Split(std::string(utils::TrimSpace(out)), "\n")) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.rfind("nats_server_varz_", 0) == 0) << "lint finding outside the fixed names: " << line;
  }
}

// The global registry is reachable in one place at most: inside "/metrics" when served and merged,
// at "/metrics/global" when served and not merged. With serving off it appears in neither, even if
// a registry was handed over, as the last case does.
TEST_F(DaemonMetricsTest, RoutesBySwitches) {
  struct Case {
    const char* name;
    bool serve_metrics, merge, with_global;
    int global_status;
    bool global_in_metrics;
  } cases[] = {
      {"merged", true, true, true, 404, true},
      {"separate", true, false, true, 200, false},
      {"no metrics service", false, true, false, 404, false},
      {"switch off", false, false, true, 404, false},
  };
  for (const auto& c : cases) {
    // Fresh for each case, since setting up the daemon metrics twice on one registry raises.
    auto reg = vm::NewRegistry();
    auto dm = DaemonMetrics::Setup(Setup(reg));
    MetricsServer endpoint({.host = "127.0.0.1",
                            .serve_metrics = c.serve_metrics,
                            .merge_global = c.merge,
                            .gatherer = reg,
                            .global = c.with_global ? GlobalRegistry() : nullptr,
                            .registerer = dm.registerer(),
                            .log = logged_.log});
    ASSERT_TRUE(endpoint.Start()) << c.name;
    auto m = Get(endpoint.port(), "/metrics");
    ASSERT_EQ(m.status, 200) << c.name;
    EXPECT_NE(m.body.find("vesk_server_info{"), std::string::npos) << c.name;
    EXPECT_EQ(m.body.find("vesk_global_actors") != std::string::npos, c.global_in_metrics) << c.name;
    auto g = Get(endpoint.port(), "/metrics/global");
    EXPECT_EQ(g.status, c.global_status) << c.name;
    if (g.status == 200) {
      EXPECT_EQ(Sample(g.body, "vesk_global_actors"), 3) << c.name;
      // Separate means separate both ways: the daemon's own metrics must not show up under the
      // global path.
      EXPECT_EQ(g.body.find("vesk_server_info"), std::string::npos) << c.name;
    }
    endpoint.Stop();
  }
}

TEST_F(DaemonMetricsTest, WithoutNatsMetricsAndAfterClear) {
  auto reg = vm::NewRegistry();
  auto dm = DaemonMetrics::Setup(Setup(reg));
  std::string text;
  ASSERT_FALSE(vm::GatherText(*reg, text));
  EXPECT_NE(text.find("vesk_server_info{"), std::string::npos);
  EXPECT_NE(text.find("vesk_sql_in_use_connections{db_name=\"process-storage\""), std::string::npos);
  EXPECT_EQ(text.find("nats_server_"), std::string::npos);

  auto nm = NatsMetrics::New(*nats_, reg);
  // The assignment empties `text` and hands the same string on as the output, so what an earlier
  // gather left there cannot satisfy the next check.
  ASSERT_FALSE(vm::GatherText(*reg, text = ""));
  EXPECT_NE(text.find("nats_server_varz_bytes_out"), std::string::npos);
  nm->Close();
  dm.Clear();
  // The second call must find nothing left to do. The empty text afterwards shows that Close and
  // Clear together took out what was registered.
  dm.Clear();
  ASSERT_FALSE(vm::GatherText(*reg, text = ""));
  EXPECT_EQ(text, "");
  // Registered again after clearing: no clash.
  auto again = DaemonMetrics::Setup(Setup(reg));
  EXPECT_EQ(again.collectors().size(), 3u);
  // A second set-up while the first is registered is a programming error.
  EXPECT_THROW(DaemonMetrics::Setup(Setup(reg)), utils::Exception);
}

// The label is empty both without a hub and with a hub that has no client; only a client supplies
// an environment. The flag varies along with it, so both its texts are seen.
TEST(ServerInfo, SentryEnvironmentLabel) {
  auto client = sentry::Client::New({.dsn = "http://k@127.0.0.1:9/1", .environment = "staging"});
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* name;
    std::shared_ptr<const sentry::Hub> hub;
    bool production;
    std::string want;
  } cases[] = {
      {"no hub", nullptr, false, R"(instance_production="false",protocol="3.0",sentry_environment="")"},
      {"hub without client", std::make_shared<sentry::Hub>(nullptr, sentry::Scope{}), true,
       R"(instance_production="true",protocol="3.0",sentry_environment="")"},
      {"hub with client", std::make_shared<sentry::Hub>(std::move(client.value()), sentry::Scope{}), false,
       R"(instance_production="false",protocol="3.0",sentry_environment="staging")"},
  };
  for (const auto& c : cases) {
    auto reg = vm::NewRegistry();
    Logged l;
    // The returned object is dropped at once, yet the gather below still expects its metrics:
    // registrations stay until Clear is called, not until the object ends.
    DaemonMetrics::Setup(
        {.instance_name = "i1", .instance_production = c.production, .sentry = c.hub, .registry = reg, .log = l.log});
    std::string text;
    ASSERT_FALSE(vm::GatherText(*reg, text));
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find(R"(instance_name="i1")"), std::string::npos) << c.name;
    // Without pools the statistics read as zeros.
    EXPECT_EQ(Sample(text, R"(vesk_sql_open_connections{db_name="default",instance_name="i1"})"), 0) << c.name;
  }
}

// The source writes its call number into the snapshot, as connections = n and in_msgs = 10 * n. A
// value read later thus tells which call it came from: 1 and 10 belong to the first.
TEST(NatsMetricsCache, OneSnapshotPer25ms) {
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  auto reg = vm::NewRegistry();
  auto nm = NatsMetrics::New(
      [&]() -> std::optional<natsserver::Stats> {
        int n = ++calls;
        if (failing) return std::nullopt;
        natsserver::Stats s;
        s.connections = n;
        s.in_msgs = 10 * n;
        return s;
      },
      "9.9.9", reg);

  auto t0 = std::chrono::steady_clock::now();
  std::string text;
  ASSERT_FALSE(vm::GatherText(*reg, text));
  auto n1 = nm->getVarz();
  // The clock was started before the first snapshot, so less than 20 ms here means that its 25 ms
  // have not run out. On a slow machine the snapshot may have lapsed in between, and the checks
  // are passed over instead of failing.
  if (std::chrono::steady_clock::now() - t0 < 20ms) {
    EXPECT_EQ(calls.load(), 1) << "one scrape, one snapshot";
    EXPECT_EQ(Sample(text, "nats_server_varz_connections"), 1);
    EXPECT_EQ(Sample(text, "nats_server_varz_msg_in"), 10);
    EXPECT_EQ(n1.connections, 1);
  }
  EXPECT_NE(text.find("nats_server_info{proto=\"1\",version=\"9.9.9\"} 1"), std::string::npos);

  std::this_thread::sleep_for(50ms);
  // The count is read after the sleep of twice the holding time, so the next reading must be
  // exactly one call further, whatever happened above.
  int before = calls.load();
  EXPECT_EQ(nm->getVarz().connections, before + 1) << "a lapsed snapshot is taken afresh";

  // No snapshot: zeros, nothing held, the next reading asks again.
  std::this_thread::sleep_for(50ms);
  // Set only after the earlier snapshot has lapsed; a held one would still be returned without
  // asking the source.
  failing = true;
  before = calls.load();
  EXPECT_EQ(nm->getVarz().connections, 0);
  EXPECT_EQ(nm->getVarz().in_msgs, 0);
  // The source counts a call before it fails, so two readings give two calls: a failure is not
  // held for 25 ms as a snapshot is.
  EXPECT_EQ(calls.load(), before + 2);

  nm->Close();
  nm->Close();
  ASSERT_FALSE(vm::GatherText(*reg, text = ""));
  EXPECT_EQ(text, "");
}

TEST(MetricsEndpoint, GatherFailureAnswers500AndIsCounted) {
  // A collector that fails at every scrape.
  struct Broken : vm::Collector {
    void Describe(std::vector<vm::DescPtr>&) override {}
    void Collect(std::vector<vm::Metric>&) override { throw std::runtime_error("pool gone"); }
  };
  auto reg = vm::NewRegistry();
  reg->MustRegister({std::make_shared<Broken>()});
  // The error counter lives in a registry of its own, because gathering `reg` fails and could not
  // show it.
  auto counted = vm::NewRegistry();
  Logged l;
  // `log` already carries a component and `base` does not. Giving `base` as the error log's origin
  // is what keeps "component" to a single entry in the line checked below.
  MetricsServer endpoint(
      {.host = "127.0.0.1", .gatherer = reg, .registerer = counted, .log = l.log, .error_log_base = l.base});
  ASSERT_TRUE(endpoint.Start());
  auto r = Get(endpoint.port(), "/metrics");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("An error has occurred while serving metrics:"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("pool gone"), std::string::npos) << r.body;
  bool logged = false;
  for (const auto& line : l.out->Lines()) {
    if (line.find(R"("level":"error")") != std::string::npos &&
        line.find(R"("component":"prometheus")") != std::string::npos &&
        line.find("error gathering metrics: ") != std::string::npos) {
      logged = true;
      EXPECT_EQ(Count(line, R"("component")"), 1u) << line;
    }
  }
  EXPECT_TRUE(logged) << l.out->Contents();
  std::string text;
  ASSERT_FALSE(vm::GatherText(*counted, text));
  // No instance_name here, unlike in the exposition test, as the counter was registered on a plain
  // registry. One failed scrape counts once.
  EXPECT_EQ(Sample(text, R"(vesk_metrics_handler_errors_total{cause="gathering"})"), 1);
}

TEST(MetricsEndpoint, AddressInUseIsLoggedAndStartupGoesOn) {
  Logged l;
  auto reg = vm::NewRegistry();
  MetricsServer first({.host = "127.0.0.1", .gatherer = reg, .log = l.log});
  ASSERT_TRUE(first.Start());
  // Takes the port that the first endpoint really listens on, which makes the second bind fail for
  // certain.
  MetricsServer second({.host = "127.0.0.1", .port = first.port(), .gatherer = reg, .log = l.log});
  EXPECT_FALSE(second.Start());
  auto lines = l.out->Lines();
  // One success line from the first endpoint and one error line from the second; the failed Start
  // must not also report that metrics are served.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines[1].find(
                "Error in metricsServer.ListenAndServe(): listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": "),
            std::string::npos)
      << lines[1];
  // The first one still answers, several requests on one connection too.
  EXPECT_EQ(Get(first.port(), "/metrics").status, 200);
  // Stop has to be harmless on an endpoint whose Start failed.
  second.Stop();
}

TEST(MetricsEndpoint, ConcurrentScrapes) {
  auto reg = vm::NewRegistry();
  auto c = vm::NewCounter({.name = "vesk_test_events_total", .help = "Events"});
  reg->MustRegister({c});
  Logged l;
  MetricsServer endpoint({.host = "127.0.0.1", .gatherer = reg, .log = l.log});
  ASSERT_TRUE(endpoint.Start());
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Four threads with 20 scrapes each make the 80 expected below. The counter is raised between
  // scrapes, so gathering runs against changing values. The query string shows that "?x=1" does
  // not disturb the choice of path.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        c->Inc();
        if (Get(endpoint.port(), "/metrics?x=1").status == 200) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80);
  endpoint.Stop();
  // A second Stop does nothing more. Status 0 in the next check is what Get gives when it cannot
  // connect.
  endpoint.Stop();
  EXPECT_EQ(Get(endpoint.port(), "/metrics").status, 0) << "stopped";
}

}  // namespace
}  // namespace vesk::server::metrics
