// Routes and targets of the process storage: targets computed once per
// (process, source output, envelope) and recorded with their emissions.
#include <fmt/format.h>

#include <map>

#include "client/api/vesk.pb.h"
#include "storage/sql/autocommit.h"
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
  if (auto rows = ExecAutocommit(ctx, *base_.db, base_.logger, kLookup, key); !rows.empty()) return ReadTargets(rows);

  storage::ComputedTargets computed = compute();
  if (computed.Err || no_record) {
    if (computed.Err) return computed.Err;
    return std::move(computed.Targets);
  }

  std::vector<std::optional<std::string>> actors, nodes, inputs, data;
  std::vector<storage::ProcessLogEntry> entries;
  entries.reserve(computed.Targets.size());
  const utils::Time now = utils::Time::Now().UTC();
  for (const auto& t : computed.Targets) {
    api::UUID a;
    if (!t.actorid().empty()) {
      auto u = api::UUIDFromBytes(t.actorid());
      if (!u.ok()) throw utils::Exception(ErrInvalidUUID);
      a = u.value();
    }
    actors.push_back(a.String());
    nodes.push_back(t.nodeid());
    inputs.push_back(t.input());
    storage::ProcessLogEntry e;
    e.Emission = storage::Emission{process_id, envelope_id, a, storage::NodeInputRef{t.nodeid(), t.input()}};
    e.EmissionPosition = storage::EnvelopeReadPos::StartPos();
    e.ProcessID = process_id;
    e.Timestamp = now;
    data.push_back(storage::ToStoredJSON(e));
    entries.push_back(std::move(e));
  }

  // The route, its targets, one emission entry per target and, for a
  // response, the process's response: one statement. Racing callers for
  // one triple meet at the route's unique constraint: the loser writes
  // nothing and reads what the winner stored.
  sqldb::Params params = key;
  params.emplace_back(sqldb::TextArray(actors));
  params.emplace_back(sqldb::TextArray(nodes));
  params.emplace_back(sqldb::TextArray(inputs));
  params.emplace_back(sqldb::TextArray(data));
  params.emplace_back(now);
  std::string sql =
      "WITH r AS (INSERT INTO route (process_id, source, envelope_id) VALUES ($1, $2, $3) "
      "ON CONFLICT ON CONSTRAINT u_route_process_id_source_envelope_id DO NOTHING RETURNING id), "
      "t AS (INSERT INTO route_target (route_id, actor_id, node_id, input) SELECT r.id, v.actor_id, v.node_id, "
      "v.input FROM r, unnest($4::uuid[], $5::text[], $6::text[]) WITH ORDINALITY AS v(actor_id, node_id, input, n) "
      "ORDER BY v.n), "
      "l AS (INSERT INTO process_log_entry (timestamp, process_id, data, log_processed, processing_error) "
      "SELECT $8::timestamp, $1::uuid, v.data, false, false FROM r, unnest($7::text[]) WITH ORDINALITY AS v(data, n) ORDER BY v.n "
      "RETURNING id, data)";
  if (computed.IsResponse) {
    sql += ", u AS (UPDATE process_state SET response = $3 FROM r WHERE process_id = $1)";
  }
  sql += " SELECT (SELECT count(*) FROM r), l.id, l.data FROM (SELECT 1) one LEFT JOIN l ON true ORDER BY l.id";
  auto written = ExecAutocommit(ctx, *base_.db, base_.logger, sql, params);
  if (written.empty() || written[0][0].as<int64_t>() == 0) {
    return ReadTargets(ExecAutocommit(ctx, *base_.db, base_.logger, kLookup, key));
  }
  // Each entry is told by its text (entries of equal texts take their IDs
  // in order).
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& row : written) {
    if (!row[1].is_null()) ids[row[2].c_str()].push_back(row[1].c_str());
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& found = ids[*data[i]];
    if (found.empty()) throw utils::Exception("an emission entry of route " + src + " was not written");
    entries[i].ID = found.front();
    found.erase(found.begin());
  }
  on_entries_(entries);
  return std::move(computed.Targets);
}

utils::Result<bool> ProcessStorage::EnvelopeIsResponseFor(const utils::Context& ctx, const api::UUID& envelope_id,
                                                          const api::UUID& actor_id) {
  try {
    auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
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
  sqldb::Rows rows;
  try {
    rows = ExecAutocommit(ctx, *base_.db, base_.logger,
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
