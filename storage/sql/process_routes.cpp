// Routes and targets of the process storage: targets computed once per
// (process, source output, envelope) and recorded with their emissions.
#include <fmt/format.h>

#include "client/api/vesk.pb.h"
#include "storage/sql/process_storage.h"
#include "storage/stored_json.h"

namespace vesk::sqlstorage {

namespace {

const utils::Error ErrInvalidUUID = utils::Error::New("Invalid UUID");

constexpr std::string_view kLookup =
    "SELECT route_target.actor_id, route_target.node_id, route_target.input FROM route_target "
    "LEFT OUTER JOIN route ON route_target.route_id = route.id "
    "WHERE route.process_id = $1 AND route.source = $2 AND route.envelope_id = $3";

std::vector<vesk::EnvelopeTarget> ReadTargets(const sqldb::Rows& rows) {
  std::vector<vesk::EnvelopeTarget> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    vesk::EnvelopeTarget t;
    auto actor = api::UUIDFromString(row[0].c_str());
    if (!actor.ok()) throw utils::Exception(actor.error());
    if (!actor.value().IsZero()) t.set_actorid(actor.value().ToBytes());
    t.set_nodeid(row[1].c_str());
    t.set_input(row[2].c_str());
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string RouteSourceJSON(const storage::NodeOutputRef& source) {
  // Routes are found by text equality, and rows already stored escape
  // these three characters: < > & only occur inside JSON strings here.
  const std::string plain = storage::ToStoredJSON(source);
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

utils::Result<std::vector<vesk::EnvelopeTarget>> ProcessStorage::GetTargets(
    const utils::Context& ctx, const api::UUID& process_id, const storage::NodeOutputRef& source,
    const api::UUID& envelope_id, bool no_record, const storage::ComputeTargetsFunc& compute) {
  const std::string src = RouteSourceJSON(source);
  const sqldb::Params key{process_id, src, envelope_id};
  {
    auto tx = MustBeginContext(ctx);
    auto rows = tx.Query(kLookup, key);
    tx.BlindRollback();
    if (!rows.empty()) return ReadTargets(rows);
  }

  storage::ComputedTargets computed = compute();
  if (computed.Err || no_record) {
    if (computed.Err) return computed.Err;
    return std::move(computed.Targets);
  }

  if (computed.IsResponse) {
    auto tx = MustBeginContext(ctx);
    tx.Exec("UPDATE process_state SET response = $2 WHERE process_id = $1", {process_id, envelope_id});
    tx.MustCommit();
  }

  std::vector<api::UUID> actors;
  actors.reserve(computed.Targets.size());
  for (const auto& t : computed.Targets) {
    api::UUID a;
    if (!t.actorid().empty()) {
      auto u = api::UUIDFromBytes(t.actorid());
      if (!u.ok()) throw utils::Exception(ErrInvalidUUID);
      a = u.value();
    }
    actors.push_back(a);
  }

  auto tx = MustBeginContext(ctx);
  auto stored = tx.Query(kLookup, key);
  if (!stored.empty()) return ReadTargets(stored);
  // Racing callers for one triple meet here: the loser waits for the
  // winner's transaction, then reads what it stored.
  auto inserted = tx.Query(
      "INSERT INTO route (process_id, source, envelope_id) VALUES ($1, $2, $3) "
      "ON CONFLICT ON CONSTRAINT u_route_process_id_source_envelope_id DO NOTHING RETURNING id",
      key);
  if (inserted.empty()) {
    auto winner = tx.Query(kLookup, key);
    return ReadTargets(winner);
  }
  const int64_t route_id = inserted[0][0].as<int64_t>();
  std::vector<storage::ProcessLogEntry> entries;
  entries.reserve(computed.Targets.size());
  for (size_t i = 0; i < computed.Targets.size(); ++i) {
    const auto& t = computed.Targets[i];
    tx.Exec("INSERT INTO route_target (route_id, actor_id, node_id, input) VALUES ($1, $2, $3, $4)",
            {route_id, actors[i], t.nodeid(), t.input()});
    storage::ProcessLogEntry e;
    e.Emission = storage::Emission{process_id, envelope_id, actors[i], storage::NodeInputRef{t.nodeid(), t.input()}};
    e.EmissionPosition = storage::EnvelopeReadPos::StartPos();
    entries.push_back(ProcessLog(tx, process_id, std::move(e)));
  }
  UpdateStateAndCommit(tx, entries);
  return std::move(computed.Targets);
}

utils::Result<bool> ProcessStorage::EnvelopeIsResponseFor(const utils::Context& ctx, const api::UUID& envelope_id,
                                                          const api::UUID& actor_id) {
  auto tx = MustBeginContext(ctx);
  try {
    auto rows = tx.QueryRow(
        "SELECT EXISTS (SELECT 1 FROM route_target LEFT OUTER JOIN route ON route_target.route_id = route.id "
        "WHERE route.envelope_id = $1 AND route_target.actor_id = $2 AND route_target.input = $3)",
        {envelope_id, actor_id, "response"});
    return rows[0][0].as<bool>();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
}

utils::Result<std::vector<storage::ProcessNodeInput>> ProcessStorage::GetInputs(const utils::Context& ctx,
                                                                                const api::UUID& process_id,
                                                                                const storage::ProcessNode& node) {
  auto tx = MustBeginContext(ctx);
  sqldb::Rows rows;
  try {
    rows = tx.Query(
        "SELECT route_target.input, route.envelope_id FROM route_target "
        "LEFT OUTER JOIN route ON route_target.route_id = route.id "
        "WHERE route.process_id = $1 AND route_target.actor_id = $2 AND route_target.node_id = $3",
        {process_id, node.ActorID, node.NodeID});
  } catch (...) {
    return utils::Error::Wrap("sql.ProcessStorage: could not get inputs",
                              utils::ErrorFromException(std::current_exception()));
  }
  std::vector<storage::ProcessNodeInput> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto env = api::UUIDFromString(row[1].c_str());
    if (!env.ok()) throw utils::Exception(env.error());
    out.push_back(storage::ProcessNodeInput{row[0].c_str(), env.value()});
  }
  return out;
}

}  // namespace vesk::sqlstorage
