// The two job listings run on every Retrieve check and director refill,
// at 300000 stored jobs: ListRunningJobByEnvelopeID and
// ListPendingJobByActor through the storage, beside the same conditions
// without the indexes that serve them (the plan a table without them gets)
// and a plain lookup of one job by its key, all in the same run.
// Goal: each listing under 1 ms. Needs VESK_TEST_DSN.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/common/bench_common.h"
#include "storage/sql/job_storage.h"
#include "storage/sql/model/dbmap.h"

namespace {

using vesk::utils::Context;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 300000;
constexpr int kActors = 200;
constexpr const char* kNode = "bench-job-node";

// Mean milliseconds of one call of f, over calls made for about `seconds`.
double MeanMs(double seconds, const std::function<void()>& f) {
  f();  // warm
  int n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now;
  do {
    f();
    ++n;
    now = Clock::now();
  } while (now < end);
  return std::chrono::duration<double, std::milli>(now - start).count() / n;
}

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("jobstorage");
  if (dsn == nullptr) return 0;
  try {
    auto dbm = vesk::bench::OpenMigrated(dsn, 4);
    auto& db = dbm->db();
    const auto bg = Context::Background();
    vesk::logger::BaseLogger quiet;
    vesk::sqlstorage::JobStorage jobs(dbm, quiet);

    // Mostly finished jobs, as a daemon that has run for a while keeps
    // them; 2 % pending and 1 % running, each job reading two envelopes.
    db.Exec(bg, "DELETE FROM job WHERE node_id = $1", kNode);
    db.Exec(bg,
            "INSERT INTO job (process_id, actor_id, node_id, created_at, detached, status, envelope_ids) "
            "SELECT gen_random_uuid(), ('00000000-0000-4000-8000-' || lpad((g % $2)::text, 12, '0'))::uuid, $3, "
            "now(), false, CASE WHEN (g / $2) % 100 = 0 THEN 'RUNNING' WHEN (g / $2) % 50 = 1 THEN 'PENDING' "
            "ELSE 'SUCCESS' END, "
            "ARRAY[gen_random_uuid(), gen_random_uuid()] FROM generate_series(1, $1) g",
            kJobs, kActors, kNode);
    db.Exec(bg, "ANALYZE job");

    auto running = db.Exec(bg,
                           "SELECT envelope_ids[2]::text FROM job WHERE node_id = $1 AND status = 'RUNNING' "
                           "ORDER BY id LIMIT 1 OFFSET 500",
                           kNode);
    const auto envelope = vesk::api::MustUUIDFromString(running[0][0].c_str());
    const auto actor = vesk::api::MustUUIDFromString("00000000-0000-4000-8000-000000000051");
    auto key = db.Exec(bg,
                       "SELECT process_id::text FROM job WHERE node_id = $1 AND actor_id = $2 AND status = 'PENDING' "
                       "ORDER BY id LIMIT 1",
                       kNode, actor);
    vesk::storage::JobID one;
    one.ProcessID = vesk::api::MustUUIDFromString(key[0][0].c_str());
    one.Node.ActorID = actor;
    one.Node.NodeID = kNode;

    size_t listed_running = 0, listed_pending = 0;
    const double by_envelope = MeanMs(1.0, [&] { listed_running = jobs.ListRunningJobByEnvelopeID(bg, envelope).size(); });
    const double by_actor = MeanMs(1.0, [&] { listed_pending = jobs.ListPendingJobByActor(bg, actor, {}, 100).size(); });
    const double by_actor_after =
        MeanMs(1.0, [&] { jobs.ListPendingJobByActor(bg, actor, one, 100); });
    const double by_key = MeanMs(1.0, [&] { jobs.GetState(bg, one); });
    if (listed_running != 1 || listed_pending == 0) {
      std::fprintf(stderr, "jobstorage bench: listed %zu running and %zu pending jobs\n", listed_running,
                   listed_pending);
      return 1;
    }

    // The same conditions as a table without those indexes runs them: the
    // envelope condition in its ANY form, no index scans for either.
    auto without_indexes = [&](const std::string& sql, const vesk::sqldb::Params& params) {
      auto tx = db.Begin(bg);
      if (!tx.ok()) throw vesk::utils::Exception(tx.error());
      tx->Exec("SET LOCAL enable_indexscan = off");
      tx->Exec("SET LOCAL enable_bitmapscan = off");
      tx->ExecParams(sql, params);
      tx->Rollback();
    };
    const std::string base =
        "SELECT process_id, actor_id, node_id, created_at, detached, status, envelope_ids, firstattempt_at, "
        "attempt_count FROM job";
    const double by_envelope_before = MeanMs(1.0, [&] {
      without_indexes(base + " WHERE $1 = ANY(envelope_ids) AND status = $2 ORDER BY id", {envelope, "RUNNING"});
    });
    const double by_actor_before = MeanMs(1.0, [&] {
      without_indexes(base + " WHERE actor_id = $1 and status = 'PENDING' ORDER BY id LIMIT 100", {actor});
    });

    std::printf("%d jobs (%d actors, 1%% running, 2%% pending: %zu of this actor's listed)\n", kJobs, kActors,
                listed_pending);
    std::printf("ListRunningJobByEnvelopeID: %.3f ms (without its index %.3f ms, %.0fx; key lookup %.3f ms)\n",
                by_envelope, by_envelope_before, by_envelope_before / by_envelope, by_key);
    std::printf("ListPendingJobByActor, limit 100: %.3f ms, after a job %.3f ms (without its index %.3f ms, %.0fx)\n",
                by_actor, by_actor_after, by_actor_before, by_actor_before / by_actor);
    const bool met = by_envelope < 1.0 && by_actor < 1.0 && by_actor_after < 1.0;
    std::printf("goal: both listings under 1 ms: %s\n", met ? "met" : "NOT met");
    db.Exec(bg, "DELETE FROM job WHERE node_id = $1", kNode);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jobstorage bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
