#pragma once
// The daemon in this process on the test's private database, the SQL
// storages of that database beside it, and accounts that reach the daemon
// over TLS with their certificates. A test drives the daemon's own storages
// where their change callbacks matter (a process status set directly makes
// the core service publish its Process event).
#include <memory>
#include <string>
#include <vector>

#include "services/testing/account.h"
#include "services/testing/daemon.h"
#include "services/testing/storages.h"
#include "testutils/pg/pg.h"

namespace vesk::services::testing {

class InProcessFixture : public testutils::PgTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the daemon, then opens the storages on its database.
  void StartDaemon(InProcessDaemon::Settings settings);
  // An accepted account with those actors, connected with its certificate.
  std::unique_ptr<TestAccount> NewAccount(const std::string& name, vesk::Account_Type type,
                                          const std::vector<ActorSpec>& actors = {});

  std::unique_ptr<InProcessDaemon> daemon_;
  std::shared_ptr<Storages> storages_;
  // Scratch folder for the accounts' key and certificate files.
  std::string dir_;
};

}  // namespace vesk::services::testing
