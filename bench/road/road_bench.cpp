// The road of an envelope through the built veskd on a durable PostgreSQL
// cluster (fsync, synchronous_commit and full_page_writes on), each line
// beside what it is measured against in the same run:
//  - 1 KiB E->C and E->W->C at 1, 8 and 32 emitters in closed loop:
//    envelopes/s to DONE, p50/p99, and per envelope the commits (and
//    rollbacks) of the daemon's database and its top-level statements
//    (BEGIN among them); beside single-row 1 KiB INSERT commits on the same
//    cluster at the same concurrency and beside nats-server's JetStream
//    doing the same stages;
//  - one envelope of 130 items of 768 KiB E->W->C: seconds and MB/s beside
//    NATS request/reply of the same bytes over TLS and beside the same rows
//    written as autocommit bytea INSERTs (once and twice); veskd's peak
//    resident size during it against the idle daemon;
//  - a soak of the 1 KiB E->W->C line: veskd's resident size at its start,
//    at each tenth of it and at its end.
// One account: the emitter through the client library, W the echo test
// actor and C the succeed test actor. Every connection is on loopback.
// The statement counts start at 0 before each line; the transactions are
// the difference of pg_stat_database's counters read after the daemon's
// sessions reported them (11 s after the line, while the anchors run);
// what the idle daemon does meanwhile (its sweepers), measured at the
// start, is taken off. The write transactions (those that must reach the
// disk) are the transaction IDs the cluster gave out during the line:
// pg_stat_database's commits count every statement run outside a
// transaction as one, reads too.
//
// Settings (environment):
//   VESK_ROAD_EMITTERS        emitter counts of the 1 KiB lines ("1,8,32")
//   VESK_ROAD_SECONDS         measured seconds of each 1 KiB line (30)
//   VESK_ROAD_WARM_SECONDS    warm-up before each (3)
//   VESK_ROAD_ANCHOR_SECONDS  measured seconds of each anchor (5)
//   VESK_ROAD_BIG_ITEMS       items of 768 KiB of the large envelope (130)
//   VESK_ROAD_SOAK_SECONDS    the soak (600; 0 leaves it out)
//   VESK_ROAD_SOAK_EMITTERS   its emitters (8)
//   VESK_ROAD_LINES           which lines, of "ec,ewc,big,soak" (all)
//   VESK_ROAD_TOP             after each counted line, its n most called
//                             statements per envelope, and the n most
//                             planned ones (0)
//   VESK_ROAD_EXPLAIN         set: with those, the scans of the generic plan
//                             of each of the n most called statements
// The defaults take about 17 minutes, 10 of them the soak. A quick run of
// every line in about two minutes (one line, VESK_ROAD_LINES=ewc, in one):
//   VESK_ROAD_EMITTERS=8 VESK_ROAD_SECONDS=5 VESK_ROAD_WARM_SECONDS=1 VESK_ROAD_ANCHOR_SECONDS=2
//   VESK_ROAD_BIG_ITEMS=30 VESK_ROAD_SOAK_SECONDS=10
// Per envelope each 1 KiB line also prints the statements the planner
// planned and the planning and execution time (pg_stat_statements with
// track_planning), the messages the embedded NATS server took in and sent
// out (its /varz counters), and the threads veskd created (counted by a
// preloaded pthread_create wrapper, vesk_thread_count); beside it the
// mean latency of one single-row commit on the same cluster (pgbench -c1)
// and the line's p50 in units of it.
// Exits 1 when an envelope failed or did not end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/road/anchors.h"
#include "bench/road/closed_loop.h"
#include "client/actor.h"
#include "client/client.h"
#include "client/emission.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "services/testing/actors.h"
#include "services/testing/client.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"
#include "server/testing/http.h"
#include "testutils/pg/cluster.h"
#include "testutils/pg/pg.h"
#include "testutils/pg/statements.h"

