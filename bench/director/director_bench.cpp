// Envelopes per second from emission to DONE through E -> W (echo) -> C,
// 1 KiB each, 8 in flight, with the daemon running in this process and the
// test actors over TLS; beside single-row insert transactions per second on
// the same cluster in the same run; and the database commits (and write
// transactions) each envelope costs.
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "bench/common/bench_common.h"
#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/vesk.pb.h"
#include "services/testing/account.h"
#include "services/testing/actors.h"
#include "services/testing/daemon.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "storage/sql/model/dbmap.h"

namespace {

using namespace std::chrono_literals;
using vesk::utils::Context;
using vesk::utils::Exception;
namespace st = vesk::services::testing;

// The ends of processes, by trigger envelope, from the core's process events.
class Ends {
 public:
  explicit Ends(const std::shared_ptr<vesk::busrpc::NatsConn>& nc) {
    auto sub = nc->Subscribe("vesk.default.core.events.process", [this](vesk::busrpc::Msg m) {
      vesk::CoreEvent ev;
      if (!ev.ParseFromString(m.data)) return;
      const auto status = ev.process().status();
      if (status != vesk::Process_Status_DONE && status != vesk::Process_Status_ERROR) return;
      std::lock_guard lk(mu_);
      ended_[ev.process().triggerenvelopeid()] = status;
      cv_.notify_all();
    });
    if (!sub.ok()) throw Exception(sub.error());
    sub_ = std::move(*sub);
    if (auto err = nc->Flush()) throw Exception(err);
  }
  // Waits for the end of the process of that envelope; raises unless DONE.
  void Wait(const vesk::api::UUID& envelope) {
    const std::string key = envelope.ToBytes();
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return ended_.count(key) > 0; })) {
      throw Exception("the process of " + envelope.String() + " did not end within 30 s");
    }
    auto status = ended_[key];
    ended_.erase(key);
    if (status != vesk::Process_Status_DONE) throw Exception("the process of " + envelope.String() + " failed");
  }

 private:
  std::unique_ptr<vesk::busrpc::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, vesk::Process_Status> ended_;
};

int64_t Value(vesk::sqlmodel::DbMap& db, const std::string& sql) {
  return db.db().Exec(Context::Background(), sql)[0][0].as<int64_t>();
}

struct Transactions {
  int64_t commits = 0, rollbacks = 0;
};

