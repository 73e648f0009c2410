// Routes and targets of the process storage: targets computed once per
// (process, source output, envelope) and recorded with their emissions.
#include <fmt/format.h>

#include <map>

#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/sql/autocommit.h"
#include "storage/sql/db/errors.h"
#include "storage/sql/envelope_storage.h"
#include "storage/sql/process_storage.h"
#include "storage/stored_json.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

namespace {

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

// A route's target as its row columns, and the emission entry that hands
// the envelope to it.
struct TargetColumns {
  std::vector<std::optional<std::string>> actors, nodes, inputs;
  storage::ProcessLogEntry Add(const vesk::EnvelopeTarget& t, const api::UUID& process_id,
                               const api::UUID& envelope_id) {
    // None for none; raises "Invalid UUID" for a wrong length.
    const api::UUID a = api::MustUUIDFromBytes(t.actorid());
    actors.push_back(a.String());
    nodes.push_back(t.nodeid());
    inputs.push_back(t.input());
    storage::ProcessLogEntry e;
    e.Emission = storage::Emission{process_id, envelope_id, a, storage::NodeInputRef{t.nodeid(), t.input()}};
    e.EmissionPosition = storage::EnvelopeReadPos::StartPos();
    return e;
  }
};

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

  TargetColumns cols;
  std::vector<std::optional<std::string>> data;
  std::vector<storage::ProcessLogEntry> entries;
  entries.reserve(computed.Targets.size());
  const utils::Time now = utils::Time::Now().UTC();
  for (const auto& t : computed.Targets) {
    storage::ProcessLogEntry e = cols.Add(t, process_id, envelope_id);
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
  params.emplace_back(sqldb::TextArray(cols.actors));
  params.emplace_back(sqldb::TextArray(cols.nodes));
  params.emplace_back(sqldb::TextArray(cols.inputs));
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

utils::Result<bool> ProcessStorage::RecordFragment(const utils::Context& ctx, const storage::FragmentSteps& steps,
                                                   const storage::ComputeTargetsFunc& compute) {
  const storage::Reception& rc = steps.Received;
  const std::string src = RouteSourceJSON(rc.SourceOutputRef);
  // The route is computed (outside any transaction: it reads actors) only
  // when none is recorded yet.
  std::optional<storage::ComputedTargets> computed;
  if (steps.Route) {
    if (steps.RouteNew ||
        ExecAutocommit(ctx, *base_.db, base_.logger, kLookup, {rc.ProcessID, src, rc.EnvelopeID}).empty()) {
      computed = compute();
      if (computed->Err) return computed->Err;
    }
  }

  // The entries in writing order: the route's emissions, then the reception.
  const utils::Time now = utils::Time::Now().UTC();
  std::vector<storage::ProcessLogEntry> entries;
  TargetColumns cols;
  std::vector<std::optional<std::string>> data;
  if (computed) {
    for (const auto& t : computed->Targets) entries.push_back(cols.Add(t, rc.ProcessID, rc.EnvelopeID));
  }
  const size_t emissions = entries.size();
  {
    storage::ProcessLogEntry e;
    e.Reception = rc;
    e.ReceptionStatus = steps.Status;
    entries.push_back(std::move(e));
  }
  for (auto& e : entries) {
    e.ProcessID = rc.ProcessID;
    e.Timestamp = now;
    data.push_back(storage::ToStoredJSON(e));
  }

  // One statement: the binding, the route with its targets (and the
  // response), the entries. Racing writers of one route meet at its unique
  // constraint: the loser writes no emissions, its reception still.
  sqldb::Params params;
  auto arg = [&](sqldb::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  const std::string process = arg(rc.ProcessID);
  std::vector<std::string> ctes;
  if (steps.Bind) {
    ctes.push_back(fmt::format(
        "b AS (UPDATE process SET pipeline_id = {}, source_node_id = {}, source_slot_id = {} WHERE id = {}::uuid "
        "RETURNING id)",
        arg(steps.Bind->PipelineID), arg(steps.Bind->Source.NodeID), arg(steps.Bind->Source.Output), process));
  }
  if (computed) {
    const std::string envelope = arg(rc.EnvelopeID);
    ctes.push_back(fmt::format(
        "r AS (INSERT INTO route (process_id, source, envelope_id) VALUES ({}, {}, {}) "
        "ON CONFLICT ON CONSTRAINT u_route_process_id_source_envelope_id DO NOTHING RETURNING id)",
        process, arg(src), envelope));
    ctes.push_back(fmt::format(
        "t AS (INSERT INTO route_target (route_id, actor_id, node_id, input) SELECT r.id, v.actor_id, v.node_id, "
        "v.input FROM r, unnest({}::uuid[], {}::text[], {}::text[]) WITH ORDINALITY AS v(actor_id, node_id, input, n) "
        "ORDER BY v.n)",
        arg(sqldb::TextArray(cols.actors)), arg(sqldb::TextArray(cols.nodes)), arg(sqldb::TextArray(cols.inputs))));
    if (computed->IsResponse) {
      ctes.push_back(fmt::format("u AS (UPDATE process_state SET response = {}::uuid FROM r WHERE process_id = {}::uuid)",
                                 envelope, process));
    }
  }
  ctes.push_back(fmt::format(
      "l AS (INSERT INTO process_log_entry (timestamp, process_id, data, log_processed, processing_error) "
      "SELECT {}::timestamp, {}::uuid, v.data, false, false FROM unnest({}::text[]) WITH ORDINALITY AS v(data, n) "
      "WHERE v.n > {}::bigint{} ORDER BY v.n RETURNING id, data)",
      arg(now), process, arg(sqldb::TextArray(data)), arg(static_cast<int64_t>(emissions)),
      computed ? " OR EXISTS (SELECT 1 FROM r)" : ""));
  std::string sql = "WITH " + utils::Join(ctes, ", ") +
                    fmt::format(" SELECT {}, {}, l.id, l.data FROM (SELECT 1) one LEFT JOIN l ON true ORDER BY l.id",
                                computed ? "(SELECT count(*) FROM r)" : "0",
                                steps.Bind ? "(SELECT count(*) FROM b)" : "1");

  sqldb::Rows written;
  // A store given goes first in the same transaction: the envelope and its
  // reception are committed together, or neither.
  auto* store = steps.Store ? dynamic_cast<PreparedEnvelopeStore*>(steps.Store) : nullptr;
  if (steps.Once || store) {
    auto tx = MustBeginContext(ctx);
    if (steps.Once && LockReception(tx, rc, steps.Status)) {
      tx.BlindRollback();
      return false;
    }
    // The writes and the commit in one round trip. Of a process that is
    // not there, the entries' key to it refuses the statement, and so the
    // transaction, before the binding's count could tell.
    std::vector<sqldb::Statement> write;
    if (store) write.push_back(store->Statement());
    write.push_back({sql, params});
    auto done = tx.CommitWith(write);
    if (!done.ok()) {
      // The envelope's row, or an event's, stored by another attempt.
      if (store && sqldb::SQLState(done.error()) == sqldb::kUniqueViolation) {
        return utils::Error::Wrap("envelope " + rc.EnvelopeID.String() + " stored meanwhile",
                                  storage::ErrEnvelopeComplete);
      }
      throw utils::Exception(done.error());
    }
    if (store && (done->front().empty() || done->front()[0][0].as<int64_t>() != 1)) {
      throw utils::Exception("the envelope " + rc.EnvelopeID.String() + " was not stored with its reception");
    }
    written = std::move(done->back());
    if (written.empty() || written[0][1].as<int64_t>() == 0) throw utils::Exception(utils::Error::New("Unknown processID"));
    if (store) store->Committed();
  } else {
    written = ExecAutocommit(ctx, *base_.db, base_.logger, sql, params);
    if (written.empty() || written[0][1].as<int64_t>() == 0) throw utils::Exception(utils::Error::New("Unknown processID"));
  }
  const bool routed = computed && written[0][0].as<int64_t>() > 0;
  if (!routed) entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(emissions));
  const size_t first = routed ? 0 : emissions;
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& row : written) {
    if (!row[2].is_null()) ids[row[3].c_str()].push_back(row[2].c_str());
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& found = ids[*data[first + i]];
    if (found.empty()) throw utils::Exception("a process log entry of route " + src + " was not written");
    entries[i].ID = found.front();
    found.erase(found.begin());
  }
  on_entries_(entries);
  return true;
}

bool ProcessStorage::WritesStore(const storage::PreparedStore& store, const storage::FragmentSteps&) const {
  return dynamic_cast<const PreparedEnvelopeStore*>(&store) != nullptr;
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
  // From the process's few routes to their targets by index, whatever the
  // sizes the plan was made for: joined freely, the plan a session made on
  // a new bus scanned every route target at each job.
  try {
    rows = ExecAutocommit(ctx, *base_.db, base_.logger,
        "SELECT t.input, route.envelope_id FROM route CROSS JOIN LATERAL (SELECT route_target.id, "
        "route_target.input FROM route_target WHERE route_target.route_id = route.id AND route_target.actor_id = $2 "
        "AND route_target.node_id = $3 OFFSET 0) AS t WHERE route.process_id = $1 ORDER BY t.id",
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
