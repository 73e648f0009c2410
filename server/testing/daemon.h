#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/testing/wait.h"
#include "testutils/pg/pg.h"

namespace vesk::server::testing {

std::string ReadFile(const std::string& path);

inline bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Before each test: a private migrated database, a scratch folder with a
// veskd.yaml pointing at it, the server key and both authorities made by
// the built veskd itself. Without a database the test skips (fails in CI).
class DaemonFixture : public ::testing::Test {
 protected:
  // dir_prefix: the scratch folder's name before mkdtemp's suffix.
  explicit DaemonFixture(std::string dir_prefix) : dir_prefix_(std::move(dir_prefix)) {}

  void SetUp() override;
  void TearDown() override;

  // Starts veskd with the configuration and args, its output in
  // <dir>/<tag>.out and <dir>/<tag>.err; -1 when it could not start. The
  // VESKD_ variables of this environment are left out.
  pid_t Spawn(std::vector<std::string> args, const std::string& tag);
  // The exit status, 1000 + the signal when killed, or -1 when it did not
  // end within the limit (it is then killed).
  int Wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));
  int Run(std::vector<std::string> args) { return Wait(Spawn(std::move(args), "run")); }

  // Starts veskd serve with the extra flags and waits until it is ready
  // (its NATS port read from its log into nats_port_).
  void Serve(std::vector<std::string> flags = {});
  // Ends the daemon with SIGTERM and gives its exit status (as Wait).
  int Terminate();
  // What serve wrote to its standard error.
  std::string Log() const;
  bool WaitForLog(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The server of the test's database, set before SetUp; empty: the shared
  // one of scripts/with-postgres.
  std::string admin_dsn_;
  std::unique_ptr<testutils::TestDatabase> db_;
  std::string dir_;
  // A daemon left running by the test; killed at the end.
  pid_t pid_ = -1;
  int nats_port_ = 0;

 private:
  std::string dir_prefix_;
};

}  // namespace vesk::server::testing
