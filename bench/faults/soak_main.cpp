// The fault soak: envelopes through E -> W -> C on the built veskd and a
// durable private PostgreSQL cluster (fsync, synchronous_commit and
// full_page_writes on), while veskd and W are killed with SIGKILL and
// PostgreSQL is stopped in immediate mode (down a few seconds), each at
// random moments. Then everything is started again and left to settle, and
// one line gives what the bus promises: every acknowledged envelope DONE,
// none ERROR, open or lost, no job called after its end was recorded, no
// daemon aborting by itself; the re-runs of jobs whose end could not be
// recorded are counted apart.
//
// The emitters run in this program through the client library, each
// envelope a closed loop of fragments sent again until answered; every
// third envelope is 3 fragments of 60 kB, the others one of 1 KiB. W and C
// are this same program started as the vesk-client of their accounts
// (actors.h): W reads its input whole and sends a copy, C reads it whole.
// Acknowledged: the last fragment answered ACCEPTED. Lost: acknowledged,
// and no process, or a process without a state. A call after a recorded
// end: a call of W or C that began after the commit of the transaction that
// first ended its job (commit times tracked by the cluster). Daemon aborts:
// veskd ending by a signal the soak did not send or with "terminate called".
// Every connection is on loopback.
//
// Settings (environment):
//   VESK_FAULT_SOAK_SECONDS         the faulty part (240)
//   VESK_FAULT_SOAK_EMITTERS        emitters (4)
//   VESK_FAULT_SOAK_RATE            envelopes per second, all emitters (6)
//   VESK_FAULT_SOAK_SEED            the faults' seed (random; printed)
//   VESK_FAULT_SOAK_QUIET_SECONDS   settled: nothing changed for so long (45)
//   VESK_FAULT_SOAK_SETTLE_SECONDS  the most the settling may take (300)
// Between faults: veskd 8 to 20 s, W 5 to 14 s, PostgreSQL 15 to 35 s
// after it is back; PostgreSQL stays down 2 to 6 s.
//
// With --check (the short test) it exits 1 when a target is missed, or
// when a kind of fault never struck; 77 when it cannot run (no PostgreSQL
// programs, outside CI). Without, it exits 0 once it printed its line (1 on
// a failed set-up).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "bench/faults/actors.h"
#include "bench/faults/children.h"
#include "bench/faults/soak.h"
#include "client/actor.h"
#include "client/client.h"
#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "services/testing/client.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"
#include "testutils/free_port.h"
#include "testutils/pg/cluster.h"
#include "testutils/pg/pg.h"

namespace {

using namespace std::chrono_literals;
namespace st = vesk::services::testing;
namespace faults = vesk::bench::faults;
using faults::Child;
using faults::ChildEnd;
using faults::ChildRun;
using vesk::server::testing::ReadFile;
using vesk::utils::Context;
using Clock = std::chrono::steady_clock;

constexpr char kType[] = "soak.copy";
constexpr size_t kBigFragment = 60000, kSmallItem = 1024;
// An envelope is given up (not acknowledged) after so long.
constexpr auto kEnvelopeLimit = 90s;
// The emitters' sends still running at the end of the faults are given up
// so long after it.
constexpr auto kDrainLimit = 30s;
// Settled when nothing is open and nothing changed for so long: a job
// called again after a lost answer is called within it.
constexpr auto kQuietWhenEnded = 15s;

// Set by the first SIGINT/SIGTERM/SIGHUP: the soak ends early, cleanly.
std::atomic<bool> g_interrupted{false};
// What a second signal, or the watchdog, ends at once.
std::atomic<pid_t> g_children[3] = {-1, -1, -1};
std::atomic<pid_t> g_postmaster{-1};

void EndAtOnce(int status) {
  for (auto& c : g_children) {
    if (const pid_t p = c.load(); p > 0) ::kill(p, SIGKILL);
  }
  // An immediate shutdown.
  if (const pid_t p = g_postmaster.load(); p > 0) ::kill(p, SIGQUIT);
  ::_exit(status);
}

void OnSignal(int sig) {
  if (g_interrupted.exchange(true)) EndAtOnce(128 + sig);
}

double SettingSeconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtod(v, nullptr);
}

