#pragma once
// The built veskd serving on a private migrated database, with the SQL
// storages of that database at hand and accounts connected to it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/testing/daemon.h"
#include "services/testing/account.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"

namespace vesk::services::testing {

class ServeFixture : public server::testing::DaemonFixture {
 protected:
  explicit ServeFixture(std::string dir_prefix) : DaemonFixture(std::move(dir_prefix)) {}

  void SetUp() override;

  // Starts veskd serve with the extra flags and waits until it is ready
  // (its NATS port read from its log).
  void Serve(std::vector<std::string> flags = {});
  std::string Log() const;
  // An accepted account with those actors, connected once served.
  std::unique_ptr<TestAccount> NewAccount(const std::string& name, vesk::Account_Type type,
                                          const std::vector<ActorSpec>& actors = {});

  std::shared_ptr<Storages> storages_;
  int nats_port_ = 0;
};


}  // namespace vesk::services::testing
