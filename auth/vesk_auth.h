#pragma once
// VeskAuth admits or refuses every connection to the embedded NATS server
// and gives each admitted account its publish and subscribe allow lists.
// One instance serves every connection, from several threads at once; it
// keeps no account state between calls and caches nothing, so a change to an
// account takes effect at its next connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/logger/logger.h"
#include "natsserver/admission.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Account;
}

namespace vesk::storage {
class AccountStorage;
class ActorStorage;
class PasswordStorage;
class SessionStorage;
}  // namespace vesk::storage

namespace vesk::auth {

using natsserver::AdmissionDecision;
using natsserver::AdmissionRequest;
using natsserver::Permissions;

class VeskAuth : public natsserver::Admission {
 public:
  std::shared_ptr<storage::AccountStorage> AccountStorage;
  std::shared_ptr<storage::PasswordStorage> PasswordStorage;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::SessionStorage> SessionStorage;
  // The daemon's own client presents it; it then gets no restriction.
  std::string AuthToken;
  logger::BaseLogger Logger;

  // Never raises: a failure inside refuses the client.
  AdmissionDecision Check(const AdmissionRequest& request) override;

 private:
  AdmissionDecision check(const AdmissionRequest& request, const logger::BaseLogger& log);
  AdmissionDecision refuseUnreachable(const utils::Error& err, const logger::BaseLogger& log);
  // When the refusals for an unreachable database were last told (steady
  // seconds; 0: never).
  std::atomic<int64_t> lastUnreachableWarning_{0};
};

// A fresh token of 22 letters and digits from the system's secure random
// source; raises when the source fails.
std::string NewAuthToken();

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
