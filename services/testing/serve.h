#pragma once
// The built veskd serving on a private migrated database, with the SQL
// storages of that database at hand, and the accounts that reach it:
// stored directly and accepted, or through anonymous registration and
// `veskd account accept`.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/testing/daemon.h"
#include "services/testing/account.h"
#include "services/testing/connect.h"
#include "services/testing/registration.h"
#include "services/testing/storages.h"
#include "services/testing/vesk_client.h"
#include "services/testing/wait.h"

namespace vesk::client {
class Client;
}

namespace vesk::services::testing {

class ServeFixture : public server::testing::DaemonFixture {
 protected:
  explicit ServeFixture(std::string dir_prefix) : DaemonFixture(std::move(dir_prefix)) {}

  void SetUp() override;

  // The NATS port of serve and its server CA.
  Endpoint At() const;

  // Serve with the embedded server's monitoring pages on a free port of
  // 127.0.0.1 (monitor_port_).
  void ServeWithMonitor(std::vector<std::string> flags = {});
  // Serves again on the NATS port of the last serve (after Terminate), so
  // that its clients can reconnect.
  void ServeAgain(std::vector<std::string> flags = {});
  // kill -9 of serve (nothing of it runs on); its standard error so far is
  // kept (EarlierLogs) before the next serve writes its own.
  int Kill();
  // What the serves before the current one wrote, in order.
  std::string EarlierLogs() const;
  // The body of the embedded server's /connz page; empty without an answer.
  std::string Connz() const;
  // A field of the running serve's /proc status in KiB ("VmRSS", "VmHWM");
  // -1 if unknown.
  long DaemonKiB(const char* field) const;
  // Starts serve's peak resident size (VmHWM) afresh at its current size;
  // false when the kernel refused.
  bool ResetDaemonPeak() const;

  // An accepted account with those actors, connected once served.
  std::unique_ptr<TestAccount> NewAccount(const std::string& name, vesk::Account_Type type,
                                          const std::vector<ActorSpec>& actors = {});
  // The actor account "acc" with emitter E, worker W and consumer C, and
  // the pipeline "line" E -> W -> C active for "vesk.test"; null (the test
  // failed) when a step fails.
  std::unique_ptr<TestAccount> NewLineAccount();

  // An operator: the accepted USER account `name` (into account) and its
  // connected Client, whose files are in <dir>/<name> as veskctl keeps its
  // own. Null (the test failed) when a step fails; closed by the caller.
  std::shared_ptr<client::Client> ConnectOperator(const std::string& name, std::unique_ptr<TestAccount>& account);

  // `veskd account accept <name>`; its exit status.
  int Accept(const std::string& name);
  // Sets every actor of the account ENABLED in the storage.
  void EnableActors(const std::string& account_id);
  // Anonymous registration of a new account with the actors, left PENDING:
  // its name, ID, key and signing request (no registration, no client).
  RegisteredAccount RegisterPending(const std::string& name, const std::vector<ActorSpec>& actors = {});
  // Anonymous registration of a new account with the actors, acceptance,
  // actors enabled, registration again for the certificate, and the
  // connection with it. Fails the test on the way when a step fails.
  RegisteredAccount RegisterAccount(const std::string& name, const std::vector<ActorSpec>& actors);

  // The built vesk-client (binary) of a new account `name` in <dir>/<name>,
  // with those actors (see VeskClient): registered by the program, accepted
  // with veskd, its actors enabled, registered again. Null (the test failed)
  // when a step fails.
  std::unique_ptr<VeskClient> NewVeskClient(const std::string& binary, const std::string& name,
                                            const std::string& actors);

  std::shared_ptr<Storages> storages_;
  int monitor_port_ = 0;

 private:
  int kills_ = 0;
};

}  // namespace vesk::services::testing
