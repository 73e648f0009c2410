#include "storage/sql/actor_storage.h"

#include <nlohmann/json.hpp>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/sql/model/records.h"

namespace vesk::sqlstorage {

namespace {

const utils::Error ErrInvalidUUID = utils::Error::New("Invalid UUID");

constexpr std::string_view kColumns =
    "id, name, description, account_id, kind, role, status, online, unresponsive, last_seen, config";

struct ActorRow {
  api::UUID id;
  std::optional<api::UUID> account;
  std::string kind, status, role, config;
};

utils::Result<ActorRow> ToRow(const vesk::Actor& a) {
  ActorRow r;
  if (!a.id().empty()) {
    auto id = api::UUIDFromBytes(a.id());
    if (!id.ok()) return ErrInvalidUUID;
    r.id = id.value();
  }
  if (!a.accountid().empty()) {
    auto acc = api::UUIDFromBytes(a.accountid());
    if (!acc.ok()) return ErrInvalidUUID;
    if (!acc.value().IsZero()) r.account = acc.value();
  }
  auto kind = api::MarshalText(a.kind());
  if (!kind.ok()) return kind.error();
  auto status = api::MarshalText(a.status());
  if (!status.ok()) return status.error();
  r.kind = kind.value();
  r.status = status.value();
  if (a.roles_size() > 0) r.role = a.roles(0);
  r.config = ActorConfigJSON(a);
  return r;
}

api::UUID ReadUUID(const sqldb::Field& f) {
  auto u = api::UUIDFromString(f.c_str());
  if (!u.ok()) throw utils::Exception(u.error());
  return u.value();
}

vesk::Actor FromRow(const sqldb::Row& row) {
  sqlmodel::Actor m;
  m.ID = ReadUUID(row[0]);
  m.Name = row[1].c_str();
  if (auto err = api::UnmarshalText(row[4].c_str(), &m.Kind)) throw utils::Exception(err);
  m.Role = row[5].c_str();
  if (auto err = api::UnmarshalText(row[6].c_str(), &m.Status)) throw utils::Exception(err);
  m.Config = row[10].c_str();
  auto out = m.ToAPI();
  if (!out.ok()) throw utils::Exception(out.error());
  vesk::Actor a = std::move(out).value();
  if (m.ID.IsZero()) a.clear_id();
  a.set_description(row[2].c_str());
  if (!row[3].is_null()) {
    auto acc = ReadUUID(row[3]);
    if (!acc.IsZero()) a.set_accountid(acc.ToBytes());
  }
  a.set_online(row[7].as<bool>());
  a.set_unresponsive(row[8].as<bool>());
  utils::Time seen = sqldb::ReadTime(row[9]);
  a.mutable_lastseen()->set_seconds(seen.Unix());
  a.mutable_lastseen()->set_nanos(seen.Nanosecond());
  return a;
}

}  // namespace

std::string ActorConfigJSON(const vesk::Actor& actor) {
  if (actor.config_size() == 0) return "null";
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : actor.config()) {
    nlohmann::json o = nlohmann::json::object();
    if (!e.key().empty()) o["key"] = e.key();
    if (!e.value().empty()) o["value"] = e.value();
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ActorStorage::ActorStorage(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log)
    : base_{std::move(db), std::move(log)},
      on_up_(storage::NoopActorEventHandler),
      on_down_(storage::NoopActorEventHandler) {}

std::vector<vesk::Actor> ActorStorage::Select(const utils::Context& ctx, const std::string& where,
                                              const sqldb::Params& params) {
  auto tx = base_.MustRead(ctx);
  std::string sql = "SELECT " + std::string(kColumns) + " FROM actor";
  if (!where.empty()) sql += " WHERE " + where;
  auto rows = tx.Query(sql, params);
  std::vector<vesk::Actor> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(FromRow(row));
  return out;
}

std::optional<vesk::Actor> ActorStorage::Get(const utils::Context& ctx, const api::UUID& id) {
  auto list = Select(ctx, "id = $1", {id});
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

std::optional<vesk::Actor> ActorStorage::GetByName(const utils::Context& ctx, const std::string& name) {
  auto list = Select(ctx, "name = $1", {name});
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

std::vector<vesk::Actor> ActorStorage::List(const utils::Context& ctx) { return Select(ctx, "", {}); }

std::vector<vesk::Actor> ActorStorage::ListAccount(const utils::Context& ctx, const api::UUID& account_id) {
  return Select(ctx, "account_id = $1", {account_id});
}

std::vector<vesk::Actor> ActorStorage::ListKind(const utils::Context& ctx, vesk::Actor_Kind kind) {
  auto k = api::MarshalText(kind);
  if (!k.ok()) throw utils::Exception(k.error());
  return Select(ctx, "kind = $1", {k.value()});
}

std::vector<vesk::Actor> ActorStorage::ListRole(const utils::Context& ctx, vesk::Actor_Kind kind,
                                                const std::string& role) {
  auto k = api::MarshalText(kind);
  if (!k.ok()) throw utils::Exception(k.error());
  return Select(ctx, "kind = $1 AND role = $2", {k.value(), role});
}

utils::Result<vesk::Actor> ActorStorage::Create(const utils::Context& ctx, const vesk::Actor& actor) {
  auto tx = base_.MustBeginContext(ctx);
  auto r = ToRow(actor);
  if (!r.ok()) return r.error();
  ActorRow row = std::move(r).value();
  if (row.id.IsZero()) {
    auto id = api::UUIDV4();
    if (!id.ok()) throw utils::Exception(id.error());
    row.id = id.value();
  }
  const utils::Time now = utils::Time::Now().UTC();
  auto rows = tx.Exec("INSERT INTO actor (" + std::string(kColumns) +
                          ", created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, false, false, $8, $9, "
                          "$10, $10) RETURNING " + std::string(kColumns),
                      {row.id, actor.name(), actor.description(), row.account, row.kind, row.role, row.status,
                       utils::Time::FromUnix(utils::Time::kZeroUnix), row.config, now});
  vesk::Actor out = FromRow(rows[0]);
  tx.MustCommit();
  return out;
}

utils::Result<vesk::Actor> ActorStorage::Update(const utils::Context& ctx, const vesk::Actor& actor) {
  auto tx = base_.MustBeginContext(ctx);
  auto r = ToRow(actor);
  if (!r.ok()) return r.error();
  const ActorRow& row = r.value();
  auto rows = tx.Exec(
      "UPDATE actor SET name = $2, description = $3, account_id = $4, kind = $5, role = $6, status = $7, "
      "config = $8, updated_at = $9 WHERE id = $1 RETURNING " + std::string(kColumns),
      {row.id, actor.name(), actor.description(), row.account, row.kind, row.role, row.status, row.config,
       utils::Time::Now().UTC()});
  if (rows.empty()) throw utils::Exception(sqlmodel::ErrNoRows);
  vesk::Actor out = FromRow(rows[0]);
  tx.MustCommit();
  return out;
}

void ActorStorage::Delete(const utils::Context& ctx, const api::UUID& id) {
  auto tx = base_.MustBeginContext(ctx);
  auto rows = tx.Exec("DELETE FROM actor WHERE id = $1", {id});
  if (rows.affected_rows() == 0) throw utils::Exception(sqlmodel::ErrNoRows);
  tx.MustCommit();
}

utils::Error ActorStorage::JustSeen(const utils::Context& ctx, const api::UUID& id) {
  auto tx = base_.MustBeginContext(ctx);
  auto rows = tx.Exec("UPDATE actor SET unresponsive = false, last_seen = $2 WHERE id = $1",
                      {id, utils::Time::Now().UTC()});
  if (rows.affected_rows() == 0) return sqlmodel::ErrNoRows;
  tx.MustCommit();
  return {};
}

utils::Error ActorStorage::MarkUnresponsive(const utils::Context& ctx, const api::UUID& id,
                                            const utils::Time& decision) {
  auto tx = base_.MustBeginContext(ctx);
  auto rows = tx.Exec("SELECT name, last_seen, unresponsive FROM actor WHERE id = $1 FOR UPDATE", {id});
  if (rows.empty()) return sqlmodel::ErrNoRows;
  const utils::Time seen = sqldb::ReadTime(rows[0][1]);
  if (seen.After(decision)) {
    base_.logger.Info()
        .Str("actor", rows[0][0].c_str())
        .Time("lastseen", seen)
        .Time("decision-time", decision)
        .Msg("MarkUnresponsive: Actor was last seen after decision time");
    tx.BlindRollback();
    return {};
  }
  if (!rows[0][2].as<bool>()) tx.Exec("UPDATE actor SET unresponsive = true WHERE id = $1", {id});
  tx.MustCommit();
  return {};
}

void ActorStorage::SetEventHandlers(storage::ActorEventHandler up, storage::ActorEventHandler down) {
  on_up_ = up ? std::move(up) : storage::NoopActorEventHandler;
  on_down_ = down ? std::move(down) : storage::NoopActorEventHandler;
}

utils::Error ActorStorage::SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) {
  auto tx = base_.MustBeginContext(ctx);
  auto rows = tx.Exec("SELECT " + std::string(kColumns) + " FROM actor WHERE id = $1 FOR UPDATE", {id});
  if (rows.empty()) return storage::ErrNoSuchID;
  vesk::Actor actor = FromRow(rows[0]);
  const bool flips = online != actor.online();
  if (!flips && !(online && actor.unresponsive())) return {};
  actor.set_online(online);
  if (online) actor.set_unresponsive(false);
  tx.Exec("UPDATE actor SET online = $2, unresponsive = $3 WHERE id = $1", {id, online, actor.unresponsive()});
  tx.MustCommit();
  if (!flips) return {};
  if (online) {
    base_.logger.Info().Str("actor", actor.name()).Msg("set actor UP");
    // The actor is online whatever happens here: serve it even when the
    // last-seen time could not be written.
    utils::Error err;
    try {
      err = JustSeen(ctx, id);
    } catch (...) {
      err = utils::ErrorFromException(std::current_exception());
    }
    if (err) base_.logger.Error().Err(err).Msg("Error calling JustSeen");
    on_up_(actor);
  } else {
    base_.logger.Info().Str("actor", actor.name()).Msg("set actor DOWN");
    on_down_(actor);
  }
  return {};
}

}  // namespace vesk::sqlstorage
