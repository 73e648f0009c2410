#pragma once
// The Account control methods, a view of the control service: list, accept
// or reject (Update), delete, API keys, certificate reset and passwords.
#include <string>

#include "client/api/control/control.services.h"
#include "client/api/uuid.h"
#include "services/control/service.h"

namespace vesk::storage {
class AccountStorage;
class ActorStorage;
}  // namespace vesk::storage

namespace vesk::control {

// "no such account", the failure of accountDelete for an unknown account.
extern const utils::Error ErrNoSuchAccount;

// API keys: this many characters of kAPIKeyLetters.
inline constexpr int kAPIKeyLength = 32;
inline constexpr std::string_view kAPIKeyLetters =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// n characters drawn independently and uniformly from kAPIKeyLetters with
// the cryptographic random source; raises when the source fails.
std::string randSeq(int n);

// Deletes the account's actors one after another, then the account;
// ErrNoSuchAccount when there is no such account.
utils::Error accountDelete(const utils::Context& ctx, storage::AccountStorage& accounts,
                           storage::ActorStorage& actors, const api::UUID& id);

// Whether a password can be sent in a NATS CONNECT, which carries it
// unescaped: no double quote, backslash or control character.
bool PasswordAcceptable(std::string_view password);

class accountServer final : public AccountServer {
 public:
  explicit accountServer(Service* s) : s_(s) {}

  utils::Result<AccountListReply> List(const utils::Context& ctx, const AccountListRequest& request) override;
  utils::Result<vesk::Account> Update(const utils::Context& ctx, const AccountUpdateRequest& request) override;
  utils::Error Delete(const utils::Context& ctx, const AccountIDRequest& request) override;
  utils::Result<vesk::Account> RenewAPIKey(const utils::Context& ctx, const AccountIDRequest& request) override;
  utils::Result<vesk::Account> GetAPIKey(const utils::Context& ctx, const AccountIDRequest& request) override;
  utils::Result<vesk::Account> SetAPIKey(const utils::Context& ctx, const AccountUpdateRequest& request) override;
  utils::Error ResetCert(const utils::Context& ctx, const AccountIDRequest& request) override;
  utils::Error PasswordSet(const utils::Context& ctx, const AccountPasswordSetRequest& request) override;

 private:
  // After a change that may take rights away: the account's open
  // connections are checked again.
  void Changed(const api::UUID& id);

  Service* s_;
};

}  // namespace vesk::control
