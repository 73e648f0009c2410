/*
 * Shared helpers for the benchmarks: a database gate and opener, a closed-loop rate meter and
 * readings of the process's memory. TestDSN comes first, as its null result means there is nothing
 * to open. The memory figures come from the kernel's status file, and ResetHighWater is called
 * before a phase whose peak HighWaterKiB should report.
 */
#include "bench/common/bench_common.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "migration/migration.h"
#include "storage/sql/model/dbmap.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::bench {

namespace {

// The colon check stops a field from matching a longer name. For "VmHWM:   51200 kB", stol skips
// the blanks, stops at the unit and gives 51200.
long StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

const char* TestDSN(std::string_view name) {
  const char* dsn = std::getenv("VESK_TEST_DSN");
  if (dsn == nullptr) {
    std::printf("%.*s: VESK_TEST_DSN is not set (run under scripts/with-postgres); skipped\n",
                static_cast<int>(name.size()), name.data());
  }
  return dsn;
}

std::shared_ptr<sqlmodel::DbMap> OpenMigrated(const char* dsn, int max_open) {
  auto dbm = sqlmodel::NewDbMap("postgres", dsn, max_open, 0, nullptr);
  if (!dbm.ok()) throw utils::Exception(dbm.error());
  auto mig = migration::New(dbm.value()->db_ptr());
  if (!mig.ok()) throw utils::Exception(mig.error());
  auto err = mig.value()->Up(utils::Context::Background());
  // A schema that is already current is reported as ErrNoChange, which counts as success here.
  if (err && !err.Is(migration::ErrNoChange)) throw utils::Exception(err);
  return dbm.value();
}

double Rate(int threads, double seconds, const std::function<void(int)>& f) {
  using Clock = std::chrono::steady_clock;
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
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Timed after the joins, so calls still running at the stop count with their time: 6400 calls
  // ending at 3.2 s give 2000/s, not 6400 / 3.0.
  return calls.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

long HighWaterKiB() { return StatusKiB("VmHWM"); }

long ResidentKiB() { return StatusKiB("VmRSS"); }

bool ResetHighWater() {
  // Trimming must precede the reset, since the new peak starts from the resident size at that
  // moment.
  malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Forces the write now, so that a refusal shows in the stream state returned below.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace vesk::bench
