#pragma once
// Accounts of the bus. Lookups give no record when absent; database
// failures are raised, never returned.
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Account;
}

namespace vesk::storage {

class AccountStorage {
 public:
  virtual ~AccountStorage() = default;
  // Stores a new account (a zero ID is replaced by a random UUID); gives it as stored.
  virtual utils::Result<vesk::Account> Create(const utils::Context& ctx, const vesk::Account& account) = 0;
  // Deletes the account and its actors, all or nothing: while one of its
  // actors is still named by a process or a route, nothing changes and the
  // refusal (ErrInUse) names the actor and what uses it. Storages that keep
  // the actors apart delete the account only.
  virtual utils::Error Delete(const utils::Context& ctx, const vesk::Account& account) = 0;
  virtual std::optional<vesk::Account> Get(const utils::Context& ctx, const api::UUID& id) = 0;
  // The account whose API key this is (exact match, any status).
  virtual std::optional<vesk::Account> GetByAPIKey(const utils::Context& ctx, const std::string& key) = 0;
  // The account whose stored certificate is exactly this PEM text.
  virtual std::optional<vesk::Account> GetByCert(const utils::Context& ctx, const std::string& cert) = 0;
  virtual std::optional<vesk::Account> GetByName(const utils::Context& ctx, const std::string& name) = 0;
  virtual std::vector<vesk::Account> List(const utils::Context& ctx) = 0;
  // Writes the account's fields; gives it as stored.
  virtual utils::Result<vesk::Account> Update(const utils::Context& ctx, const vesk::Account& account) = 0;
};

}  // namespace vesk::storage
