// The built veskd under the full load: 20 accounts of five actors each
// (100 actors) served by the client library, three pipelines per account
// (a fan-out, a chain of five workers, a request), 20000 envelopes from
// 1 KiB to 5 MiB emitted concurrently. Prints envelopes per second from
// emission to DONE beside single-row insert transactions per second on the
// same cluster in the same run, the database commits per envelope, and
// veskd's resident size: the largest of each half of the run and its peak.
// Checks as the load test does; exits 1 when a check fails.
// VESK_LOAD_ENVELOPES, VESK_LOAD_ACCOUNTS and VESK_LOAD_MAX_BYTES make it
// smaller. Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "services/testing/load.h"
#include "services/testing/storages.h"
#include "storage/sql/model/dbmap.h"

namespace {

using namespace std::chrono_literals;
namespace st = vesk::services::testing;
using vesk::utils::Context;

int64_t Setting(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

// Commits of the database as the statistics know them. Idle sessions
// report theirs within 10 s, so they are read after a quiet pause.
int64_t SettledCommits(vesk::sqlmodel::DbMap& db) {
  std::this_thread::sleep_for(11s);
  return db.db()
      .Exec(Context::Background(), "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()")[0][0]
      .as<int64_t>();
}

class Bench : public st::LoadFixture {
 public:
  Bench() : LoadFixture("/tmp/vesk-load-bench.") {}
  void TestBody() override {}

  int Run() {
    SetUp();
    if (IsSkipped() || HasFailure()) return 1;
    st::LoadMix mix;
    mix.accounts = static_cast<int>(Setting("VESK_LOAD_ACCOUNTS", 20));
    mix.in_flight = 4;
    mix.min_bytes = 1024;
    mix.max_bytes = static_cast<size_t>(Setting("VESK_LOAD_MAX_BYTES", 5 * 1024 * 1024));
    const int64_t total = Setting("VESK_LOAD_ENVELOPES", 20000);
    StartLoad(mix);
    if (HasFailure()) return 1;
    auto dbm = vesk::bench::OpenMigrated(db_->dsn().c_str(), 16);

    // A twentieth warms up; the rest in two halves, to compare their memory.
    const int64_t warm_n = std::max<int64_t>(total / 20, 3 * mix.accounts);
    const int64_t half = (total - warm_n) / 2;
    std::vector<std::string> failures;
    const st::LoadRound warm = RunRound(warm_n);
    failures.insert(failures.end(), warm.failures.begin(), warm.failures.end());
    const long warm_kib = DaemonKiB("VmRSS");
    const int64_t before = SettledCommits(*dbm);
    const st::LoadRound first = RunRound(half);
    const st::LoadRound second = RunRound(total - warm_n - half);
    const int64_t after = SettledCommits(*dbm);
    for (const auto* r : {&first, &second}) failures.insert(failures.end(), r->failures.begin(), r->failures.end());
    const long peak_kib = DaemonKiB("VmHWM");

    dbm->db().Exec(Context::Background(),
                   "CREATE TABLE IF NOT EXISTS bench_single_insert (id bigserial PRIMARY KEY, v text NOT NULL)");
    const double inserts = vesk::bench::Rate(8, 3.0, [&](int) {
      dbm->db().Exec(Context::Background(), "INSERT INTO bench_single_insert (v) VALUES ($1)", std::string("x"));
    });

    const int64_t n = first.envelopes + second.envelopes;
    const double seconds = first.seconds + second.seconds;
    const double rate = static_cast<double>(n) / seconds;
    // The read of the statistics is a commit of its own.
    const double commits = static_cast<double>(after - before - 1) / static_cast<double>(n);
    std::printf(
        "load: %d accounts, %d actors, fan-out / chain of five workers / request, %lld envelopes of 1 KiB to %.1f "
        "MiB (%.0f MB) after %lld of warm-up, %d in flight per account: %.1f envelopes/s from emission to DONE "
        "(single-row insert transactions on the same cluster, 8 threads: %.0f/s, ratio %.4f); %.1f database "
        "commits per envelope; veskd resident after warm-up %.1f MiB, largest in the first half %.1f MiB, in the "
        "second half %.1f MiB, peak (VmHWM) %.1f MiB\n",
        mix.accounts, mix.accounts * 5, static_cast<long long>(n), static_cast<double>(mix.max_bytes) / 1048576.0,
        static_cast<double>(first.bytes + second.bytes) / 1e6, static_cast<long long>(warm_n), mix.in_flight, rate,
        inserts, rate / inserts, commits, warm_kib / 1024.0, first.max_rss_kib / 1024.0,
        second.max_rss_kib / 1024.0, peak_kib / 1024.0);
    std::fflush(stdout);

    const std::vector<std::string> stored = CheckStored();
    const std::vector<std::string> lines = LinesAboveWarn();
    failures.insert(failures.end(), stored.begin(), stored.end());
    for (size_t i = 0; i < lines.size() && i < 10; ++i) failures.push_back("logged: " + lines[i]);
    if (second.max_rss_kib > first.max_rss_kib * 5 / 4 + 32 * 1024) {
      failures.push_back("veskd's resident size grew from one half to the next");
    }
    for (const auto& f : failures) std::fprintf(stderr, "load bench: %s\n", f.c_str());
    dbm.reset();
    TearDown();
    return failures.empty() ? 0 : 1;
  }
};

}  // namespace

int main() {
  if (vesk::bench::TestDSN("load") == nullptr) return 0;
  try {
    Bench b;
    return b.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load bench: %s\n", e.what());
    return 1;
  }
}
