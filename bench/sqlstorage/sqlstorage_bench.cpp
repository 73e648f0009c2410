// Password Verify per second on 8 threads and session Get per second on 1
// and 8 threads, each beside the same statement run straight on the
// database handle in the same run (the storage's own cost is the gap).
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "bench/common/bench_common.h"
#include "storage/sql/password.h"
#include "storage/sql/session.h"
#include "storage/sql/model/dbmap.h"

namespace {

using vesk::utils::Context;

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("sqlstorage");
  // Without a database there is nothing to measure, and the bench ends as a success.
  if (dsn == nullptr) return 0;
  try {
    auto dbm = vesk::bench::OpenMigrated(dsn, 16);
    auto& db = dbm->db();

    const auto bg = Context::Background();
    vesk::logger::BaseLogger quiet;
    vesk::sqlstorage::PasswordStorage passwords(dbm, quiet);
    vesk::sqlstorage::SessionStorage sessions(dbm, quiet);
    const auto account = vesk::api::UUIDV4().value();
    // The password and the session below must be stored first, since the timed calls treat a
    // failed Verify or Get as an error.
    passwords.Set(bg, account, "bench-password");
    const std::string token = "BenchTokenBenchTokenBenchTokenBe";
    // Set returns its error; throwing it lets the one catch below report every failure.
    if (auto e = sessions.Set(bg, {token, vesk::utils::Time::Now().UTC(), account})) throw vesk::utils::Exception(e);

    // crypt takes the stored hash as its salt argument, so the password is hashed inside the
    // database, here as in any such check.
    const char* verify_sql =
        "SELECT EXISTS(SELECT 1 FROM passwords WHERE account_id = $1   AND password = crypt($2, password))";
    double verify = vesk::bench::Rate(8, 1.5, [&](int) {
      if (!passwords.Verify(bg, account, "bench-password")) throw vesk::utils::Exception("verify failed");
    });
    // Same thread count and duration argument as for Verify, so the two rates compare. The answer
    // is not looked at, only its cost counts.
    double verify_ref = vesk::bench::Rate(8, 1.5, [&](int) { db.Exec(bg, verify_sql, account, "bench-password"); });
    std::printf("password Verify, 8 threads: %.0f/s (direct statement %.0f/s, ratio %.2f)\n", verify, verify_ref,
                verify / verify_ref);

    // The direct statement looks the session up by this digest, not by the token. It is computed
    // once, outside the timed loop, so the reference does not pay for it.
    const std::string digest = vesk::sqlstorage::SessionTokenDigest(token);
    const char* get_sql = "SELECT token, account_id, valid_until FROM account_session WHERE token = $1";
    for (int threads : {1, 8}) {
      double get = vesk::bench::Rate(threads, 1.0, [&](int) {
        if (!sessions.Get(bg, token).ok()) throw vesk::utils::Exception("get failed");
      });
      double get_ref = vesk::bench::Rate(threads, 1.0, [&](int) { db.Exec(bg, get_sql, digest); });
      // The ratio is storage over direct: 0.90 means Get reaches nine tenths of the bare
      // statement's rate.
      std::printf("session Get, %d thread%s: %.0f/s (direct statement %.0f/s, ratio %.2f)\n", threads,
                  threads == 1 ? "" : "s", get, get_ref, get / get_ref);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlstorage bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