struct Settings {
  double seconds = 240;
  int emitters = 4;
  double rate = 6;
  uint64_t seed = 0;
  double quiet = 45, settle = 300;
  bool check = false;

  static Settings FromEnvironment(bool check) {
    Settings s;
    s.check = check;
    s.seconds = std::max(5.0, SettingSeconds("VESK_FAULT_SOAK_SECONDS", s.seconds));
    s.emitters = std::clamp(static_cast<int>(SettingSeconds("VESK_FAULT_SOAK_EMITTERS", s.emitters)), 1, 64);
    s.rate = std::clamp(SettingSeconds("VESK_FAULT_SOAK_RATE", s.rate), 0.1, 1000.0);
    s.quiet = std::max(5.0, SettingSeconds("VESK_FAULT_SOAK_QUIET_SECONDS", s.quiet));
    s.settle = std::max(s.quiet, SettingSeconds("VESK_FAULT_SOAK_SETTLE_SECONDS", s.settle));
    if (const char* v = std::getenv("VESK_FAULT_SOAK_SEED"); v != nullptr && *v != '\0') {
      s.seed = std::strtoull(v, nullptr, 10);
    } else {
      s.seed = std::random_device{}();
      s.seed = (s.seed << 32) ^ std::random_device{}();
    }
    return s;
  }
};

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What an emitter made of one envelope.
struct Emitted {
  std::string id;
  bool acknowledged = false;  // the last fragment answered ACCEPTED
  std::string refusal;        // an ERROR answer's reason
};

// A program the soak restarts after each end, and what ended it.
struct Kept {
  explicit Kept(const char* n) : name(n) {}
  const char* name;
  Child child;
  int starts = 0;
  bool wanted = true;  // started again once it ended
  Clock::time_point start_at{};
  std::string err;  // the standard error of the current start
};

class Soak : public st::ServeFixture {
 public:
  Soak(vesk::testutils::PrivateCluster& cluster, Settings s, std::string self)
      : ServeFixture("/tmp/vesk-fault-soak."), cluster_(cluster), s_(s), self_(std::move(self)), rng_(s.seed) {
    admin_dsn_ = cluster_.admin_dsn();
  }
  void TestBody() override {}

  int Run() {
    std::printf("faults: seed %llu, %.0f s of faults, %d emitters, %.1f envelopes/s\n",
                static_cast<unsigned long long>(s_.seed), s_.seconds, s_.emitters, s_.rate);
    std::fflush(stdout);
    SetUp();
    if (IsSkipped() || HasFailure()) return Finish(1, "the daemon's set-up failed");
    if (!Start()) return Finish(1, "the set-up failed");
    Faults();
    Settle();
    const bool met = Count();
    return Finish(s_.check && !met ? 1 : 0, "");
  }

 private:
  // ---- set-up

