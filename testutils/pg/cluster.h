#pragma once
// A PostgreSQL server of the test's own, for tests that stop, start or
// reconfigure the server under a running daemon: the shared server of
// scripts/with-postgres serves other tests at the same time. Made with the
// PostgreSQL 15 programs as that script makes its own (loopback, a free
// port, durability traded for speed, superuser "vesk" with trust). A
// durable one commits with fsync, for figures that stand for a real
// installation.
//
//   auto c = PrivateCluster::Create();   // ErrNoClusterPrograms: skip (fail in CI)
//   auto db = TestDatabase::Create({.admin_dsn = (*c)->admin_dsn()});
//   (*c)->Stop(); (*c)->Start();
#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.h"

namespace vesk::testutils {

// "PostgreSQL 15 is not installed (run scripts/install-deps)"
extern const utils::Error ErrNoClusterPrograms;

class PrivateCluster {
 public:
  struct Options {
    // fsync, synchronous_commit and full_page_writes on (off by default).
    bool durable = false;
    // pg_stat_statements loaded at start, counting top-level statements
    // (BEGIN, COMMIT and ROLLBACK included) and their planning; the view is
    // made in the maintenance database.
    bool statements = false;
    int max_connections = 100;
  };
  // Made and started.
  static utils::Result<std::unique_ptr<PrivateCluster>> Create(Options opts);
  static utils::Result<std::unique_ptr<PrivateCluster>> Create() { return Create(Options{}); }
  // Stops the server at once and removes its files.
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // A fast shutdown: every session is ended, the server is down on return.
  utils::Error Stop();
  // Up again on the same port; returns once it accepts connections.
  utils::Error Start();
  // Files the server writes cannot grow past `bytes` (0: no limit), for
  // the running server and every session it has: a full disk, without a
  // mount. The server ignores SIGXFSZ, so a write past the limit fails
  // ("File too large") and its statement errors. Keep it above a WAL
  // segment (16 MiB), so that the server itself runs on.
  utils::Error LimitFileSize(uint64_t bytes);
  // One statement as the superuser on the maintenance database.
  utils::Error Admin(const std::string& sql) const;

  const std::string& admin_dsn() const { return admin_dsn_; }
  int port() const { return port_; }
  // The running server's main process; -1 when it is not running.
  long PostmasterPID() const;

 private:
  PrivateCluster() = default;
  // pg_ctl with those arguments, as the server's owner; its log kept.
  utils::Error PgCtl(const std::string& args) const;

  std::string dir_, admin_dsn_, as_owner_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace vesk::testutils
