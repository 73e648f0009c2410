#pragma once
// VeskAuth admits or refuses every connection to the embedded NATS server
// and gives each admitted account its publish and subscribe allow lists.
// One instance serves every connection, from several threads at once; it
// keeps no account state between calls and caches nothing, so a change to an
// account takes effect at its next connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/credentials.h"
#include "auth/password_limits.h"

#include "client/logger/logger.h"
#include "natsserver/admission.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Account;
}

namespace vesk::natsserver {
class Server;
}

namespace vesk::storage {
class AccountStorage;
class ActorStorage;
class PasswordStorage;
class SessionStorage;
}  // namespace vesk::storage

namespace vesk::auth {

class DelayedPool;
class PasswordThrottle;

using natsserver::AdmissionDecision;
using natsserver::AdmissionRequest;
using natsserver::Permissions;

class VeskAuth : public natsserver::Admission, public Credentials, public std::enable_shared_from_this<VeskAuth> {
 public:
  ~VeskAuth() override;

  std::shared_ptr<storage::AccountStorage> AccountStorage;
  std::shared_ptr<storage::PasswordStorage> PasswordStorage;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::SessionStorage> SessionStorage;
  // The daemon's own client presents it; it then gets no restriction.
  std::string AuthToken;
  logger::BaseLogger Logger;

  // Never raises: a failure inside refuses the client.
  AdmissionDecision Check(const AdmissionRequest& request) override;
  // Password logins go to the password threads once they are started
  // (when this is owned by a shared_ptr), after the delay their address's
  // and user's failures call for; the rest are decided now. Never raises.
  void CheckAsync(const AdmissionRequest& request, Decided done) override;

  // Starts the password threads and the delays of failed password logins;
  // before the first client.
  void StartPasswordChecks(const PasswordLimits& limits);
  // Refuses the password logins still waiting; those being checked finish.
  void StopPasswordChecks();
  // Addresses and user names whose failed logins are kept.
  std::pair<size_t, size_t> PasswordFailuresKept() const;

  // The server whose connections are checked again and closed; null
  // detaches (before the server goes).
  void Attach(natsserver::Server* server);
  // Every `interval`, checks every open connection again, for the changes
  // made elsewhere (the veskd account commands, another daemon). Zero: no
  // periodic check.
  void StartRevalidation(std::chrono::nanoseconds interval);
  void StopRevalidation();
  // Checks every open connection again now.
  void RevalidateAll();

  std::vector<storage::CredentialRoot> LineageOf(const api::UUID& account) override;
  bool Current(const utils::Context& ctx, const std::vector<storage::CredentialRoot>& lineage) override;
  void Revalidate(const api::UUID& account) override;

 private:
  // What one connection was admitted with.
  struct Grant {
    api::UUID account;  // the effective account
    bool full = false;  // the rights of an enabled account, not only registration's
    // A session's lineage for a session login: a session ends with the
    // secrets it descends from, not when it is deleted or expires.
    std::vector<storage::CredentialRoot> roots;
  };
  void revalidate(const std::optional<api::UUID>& account);
  bool stillGranted(const utils::Context& ctx, const Grant& grant);
  void record(uint64_t cid, Grant grant);

  std::mutex grants_mu_;
  std::unordered_map<uint64_t, Grant> grants_;
  std::mutex server_mu_;  // held while the server is used
  natsserver::Server* server_ = nullptr;
  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool sweep_stop_ = false;
  std::thread sweeper_;

  // What a password login's check found: nothing known (not a password
  // login, or the check could not finish), a wrong name or password, or
  // the right password.
  enum class PasswordOutcome { kNone, kWrong, kRight };
  AdmissionDecision decide(const AdmissionRequest& request, PasswordOutcome* outcome);
  AdmissionDecision check(const AdmissionRequest& request, const logger::BaseLogger& log, PasswordOutcome* outcome);
  void checkPassword(const AdmissionRequest& request, const Decided& done);
  bool passwordLogin(const AdmissionRequest& request) const;

  PasswordLimits passwordLimits_;
  mutable std::mutex password_mu_;  // guards the pointers below
  std::shared_ptr<PasswordThrottle> throttle_;
  std::shared_ptr<DelayedPool> passwordChecks_, heldRefusals_;
  AdmissionDecision refuseUnreachable(const utils::Error& err, const logger::BaseLogger& log);
  // When the refusals for an unreachable database were last told (steady
  // seconds; 0: never).
  std::atomic<int64_t> lastUnreachableWarning_{0};
};

// A fresh token of 22 letters and digits from the system's secure random
// source; raises when the source fails.
std::string NewAuthToken();

// The version a credential root names: the hex SHA-256 of the stored text.
std::string CredentialDigest(std::string_view stored);

// Whether a text may stand as one literal subject token in an allow entry:
// 1 to 64 letters, digits, "-" or "_".
bool SafeSubjectToken(std::string_view text);

// The lists every account gets; entries built from a name that is not a
// safe token are left out (and the omission logged).
void fillCommonPermissions(const vesk::Account& account, Permissions& perms, const logger::BaseLogger& log);
// The actor lists of each of the account's actors, in the storage's order;
// "invalid actor type: %s" for an actor of an unknown kind.
utils::Error fillActorPermissions(const utils::Context& ctx, const vesk::Account& account, Permissions& perms,
                                  const VeskAuth& auth);
utils::Error fillUserPermissions(const vesk::Account& account, Permissions& perms);

}  // namespace vesk::auth
