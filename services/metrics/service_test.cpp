// The metrics service: on veskd serve through its metrics endpoint, in a
// daemon of this process for the completion times, and on its own beside
// such a daemon for the certificate notices.
#include "services/metrics/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "client/api/control/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "client/logger/writer.h"
#include "client/tools/keys.h"
#include "sentry/client.h"
#include "sentry/hub.h"
#include "sentry/testing/store_server.h"
#include "server/server.h"
#include "server/testing/http.h"
#include "services/testing/fragments.h"
#include "services/testing/http.h"
#include "services/testing/inprocess.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"
#include "services/tools/actor_map.h"
#include "metrics/text.h"
#include "storage/account_storage.h"
#include "storage/process_storage.h"
#include "storage/records.h"
#include "testutils/pki/pki.h"

namespace vesk::metrics {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using server::testing::HTTPGet;
using services::testing::Sample;
using server::testing::Has;

// Counts matches that don't overlap, since each search resumes past the end of the last one: "aa"
// is found twice in "aaaa", at 0 and at 2. The part must not be empty, or the position would never
// advance and the loop would not end.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A stored process of the emitter on the pipeline.
api::UUID NewProcess(storage::ProcessStorage& ps, const api::UUID& emitter, const api::UUID& pipeline) {
  // The trigger envelope gets a fresh identifier only; no envelope is stored here. The source
  // output names the emitter "E", so callers need a pipeline whose emitter has that name.
  storage::Process p;
  p.TriggerEmitterID = emitter;
  p.TriggerEnvelopeID = services::testing::NewID();
  p.PipelineID = pipeline;
  p.SourceOutput = {"E", "default"};
  auto id = ps.CreateProcess(utils::Context::Background(), p);
  EXPECT_TRUE(id.ok()) << id.error().message();
  // gtest's ASSERT macros can't be used in a function that returns a value, so a failed creation
  // is recorded above with EXPECT and the caller goes on with a default UUID.
  return id.ok() ? *id : api::UUID();
}

// Runs the daemon through serve and reads its metrics over HTTP as a scraper would. What a test
// stores through storages_ before Serve is there when the daemon starts.
class MetricsServeTest : public services::testing::ServeFixture {
 protected:
  MetricsServeTest() : ServeFixture("/tmp/vesk-metricsvc.") {}
  // A status other than 200 is recorded as a test failure even when a later scrape succeeds, so
  // call this only once the endpoint is up.
  std::string Scrape() {
    auto r = HTTPGet(port_, "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // Scrapes until cond holds of the exposition; the last one read.
  bool ScrapeUntil(const std::function<bool(const std::string&)>& cond, std::string& text) {
    // The assignment inside the call puts each exposition in text before cond sees it. After a
    // timeout the caller can therefore print the last one, and after success it holds the very
    // text that met the condition.
    return Eventually([&] { return cond(text = Scrape()); }, 30s);
  }
  // Picked when the fixture is built, and gtest builds one fixture per test, so the daemon's flags
  // and the scrapes agree on the port within a test.
  int port_ = services::testing::FreePort();
};

TEST_F(MetricsServeTest, BusMetricsOnTheEndpoint) {
  // Made before serve, so that the first certificate check sees it.
  auto acc = NewAccount("acc", vesk::Account::ACTOR,
                        {{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER}, {"C", vesk::Actor::CONSUMER}});
  ASSERT_TRUE(acc);
  auto line = services::testing::ActivatePipeline(*storages_, "line",
                                                  services::testing::LinePipeline("E", "W", "C", "vesk.test"));
  ASSERT_TRUE(line.ok()) << line.error().message();
  const api::UUID pipelineID = *line;
  // All three share the emitter, pipeline and status, so they fall in one group of the process
  // count: the last check of this test expects a single series with the value 3.
  for (int i = 0; i < 3; ++i) NewProcess(*storages_->processes, acc->ActorID("E"), pipelineID);
  // Read from the database rather than written as a constant, and as a double because sample
  // values are compared with it further down. The assertion after it makes sure no other process
  // is stored.
  const double processes = std::stod(storages_->Raw("SELECT count(*) FROM process"));
  ASSERT_EQ(processes, 3);

  // A delay hint of 0: every scrape asks for a collection at once.
  Serve({"--metrics-http-host", "127.0.0.1", "--metrics-http-port", std::to_string(port_), "--metrics-delay-hint",
         "0s"});
  ASSERT_FALSE(acc->Connect(At()));
  // Nothing about the bus can be expected in a scrape before the metrics service runs; its first
  // log line is the sign awaited here.
  ASSERT_TRUE(WaitForLog("\"service\":\"metrics\"")) << Log();

  std::string m;
  // The storage series may be missing from the first scrapes. Both types have to appear in the
  // same exposition, because the checks that follow all read this one m.
  ASSERT_TRUE(ScrapeUntil([&](const std::string& t) { return Has(t, "type=\"envelope\"") && Has(t, "type=\"log\""); }, m))
      << m;

  for (const char* ca : {"server-ca", "client-ca"}) {
    const double days = Sample(m, std::string("vesk_server_days_to_certificate_expiration{name=\"") + ca + "\"}");
    EXPECT_GT(days, 1) << ca << "\n" << m;
  }
  EXPECT_GT(Sample(m, R"(vesk_server_account_days_to_certificate_expiration{name="acc"})"), 0) << m;
  EXPECT_TRUE(Has(m, "# HELP vesk_server_days_to_certificate_expiration Days until a server certificate expiration\n"))
      << m;
  // Every storage under one HELP and TYPE.
  EXPECT_EQ(Count(m, "# HELP vesk_storage_count Number of items in the storage\n# TYPE vesk_storage_count gauge\n"), 1u)
      << m;
  // A repeated TYPE line for one metric name is invalid in the text format, which is what separate
  // storages each writing their own header would produce. Hence exactly one, however many storages
  // there are.
  EXPECT_EQ(Count(m, "# TYPE vesk_storage_size gauge\n"), 1u) << m;
  for (const char* type : {"envelope", "log"}) {
    for (const char* name : {"vesk_storage_count", "vesk_storage_size"}) {
      // The leading newline ties the name to the start of a line, so HELP and TYPE lines can't
      // match. Other labels may come before type, which must be the last one, and the value must
      // start with a digit, which rules out NaN and negative numbers.
      EXPECT_TRUE(std::regex_search(m, std::regex(std::string("\n") + name + "\\{[^}]*type=\"" + type + "\"\\} [0-9]")))
          << name << type << "\n" << m;
    }
  }

  // Online status: a worker, not an emitter.
  auto& sentinel = acc->bus.api->Sentinel;
  // Errors convert to true when set, so ASSERT_FALSE means the call succeeded. The emitter reports
  // first: by the time the worker's later changes have shown in a scrape, the emitter's missing
  // series means something.
  ASSERT_FALSE(sentinel->ActorReady(acc->ActorID("E").String()));
  ASSERT_FALSE(sentinel->ActorReady(acc->ActorID("W").String()));
  const std::string w = R"(vesk_server_actor_online_status{name="W"})";
  // The 1 has to be seen before the worker leaves. If it left at once, the wait for 0 could pass
  // without the gauge ever having shown the worker online.
  ASSERT_TRUE(ScrapeUntil([&](const std::string& t) { return Sample(t, w) == 1; }, m)) << m;
  ASSERT_FALSE(sentinel->ActorLeaving(acc->ActorID("W").String()));
  ASSERT_TRUE(ScrapeUntil([&](const std::string& t) { return Sample(t, w) == 0; }, m)) << m;
  EXPECT_FALSE(Has(m, R"(vesk_server_actor_online_status{name="E"})")) << m;
  EXPECT_TRUE(Has(m, "# HELP vesk_server_actor_online_status Consumer/worker online status. 0 if the actor is "
                     "offline, 1 if the actor is online\n"))
      << m;

  // promtool reads it all; its only findings are lint notes on the names
  // the bus keeps.
  const std::string file = dir_ + "/metrics.txt", out = dir_ + "/promtool.out";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before promtool opens it.
  std::ofstream(file) << m;
  ASSERT_EQ(access("/usr/bin/promtool", X_OK), 0) << "promtool (Debian package prometheus) is not installed";
  // Runs through the shell for the redirections, and 2>&1 after the output file sends the error
  // stream there too. The result is a wait status, not an exit code, so it is decoded with
  // WIFEXITED and WEXITSTATUS below.
  const int st = std::system(("/usr/bin/promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  const std::string findings = server::testing::ReadFile(out);
  EXPECT_FALSE(Has(findings, "error while linting")) << findings;
  std::istringstream lines(findings);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Anchored at both ends, so a finding passes only when the whole line is one of these. A new
    // metric whose name or unit promtool objects to fails here until it is renamed or added to the
    // list.
    static const std::regex kAllowed(
        "^((nats_server_varz_(total_connections|msg_in|msg_out|bytes_in|bytes_out)|busrpc_client_calls_count|"
        "busrpc_server_requests_count) counter metrics should have \"_total\" suffix|"
        "(busrpc_client_calls|busrpc_server_requests|vesk_storage|vesk_process)_count non-histogram and "
        "non-summary metrics should not have \"_count\" suffix|"
        "vesk_server_(account_)?days_to_certificate_expiration use base unit \"seconds\" instead of \"days\")$");
    EXPECT_TRUE(std::regex_search(line, kAllowed)) << "promtool: " << line;
  }
  // promtool exits with 3 when it could read the input but has lint findings, and the loop above
  // has already checked those line by line. Another code, or an end by signal, fails.
  EXPECT_TRUE(WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 3)) << findings;

  // The process summary, once the daemon serves it.
  const std::string processSeries = R"(vesk_storage_count{implementation="default",name="default",type="process"})";
  // The wait can end in two ways: the daemon logs that the query is not implemented, or the series
  // reaches the stored number of processes. The flag keeps which one it was, so that only the
  // first leads to a skip.
  bool unserved = false;
  ASSERT_TRUE(ScrapeUntil(
      [&](const std::string& t) {
        unserved = Has(Log(), "failed to query the process summary") && Has(Log(), "not implemented");
        return unserved || Sample(t, processSeries) == processes;
      },
      m))
      << m;
  if (unserved) {
    // Skipping returns from the test at once; failures recorded by the earlier checks still count.
    GTEST_SKIP() << "Process.QuerySummary is not served by this build: no process counts";
  } else {
    // The status is left open because the test never sets one, while the other labels are fixed:
    // version "1" of the pipeline, emitter "E", nothing acknowledged. The newline after the 3
    // keeps a value such as 30 from matching.
    EXPECT_TRUE(std::regex_search(
        m, std::regex(R"(\nvesk_process_count\{emitter="E",pipeline="line",pipeline_version="1",)"
                      R"(result_acked="false",status="[A-Z]+"\} 3\n)")))
        << m;
    EXPECT_TRUE(Has(m, "# HELP vesk_process_count Number of process in the bus\n# TYPE vesk_process_count gauge\n"))
        << m;
  }

}

// The daemon lives in the test's own process, so a test can change processes through the daemon's
// own storage object and then look at what its endpoint serves.
class MetricsInProcessTest : public services::testing::InProcessFixture {
 protected:
  void StartWithMetrics() {
    StartDaemon({.control = true, .metricsPort = port_, .metrics = true});
  }
  int port_ = services::testing::FreePort();
};

TEST_F(MetricsInProcessTest, CompletionTimeOfEndedProcesses) {
  StartWithMetrics();
  auto acc = NewAccount("acc", vesk::Account::ACTOR, {{"E", vesk::Actor::EMITTER}, {"W"}, {"C", vesk::Actor::CONSUMER}});
  ASSERT_TRUE(acc);
  auto pipelineID = services::testing::ActivatePipeline(*storages_, "line",
                                                        services::testing::LinePipeline("E", "W", "C", "vesk.test"));
  ASSERT_TRUE(pipelineID.ok()) << pipelineID.error().message();
  // The daemon's own storage: its status changes become Process events.
  auto& ps = *daemon_->Server().ProcessStorage();
  const auto ctx = utils::Context::Background();
  const api::UUID done = NewProcess(ps, acc->ActorID("E"), *pipelineID);
  const api::UUID running = NewProcess(ps, acc->ActorID("E"), *pipelineID);
  // Changed before the other process on purpose: once the later DONE has shown in a scrape, the
  // absence of a RUNNING series can be checked with some meaning.
  ASSERT_FALSE(ps.SetStatus(ctx, running, vesk::Process::RUNNING, "set by the test"));
  ASSERT_FALSE(ps.SetStatus(ctx, done, vesk::Process::DONE, "set by the test"));

  // Stops inside the status value, so that a status can be appended, followed by its closing quote
  // and, for a quantile line, the quantile label.
  const std::string prefix =
      R"(vesk_process_completion_time_seconds{emitter="E",pipeline="line",pipeline_version="1",status=")";
  std::string m;
  ASSERT_TRUE(Eventually([&] {
    // Fetched without checking the status, so a scrape that fails is simply tried again instead of
    // failing the test.
    m = HTTPGet(port_, "/metrics").body;
    return Sample(m, prefix + "DONE\"}_count") == 1 || Has(m, prefix + "DONE\",quantile=\"0.9\"}");
  }, 30s)) << m;
  EXPECT_TRUE(Has(m, prefix + "DONE\",quantile=\"0.9\"} ")) << m;
  EXPECT_TRUE(Has(m, prefix + "DONE\",quantile=\"0.99\"} ")) << m;
  EXPECT_EQ(Sample(m, R"(vesk_process_completion_time_seconds_count{emitter="E",pipeline="line",pipeline_version="1",status="DONE"})"), 1) << m;
  // The running process added nothing.
  EXPECT_FALSE(Has(m, prefix + "RUNNING")) << m;
  EXPECT_TRUE(Has(m, "# HELP vesk_process_completion_time_seconds Process completion time, in seconds\n")) << m;
  // Served merged with the daemon's own metrics.
  EXPECT_TRUE(Has(m, "vesk_server_info{")) << m;
  // With merging on, the service's metrics are part of /metrics and there is no separate path for
  // them. The next test covers the opposite setting.
  EXPECT_EQ(HTTPGet(port_, "/metrics/global").status, 404);
}

TEST_F(MetricsInProcessTest, ServedApartWithoutMerging) {
  StartDaemon({.control = true, .metricsPort = port_, .metrics = true, .mergeGlobal = false});
  const std::string series = R"(vesk_server_days_to_certificate_expiration{name="server-ca"})";
  // Read once, with no retry, so the certificate gauge must already be set when StartDaemon
  // returns. The checks then go both ways: each endpoint has its own series and lacks the other's.
  auto global = HTTPGet(port_, "/metrics/global");
  ASSERT_EQ(global.status, 200) << global.body;
  EXPECT_GT(Sample(global.body, series), 1) << global.body;
  EXPECT_FALSE(Has(global.body, "vesk_server_info{")) << global.body;
  auto own = HTTPGet(port_, "/metrics");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_TRUE(Has(own.body, "vesk_server_info{")) << own.body;
  EXPECT_FALSE(Has(own.body, series)) << own.body;
}

// The service on its own beside a daemon, with the certificates and
// intervals of each case.
class CertificateNoticeTest : public services::testing::InProcessFixture {
 protected:
  void SetUp() override {
    InProcessFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before a daemon is started.
    if (IsSkipped() || HasFatalFailure()) return;
    StartDaemon({.control = true});
  }
  void TearDown() override {
    // The service uses the daemon's connection, so it is shut down and released before the base
    // class takes the daemon down. It is null when a test stopped before creating it.
    if (service_) service_->Shutdown();
    service_.reset();
    InProcessFixture::TearDown();
  }
  // The options take DER bytes while the test PKI hands out PEM, hence the conversion. A failed
  // one is recorded as a test failure.
  static std::string DERUntil(utils::Time not_after) {
    auto der = tools::ParsePEM("CERTIFICATE", testutils::MakeCAUntil(not_after).cert_pem);
    EXPECT_TRUE(der.ok());
    return der.ok() ? *der : std::string();
  }
  // The two thresholds stay at zero, so the defaults apply: 28 days for a warning and 7 for an
  // error. A failed assertion leaves only this helper, not the test that called it.
  void StartService(std::string server_der, std::string client_der, std::shared_ptr<const sentry::Hub> hub = nullptr) {
    Options o;
    o.Common.Conn = daemon_->Conn();
    o.Common.Logger = logger::BaseLogger(log_);
    // Twenty milliseconds instead of a minute and an hour, so that a test can see several rounds
    // of checks and notices within its wait.
    o.CertificateExpirationCheckInterval = 20ms;
    o.CertificateExpirationNotifyInterval = 20ms;
    o.ServerCA = std::move(server_der);
    o.ClientCA = std::move(client_der);
    o.Hub = std::move(hub);
    auto s = NewService(utils::Context::Background(), std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Stored before Startup, so that TearDown shuts the service down even when Startup fails
    // halfway.
    service_ = *s;
    ASSERT_FALSE(service_->Startup());
  }
  // Matches the raw JSON lines, in which quotes inside a message are escaped. That is why the
  // expected texts are raw strings containing \".
  std::vector<std::string> Lines(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : log_->Lines()) {
      if (Has(l, part)) out.push_back(l);
    }
    return out;
  }
  // Reads the service's registry directly, since no metrics endpoint is set up for this fixture's
  // daemon.
  std::string Gathered() {
    std::string text;
    EXPECT_FALSE(GatherText(*service_->GetGatherer(), text));
    return text;
  }

