#pragma once
// Accounts in the table account, through the row mapper.
#include <memory>

#include "client/logger/logger.h"
#include "storage/account_storage.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class AccountStorage : public storage::AccountStorage {
 public:
  AccountStorage(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log) : base_{std::move(db), std::move(log)} {}

  // "Invalid UUID" for an ID neither empty nor 16 bytes long.
  utils::Result<vesk::Account> Create(const utils::Context& ctx, const vesk::Account& account) override;
  // With its actors, in one transaction. Raises the row mapper's not-found
  // failure when no account has the ID.
  utils::Error Delete(const utils::Context& ctx, const vesk::Account& account) override;
  std::optional<vesk::Account> Get(const utils::Context& ctx, const api::UUID& id) override;
  // The empty key finds nothing (no account is reachable by "no key").
  std::optional<vesk::Account> GetByAPIKey(const utils::Context& ctx, const std::string& key) override;
  // The empty certificate finds nothing.
  std::optional<vesk::Account> GetByCert(const utils::Context& ctx, const std::string& cert) override;
  std::optional<vesk::Account> GetByName(const utils::Context& ctx, const std::string& name) override;
  // Shortened records: ID, name, type, status, CSR and certificate.
  std::vector<vesk::Account> List(const utils::Context& ctx) override;
  // Writes every field but the creation time; raises the not-found failure
  // when no account has the ID.
  utils::Result<vesk::Account> Update(const utils::Context& ctx, const vesk::Account& account) override;

 private:
  std::optional<vesk::Account> GetBy(const utils::Context& ctx, const sqlmodel::Expr& cond);
  Base base_;
};

// Row and record forms of an account.
utils::Result<sqlmodel::Account> AccountToRow(const vesk::Account& a);
vesk::Account AccountFromRow(const sqlmodel::Account& row);

}  // namespace vesk::sqlstorage
