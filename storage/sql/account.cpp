/*
 * Keeps account messages in the account table by turning them into rows and back. The four lookups
 * go through GetBy, which reads at most one row. Failures take two ways out: an ID of the wrong
 * length comes back from Create and Update as an error, while database failures pass through
 * OrRaise and are thrown. The writing methods open a transaction and must reach MustCommit for
 * their changes to last. Delete uses raw SQL because it has to lock and count across tables.
 */
#include "storage/sql/account.h"

#include <fmt/format.h>

#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

// The ID is the one field that can fail, so it is parsed before the row is filled. The row's
// creation and update times are left unset, as the message has no part in them.
utils::Result<sqlmodel::Account> AccountToRow(const vesk::Account& a) {
  auto id = api::UUIDFromBytes(a.id());
  if (!id.ok()) return id.error();
  sqlmodel::Account r;
  r.ID = id.value();
  r.Name = a.name();
  r.Description = a.description();
  r.Type = a.type();
  r.Status = a.status();
  r.CSR = a.csr();
  r.CSROrigin = a.csrorigin();
  r.Cert = a.cert();
  r.APIKey = a.apikey();
  return r;
}

vesk::Account AccountFromRow(const sqlmodel::Account& r) {
  vesk::Account a;
  a.set_id(r.ID.ToBytes());
  a.set_name(r.Name);
  a.set_description(r.Description);
  a.set_type(r.Type);
  a.set_status(r.Status);
  a.set_csr(r.CSR);
  a.set_csrorigin(r.CSROrigin);
  a.set_cert(r.Cert);
  a.set_apikey(r.APIKey);
  return a;
}

namespace {
// Turns an error result into an exception, so callers can use the value directly. A plain Error
// cannot match Result<T>, so such calls go to the overload below.
template <class T>
T OrRaise(utils::Result<T> r) {
  if (!r.ok()) throw utils::Exception(r.error());
  return std::move(r).value();
}
void OrRaise(const utils::Error& err) {
  if (err) throw utils::Exception(err);
}
}  // namespace

// No match gives nullopt, but two matches are a failure: SelectSingle reports ErrMultipleRows,
// which is thrown. This can happen with certificates, as two accounts may hold the same one.
std::optional<vesk::Account> AccountStorage::GetBy(const utils::Context& ctx, const sqlmodel::Expr& cond) {
  auto tx = base_.MustRead(ctx);
  const auto& m = base_.db->model().Account;
  auto row = OrRaise(tx.SelectSingle<sqlmodel::Account>(sqlmodel::SelectBuilder(m.GetMapper()).Where(cond)));
  if (!row) return std::nullopt;
  return AccountFromRow(*row);
}

std::optional<vesk::Account> AccountStorage::Get(const utils::Context& ctx, const api::UUID& id) {
  return GetBy(ctx, base_.db->model().Account.ID.Eq(id));
}

std::optional<vesk::Account> AccountStorage::GetByName(const utils::Context& ctx, const std::string& name) {
  return GetBy(ctx, base_.db->model().Account.Name.Eq(name));
}

std::optional<vesk::Account> AccountStorage::GetByCert(const utils::Context& ctx, const std::string& cert) {
  // Accounts without a certificate share the empty text: it names nobody.
  if (cert.empty()) return std::nullopt;
  return GetBy(ctx, base_.db->model().Account.Cert.Eq(cert));
}

std::optional<vesk::Account> AccountStorage::GetByAPIKey(const utils::Context& ctx, const std::string& key) {
  // An account saved without a key holds the empty text, so the query would match it, or raise the
  // multiple-rows failure if there were two.
  if (key.empty()) return std::nullopt;
  return GetBy(ctx, base_.db->model().Account.APIKey.Eq(sqldb::Secret(key)));
}

