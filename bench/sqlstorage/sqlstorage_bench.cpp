// Password Verify per second on 8 threads and session Get per second on 1
// and 8 threads, each beside the same statement run straight on the
// database handle in the same run (the storage's own cost is the gap).
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "migration/migration.h"
#include "storage/sql/password.h"
#include "storage/sql/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::utils::Context;

// Calls of f per second on `threads` threads for `seconds`.
double Rate(int threads, double seconds, const std::function<void()>& f) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        f();
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return calls.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const char* dsn = std::getenv("VESK_TEST_DSN");
  if (dsn == nullptr) {
    std::printf("sqlstorage: VESK_TEST_DSN is not set (run under scripts/with-postgres); skipped\n");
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
    vesk::logger::BaseLogger quiet;
    vesk::sqlstorage::PasswordStorage passwords(dbm.value(), quiet);
    vesk::sqlstorage::SessionStorage sessions(dbm.value(), quiet);
    const auto account = vesk::api::UUIDV4().value();
    passwords.Set(bg, account, "bench-password");
    const std::string token = "BenchTokenBenchTokenBenchTokenBe";
    if (auto e = sessions.Set(bg, {token, vesk::utils::Time::Now().UTC(), account})) throw vesk::utils::Exception(e);

    const char* verify_sql =
        "SELECT EXISTS(SELECT 1 FROM passwords WHERE account_id = $1   AND password = crypt($2, password))";
    double verify = Rate(8, 1.5, [&] {
      if (!passwords.Verify(bg, account, "bench-password")) throw vesk::utils::Exception("verify failed");
    });
    double verify_ref = Rate(8, 1.5, [&] { db.Exec(bg, verify_sql, account, "bench-password"); });
    std::printf("password Verify, 8 threads: %.0f/s (direct statement %.0f/s, ratio %.2f)\n", verify, verify_ref,
                verify / verify_ref);

    const std::string digest = vesk::sqlstorage::SessionTokenDigest(token);
    const char* get_sql = "SELECT token, account_id, valid_until FROM account_session WHERE token = $1";
    for (int threads : {1, 8}) {
      double get = Rate(threads, 1.0, [&] {
        if (!sessions.Get(bg, token).ok()) throw vesk::utils::Exception("get failed");
      });
      double get_ref = Rate(threads, 1.0, [&] { db.Exec(bg, get_sql, digest); });
      std::printf("session Get, %d thread%s: %.0f/s (direct statement %.0f/s, ratio %.2f)\n", threads,
                  threads == 1 ? "" : "s", get, get_ref, get / get_ref);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlstorage bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