  bool Start() {
    if (auto err = InstallEndLog()) return Fail("recording the jobs' ends: " + err.message());
    nats_port_ = vesk::testutils::FreePort();
    if (nats_port_ <= 0) return Fail("no free port");
    if (!StartKept(veskd_) || !WaitForText(veskd_, "Server started, now waiting for a signal", 60s)) {
      return Fail("veskd did not start: " + ReadFile(veskd_.err));
    }
    w_client_ = NewVeskClient(self_, "soakwa", "  soakw:\n    kind: worker\n    service:\n      type: soak.copy\n");
    c_client_ = NewVeskClient(self_, "soakca", "  soakc:\n    kind: consumer\n    service:\n      type: soak.consume\n");
    if (!w_client_ || !c_client_) return Fail("registering W and C");
    auto acc = RegisterAccount("soakea", {{"soake", vesk::Actor::EMITTER}});
    if (HasFailure()) return Fail("registering the emitters' account");
    auto line = st::ActivatePipeline(*storages_, "soak", st::LinePipeline("soake", "soakw", "soakc", kType));
    if (!line.ok()) return Fail("the pipeline: " + line.error().message());
    for (Kept* k : {&w_, &c_}) {
      if (!StartKept(*k) || !WaitForText(*k, "Now Running", 60s)) {
        return Fail(std::string(k->name) + " did not start: " + ReadFile(k->err));
      }
    }
    const std::string edir = dir_ + "/e";
    ::mkdir(edir.c_str(), 0700);
    auto o = st::ActorClientOptions(At(), acc, {}, edir);
    if (!o.ok()) return Fail("emitter options: " + o.error().message());
    o->ConnOptions.timeout = 2s;
    logs_ = std::make_shared<vesk::logger::BufferWriter>();
    const vesk::logger::Logger log(vesk::logger::BaseLogger(logs_).With().Str("app", "soak-emitter").Logger().WithMinLevel(
        vesk::logger::Level::Warn));
    auto cl = vesk::client::NewClient(logs_, std::move(o).value(), log);
    if (!cl.ok()) return Fail("emitter client: " + cl.error().message());
    client_ = *cl;
    if (auto err = client_->Startup(true)) return Fail("emitter client start: " + err.message());
    em_ = client_->GetActorByName("soake");
    if (!em_) return Fail("the client has no emitter");
    // The road works before any fault.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    emit_ctx_ = ctx;
    cancel_emits_ = cancel;
    std::mt19937_64 first(s_.seed);
    const Emitted e = EmitOne(first, 0);
    if (!e.acknowledged) return Fail("a first envelope was not acknowledged: " + e.refusal + logs_->Contents());
    if (!WaitUntil([&] { return Query("SELECT count(*) FROM process_state WHERE status = 'DONE'") == "1"; }, 60s)) {
      return Fail("a first envelope did not end DONE");
    }
    std::lock_guard lk(mu_);
    emitted_.push_back(e);
    return true;
  }

  // Every job end, in the soak's own table: the commit of the transaction
  // that ended a job is read from the cluster afterwards.
  vesk::utils::Error InstallEndLog() {
    try {
      pqxx::connection c(db_->dsn());
      pqxx::nontransaction n(c);
      n.exec(
          "CREATE TABLE soak_job_end (process_id uuid NOT NULL, node_id text NOT NULL, status text NOT NULL, "
          "tx xid8 NOT NULL)");
      n.exec(R"(CREATE FUNCTION soak_note_job_end() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.status IN ('SUCCESS', 'ERROR') AND (TG_OP = 'INSERT' OR OLD.status IS DISTINCT FROM NEW.status) THEN
    INSERT INTO soak_job_end VALUES (NEW.process_id, NEW.node_id, NEW.status, pg_current_xact_id());
  END IF;
  RETURN NULL;
END $$)");
      n.exec(
          "CREATE TRIGGER soak_job_end AFTER INSERT OR UPDATE ON job FOR EACH ROW EXECUTE FUNCTION "
          "soak_note_job_end()");
    } catch (const std::exception& e) {
      return vesk::utils::Error::New(e.what());
    }
    return {};
  }

  // ---- the programs

  ChildRun RunOf(Kept& k) {
    const std::string tag = dir_ + "/" + k.name + "-" + std::to_string(++k.starts);
    ChildRun run;
    run.out = tag + ".out";
    run.err = tag + ".err";
    if (&k == &veskd_) {
      run.binary = VESKD_BINARY;
      run.args = {"--config", dir_ + "/veskd.yaml", "serve", "--nats-port", std::to_string(nats_port_)};
      run.drop_prefixes = {"VESKD_"};
      return run;
    }
    const st::VeskClient& vc = &k == &w_ ? *w_client_ : *c_client_;
    const auto cmd = vc.Command({"serve"});
    run.binary = cmd.binary;
    run.args = cmd.args;
    run.dir = cmd.dir;
    run.drop_prefixes = cmd.drop_prefixes;
    run.env = {{faults::kCallsVariable, CallsFile(k)}, {faults::kParentVariable, std::to_string(::getpid())}};
    return run;
  }

