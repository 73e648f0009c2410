/*
 * Each operation opens its transaction, runs one statement inside a block that turns exceptions
 * into a returned error, then reports the outcome. Writes take effect only when Commit is reached,
 * so an early return leaves the table unchanged. Rows are found by comparing digests, and both
 * reads share one row parser.
 */
#include "storage/sql/session.h"

#include <openssl/evp.h>

#include "storage/errors.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

std::string SessionTokenDigest(std::string_view token) {
  // EVP_MAX_MD_SIZE fits the largest digest OpenSSL produces; for SHA-256 the call sets n to 32,
  // and only those 32 bytes become the 64 hex characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw utils::Exception("sha256 failed");
  }
  return utils::HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

namespace {

// Runs f, returning what it raises (session failures are returned).
template <class F>
utils::Error Returned(F&& f) {
  try {
    f();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  return {};
}

// Columns are read by position, so both SELECT lists must keep the order token, account_id,
// valid_until, lineage. On failure *s may be half filled, and the callers drop it.
utils::Error ReadSession(const sqldb::Row& row, storage::Session* s) {
  return Returned([&] {
    s->Token = row[0].as<std::string>();
    auto id = api::UUIDFromString(row[1].c_str());
    if (!id.ok()) throw utils::Exception(id.error());
    s->AccountID = id.value();
    s->ValidUntil = sqldb::ReadTime(row[2]);
    // NULL: stored before lineage was kept; such a session logs in no more.
    if (!row[3].is_null()) s->Lineage = storage::ParseLineage(row[3].as<std::string>());
  });
}

// The digest has no salt, so equal tokens give equal keys; that is what lets WHERE token = $1 and
// ON CONFLICT (token) match.
sqldb::Param Token(std::string_view token) { return sqldb::Secret(SessionTokenDigest(token)); }

}  // namespace

utils::Result<std::vector<storage::Session>> SessionStorage::List(const utils::Context& ctx) {
  auto tx = base_.MustRead(ctx);
  std::vector<storage::Session> out;
  auto err = Returned([&] {
    auto rows = tx.ExecRaw({"SELECT token, account_id, valid_until, lineage FROM account_session", {}});
    for (const auto& row : rows) {
      storage::Session s;
      // Throwing again carries the error out of the loop to the outer Returned, so one unreadable
      // row fails the whole list instead of being skipped.
      if (auto e = ReadSession(row, &s)) throw utils::Exception(e);
      out.push_back(std::move(s));
    }
  });
  if (err) return err;
  return out;
}

utils::Result<storage::Session> SessionStorage::Get(const utils::Context& ctx, const std::string& token) {
  auto tx = base_.MustRead(ctx);
  storage::Session s;
  // Kept apart from err because a missing row is no exception: the return below leaves only the
  // lambda.
  bool found = false;
  auto err = Returned([&] {
    auto rows = tx.ExecRaw({"SELECT token, account_id, valid_until, lineage FROM account_session WHERE token = $1", {Token(token)}});
    if (rows.empty()) return;
    found = true;
    if (auto e = ReadSession(rows[0], &s)) throw utils::Exception(e);
  });
  if (err) return err;
  // The token is a credential: it stays out of the error.
  if (!found) return utils::Error::WithCause(storage::ErrNotExist.message() + ": session", storage::ErrNotExist);
  // ReadSession put the stored digest here; the caller gets back the token it passed.
  s.Token = token;
  return s;
}

utils::Error SessionStorage::Set(const utils::Context& ctx, const storage::Session& session) {
  auto tx = base_.MustBeginContext(ctx);
  api::UUID stored;
  auto err = Returned([&] {
    // A token that exists keeps its lineage: only its validity moves.
    auto rows = tx.ExecRaw({"INSERT INTO account_session (token, account_id, valid_until, lineage) VALUES ($1, $2, $3, "
                            "$4) ON CONFLICT (token) DO UPDATE SET valid_until = $3 RETURNING (account_id)",
                            {Token(session.Token), session.AccountID, session.ValidUntil.UTC(),
                             session.Lineage ? sqldb::Param(storage::LineageText(*session.Lineage)) : sqldb::Param()}});
    // RETURNING yields a row for an insert and for an update alike, so no row is a failure.
    if (rows.empty()) throw utils::Exception(sqlmodel::ErrNoRows);
    auto id = api::UUIDFromString(rows[0][0].c_str());
    if (!id.ok()) throw utils::Exception(id.error());
    stored = id.value();
  });
  if (err) return err;
  // On a conflict account_id is not updated, so RETURNING gives the existing owner. If account A
  // holds the token and B calls Set, stored is A and the new valid_until is never committed.
  if (stored != session.AccountID) {
    // Not committed: the clean-up rolls back and the stored session stays.
    return utils::Error::New("token already exists and is not associated to the account " +
                             session.AccountID.String());
  }
  return tx.Commit();
}

utils::Error SessionStorage::Delete(const utils::Context& ctx, const std::string& token) {
  auto tx = base_.MustBeginContext(ctx);
  // The number of deleted rows is not looked at, so an unknown token also ends in a commit and no
  // error.
  if (auto err = Returned([&] { tx.ExecRaw({"DELETE FROM account_session WHERE token = $1", {Token(token)}}); })) {
    return err;
  }
  return tx.Commit();
}

utils::Error SessionStorage::DeleteOlderThan(const utils::Context& ctx, const utils::Time& t) {
  auto tx = base_.MustBeginContext(ctx);
  // The comparison is strict: with t at 12:00:00, a session valid until 11:59:59 goes and one
  // valid until 12:00:00 stays. UTC matches what Set writes.
  if (auto err = Returned([&] { tx.ExecRaw({"DELETE FROM account_session WHERE valid_until < $1", {t.UTC()}}); })) {
    return err;
  }
  return tx.Commit();
}

}  // namespace vesk::sqlstorage