// Transactions of the database as the statistics know them. Idle sessions
// report theirs within 10 s, so they are read after a quiet pause.
Transactions Settled(vesk::sqlmodel::DbMap& db) {
  std::this_thread::sleep_for(11s);
  auto rows = db.db().Exec(Context::Background(),
                           "SELECT xact_commit, xact_rollback FROM pg_stat_database WHERE datname = current_database()");
  return {rows[0][0].as<int64_t>(), rows[0][1].as<int64_t>()};
}

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("director");
  if (dsn == nullptr) return 0;
  try {
    auto dbm = vesk::bench::OpenMigrated(dsn, 16);
    auto s = st::Storages::Open(dsn, false, vesk::logger::BaseLogger(), 4).value();
    st::InProcessDaemon::Settings settings;
    settings.broker = settings.envelopestorage = settings.director = true;
    auto daemon = st::InProcessDaemon::Start(dsn, settings).value();

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vesk-director-bench-" + st::NewID().String().substr(0, 8));
    std::filesystem::create_directories(dir);
    if (auto err = daemon->WriteClientCA(dir.string())) throw Exception(err);
    const std::string tag = st::NewID().String().substr(0, 8);
    auto acc = st::TestAccount::Create(*s, st::Authorities{dir.string()}, dir.string(), "bench-" + tag,
                                       vesk::Account::ACTOR,
                                       {{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER},
                                        {"C", vesk::Actor::CONSUMER}})
                   .value();
    const std::string type = "bench." + tag;
    if (auto p = st::ActivatePipeline(*s, "bench-" + tag, st::LinePipeline("E", "W", "C", type)); !p.ok()) {
      throw Exception(p.error());
    }
    if (auto err = acc->Connect(st::Endpoint{daemon->NATSPort(), daemon->ServerCAPEM()})) throw Exception(err);
    auto w = st::TestActor::Start(acc->bus, acc->ActorID("W"), st::Behaviour::kEcho).value();
    auto c = st::TestActor::Start(acc->bus, acc->ActorID("C"), st::Behaviour::kSucceed).value();

    Ends ends(daemon->Conn());
    const vesk::api::BrokerClient broker = acc->Broker("E");
    std::atomic<int64_t> done{0}, busy{0};
    std::mutex failed_mu;
    std::string failed;  // the first failure of a road; the others then stop at once
    auto road = [&](int) {
      {
        std::lock_guard lk(failed_mu);
        if (!failed.empty()) return;
      }
      try {
        const vesk::api::UUID envelope = st::NewID();
        const auto fragments = st::Fragments(envelope, type, 1, 1024);
        // The broker's pool refuses what it cannot queue; an emitter
        // sends again.
        for (;;) {
          vesk::utils::Error err = st::Emit(broker, fragments);
          if (!err) break;
          const ::busrpc::Error* e = vesk::busrpc::AsRPCError(err);
          if (e == nullptr || e->type() != ::busrpc::Error::SERVERTOOBUSY) throw Exception(err);
          ++busy;
          std::this_thread::sleep_for(1ms);
        }
        ends.Wait(envelope);
        ++done;
      } catch (const std::exception& e) {
        std::lock_guard lk(failed_mu);
        if (failed.empty()) failed = e.what();
      }
    };
    auto check = [&] {
      std::lock_guard lk(failed_mu);
      if (!failed.empty()) throw Exception(failed);
    };
    // The actors are online once the director calls them: the first road
    // may wait for that.
    road(0);
    vesk::bench::Rate(8, 1.0, road);  // warm-up
    check();
    // One at a time: the latency of one road.
    const double single = vesk::bench::Rate(1, 2.0, road);
    check();

    const Transactions before = Settled(*dbm);
    const int64_t txBefore = Value(*dbm, "SELECT txid_current()");
    done = 0;
    busy = 0;
    const double envelopes = vesk::bench::Rate(8, 5.0, road);
    check();
    const int64_t n = done.load();
    const int64_t writes = Value(*dbm, "SELECT txid_current()") - txBefore - 1;
    // The reads of the statistics are commits of their own.
    const Transactions after = Settled(*dbm);
    const int64_t commits = after.commits - before.commits - 2;
    const int64_t rollbacks = after.rollbacks - before.rollbacks;

    dbm->db().Exec(Context::Background(),
                   "CREATE TABLE IF NOT EXISTS bench_single_insert (id bigserial PRIMARY KEY, v text NOT NULL)");
    const double inserts = vesk::bench::Rate(8, 3.0, [&](int) {
      dbm->db().Exec(Context::Background(), "INSERT INTO bench_single_insert (v) VALUES ($1)", std::string("x"));
    });
    std::printf(
        "director E -> W (echo) -> C, 1 KiB envelopes from emission to DONE, 8 in flight: %.0f/s (single-row "
        "insert transactions, 8 threads: %.0f/s, ratio %.3f); per envelope: %.1f database commits (write "
        "transactions %.1f, read transactions ended by rollback %.1f); one in flight: %.0f/s; emissions refused "
        "as too busy and sent again: %lld\n",
        envelopes, inserts, envelopes / inserts, static_cast<double>(commits) / static_cast<double>(n),
        static_cast<double>(writes) / static_cast<double>(n), static_cast<double>(rollbacks) / static_cast<double>(n),
        single, static_cast<long long>(busy.load()));
    w->Stop();
    c->Stop();
    acc.reset();
    daemon.reset();
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "director bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
