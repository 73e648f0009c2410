// Process log entries written and applied per second through the state
// updater (append an entry, then lock the state, compute the next state,
// mark the entry, save, unlock), with 1 and 8 processes worked on in
// parallel, beside plain single-row inserts on the same server in the same
// run. Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/common/bench_common.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "process/engine.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/process_storage.h"
#include "storage/sql/model/dbmap.h"

namespace {

using vesk::utils::Context;

constexpr double kSeconds = 1.0;
// The machine is shared: alternate the sides and keep each one's best.
constexpr int kRounds = 2;

// The entries the storage hands over after each commit, per thread.
thread_local std::vector<vesk::storage::ProcessLogEntry> written;

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("processstorage");
  if (dsn == nullptr) return 0;
  try {
    auto dbm = vesk::bench::OpenMigrated(dsn, 16);
    auto& db = dbm->db();
    const auto bg = Context::Background();
    db.Exec(bg, "CREATE TABLE IF NOT EXISTS bench_process_insert (id bigserial PRIMARY KEY, process_id uuid, "
                "data text)");

    vesk::logger::BaseLogger quiet;
    vesk::sqlstorage::ActorStorage actors(dbm, quiet);
    vesk::Actor emitter;
    emitter.set_name("bench-emitter-" + vesk::api::UUIDV4().value().String());
    emitter.set_kind(vesk::Actor_Kind_EMITTER);
    auto created = actors.Create(bg, emitter);
    if (!created.ok()) throw vesk::utils::Exception(created.error());
    const auto emitter_id = vesk::api::MustUUIDFromBytes(created.value().id());

    auto processes = vesk::sqlstorage::NewProcessStorage(dbm, quiet);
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
        best_apply = std::max(best_apply, vesk::bench::Rate(n, kSeconds, apply));
        best_insert = std::max(best_insert, vesk::bench::Rate(n, kSeconds, insert));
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
