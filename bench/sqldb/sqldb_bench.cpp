// Single-row inserts per second through the database handle, with 1 and 8
// writers, beside pgbench running the same insert on the same server in the
// same run. Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "storage/sql/db/db.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::utils::Context;

// Length of one run of one side. Two rounds of both sides over four combinations make about 16
// seconds of measuring.
constexpr int kSeconds = 1;
// The machine is shared: alternate the two sides and keep each one's best.
constexpr int kRounds = 2;
constexpr const char* kInsert = "INSERT INTO bench_insert (name, value) VALUES ($1, $2)";
constexpr const char* kPgbench = "/usr/lib/postgresql/15/bin/pgbench";

// Inserts from the given number of threads for kSeconds and returns rows per second. With prepared
// set, the statement "bench_insert" must already have been prepared on db, as main does.
double RunHandle(vesk::sqldb::DB& db, int writers, bool prepared) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> rows{0};
  std::vector<std::thread> ts;
  auto ctx = Context::Background();
  auto start = Clock::now();
  for (int w = 0; w < writers; ++w) {
    ts.emplace_back([&, w] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Gives each writer its own range of values: the sixth row of writer 3 carries 3000000005.
        // The LL matters, since 3 * 1000000000 does not fit a 32-bit int.
        int64_t v = w * 1000000000LL + n;
        if (prepared) {
          db.ExecPrepared(ctx, "bench_insert", {"name", v});
        } else {
          db.Exec(ctx, kInsert, "name", v);
        }
        ++n;
      }
      // Added once per writer at its end, so that the threads do not contend for the shared
      // counter while they are timed.
      rows += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Measured after the joins, because rows includes the inserts that were still running when stop
  // was set.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return rows.load() / secs;
}

// pgbench's "tps = N (without initial connection time)", or -1.
double RunPgbench(const std::string& dsn, const std::string& script, int clients, bool prepared) {
  // -n skips the vacuum of pgbench's own tables, which this database need not have. Clients and
  // threads are equal in number, like the writers of RunHandle, and "extended" sends parameters
  // without a named prepared statement. stderr is merged in so that it is read here and not
  // printed among the results.
  std::string cmd = fmt::format("{} -n -M {} -c {} -j {} -T {} -f '{}' '{}' 2>&1", kPgbench,
                                prepared ? "prepared" : "extended", clients, clients, kSeconds, script, dsn);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double tps = -1;
  // Lines that do not match leave tps alone. If pgbench cannot be run, the shell's message matches
  // nothing and the result stays -1.
  while (fgets(line, sizeof line, p)) {
    double v;
    if (sscanf(line, "tps = %lf (without initial connection time)", &v) == 1) tps = v;
  }
  pclose(p);
  return tps;
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VESK_TEST_DSN");
  // An empty variable counts as unset; the bench then ends with 0, so a run without a database is
  // not a failure.
  if (!dsn || !*dsn) {
    std::puts("sqldb: VESK_TEST_DSN not set (run under scripts/with-postgres), skipped");
    return 0;
  }
  auto opened = vesk::sqldb::NewDB("postgres", dsn, 8, 0, nullptr);
  if (!opened.ok()) {
    std::printf("sqldb: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& db = *opened.value();
  auto ctx = Context::Background();
  try {
    db.Exec(ctx, "DROP TABLE IF EXISTS bench_insert");
    // Must come before Prepare: PostgreSQL looks up the table when it prepares a statement. The
    // drop before it clears what an interrupted run left behind.
    db.Exec(ctx, "CREATE TABLE bench_insert (id bigserial PRIMARY KEY, name text NOT NULL, value bigint NOT NULL)");
    db.Prepare("bench_insert", kInsert);
  } catch (const std::exception& e) {
    std::printf("sqldb: setup failed: %s\n", e.what());
    return 1;
  }
  // The process ID keeps two runs at the same time from sharing a script.
  std::string script = "/tmp/vesk-sqldb-bench-" + std::to_string(getpid()) + ".sql";
  {
    // The block closes the stream, so the whole script is on disk before pgbench opens it. The
    // \set line draws a new value for each transaction.
    std::ofstream f(script);
    f << "\\set v random(1, 1000000000)\nINSERT INTO bench_insert (name, value) VALUES ('name', :v);\n";
  }
  {
    // The figures swing with the machine's load: print it beside them.
    std::ifstream load("/proc/loadavg");
    std::string one;
    if (load >> one) std::printf("sqldb bench: load average %s on %u CPUs\n", one.c_str(), std::thread::hardware_concurrency());
  }
  for (bool prepared : {true, false}) {
    for (int writers : {1, 8}) {
      // ref starts at -1, the failure value of RunPgbench, so it stays negative only if every
      // round failed; one good round is enough for a ratio.
      double ours = 0, ref = -1;
      for (int r = 0; r < kRounds; ++r) {
        // Alternate who goes first, so neither side always meets the bigger table.
        if (r % 2 == 0) ours = std::max(ours, RunHandle(db, writers, prepared));
        ref = std::max(ref, RunPgbench(dsn, script, writers, prepared));
        // Over the two rounds the order is handle, pgbench, pgbench, handle.
        if (r % 2 == 1) ours = std::max(ours, RunHandle(db, writers, prepared));
      }
      const char* mode = prepared ? "prepared" : "plain";
      if (ref > 0) {
        std::printf("sqldb insert %s writers=%d: %.0f rows/s, pgbench %.0f tps, ratio %.2f\n", mode, writers, ours,
                    ref, ours / ref);
      } else {
        std::printf("sqldb insert %s writers=%d: %.0f rows/s, pgbench unavailable\n", mode, writers, ours);
      }
      std::fflush(stdout);
    }
  }
  std::remove(script.c_str());
  db.Exec(ctx, "DROP TABLE bench_insert");
  return 0;
}
