#pragma once
// Login sessions in the table account_session. A token is stored as the
// lower-case hex SHA-256 of the token (64 characters), so the table holds
// no usable credential; every operation hashes its argument. Failures are
// returned, except a failure to begin, which is raised.
#include <memory>
#include <string>
#include <string_view>

#include "client/logger/logger.h"
#include "storage/session_storage.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

// The stored form of a session token.
std::string SessionTokenDigest(std::string_view token);

class SessionStorage : public storage::SessionStorage {
 public:
  SessionStorage(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log) : base_{std::move(db), std::move(log)} {}

  utils::Error Delete(const utils::Context& ctx, const std::string& token) override;
  utils::Error DeleteOlderThan(const utils::Context& ctx, const utils::Time& t) override;
  // "item does not exist: session" (ErrNotExist) for an unknown token; an
  // expired session is returned until deleted. The session carries the
  // token asked for.
  utils::Result<storage::Session> Get(const utils::Context& ctx, const std::string& token) override;
  // Every session, expired ones included; their Token is the stored digest.
  utils::Result<std::vector<storage::Session>> List(const utils::Context& ctx) override;
  // A token of another account is refused, naming only the caller's
  // account, and the stored session is left as it was.
  utils::Error Set(const utils::Context& ctx, const storage::Session& session) override;

 private:
  Base base_;
};

}  // namespace vesk::sqlstorage