  std::string CallsFile(const Kept& k) const { return dir_ + "/" + k.name + "-calls.log"; }

  bool StartKept(Kept& k) {
    const ChildRun run = RunOf(k);
    k.err = run.err;
    const bool ok = k.child.Start(run);
    g_children[Index(k)] = k.child.pid();
    return ok;
  }

  int Index(const Kept& k) const { return &k == &veskd_ ? 0 : &k == &w_ ? 1 : 2; }

  bool WaitForText(const Kept& k, const std::string& text, Clock::duration limit) {
    return WaitUntil([&] { return ReadFile(k.err).find(text) != std::string::npos; }, limit);
  }

  template <class F>
  bool WaitUntil(F f, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!f()) {
      if (Clock::now() > end || g_interrupted) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // A program's end: by the soak's kill (true) or by itself, counted.
  bool Ended(Kept& k, const ChildEnd& e, bool killed) {
    g_children[Index(k)] = -1;
    if (killed && e.ended && e.signalled && e.code == SIGKILL) return true;
    const std::string err = ReadFile(k.err);
    const bool abort = e.signalled || err.find("terminate called") != std::string::npos;
    if (&k == &veskd_) {
      if (abort) {
        ++aborts_;
      } else {
        ++daemon_exits_;
      }
    } else {
      ++actor_exits_;
    }
    if (&k == &veskd_ ? notes_.size() < 10 : actor_exits_ <= 2) {
      const auto cut = err.size() > 400 ? err.substr(err.size() - 400) : err;
      notes_.push_back(std::string(k.name) + " ended by itself (" + (e.signalled ? "signal " : "status ") +
                       std::to_string(e.code) + "): ..." + cut);
    }
    return false;
  }

  void Kill(Kept& k, double restart_within) {
    const ChildEnd e = k.child.Kill();
    Ended(k, e, true);
    k.start_at = Clock::now() + Seconds(Uniform(0, restart_within));
  }

  // Reaps what ended by itself and starts again what is due.
  void Keep() {
    const auto now = Clock::now();
    for (Kept* k : {&veskd_, &w_, &c_}) {
      if (k->child.Running()) {
        const ChildEnd e = k->child.Poll();
        if (e.ended) {
          Ended(*k, e, false);
          k->start_at = now + 1s;
        }
      } else if (k->wanted && now >= k->start_at) {
        if (!StartKept(*k)) k->start_at = now + 1s;
      }
    }
    if (!pg_up_ && now >= pg_up_at_) {
      if (auto err = cluster_.Start()) {
        pg_up_at_ = now + 1s;
        if (notes_.size() < 10) notes_.push_back("PostgreSQL did not start: " + err.message());
      } else {
        pg_up_ = true;
        pg_down_ += Since(pg_stopped_at_);
        g_postmaster = static_cast<pid_t>(cluster_.PostmasterPID());
        next_pg_ = Clock::now() + Seconds(Uniform(15, 35));
      }
    }
  }

  // pg_ctl stop -m immediate: SIGQUIT to the postmaster, which ends every
  // session at once and leaves recovery to the next start.
  void StopDatabase() {
    const pid_t pm = static_cast<pid_t>(cluster_.PostmasterPID());
    if (pm <= 0) return;
    pg_stopped_at_ = Clock::now();
    ::kill(pm, SIGQUIT);
    WaitUntil([&] { return ::kill(pm, 0) != 0; }, 30s);
    g_postmaster = -1;
    pg_up_ = false;
    ++pg_stops_;
    pg_up_at_ = Clock::now() + Seconds(Uniform(2, 6));
  }

  double Uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  // ---- the emitters

  Emitted EmitOne(std::mt19937_64& rng, int64_t index) {
    Emitted e;
    const auto id = st::NewID();
    e.id = id.String();
    const bool big = index % 3 == 2;
    const size_t size = big ? kBigFragment : kSmallItem;
    auto items = st::Items(big ? 3 : 1, size);
    // The content differs between envelopes.
    for (auto& item : items) item[0] = static_cast<char>(rng());
    const auto fragments = st::Fragments(id, {st::NewEvent(kType, std::move(items))}, size);
    const auto give_up = Clock::now() + kEnvelopeLimit;
    for (size_t i = 0; i < fragments.size(); ++i) {
      auto fragment = std::make_shared<const vesk::Envelope>(fragments[i]);
      for (;;) {
        if (emit_ctx_.Done() || Clock::now() > give_up) return e;
        auto [status, err] = em_->SendFragment(emit_ctx_, nullptr, "default", fragment);
        if (status == vesk::EnvelopeAck::ERROR) {
          e.refusal = err ? err.message() : "refused";
          return e;
        }
        if (!err && (status == vesk::EnvelopeAck::ACCEPTED || status == vesk::EnvelopeAck::RECEIVING)) {
          if (i + 1 == fragments.size()) e.acknowledged = status == vesk::EnvelopeAck::ACCEPTED;
          break;
        }
        // No answer: the same fragment again, as an emitter does.
        emit_ctx_.WaitFor(250ms);
      }
    }
    return e;
  }

  void Emitter(int index) {
    std::mt19937_64 rng(s_.seed + 1 + static_cast<uint64_t>(index));
    const auto every = Seconds(s_.emitters / s_.rate);
    auto next = Clock::now() + Seconds(Uniform01(rng) * s_.emitters / s_.rate);
    for (int64_t n = index; !stop_emitting_; n += s_.emitters) {
      std::this_thread::sleep_until(next);
      if (stop_emitting_) break;
      next += every;
      Emitted e = EmitOne(rng, n);
      std::lock_guard lk(mu_);
      emitted_.push_back(std::move(e));
    }
    ++emitters_done_;
  }

  static double Uniform01(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0, 1)(rng); }

