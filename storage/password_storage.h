#pragma once
// One password per account, kept only as a salted one-way hash. Database
// failures are raised; no message ever carries a password.
#include <optional>
#include <string>

#include "client/api/uuid.h"
#include "utils/context.h"

namespace vesk::storage {

class PasswordStorage {
 public:
  virtual ~PasswordStorage() = default;
  // Removes the account's password.
  virtual void Reset(const utils::Context& ctx, const api::UUID& account_id) = 0;
  // Sets or replaces it.
  virtual void Set(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) = 0;
  // True when the account has a password and this is it.
  virtual bool Verify(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) = 0;
  // A digest of the stored hash: it changes whenever the password is set
  // again (fresh salt) or removed (none then).
  virtual std::optional<std::string> Version(const utils::Context& ctx, const api::UUID& account_id) = 0;
};

}  // namespace vesk::storage