namespace {

using namespace std::chrono_literals;
namespace st = vesk::services::testing;
namespace road = vesk::bench::road;
using vesk::utils::Context;
using vesk::utils::Error;
using Clock = std::chrono::steady_clock;

// Sessions report their statistics once idle, within 10 s.
constexpr auto kSettle = 11s;
constexpr size_t kItemBytes = 768 * 1024;
constexpr char kEC[] = "road.ec", kEWC[] = "road.ewc";

// What an interrupted bench leaves running: it is ended with the bench.
std::atomic<pid_t> g_veskd{-1}, g_nats{-1}, g_postmaster{-1};

void OnSignal(int sig) {
  if (const pid_t p = g_veskd.load(); p > 0) ::kill(p, SIGKILL);
  if (const pid_t p = g_nats.load(); p > 0) ::kill(p, SIGKILL);
  // An immediate shutdown.
  if (const pid_t p = g_postmaster.load(); p > 0) ::kill(p, SIGQUIT);
  ::_exit(128 + sig);
}

void EndChildrenOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int64_t Setting(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

double SettingSeconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtod(v, nullptr);
}

struct Settings {
  std::vector<int> emitters{1, 8, 32};
  double seconds = 30, warm = 3, anchor = 5;
  int big_items = 130;
  double soak = 600;
  int soak_emitters = 8;
  std::string lines = "ec,ewc,big,soak";
  int top = 0;

  static Settings FromEnvironment() {
    Settings s;
    if (const char* v = std::getenv("VESK_ROAD_EMITTERS"); v != nullptr && *v != '\0') {
      s.emitters.clear();
      std::stringstream in(v);
      for (std::string n; std::getline(in, n, ',');) {
        const int k = std::atoi(n.c_str());
        if (k > 0) s.emitters.push_back(std::min(k, 256));
      }
    }
    s.seconds = SettingSeconds("VESK_ROAD_SECONDS", s.seconds);
    s.warm = SettingSeconds("VESK_ROAD_WARM_SECONDS", s.warm);
    s.anchor = SettingSeconds("VESK_ROAD_ANCHOR_SECONDS", s.anchor);
    s.big_items = static_cast<int>(Setting("VESK_ROAD_BIG_ITEMS", s.big_items));
    s.soak = SettingSeconds("VESK_ROAD_SOAK_SECONDS", s.soak);
    s.soak_emitters = static_cast<int>(std::clamp<int64_t>(Setting("VESK_ROAD_SOAK_EMITTERS", 8), 1, 256));
    if (const char* v = std::getenv("VESK_ROAD_LINES"); v != nullptr && *v != '\0') s.lines = v;
    s.top = static_cast<int>(std::clamp<int64_t>(Setting("VESK_ROAD_TOP", 0), 0, 100));
    return s;
  }
  bool Runs(const std::string& line) const { return ("," + lines + ",").find("," + line + ",") != std::string::npos; }
  int MostEmitters() const {
    int n = soak_emitters;
    for (int e : emitters) n = std::max(n, e);
    return n;
  }
  // Twice the emitters: with as many, a call beyond them was refused as too
  // busy now and then, and the actors are not what is measured.
  int ActorWorkers() const { return 2 * MostEmitters(); }
};

// The database's own counters for the daemon's database.
// With the embedded server's and the daemon's own: messages in and out,
// threads created.
struct Counts {
  double commits = 0, rollbacks = 0, statements = 0, begins = 0;
  double writes = 0;  // write transactions (transaction IDs taken)
  double plans = 0, plan_ms = 0, exec_ms = 0;
  double msgs_in = 0, msgs_out = 0, threads = 0;
  Clock::time_point at;