  // ---- the faults

  void Faults() {
    const auto from = Clock::now();
    const auto end = from + Seconds(s_.seconds);
    // The first of each kind within the first half (at most 20 s in).
    const double first = std::min(20.0, s_.seconds / 2);
    auto next_veskd = from + Seconds(Uniform(3, first));
    auto next_w = from + Seconds(Uniform(3, first));
    next_pg_ = from + Seconds(Uniform(3, first));
    std::vector<std::thread> emitters;
    for (int i = 0; i < s_.emitters; ++i) emitters.emplace_back([this, i] { Emitter(i); });
    while (Clock::now() < end && !g_interrupted) {
      Keep();
      const auto now = Clock::now();
      if (now >= next_veskd) {
        if (veskd_.child.Running()) {
          Kill(veskd_, 1.5);
          ++veskd_kills_;
        }
        next_veskd = now + Seconds(Uniform(8, 20));
      }
      if (now >= next_w) {
        if (w_.child.Running()) {
          Kill(w_, 1.5);
          ++w_kills_;
        }
        next_w = now + Seconds(Uniform(5, 14));
      }
      if (pg_up_ && now >= next_pg_) StopDatabase();
      std::this_thread::sleep_for(50ms);
    }
    // No new envelope; the sends under way go on for a while.
    stop_emitting_ = true;
    const auto drained = Clock::now() + kDrainLimit;
    while (emitters_done_ < s_.emitters) {
      Keep();
      if (Clock::now() > drained || g_interrupted) cancel_emits_();
      std::this_thread::sleep_for(50ms);
    }
    for (auto& t : emitters) t.join();
  }

  // ---- settling