  std::shared_ptr<logger::BufferWriter> log_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<Service> service_;
};

TEST_F(CertificateNoticeTest, LevelsByTimeLeftInTheLog) {
  const auto now = utils::Time::Now();
  // Twenty days lie between the thresholds of 7 and 28, three days below both. The extra hour
  // keeps the whole days at 20 and 3 while the test runs; without it they would drop to 19 and 2
  // at once.
  StartService(DERUntil(now.Add(24h * 20 + 1h)), DERUntil(now.Add(24h * 3 + 1h)));
  const std::string warn = R"(Certificate \"server-ca\" is about to expire. Time remaining: 20 days)";
  const std::string err = R"(Certificate \"client-ca\" is about to expire. Time remaining: 3 days)";
  // Repeated each period.
  ASSERT_TRUE(Eventually([&] { return Lines(warn).size() >= 2 && Lines(err).size() >= 2; })) << log_->Contents();
  for (const auto& l : Lines(warn)) {
    // Without a hub, a certificate in the warning range is logged at info level, not at a warning
    // level.
    EXPECT_TRUE(Has(l, R"("level":"info")")) << l;
    EXPECT_TRUE(Has(l, R"("service":"metrics")")) << l;
  }
  for (const auto& l : Lines(err)) EXPECT_TRUE(Has(l, R"("level":"error")")) << l;
  // The gauges follow each certificate.
  const std::string m = Gathered();
  const double server = Sample(m, R"(vesk_server_days_to_certificate_expiration{name="server-ca"})");
  const double client = Sample(m, R"(vesk_server_days_to_certificate_expiration{name="client-ca"})");
  // The gauge keeps the fraction that the notice drops: the extra hour is 1/24, about 0.04 of a
  // day, so the values are near 20.04 and 3.04.
  EXPECT_GT(server, 20.0);
  EXPECT_LT(server, 20.1);
  EXPECT_GT(client, 3.0);
  EXPECT_LT(client, 3.1);
}

TEST_F(CertificateNoticeTest, ExpiredIsFatalWithNegativeDaysAndThirtyDaysIsQuiet) {
  const auto now = utils::Time::Now();
  // The first certificate ended 49 hours ago, about -2.04 days, and days are rounded down in the
  // notice, giving -3. The second has just over 30 days left, beyond the 28 of the warning
  // threshold.
  StartService(DERUntil(now.Add(-24h * 2 - 1h)), DERUntil(now.Add(24h * 30 + 1h)));
  const std::string fatal = R"(Certificate \"server-ca\" is about to expire. Time remaining: -3 days)";
  ASSERT_TRUE(Eventually([&] { return Lines(fatal).size() >= 2; })) << log_->Contents();
  // At error level: the fatal level would end the daemon.
  for (const auto& l : Lines(fatal)) EXPECT_TRUE(Has(l, R"("level":"error")")) << l;
  // Looked at only after two notices for the server CA, which gave one for the client CA the time
  // to appear.
  EXPECT_TRUE(Lines("client-ca").empty()) << log_->Contents();
  const double client = Sample(Gathered(), R"(vesk_server_days_to_certificate_expiration{name="client-ca"})");
  EXPECT_GT(client, 30);
  EXPECT_LT(client, 30.1);
  // The gauge isn't rounded: about -2.04 here, where the notice says -3.
  EXPECT_LT(Sample(Gathered(), R"(vesk_server_days_to_certificate_expiration{name="server-ca"})"), -2);
}

TEST_F(CertificateNoticeTest, NoCertificateNothing) {
  // An account without certificate beside one with.
  auto with = NewAccount("signed", vesk::Account::USER);
  ASSERT_TRUE(with);
  // Stored directly and left pending, with no certificate set, unlike the account made by
  // NewAccount.
  vesk::Account bare;
  bare.set_name("bare");
  bare.set_type(vesk::Account::USER);
  bare.set_status(vesk::Account::PENDING);
  ASSERT_TRUE(storages_->accounts->Create(utils::Context::Background(), bare).ok());
  // A server CA warned about proves the notify periods pass; no client CA.
  StartService(DERUntil(utils::Time::Now().Add(24h * 20 + 1h)), "");
  ASSERT_TRUE(Eventually([&] { return Lines("server-ca").size() >= 3; })) << log_->Contents();
  // The signed account's certificate (30 days) is gauged, not warned about.
  EXPECT_GT(Sample(Gathered(), R"(vesk_server_account_days_to_certificate_expiration{name="signed"})"), 0)
      << Gathered();
  const std::string m = Gathered();
  // The signed account's gauge has been seen by now, so the accounts were gone through and this
  // one was passed over.
  EXPECT_FALSE(Has(m, R"(name="bare")")) << m;
  EXPECT_FALSE(Has(m, R"(vesk_server_days_to_certificate_expiration{name="client-ca"})")) << m;
  // Only the server CA and the signed account (its short certificate).
  EXPECT_EQ(Lines("is about to expire").size(), Lines("server-ca").size() + Lines("Account signed").size())
      << log_->Contents();
  // A certificate failure is logged with an empty message: none here.
  EXPECT_TRUE(Lines("bare").empty()) << log_->Contents();
  EXPECT_TRUE(Lines(R"("message":"")").empty()) << log_->Contents();
}

TEST_F(CertificateNoticeTest, NoticesThroughTheHub) {
  sentry::testing::StoreServer store;
  auto client = sentry::Client::New({.dsn = store.Dsn()});
  ASSERT_TRUE(client.ok()) << client.error().message();
  (*client)->Start();
  // The client moves into the hub here and the result no longer holds it, so it has to be started
  // before this line.
  auto hub = std::make_shared<sentry::Hub>(std::shared_ptr<sentry::Client>(std::move(*client)), sentry::Scope{});
  const auto now = utils::Time::Now();
  // One hour past the end is about -0.04 days, which rounds down to -1, so a certificate that has
  // just expired never reads as 0 days remaining.
  StartService(DERUntil(now.Add(24h * 20 + 1h)), DERUntil(now.Add(-1h)), hub);
  std::vector<nlohmann::json> events;
  ASSERT_TRUE(Eventually([&] {
    // Replaced on each try, so the loop after the wait checks the same events that ended it. A
    // comparison adds 0 or 1 to its counter, and an event without a level adds to neither.
    events = store.Events();
    int warnings = 0, fatals = 0;
    for (const auto& e : events) {
      warnings += e.value("level", "") == "warning";
      fatals += e.value("level", "") == "fatal";
    }
    return warnings >= 2 && fatals >= 2;
  })) << events.size();
  for (const auto& e : events) {
    if (e.value("level", "") == "warning") {
      EXPECT_EQ(e["message"], "Certificate \"server-ca\" is about to expire. Time remaining: 20 days") << e.dump();
      EXPECT_EQ(e["extra"]["name"], "server-ca") << e.dump();
      EXPECT_EQ(e["extra"]["days-remaining"], 20) << e.dump();
    } else {
      // Whatever isn't a warning must be fatal, so an event of another level fails here. Through
      // the hub an expired certificate is reported as fatal, whereas the log gets it at error
      // level.
      EXPECT_EQ(e["level"], "fatal") << e.dump();
      EXPECT_EQ(e["extra"]["name"], "client-ca") << e.dump();
      EXPECT_EQ(e["extra"]["days-remaining"], -1) << e.dump();
    }
  }
  // Nothing in the log with a hub.
  EXPECT_TRUE(Lines("is about to expire").empty()) << log_->Contents();
}

TEST_F(CertificateNoticeTest, CompletionTimesAndOnlineGaugeByEvent) {
  StartService("", "");
  // An ended process of a pipeline and emitter nobody knows: their
  // identifiers stand in for the names.
  const api::UUID pipeline = services::testing::NewID(), emitter = services::testing::NewID();
  // Builds a process event whose creation lies age in the past, which is what the completion time
  // is measured from. Each event has a new process identifier but the same pipeline and emitter,
  // so the labels differ only by status.
  auto event = [&](vesk::Process_Status status, std::chrono::milliseconds age) {
    vesk::CoreEvent ev;
    ev.set_name("status");
    auto* p = ev.mutable_process();
    p->set_id(services::testing::NewID().ToBytes());
    p->set_pipelineid(pipeline.ToBytes());
    p->set_triggeremitterid(emitter.ToBytes());
    p->set_status(status);
    const auto created = std::chrono::system_clock::now() - age;
    // The timestamp wants whole seconds and the rest apart: 1,500,000,000 ns become 1 s and
    // 500,000,000 ns. The rest stays below a billion and so fits an int32_t.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count();
    p->mutable_createdat()->set_seconds(ns / 1000000000);
    p->mutable_createdat()->set_nanos(static_cast<int32_t>(ns % 1000000000));
    return ev;
  };
  // Of these three only DONE ends a process, so a single observation is expected although all have
  // the same age.
  service_->handleCoreEventsProcess(event(vesk::Process::DONE, 2500ms));
  service_->handleCoreEventsProcess(event(vesk::Process::RUNNING, 2500ms));
  service_->handleCoreEventsProcess(event(vesk::Process::PAUSED, 2500ms));
  const std::string labels = "emitter=\"" + emitter.String() + "\",pipeline=\"" + pipeline.String() +
                             "\",pipeline_version=\"\",status=\"DONE\"";
  std::string m = Gathered();
  EXPECT_EQ(Sample(m, "vesk_process_completion_time_seconds_count{" + labels + "}"), 1) << m;
  const double sum = Sample(m, "vesk_process_completion_time_seconds_sum{" + labels + "}");
  // The process was 2.5 s old when the event was built, so the sum can't be lower. The 60 s on top
  // leave room for a slow run.
  EXPECT_GE(sum, 2.5) << m;
  EXPECT_LT(sum, 2.5 + 60) << m;
  EXPECT_FALSE(Has(m, "RUNNING")) << m;
  EXPECT_FALSE(Has(m, "PAUSED")) << m;
  service_->handleCoreEventsProcess(event(vesk::Process::ERROR, 0ms));
  // Dropping the last 5 characters, DONE and its quote, leaves the labels open at the status
  // value, where ERROR is put instead.
  EXPECT_EQ(Sample(Gathered(), "vesk_process_completion_time_seconds_count{" +
                                   labels.substr(0, labels.size() - 5) + "ERROR\"}"),
            1)
      << Gathered();

  // Emitters change no gauge; a worker going offline shows 0.
  service_->updateActorOnlineStatus({services::testing::NewID(), "E", vesk::Actor::EMITTER, true});
  service_->updateActorOnlineStatus({services::testing::NewID(), "W", vesk::Actor::WORKER, true});
  service_->updateActorOnlineStatus({services::testing::NewID(), "C", vesk::Actor::CONSUMER, true});
  m = Gathered();
  EXPECT_FALSE(Has(m, R"(vesk_server_actor_online_status{name="E"})")) << m;
  EXPECT_EQ(Sample(m, R"(vesk_server_actor_online_status{name="W"})"), 1) << m;
  EXPECT_EQ(Sample(m, R"(vesk_server_actor_online_status{name="C"})"), 1) << m;
  // Another identifier with the same name: the gauge is labelled by name alone, so this turns the
  // worker's existing series to 0 rather than adding one.
  service_->updateActorOnlineStatus({services::testing::NewID(), "W", vesk::Actor::WORKER, false});
  EXPECT_EQ(Sample(Gathered(), R"(vesk_server_actor_online_status{name="W"})"), 0);
}

// Needs no daemon: creating the service parses the certificates and fills in the defaults, and no
// connection is given because Startup is not called.
TEST(MetricsService, UnreadableCertificateFailsCreation) {
  auto log = std::make_shared<logger::BufferWriter>();
  Options o;
  o.Common.Logger = logger::BaseLogger(log);
  o.ServerCA = "not a certificate";
  auto s = NewService(utils::Context::Background(), o);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Has(log->Contents(), "Could not parse server ca")) << log->Contents();
  // Cleared so that creation gets as far as the client certificate. The options are passed by
  // copy, so the same object serves each case.
  o.ServerCA.clear();
  o.ClientCA = "still not";
  EXPECT_FALSE(NewService(utils::Context::Background(), o).ok());
  EXPECT_TRUE(Has(log->Contents(), "Could not parse client ca")) << log->Contents();
  // Defaults.
  o.ClientCA.clear();
  auto ok = NewService(utils::Context::Background(), o);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)->ShutdownTimeout(), 1ms);
  EXPECT_EQ((*ok)->Opts().CertificateExpirationCheckInterval, 60s);
  EXPECT_EQ((*ok)->Opts().CertificateExpirationNotifyInterval, 1h);
  EXPECT_EQ((*ok)->Opts().CertificateExpirationWarningThreshold, 24h * 28);
  EXPECT_EQ((*ok)->Opts().CertificateExpirationErrorThreshold, 24h * 7);
}

}  // namespace
}  // namespace vesk::metrics