  // Every count but `at`, for arithmetic over all of them.
  auto Fields() { return std::tie(commits, rollbacks, statements, begins, writes, plans, plan_ms, exec_ms, msgs_in, msgs_out, threads); }
};

template <class F>
Counts Combine(Counts a, Counts b, F f) {
  std::apply([&](auto&... x) { std::apply([&](auto&... y) { ((x = f(x, y)), ...); }, b.Fields()); }, a.Fields());
  a.at = {};
  return a;
}

Counts Minus(const Counts& a, const Counts& b) {
  return Combine(a, b, [](double x, double y) { return x - y; });
}

using Rates = Counts;  // per second

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string Count(int n, const std::string& what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

class Bench : public st::ServeFixture {
 public:
  // The cluster outlives the bench: the daemon's database is dropped on it.
  Bench(const vesk::testutils::PrivateCluster& cluster, Settings settings)
      : ServeFixture("/tmp/vesk-road-bench."), cluster_(cluster), s_(std::move(settings)) {
    admin_dsn_ = cluster_.admin_dsn();
  }
  void TestBody() override {}

  int Run() {
    SetUp();
    if (IsSkipped() || HasFailure()) return 1;
    if (!Start()) {
      Stop();
      for (const auto& f : failures_) std::fprintf(stderr, "road bench: %s\n", f.c_str());
      return 1;
    }
    std::printf(
        "road: veskd on a private PostgreSQL 15 cluster with fsync, synchronous_commit and full_page_writes on "
        "(counts from pg_stat_database and pg_stat_statements, top-level, BEGIN/COMMIT/ROLLBACK included, write "
        "transactions from the transaction IDs given out, less "
        "the idle daemon's rate); one account, emitter through the client library, W the echo and C the succeed "
        "test actor, each taking up to %d calls at once; 1 KiB envelopes of random bytes. JetStream anchor: %s, "
        "file store, TLS, publish with ack, up to 4 pullers of a durable pull consumer per stage, acks not awaited "
        "(its file store does not sync each message to disk, it syncs periodically; PostgreSQL here commits with "
        "fsync)\n",
        s_.ActorWorkers(), js_ ? js_->Version().c_str() : "not run (nats-server is not installed)");
    std::printf("road: idle daemon: %.2f commits/s, %.2f rollbacks/s, %.2f statements/s, %.2f write transactions/s\n",
                idle_.commits, idle_.rollbacks, idle_.statements, idle_.writes);
    std::fflush(stdout);
    if (s_.Runs("ec")) {
      for (int n : s_.emitters) OneKiBLine("E->C", kEC, n, false);
    }
    if (s_.Runs("ewc")) {
      for (int n : s_.emitters) OneKiBLine("E->W->C", kEWC, n, true);
    }
    if (s_.Runs("big") && s_.big_items > 0) BigLine();
    if (s_.Runs("soak") && s_.soak > 0) Soak();
    Stop();
    for (const auto& f : failures_) std::fprintf(stderr, "road bench: %s\n", f.c_str());
    return failures_.empty() ? 0 : 1;
  }

 private:
  bool Start() {
    // veskd counts the threads it creates; the daemon alone gets the
    // wrapper (pgbench and the bench itself do not).
    const std::string preload = std::getenv("LD_PRELOAD") ? std::string(std::getenv("LD_PRELOAD")) + ":" : "";
    ::setenv("LD_PRELOAD", (preload + VESK_ROAD_THREAD_COUNT).c_str(), 1);
    ::setenv("VESK_THREAD_COUNT_DIR", dir_.c_str(), 1);
    ServeWithMonitor();
    if (preload.empty()) {
      ::unsetenv("LD_PRELOAD");
    } else {
      ::setenv("LD_PRELOAD", preload.substr(0, preload.size() - 1).c_str(), 1);
    }
    ::unsetenv("VESK_THREAD_COUNT_DIR");
    g_veskd = pid_;
    if (HasFailure()) return false;
    ctl_ = ConnectOperator("road-admin", admin_);
    if (!ctl_) return false;
    acc_ = RegisterAccount("road", {{"roadE", vesk::Actor::EMITTER},
                                    {"roadW", vesk::Actor::WORKER},
                                    {"roadC", vesk::Actor::CONSUMER}});
    if (HasFailure()) return false;
    for (const auto& [name, graph] :
         {std::pair<std::string, std::string>{"road-ec", st::EmitterConsumerPipeline("roadE", "roadC", {kEC})},
          {"road-ewc", st::LinePipeline("roadE", "roadW", "roadC", kEWC)}}) {
      if (auto err = st::ActivatePipelineWith(*ctl_, name, graph)) return Fail("activating " + name + ": " + err.message());
    }
    vesk::Actor emitter;
    vesk::api::UUID w, c;
    for (const auto& a : acc_.registration.actorlist()) {
      if (a.name() == "roadE") emitter = a;
      if (a.name() == "roadW") w = vesk::api::MustUUIDFromBytes(a.id());
      if (a.name() == "roadC") c = vesk::api::MustUUIDFromBytes(a.id());
    }
    const st::ActorServing serving{static_cast<size_t>(s_.ActorWorkers()), false};
    auto wa = st::TestActor::Start(acc_.client, w, st::Behaviour::kEcho, serving);
    if (!wa.ok()) return Fail("starting W: " + wa.error().message());
    w_ = std::move(wa).value();
    const std::string cdir = dir_ + "/c";
    ::mkdir(cdir.c_str(), 0700);
    auto cbus = st::ConnectWithCertificate(At(), acc_.id, acc_.cert_pem, acc_.key_pem, cdir, "road-c");
    if (!cbus.ok()) return Fail("connecting C: " + cbus.error().message());
    c_bus_ = std::move(cbus).value();
    auto ca = st::TestActor::Start(c_bus_, c, st::Behaviour::kSucceed, serving);
    if (!ca.ok()) return Fail("starting C: " + ca.error().message());
    c_ = std::move(ca).value();

    // The emitter's client knows its emitter only: W and C are served here.
    st::RegisteredAccount only_e;
    only_e.name = acc_.name;
    only_e.id = acc_.id;
    only_e.key_pem = acc_.key_pem;
    only_e.cert_pem = acc_.cert_pem;
    only_e.registration = acc_.registration;
    only_e.registration.clear_actorlist();
    *only_e.registration.add_actorlist() = emitter;
    const std::string edir = dir_ + "/e";
    ::mkdir(edir.c_str(), 0700);
    auto o = st::ActorClientOptions(At(), only_e, {}, edir);
    if (!o.ok()) return Fail("emitter options: " + o.error().message());
    logs_ = std::make_shared<vesk::logger::BufferWriter>();
    const vesk::logger::Logger log(vesk::logger::BaseLogger(logs_).With().Str("app", "road-emitter").Logger().WithMinLevel(
        vesk::logger::Level::Warn));
    auto cl = vesk::client::NewClient(logs_, std::move(o).value(), log);
    if (!cl.ok()) return Fail("emitter client: " + cl.error().message());
    client_ = *cl;
    if (auto err = client_->Startup(true)) return Fail("emitter client start: " + err.message() + logs_->Contents());
    em_ = client_->GetActorByName("roadE");
    if (!em_) return Fail("the client has no emitter");

    auto anchor_db = vesk::testutils::TestDatabase::Create({.pgcrypto = false, .admin_dsn = cluster_.admin_dsn()});
    if (!anchor_db.ok()) return Fail("anchor database: " + anchor_db.error().message());
    anchor_db_ = std::move(anchor_db).value();
    auto ins = road::InsertAnchor::Open(anchor_db_->dsn(), s_.MostEmitters());
    if (!ins.ok()) return Fail(ins.error().message());
    insert_ = std::move(ins).value();
    if (road::JetStream::Installed()) {
      auto js = road::JetStream::Start();
      if (!js.ok()) return Fail("JetStream: " + js.error().message());
      js_ = std::move(js).value();
      g_nats = js_->Pid();
    }

    // Both roads work before anything is measured.
    std::mt19937_64 rng(7);
    for (const char* type : {kEC, kEWC}) {
      for (int i = 0; i < 3; ++i) {
        if (auto err = EmitOne(type, rng)) return Fail(std::string("a first envelope of ") + type + ": " + err.message());
      }
    }
    std::this_thread::sleep_for(kSettle);
    const Counts a = Snapshot(false);
    std::this_thread::sleep_for(kSettle);
    const Counts b = Snapshot(false);
    const double secs = std::chrono::duration<double>(b.at - a.at).count();
    const Counts d = Minus(b, a);
    idle_ = Combine(d, d, [secs](double x, double) { return x / secs; });
    return true;
  }

  void Stop() {
    g_nats = -1;
    g_veskd = -1;
    em_.reset();
    if (client_) client_->Shutdown();
    client_.reset();
    if (w_) w_->Stop();
    if (c_) c_->Stop();
    if (ctl_) ctl_->Close();
    ctl_.reset();
    js_.reset();
    insert_.reset();
    anchor_db_.reset();
    TearDown();
  }

  bool Fail(const std::string& why) {
    failures_.push_back(why);
    return false;
  }

  Error EmitOne(const std::string& type, std::mt19937_64& rng) {
    auto msg = vesk::envelope::NewBytesMessage(type, road::RandomBytes(rng, 1024));
    if (!msg.ok()) return msg.error();
    auto env = vesk::envelope::NewEnvelope({*msg});
    if (!env.ok()) return env.error();
    return EmitAndWait(*env, 60s);
  }

  Error EmitAndWait(std::shared_ptr<vesk::envelope::Envelope> env, Clock::duration limit) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto e = em_->Emit(ctx, env);
    if (!e.ok()) {
      cancel();
      return e.error();
    }
    Error ended = (*e)->WaitCompletion();
    (*e)->Close();
    cancel();
    return ended;
  }

  // The counters now; with `reset`, the statements' count starts at 0.
  Counts Snapshot(bool reset) {
    if (reset) {
      if (auto err = vesk::testutils::ResetStatements(cluster_.admin_dsn())) throw vesk::utils::Exception(err);
    }
    auto got = vesk::testutils::CountStatements(cluster_.admin_dsn(), db_->name());
    if (!got.ok()) throw vesk::utils::Exception(got.error());
    Counts c;
    c.commits = static_cast<double>(got->xact_commit);
    c.rollbacks = static_cast<double>(got->xact_rollback);
    c.statements = static_cast<double>(got->statements);
    c.begins = static_cast<double>(got->begins);
    c.writes = static_cast<double>(got->next_xid);
    c.plans = static_cast<double>(got->plans);
    c.plan_ms = got->plan_ms;
    c.exec_ms = got->exec_ms;
    const std::string varz = vesk::server::testing::HTTPGet(monitor_port_, "/varz").body;
    c.msgs_in = VarzField(varz, "in_msgs");
    c.msgs_out = VarzField(varz, "out_msgs");
    c.threads = static_cast<double>(ThreadsCreated());
    c.at = Clock::now();
    return c;
  }

  static double VarzField(const std::string& varz, const std::string& name) {
    std::smatch m;
    const std::regex re("\"" + name + "\":\\s*([0-9]+)");
    if (!std::regex_search(varz, m, re)) throw vesk::utils::Exception(vesk::utils::Error::New("no " + name + " in /varz"));
    return std::stod(m[1]);
  }

  // The threads veskd created so far, as its preloaded wrapper counts them.
  int64_t ThreadsCreated() {
    if (threads_ == nullptr) {
      const std::string path = dir_ + "/threads." + std::to_string(pid_);
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) throw vesk::utils::Exception(vesk::utils::Error::New("veskd counts no threads: no " + path));
      void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p == MAP_FAILED) throw vesk::utils::Exception(vesk::utils::Error::New("could not map " + path));
      threads_ = static_cast<const std::atomic<int64_t>*>(p);
    }
    return threads_->load(std::memory_order_relaxed);
  }

  // Per envelope between two snapshots, less what the idle daemon does.
  Counts PerEnvelope(const Counts& from, const Counts& to, int64_t envelopes) const {
    const double secs = std::chrono::duration<double>(to.at - from.at).count();
    const double n = static_cast<double>(std::max<int64_t>(envelopes, 1));
    return Combine(Minus(to, from), idle_, [&](double d, double idle) { return (d - idle * secs) / n; });
  }

  // Write transactions per envelope between two snapshots, less the idle
  // daemon's.
  double Writes(const Counts& from, const Counts& to, int64_t envelopes) const {
    const double secs = std::chrono::duration<double>(to.at - from.at).count();
    return (to.writes - from.writes - idle_.writes * secs) / static_cast<double>(std::max<int64_t>(envelopes, 1));
  }

  void Failures(const std::string& line, const road::LoopResult& r) {
    for (const auto& f : r.failures) failures_.push_back(line + ": " + f);
  }

  void OneKiBLine(const char* name, const char* type, int emitters, bool worker) {
    std::vector<std::mt19937_64> rngs;
    for (int i = 0; i < emitters; ++i) rngs.emplace_back(100 + i);
    const Counts from = Snapshot(true);
    const road::LoopResult r =
        road::ClosedLoop(emitters, s_.warm, s_.seconds, [&](int e) { return EmitOne(type, rngs[e]); });
    const auto ended = Clock::now();
    // Write transactions, messages and threads are counted at once, before
    // the anchors write.
    const Counts now = PerEnvelope(from, Snapshot(false), r.total);
    const double writes = now.writes;
    const std::string line = std::string(name) + ", " + Count(emitters, "emitter");
    Failures(line, r);
    // The anchors run while the daemon's sessions report their counts.
    const double inserts = insert_->CommitsPerSecond(emitters, s_.anchor);
    auto commit_ms = insert_->PgbenchCommitMs(s_.anchor);
    Note(line + ", pgbench", commit_ms);
    road::LoopResult js;
    if (js_) {
      js = js_->Line(emitters, worker, 1.0, s_.anchor);
      Failures(line + ", JetStream", js);
    }
    std::this_thread::sleep_until(ended + kSettle);
    const Counts per = PerEnvelope(from, Snapshot(false), r.total);

    std::printf(
        "road %s: %.1f envelopes/s to DONE (%lld in %.0f s), p50 %.1f ms, p99 %.1f ms; per envelope %.1f commits "
        "(%.1f write transactions), %.1f rollbacks, %.1f statements (%.1f BEGIN) | single-row 1 KiB INSERT, %s: %.0f commits/s, "
        "ratio %.4f",
        line.c_str(), r.Rate(), static_cast<long long>(r.measured), r.seconds, r.QuantileMs(0.5), r.QuantileMs(0.99),
        per.commits, writes, per.rollbacks, per.statements, per.begins, Count(emitters, "session").c_str(), inserts,
        inserts > 0 ? r.Rate() / inserts : 0.0);
    std::printf("; %.1f plans, planning %.2f ms, execution %.2f ms; NATS %.1f messages in, %.1f out; veskd %.2f threads created",
                per.plans, per.plan_ms, per.exec_ms, now.msgs_in, now.msgs_out, now.threads);
    if (commit_ms.ok()) {
      std::printf(" | pgbench -c1 single-row commit %.3f ms, p50 = %.1f commits", *commit_ms,
                  *commit_ms > 0 ? r.QuantileMs(0.5) / *commit_ms : 0.0);
    }
    if (js_) {
      std::printf(" | JetStream%s: %.0f envelopes/s, p50 %.2f ms, p99 %.2f ms, ratio %.4f",
                  worker ? " with a republishing worker" : "", js.Rate(), js.QuantileMs(0.5), js.QuantileMs(0.99),
                  js.Rate() > 0 ? r.Rate() / js.Rate() : 0.0);
    }
    std::printf("\n");
    Top(line, r.total);
    std::fflush(stdout);
  }

  // The most called statements since the last reset, per envelope.
  void Top(const std::string& line, int64_t envelopes) {
    if (s_.top <= 0) return;
    auto top = vesk::testutils::TopStatements(cluster_.admin_dsn(), db_->name(), s_.top);
    if (!top.ok()) return (void)Fail(line + ": " + top.error().message());
    const double n = static_cast<double>(std::max<int64_t>(envelopes, 1));
    for (auto [calls, q] : *top) {
      if (q.size() > 160) q = q.substr(0, 157) + "...";
      std::printf("road   %s: %7.2f per envelope: %s\n", line.c_str(), static_cast<double>(calls) / n, q.c_str());
    }
    if (std::getenv("VESK_ROAD_EXPLAIN") != nullptr) {
      auto generic = vesk::testutils::GenericPlans(cluster_.admin_dsn(), db_->name(), s_.top);
      if (!generic.ok()) return (void)Fail(line + ": " + generic.error().message());
      for (auto g : *generic) {
        if (g.query.size() > 100) g.query = g.query.substr(0, 97) + "...";
        std::string scans;
        for (const auto& sc : g.scans) scans += (scans.empty() ? "" : "; ") + sc;
        if (!g.error.empty()) scans = "(" + g.error.substr(0, g.error.find('\n')) + ")";
        std::printf("road   %s: generic plan of %s: %s\n", line.c_str(), g.query.c_str(), scans.c_str());
      }
    }
    auto planned = vesk::testutils::MostPlanned(cluster_.admin_dsn(), db_->name(), s_.top);
    if (!planned.ok()) return (void)Fail(line + ": " + planned.error().message());
    for (auto p : *planned) {
      if (p.plans == 0) break;
      if (p.query.size() > 140) p.query = p.query.substr(0, 137) + "...";
      std::printf("road   %s: %7.2f plans (%.3f ms) and %.2f calls (%.3f ms) per envelope: %s\n", line.c_str(),
                  static_cast<double>(p.plans) / n, p.plan_ms / n, static_cast<double>(p.calls) / n, p.exec_ms / n,
                  p.query.c_str());
    }
  }

  void BigLine() {
    std::mt19937_64 rng(42);
    std::vector<std::string> items;
    for (int i = 0; i < s_.big_items; ++i) items.push_back(road::RandomBytes(rng, kItemBytes));
    const double bytes = static_cast<double>(items.size() * kItemBytes);
    auto writer = vesk::envelope::NewMessageChunkWriter(kEWC);
    if (!writer.ok()) return (void)Fail("large envelope: " + writer.error().message());
    for (const auto& item : items) {
      if (auto err = writer->writer->Write(item)) return (void)Fail("large envelope: " + err.message());
    }
    if (auto err = writer->writer->Close()) return (void)Fail("large envelope: " + err.message());
    auto env = vesk::envelope::NewEnvelope({writer->message});
    if (!env.ok()) return (void)Fail("large envelope: " + env.error().message());

    const long idle_kib = DaemonKiB("VmRSS");
    const bool peak_reset = ResetDaemonPeak();
    std::atomic<bool> sampling{true};
    std::atomic<long> sampled{idle_kib};
    std::thread sampler([&] {
      while (sampling) {
        sampled = std::max(sampled.load(), DaemonKiB("VmRSS"));
        std::this_thread::sleep_for(100ms);
      }
    });
    const Counts from = Snapshot(true);
    const auto t0 = Clock::now();
    const Error err = EmitAndWait(*env, 10min);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sampling = false;
    sampler.join();
    long peak = sampled;
    if (peak_reset) peak = std::max(peak, DaemonKiB("VmHWM"));
    const auto ended = Clock::now();
    const double writes = Writes(from, Snapshot(false), 1);
    const std::string line = "E->W->C of " + std::to_string(items.size()) + " items of 768 KiB";
    if (err) failures_.push_back(line + ": " + err.message());

    auto once = insert_->Write(items);
    std::vector<std::string> twice = items;
    twice.insert(twice.end(), items.begin(), items.end());
    auto both = insert_->Write(twice);
    twice.clear();
    Note(line + ", rows", once);
    Note(line + ", rows twice", both);
    double rr = 0;
    if (js_) {
      auto r = js_->RequestReply(items);
      Note(line + ", request/reply", r);
      if (r.ok()) rr = *r;
    }
    std::this_thread::sleep_until(ended + kSettle);
    const Counts per = PerEnvelope(from, Snapshot(false), 1);

    const double mbs = bytes / 1e6 / secs;
    std::printf("road %.0f MB %s: %.2f s, %.1f MB/s; per envelope %.0f commits (%.0f write transactions), "
                "%.0f statements (%.0f BEGIN)",
                bytes / 1e6, line.c_str(), secs, mbs, per.commits, writes, per.statements, per.begins);
    if (js_ && rr > 0) {
      std::printf(" | NATS request/reply over TLS, each item echoed: %.2f s, %.1f MB/s, ratio %.3f", rr, bytes / 1e6 / rr,
                  rr / secs);
    }
    if (once.ok() && both.ok()) {
      std::printf(
          " | the same rows as autocommit bytea INSERTs: %.2f s, %.1f MB/s, ratio %.3f; its bytes twice: %.2f s, "
          "ratio %.3f",
          *once, bytes / 1e6 / *once, *once / secs, *both, *both / secs);
    }
    std::printf(" | veskd resident: idle %.1f MiB, peak during the line %.1f MiB (+%.1f MiB%s)\n", Mib(idle_kib),
                Mib(peak), Mib(peak - idle_kib), peak_reset ? "" : ", sampled every 100 ms");
    Top(line, 1);
    std::fflush(stdout);
  }

  template <class R>
  void Note(const std::string& what, const R& r) {
    if (!r.ok()) failures_.push_back(what + ": " + r.error().message());
  }

  void Soak() {
    const int emitters = s_.soak_emitters;
    std::vector<std::mt19937_64> rngs;
    for (int i = 0; i < emitters; ++i) rngs.emplace_back(500 + i);
    std::atomic<bool> sampling{true};
    std::atomic<long> start_kib{-1}, end_kib{-1}, max_kib{-1};
    // The resident size at each tenth of the line: a cache filling up
    // levels off, a leak keeps climbing in the second half too.
    std::vector<long> tenths;
    const double warm = std::max(1.0, s_.warm);
    std::thread sampler([&] {
      const auto from = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm));
      const auto tenth = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.soak / 10));
      while (sampling) {
        const long kib = DaemonKiB("VmRSS");
        const auto now = Clock::now();
        if (now >= from) {
          if (start_kib < 0) start_kib = kib;
          end_kib = kib;
          max_kib = std::max(max_kib.load(), kib);
          if (tenths.size() < 10 && now >= from + tenth * static_cast<int>(tenths.size() + 1)) tenths.push_back(kib);
        }
        std::this_thread::sleep_for(500ms);
      }
    });
    const road::LoopResult r =
        road::ClosedLoop(emitters, warm, s_.soak, [&](int e) { return EmitOne(kEWC, rngs[e]); });
    sampling = false;
    sampler.join();
    const std::string line = "soak of 1 KiB E->W->C, " + Count(emitters, "emitter");
    Failures(line, r);
    std::printf(
        "road %s, %.0f s: %.1f envelopes/s, p50 %.1f ms, p99 %.1f ms; veskd resident at start %.1f MiB, at end %.1f "
        "MiB (growth %+.1f MiB), largest %.1f MiB\n",
        line.c_str(), r.seconds, r.Rate(), r.QuantileMs(0.5), r.QuantileMs(0.99), Mib(start_kib), Mib(end_kib),
        Mib(end_kib - start_kib), Mib(max_kib));
    std::string series;
    for (long kib : tenths) {
      char one[32];
      std::snprintf(one, sizeof one, " %.1f", Mib(kib));
      series += one;
    }
    if (!tenths.empty()) {
      const long mid = tenths[(tenths.size() - 1) / 2];
      std::printf("road %s: resident at each tenth (MiB):%s; second half %+.1f MiB\n", line.c_str(), series.c_str(),
                  Mib(end_kib - mid));
    }
    std::fflush(stdout);
  }

  const vesk::testutils::PrivateCluster& cluster_;
  const std::atomic<int64_t>* threads_ = nullptr;
  Settings s_;
  std::vector<std::string> failures_;
  Rates idle_;
  std::unique_ptr<st::TestAccount> admin_;
  std::shared_ptr<vesk::client::Client> ctl_;
  st::RegisteredAccount acc_;
  st::BusClient c_bus_;
  std::unique_ptr<st::TestActor> w_, c_;
  std::shared_ptr<vesk::logger::BufferWriter> logs_;
  std::shared_ptr<vesk::client::Client> client_;
  std::shared_ptr<vesk::client::Actor> em_;
  std::unique_ptr<vesk::testutils::TestDatabase> anchor_db_;
  std::unique_ptr<road::InsertAnchor> insert_;
  std::unique_ptr<road::JetStream> js_;
};

}  // namespace

int main() {
  EndChildrenOnSignals();
  auto cluster = vesk::testutils::PrivateCluster::Create({.durable = true, .statements = true, .max_connections = 300});
  if (!cluster.ok()) {
    std::printf("road: skipped, no durable cluster: %s\n", cluster.error().message().c_str());
    return cluster.error().Is(vesk::testutils::ErrNoClusterPrograms) ? 0 : 1;
  }
  g_postmaster = static_cast<pid_t>((*cluster)->PostmasterPID());
  try {
    Bench b(**cluster, Settings::FromEnvironment());
    return b.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "road bench: %s\n", e.what());
    return 1;
  }
}
