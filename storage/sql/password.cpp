/*
 * Keeps one password hash per account and lets the database compute and compare it through crypt.
 * Set and Reset write in their own transaction, while Verify and Version only read.
 */
#include "storage/sql/password.h"

#include <fmt/format.h>

namespace vesk::sqlstorage {

const utils::Error ErrEmptyPassword = utils::Error::New("empty password");

namespace {
// Upsert with a fresh salt each time; {0} is replaced by kBcryptCost in both branches.
const std::string kSet = fmt::format(
    "INSERT INTO passwords (account_id, password) VALUES ($1, crypt($2, gen_salt('bf', {0}))) ON CONFLICT "
    "(account_id) DO UPDATE SET password = crypt($2, gen_salt('bf', {0}))",
    kBcryptCost);
constexpr const char* kReset = "DELETE FROM passwords WHERE account_id = $1";
// The stored hash carries its own salt and cost, so passing it to crypt repeats the same
// computation for the comparison.
constexpr const char* kVerify =
    "SELECT EXISTS(SELECT 1 FROM passwords WHERE account_id = $1   AND password = crypt($2, password))";
}  // namespace

void PasswordStorage::Reset(const utils::Context& ctx, const api::UUID& account_id) {
  auto tx = base_.MustBeginContext(ctx);
  tx.Exec(kReset, {account_id});
  tx.MustCommit();
}

utils::Error PasswordStorage::SetPassword(const utils::Context& ctx, const api::UUID& account_id,
                                          const std::string& password) {
  if (password.empty()) return ErrEmptyPassword;
  auto tx = base_.MustBeginContext(ctx);
  tx.Exec(kSet, {account_id, sqldb::Secret(password)});
  tx.MustCommit();
  return {};
}

// Same as SetPassword, but turns a returned error into an exception.
void PasswordStorage::Set(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) {
  if (auto err = SetPassword(ctx, account_id, password)) throw utils::Exception(err);
}

bool PasswordStorage::Verify(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) {
  if (password.empty()) return false;
  auto rd = base_.MustRead(ctx);
  auto rows = rd.QueryRow(kVerify, {account_id, sqldb::Secret(password)});
  // An account without a stored row gives false, just like a wrong password.
  return !rows.empty() && rows[0][0].as<bool>();
}

// Digests the stored hash, so the value changes when a password is set again, even to the same
// text, because the salt is new.
std::optional<std::string> PasswordStorage::Version(const utils::Context& ctx, const api::UUID& account_id) {
  auto rd = base_.MustRead(ctx);
  auto rows = rd.QueryRow("SELECT encode(digest(password, 'sha256'), 'hex') FROM passwords WHERE account_id = $1",
                          {account_id});
  if (rows.empty()) return std::nullopt;
  return rows[0][0].as<std::string>();
}

}  // namespace vesk::sqlstorage