utils::Result<vesk::Account> AccountStorage::Create(const utils::Context& ctx, const vesk::Account& account) {
  auto row = AccountToRow(account);
  if (!row.ok()) return row.error();
  auto tx = base_.MustBeginContext(ctx);
  OrRaise(tx.Insert(row.value()));
  tx.MustCommit();
  // Built from the row and not from the argument, because Insert fills in the ID when the account
  // came without one.
  return AccountFromRow(row.value());
}

utils::Result<vesk::Account> AccountStorage::Update(const utils::Context& ctx, const vesk::Account& account) {
  auto row = AccountToRow(account);
  if (!row.ok()) return row.error();
  auto tx = base_.MustBeginContext(ctx);
  // CreatedAt is missing from this list because AccountToRow leaves it unset: naming it would
  // overwrite the stored time.
  OrRaise(tx.Update(row.value(), {"Name", "Description", "Type", "Status", "CSR", "CSROrigin", "Cert", "APIKey",
                                  "UpdatedAt"}));
  tx.MustCommit();
  return AccountFromRow(row.value());
}

utils::Error AccountStorage::Delete(const utils::Context& ctx, const vesk::Account& account) {
  // An ID of the wrong length is thrown here, unlike in Create and Update, which return it as an
  // error.
  const api::UUID id = api::MustUUIDFromBytes(account.id());
  auto tx = RawSQLMustBeginContext(ctx, *base_.db, base_.logger);
  // The actors are locked first: no process or route can name them
  // between the check and the deletion.
  auto actors = tx.Exec(
      "SELECT a.id, a.name, "
      "(SELECT count(*) FROM process p WHERE p.trigger_emitter_id = a.id), "
      "(SELECT count(*) FROM route_target t WHERE t.actor_id = a.id) "
      "FROM actor a WHERE a.account_id = $1 ORDER BY a.name, a.id FOR UPDATE OF a",
      {id});
  // Stops at the first actor still in use, in name order, and returns before anything is deleted.
  // For one process and two routes the message ends in "1 process it emitted and 2 routes to it".
  for (const auto& r : actors) {
    const int64_t processes = r[2].as<int64_t>(), targets = r[3].as<int64_t>();
    if (processes == 0 && targets == 0) continue;
    std::vector<std::string> uses;
    if (processes > 0) uses.push_back(fmt::format("{} process{} it emitted", processes, processes == 1 ? "" : "es"));
    if (targets > 0) uses.push_back(fmt::format("{} route{} to it", targets, targets == 1 ? "" : "s"));
    return utils::Error::WithCause(fmt::format("cannot delete account {}: its actor {} ({}) is still used by {}",
                                               account.name(), r[1].c_str(), r[0].c_str(), utils::Join(uses, " and ")),
                                   storage::ErrInUse);
  }
  // Same transaction as the account's deletion: if no account row is found below, the exception
  // comes before the commit and the actors stay.
  tx.Exec("DELETE FROM actor WHERE account_id = $1", {id});
  auto rows = tx.Exec("DELETE FROM account WHERE id = $1", {id});
  if (rows.affected_rows() == 0) throw utils::Exception(sqlmodel::ErrNoRows);
  tx.MustCommit();
  return {};
}

// The description, API key and CSR origin are not copied and read as their defaults. Do not hand
// such a record to Update, which writes those fields too and would clear them. The query names no
// order, so callers must not rely on one.
std::vector<vesk::Account> AccountStorage::List(const utils::Context& ctx) {
  auto tx = base_.MustRead(ctx);
  const auto& m = base_.db->model().Account;
  auto rows = OrRaise(tx.Select<sqlmodel::Account>(sqlmodel::SelectBuilder(m.GetMapper())));
  std::vector<vesk::Account> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    vesk::Account a;
    a.set_id(r.ID.ToBytes());
    a.set_name(r.Name);
    a.set_type(r.Type);
    a.set_status(r.Status);
    a.set_csr(r.CSR);
    a.set_cert(r.Cert);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace vesk::sqlstorage
