// Process log entries written and applied per second through the state
// updater (append an entry, then lock the state, compute the next state,
// mark the entry, save, unlock), with 1 and 8 processes worked on in
// parallel, beside plain single-row inserts on the same server in the same
// run. Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "migration/migration.h"
#include "process/engine.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/process_storage.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::utils::Context;

constexpr double kSeconds = 1.0;
// The machine is shared: alternate the sides and keep each one's best.
constexpr int kRounds = 2;

// Calls of f(thread index) per second on `threads` threads.
double Rate(int threads, const std::function<void(int)>& f) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        f(i);
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& t : ts) t.join();
  return calls.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// The entries the storage hands over after each commit, per thread.
thread_local std::vector<vesk::storage::ProcessLogEntry> written;

}  // namespace

int main() {
  const char* dsn = std::getenv("VESK_TEST_DSN");
  if (dsn == nullptr) {
    std::printf("processstorage: VESK_TEST_DSN is not set (run under scripts/with-postgres); skipped\n");
    return 0;
  }
  try {
    auto dbm = vesk::sqlmodel::NewDbMap("postgres", dsn, 16, 0, nullptr);
    if (!dbm.ok()) throw vesk::utils::Exception(dbm.error());
    auto& db = dbm.value()->db();
    auto mig = vesk::migration::New(dbm.value()->db_ptr());
    if (!mig.ok()) throw vesk::utils::Exception(mig.error());
    auto err = mig.value()->Up(Context::Background());
    if (err && !err.Is(vesk::migration::ErrNoChange)) throw vesk::utils::Exception(err);
    const auto bg = Context::Background();
    db.Exec(bg, "CREATE TABLE IF NOT EXISTS bench_process_insert (id bigserial PRIMARY KEY, process_id uuid, "
                "data text)");

    vesk::logger::BaseLogger quiet;
    vesk::sqlstorage::ActorStorage actors(dbm.value(), quiet);
    vesk::Actor emitter;
    emitter.set_name("bench-emitter-" + vesk::api::UUIDV4().value().String());
    emitter.set_kind(vesk::Actor_Kind_EMITTER);
    auto created = actors.Create(bg, emitter);
    if (!created.ok()) throw vesk::utils::Exception(created.error());
    const auto emitter_id = vesk::api::MustUUIDFromBytes(created.value().id());

    auto processes = vesk::sqlstorage::NewProcessStorage(dbm.value(), quiet);
    processes->SetProcessLogEntryHandler([](const std::vector<vesk::storage::ProcessLogEntry>& entries) {
      written.insert(written.end(), entries.begin(), entries.end());
    });
    std::vector<vesk::api::UUID> ids;
    for (int i = 0; i < 8; ++i) {
      vesk::storage::Process p;
      p.TriggerEmitterID = emitter_id;
      p.TriggerEnvelopeID = vesk::api::UUIDV4().value();
      auto id = processes->CreateProcess(bg, p);
      if (!id.ok()) throw vesk::utils::Exception(id.error());
      ids.push_back(id.value());
      if (auto e = processes->SetStatus(bg, id.value(), vesk::Process_Status_RUNNING, "")) {
        throw vesk::utils::Exception(e);
      }
    }

    // One entry written, then applied the way the core service applies it.
    auto apply = [&](int i) {
      const auto& id = ids[i];
      written.clear();
      processes->AckResult(bg, id);
      auto up = processes->GetStateUpdater(bg, id);
      auto state = up->Get(bg).value();
      for (const auto& e : written) {
        auto next = vesk::process::NextState(nullptr, state, e, quiet);
        if (next.Err) throw vesk::utils::Exception(next.Err);
        state = next.State;
        if (auto me = up->MarkLogEntry(bg, e.ID, false)) throw vesk::utils::Exception(me);
      }
      if (auto se = up->Set(bg, state)) throw vesk::utils::Exception(se);
      if (auto ue = up->Unlock()) throw vesk::utils::Exception(ue);
    };
    const std::string data = R"({"ID":"","ProcessID":"00000000-0000-0000-0000-000000000000","ResultAck":true})";
    auto insert = [&](int i) {
      db.Exec(bg, "INSERT INTO bench_process_insert (process_id, data) VALUES ($1, $2)", ids[i], data);
    };

    for (int n : {1, 8}) {
      double best_apply = 0, best_insert = 0;
      for (int r = 0; r < kRounds; ++r) {
        best_apply = std::max(best_apply, Rate(n, apply));
        best_insert = std::max(best_insert, Rate(n, insert));
      }
      std::printf("log entries written and applied, %d process%s in parallel: %.0f/s "
                  "(plain insert %.0f/s, ratio %.3f)\n",
                  n, n == 1 ? "" : "es", best_apply, best_insert, best_apply / best_insert);
    }
    db.Exec(bg, "DROP TABLE bench_process_insert");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "processstorage: %s\n", e.what());
    return 1;
  }
  return 0;
}