  // The state of every process and job in one text: unchanged, nothing
  // moves. Empty when the database does not answer.
  std::string Fingerprint(bool* ended) {
    const std::string open = Query(
        "SELECT (SELECT count(*) FROM process p LEFT JOIN process_state s ON s.process_id = p.id "
        "WHERE s.status IS NULL OR s.status NOT IN ('DONE', 'ERROR')) + "
        "(SELECT count(*) FROM job WHERE status NOT IN ('SUCCESS', 'ERROR'))");
    const std::string all = Query(
        "SELECT coalesce((SELECT string_agg(status || ':' || n, ',' ORDER BY status) FROM (SELECT status, count(*) n "
        "FROM process_state GROUP BY status) a), '') || '|' || coalesce((SELECT string_agg(status || ':' || n, ',' "
        "ORDER BY status) FROM (SELECT status, count(*) n FROM job GROUP BY status) b), '') || '|' || "
        "(SELECT count(*) FROM soak_job_end) || '|' || (SELECT coalesce(max(id), 0) FROM process_log_entry)");
    *ended = open == "0";
    if (open.empty() || all.empty()) return {};
    return all + "|" + std::to_string(CallLines());
  }

  size_t CallLines() const {
    return faults::ReadCalls(CallsFile(w_)).size() + faults::ReadCalls(CallsFile(c_)).size();
  }

