#pragma once
// Account passwords in the table passwords, hashed with bcrypt inside the
// database (pgcrypto's crypt and gen_salt): the daemon never holds a hash,
// and no statement log shows a password.
#include <memory>

#include "client/logger/logger.h"
#include "storage/password_storage.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

// "empty password": an account cannot be given the empty password.
extern const utils::Error ErrEmptyPassword;

// bcrypt cost of new hashes; a stored hash keeps verifying with its own.
inline constexpr int kBcryptCost = 10;

class PasswordStorage : public storage::PasswordStorage {
 public:
  PasswordStorage(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log) : base_{std::move(db), std::move(log)} {}

  void Reset(const utils::Context& ctx, const api::UUID& account_id) override;
  // Raises ErrEmptyPassword for the empty password (see SetPassword).
  void Set(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) override;
  // The empty password is refused with ErrEmptyPassword, nothing written;
  // database failures are raised.
  utils::Error SetPassword(const utils::Context& ctx, const api::UUID& account_id, const std::string& password);
  // False for the empty password, without a query.
  bool Verify(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) override;
  // The digest is taken inside the database: the hash does not leave it.
  std::optional<std::string> Version(const utils::Context& ctx, const api::UUID& account_id) override;

  RawSQLTxHelper MustBeginContext(const utils::Context& ctx) const { return base_.MustBeginContext(ctx); }

 private:
  RawSQLBase base_;
};

}  // namespace vesk::sqlstorage