  void Settle() {
    const auto from = Clock::now();
    std::string last;
    auto changed = Clock::now();
    auto next = Clock::now();
    while (!g_interrupted && Since(from) < s_.settle) {
      Keep();
      if (Clock::now() >= next) {
        next = Clock::now() + 2s;
        bool ended = false;
        const std::string now = Fingerprint(&ended);
        if (now.empty() || now != last) {
          last = now;
          changed = Clock::now();
        } else if (Since(changed) >= (ended ? std::chrono::duration<double>(kQuietWhenEnded).count() : s_.quiet)) {
          break;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    settled_ = Since(from);
    bounded_ = Since(from) >= s_.settle;
  }

  // ---- counting

  std::string Query(const std::string& sql) {
    try {
      pqxx::connection c(db_->dsn());
      pqxx::nontransaction n(c);
      const auto r = n.exec(sql);
      if (r.empty()) return {};
      return r[0][0].is_null() ? "NULL" : r[0][0].c_str();
    } catch (const std::exception&) {
      return {};
    }
  }

  bool Count() {
    struct ProcessRow {
      std::string id, status, reason;
    };
    std::map<std::string, ProcessRow> by_trigger;
    faults::JobEnds ends;
    std::map<std::string, std::string> jobs;  // process -> "node=STATUS,..."
    try {
      pqxx::connection c(db_->dsn());
      pqxx::nontransaction n(c);
      for (const auto& r : n.exec(
               "SELECT p.trigger_envelope_id::text, p.id::text, coalesce(s.status, ''), coalesce(s.status_reason, '') "
               "FROM process p LEFT JOIN process_state s ON s.process_id = p.id")) {
        by_trigger[r[0].c_str()] = ProcessRow{r[1].c_str(), r[2].c_str(), r[3].c_str()};
      }
      for (const auto& r : n.exec(
               "SELECT process_id::text, node_id, min((extract(epoch FROM pg_xact_commit_timestamp(tx::text::xid)) * "
               "1000000)::bigint) FROM soak_job_end GROUP BY process_id, node_id")) {
        if (!r[2].is_null()) ends[{r[0].c_str(), r[1].c_str()}] = r[2].as<int64_t>();
      }
      for (const auto& r : n.exec("SELECT process_id::text, string_agg(node_id || '=' || status || "
                                  "CASE WHEN detached THEN '(detached)' ELSE '' END, ',' ORDER BY node_id) "
                                  "FROM job GROUP BY process_id")) {
        jobs[r[0].c_str()] = r[1].c_str();
      }
    } catch (const std::exception& e) {
      std::printf("faults: could not count: %s\n", e.what());
      return false;
    }
    int64_t acknowledged = 0, done = 0, error = 0, open = 0, lost = 0, refused = 0, complete = 0;
    std::vector<std::string> examples;
    auto example = [&](const std::string& what) {
      if (examples.size() < 12) examples.push_back(what);
    };
    for (const auto& e : emitted_) {
      if (!e.refusal.empty()) {
        ++refused;
        if (e.refusal.find("already complete") != std::string::npos) ++complete;
        if (refused - complete <= 3 && e.refusal.find("already complete") == std::string::npos) {
          example("refused " + e.id + ": " + e.refusal);
        }
      }
      if (!e.acknowledged) continue;
      ++acknowledged;
      const auto p = by_trigger.find(e.id);
      if (p == by_trigger.end() || p->second.status.empty()) {
        ++lost;
        example("lost " + e.id + (p == by_trigger.end() ? ": no process" : ": process " + p->second.id + " unrecorded"));
      } else if (p->second.status == "DONE") {
        ++done;
      } else if (p->second.status == "ERROR") {
        ++error;
        example("ERROR " + p->second.id + ": " + p->second.reason.substr(0, 200) + " jobs " + jobs[p->second.id]);
      } else {
        ++open;
        example(p->second.status + " " + p->second.id + ": jobs " +
                (jobs.count(p->second.id) ? jobs[p->second.id] : "none"));
      }
    }
    auto calls = faults::ReadCalls(CallsFile(w_));
    const auto c_calls = faults::ReadCalls(CallsFile(c_));
    calls.insert(calls.end(), c_calls.begin(), c_calls.end());
    const faults::CallCounts cc = faults::CountCalls(calls, ends);
    for (const auto& a : cc.after_examples) example("called after a recorded end: " + a);
    for (const auto& n : notes_) example(n);

    std::printf(
        "faults: acknowledged %lld, DONE %lld, ERROR %lld, open %lld, lost %lld, calls after a recorded end %lld, "
        "daemon aborts %lld | re-runs where the end could not be recorded %lld | seed %llu, %.0f s, %d emitters, "
        "veskd killed %d, W killed %d, PostgreSQL stopped %d (down %.0f s in all); %zu emitted, %lld refused (%lld "
        "\"already complete\"), %d daemon exits by itself, %d actor exits by itself; settled in %.0f s%s\n",
        static_cast<long long>(acknowledged), static_cast<long long>(done), static_cast<long long>(error),
        static_cast<long long>(open), static_cast<long long>(lost), static_cast<long long>(cc.after_end),
        static_cast<long long>(aborts_), static_cast<long long>(cc.reruns), static_cast<unsigned long long>(s_.seed),
        s_.seconds, s_.emitters, veskd_kills_, w_kills_, pg_stops_, pg_down_, emitted_.size(),
        static_cast<long long>(refused), static_cast<long long>(complete), daemon_exits_, actor_exits_, settled_,
        bounded_ ? " (the bound: still moving)" : "");
    std::fflush(stdout);
    std::fprintf(stderr, "faults:   %zu job ends recorded, %zu calls\n", ends.size(), calls.size());
    for (const auto& e : examples) std::fprintf(stderr, "faults:   %s\n", e.c_str());
    std::fflush(stderr);
    bool met = lost == 0 && open == 0 && error == 0 && cc.after_end == 0 && aborts_ == 0 && acknowledged > 0;
    if (s_.check && (veskd_kills_ == 0 || w_kills_ == 0 || pg_stops_ == 0)) {
      std::printf("faults: a kind of fault never struck\n");
      met = false;
    }
    return met && !g_interrupted;
  }

  // ---- the end

  bool Fail(const std::string& why) {
    failures_.push_back(why);
    return false;
  }

  int Finish(int status, const std::string& why) {
    if (!why.empty()) failures_.push_back(why);
    stop_emitting_ = true;
    if (cancel_emits_) cancel_emits_();
    em_.reset();
    if (client_) client_->Shutdown();
    client_.reset();
    for (Kept* k : {&w_, &c_, &veskd_}) {
      k->wanted = false;
      k->child.Kill();
      g_children[Index(*k)] = -1;
    }
    if (!pg_up_) {
      // The database is dropped on it.
      if (!cluster_.Start()) g_postmaster = static_cast<pid_t>(cluster_.PostmasterPID());
    }
    for (const auto& f : failures_) std::fprintf(stderr, "faults: %s\n", f.c_str());
    pid_ = -1;
    w_client_.reset();
    c_client_.reset();
    TearDown();
    db_.reset();
    return status;
  }

  vesk::testutils::PrivateCluster& cluster_;
  Settings s_;
  std::string self_;
  std::mt19937_64 rng_;  // the faults', on the main thread only
  std::vector<std::string> failures_, notes_;

  Kept veskd_{"veskd"}, w_{"W"}, c_{"C"};
  std::unique_ptr<st::VeskClient> w_client_, c_client_;
  bool pg_up_ = true;
  Clock::time_point pg_up_at_{}, pg_stopped_at_{}, next_pg_{};
  int veskd_kills_ = 0, w_kills_ = 0, pg_stops_ = 0, daemon_exits_ = 0, actor_exits_ = 0;
  int64_t aborts_ = 0;
  double pg_down_ = 0, settled_ = 0;
  bool bounded_ = false;

  std::shared_ptr<vesk::logger::BufferWriter> logs_;
  std::shared_ptr<vesk::client::Client> client_;
  std::shared_ptr<vesk::client::Actor> em_;
  Context emit_ctx_ = Context::Background();
  Context::CancelFunc cancel_emits_;
  std::atomic<bool> stop_emitting_{false};
  std::atomic<int> emitters_done_{0};
  std::mutex mu_;
  std::vector<Emitted> emitted_;
};

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (faults::IsClientCommand(argc, argv)) faults::ClientMain(argc, argv);
  const bool check = argc > 1 && std::string(argv[1]) == "--check";
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // A write to the connection of a daemon just killed must not end the soak.
  ::signal(SIGPIPE, SIG_IGN);
  const Settings settings = Settings::FromEnvironment(check);

  auto cluster = vesk::testutils::PrivateCluster::Create({.durable = true, .max_connections = 200});
  if (!cluster.ok()) {
    std::printf("faults: skipped, no durable cluster: %s\n", cluster.error().message().c_str());
    if (!cluster.error().Is(vesk::testutils::ErrNoClusterPrograms) || vesk::testutils::InCI()) return 1;
    return check ? 77 : 0;
  }
  g_postmaster = static_cast<pid_t>((*cluster)->PostmasterPID());
  // The soak stops by itself: set-up, faults, draining, settling and the
  // end, each bounded; past their sum something hangs.
  const double bound = 300 + settings.seconds + std::chrono::duration<double>(kDrainLimit).count() + settings.settle;
  std::thread([bound] {
    std::this_thread::sleep_for(Seconds(bound));
    std::fprintf(stderr, "faults: still running after %.0f s: ended\n", bound);
    EndAtOnce(2);
  }).detach();
  // Commit times tell a call after a recorded end from one before it.
  if (auto err = (*cluster)->Admin("ALTER SYSTEM SET track_commit_timestamp = on")) {
    std::printf("faults: %s\n", err.message().c_str());
    return 1;
  }
  if (auto err = (*cluster)->Stop(); err || ((err = (*cluster)->Start()))) {
    std::printf("faults: restarting the cluster: %s\n", err.message().c_str());
    return 1;
  }
  g_postmaster = static_cast<pid_t>((*cluster)->PostmasterPID());
  int status = 1;
  try {
    Soak soak(**cluster, settings, SelfPath());
    status = soak.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "faults: %s\n", e.what());
  }
  cluster->reset();
  return status;
}
