/*
 * Keeps each pipeline as one row in pipeline plus one row per node in graph_node, with lists and
 * edges flattened to comma-joined text. All loading goes through Read, which fetches both tables
 * in one batch and puts the graphs together by pipeline ID. Save and SetStatus each work in one
 * transaction and lock the pipeline row before they rely on its status, which is what keeps a
 * draft save and an activation apart. Activation also takes a lock on the name, ahead of the row
 * lock. Save turns exceptions into returned errors, whereas the loads and SetStatus let them
 * through.
 */
#include "storage/sql/pipeline_storage.h"

#include <fmt/format.h>

#include <map>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

namespace {

const utils::Error ErrInvalidUUID = utils::Error::New("Invalid UUID");

// First key of the advisory locks on pipeline names (the second is the
// hash of the name).
constexpr int kPipelineNameLock = 0x7069706c;  // "pipl"

// Throws instead of returning the error, because the text comes from the database and a bad value
// there is not something a caller can correct.
api::UUID ReadUUID(std::string_view text) {
  auto u = api::UUIDFromString(text);
  if (!u.ok()) throw utils::Exception(u.error());
  return u.value();
}

// Empty text is the empty list, decided before splitting. With skip_empty, "a,,b" gives two
// elements; without it, three, the middle one empty.
std::vector<std::string> SplitList(std::string_view text, bool skip_empty) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (auto& s : utils::Split(text, ",")) {
    if (skip_empty && s.empty()) continue;
    out.emplace_back(std::move(s));
  }
  return out;
}

// Nothing is escaped, so {"t1", "t2"} becomes "t1,t2" and an element with a comma would split on
// reading. CheckGraph must have passed the graph first.
std::string JoinList(const std::vector<std::string>& list) { return utils::Join(list, ","); }

utils::Error CheckList(const std::string& node, std::string_view what, const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (e.find(',') != std::string::npos)
      return utils::Error::New(fmt::format("node {}: {} {} contains \",\"", utils::Quote(node), what, utils::Quote(e)));
  }
  return {};
}

// Reports the first offending element, or an empty Error if there is none. ActorIDs are not looked
// at, since the text of a UUID has no comma.
utils::Error CheckGraph(const storage::Graph& g) {
  for (const auto& n : g.Nodes) {
    if (n.ID.find(',') != std::string::npos)
      return utils::Error::New(fmt::format("node ID {} contains \",\"", utils::Quote(n.ID)));
    utils::Error err;
    // The || chain stops at the first list that fails and leaves that failure in err.
    if ((err = CheckList(n.ID, "actor", n.Actors)) || (err = CheckList(n.ID, "role", n.Roles)) ||
        (err = CheckList(n.ID, "input", n.Inputs)) || (err = CheckList(n.ID, "output", n.Outputs)))
      return err;
    if (n.SourceMatch) {
      if ((err = CheckList(n.ID, "event type", n.SourceMatch->EventTypes))) return err;
    }
  }
  return {};
}

// Used for both writing and reading, so the two sides agree on which node types carry a source
// match.
bool HasSourceMatch(storage::NodeType t) { return t == storage::EmitterNode || t == storage::RequestorNode; }

// The node's columns from `at` on.
storage::Node ReadNode(const sqldb::Row& row, int at) {
  // The offset lets the caller put its own columns first: Read passes 1 to step over pipeline_id,
  // so col(0) is row[1].
  auto col = [&](int i) { return row[at + i]; };
  // node_id, type, actor_ids, actors, roles, role_broadcast,
  // source_match_event_types, source_match_by_actor, inputs, outputs
  storage::Node n;
  n.ID = col(0).c_str();
  const std::string type = col(1).c_str();
  bool known = true;
  if (type == "emitter") {
    n.Type = storage::EmitterNode;
  } else if (type == "consumer") {
    n.Type = storage::ConsumerNode;
  } else if (type == "worker") {
    n.Type = storage::WorkerNode;
  } else if (type == "requestor") {
    n.Type = storage::RequestorNode;
  } else {
    // A type text that is not recognised reads as an emitter but, through `known`, gets no source
    // match, which sets it apart from a stored emitter.
    n.Type = storage::EmitterNode;
    known = false;
  }
  // Empty entries are skipped here because ReadUUID would throw on them.
  for (const auto& s : SplitList(col(2).c_str(), true)) n.ActorIDs.push_back(ReadUUID(s));
  n.Actors = SplitList(col(3).c_str(), true);
  n.Roles = SplitList(col(4).c_str(), false);
  n.RoleBroadcast = col(5).as<bool>();
  // The columns do not record whether a source match was given. An emitter saved without one
  // therefore reads back with an empty one: no event types, ByActor false.
  if (known && HasSourceMatch(n.Type)) {
    storage::SourceMatch sm;
    sm.EventTypes = SplitList(col(6).c_str(), false);
    sm.ByActor = col(7).as<bool>();
    n.SourceMatch = std::move(sm);
  }
  n.Inputs = SplitList(col(8).c_str(), false);
  n.Outputs = SplitList(col(9).c_str(), false);
  return n;
}

}  // namespace

PipelineStorage::PipelineStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log)
    : base_{std::move(db), log.With().Str("storage", "pipeline").Str("implementation", "sql").Logger()} {}

std::shared_ptr<PipelineStorage> NewPipelineStorage(std::shared_ptr<sqlmodel::DbMap> db,
                                                    const logger::BaseLogger& log) {
  return std::make_shared<PipelineStorage>(std::move(db), log);
}

// `where` is spliced into both statements as SQL text and `params` is bound to each, so it may
// hold only fixed column names and $n placeholders, never a value. Empty text selects every
// pipeline. The pipelines come back in no promised order; only the nodes within each are ordered.
template <class On>
std::vector<storage::Pipeline> PipelineStorage::Read(On& on, const std::string& where, const sqldb::Params& params) {
  const std::string cond = where.empty() ? std::string() : " WHERE " + where;
  // The pipelines and all their nodes in one round trip: the nodes' query
  // selects the same pipelines (read committed, as the transaction this
  // replaces: each statement sees what was committed when it started).
  const sqldb::Statement statements[] = {
      {"SELECT id, name, version, description, status, edges FROM pipeline" + cond, params},
      {"SELECT pipeline_id, node_id, type, actor_ids, actors, roles, role_broadcast, source_match_event_types, "
       "source_match_by_actor, inputs, outputs FROM graph_node WHERE pipeline_id IN (SELECT id FROM pipeline" +
           cond + ") ORDER BY pipeline_id, position, id",
       params},
  };
  auto got = on.ExecBatch(statements);
  // The graph's order: matching takes the first matching node.
  std::map<std::string, std::vector<storage::Node>> nodes;
  // Rows arrive sorted by position, so appending keeps the order of the graph. A group whose
  // pipeline is not in got[0], for instance one committed between the two statements, is simply
  // not used.
  for (const auto& n : got[1]) nodes[n[0].c_str()].push_back(ReadNode(n, 1));
  std::vector<storage::Pipeline> out;
  out.reserve(got[0].size());
  for (const auto& row : got[0]) {
    auto info = std::make_shared<vesk::PipelineInfo>();
    const api::UUID id = ReadUUID(row[0].c_str());
    // A zero ID is left unset, the form in which save also recognises a pipeline without an ID.
    if (!id.IsZero()) info->set_id(id.ToBytes());
    info->set_name(row[1].c_str());
    info->set_version(row[2].c_str());
    info->set_description(row[3].c_str());
    vesk::PipelineInfo_Status st{};
    if (auto err = api::UnmarshalText(row[4].c_str(), &st)) throw utils::Exception(err);
    info->set_status(st);
    storage::Graph g;
    for (const auto& e : SplitList(row[5].c_str(), true)) {
      auto edge = storage::EdgeFromString(e);
      if (!edge.ok()) throw utils::Exception(edge.error());
      g.Edges.push_back(std::move(edge).value());
    }
    // The same text of the ID is the key on both sides. A pipeline without nodes has no group and
    // keeps an empty node list.
    if (auto it = nodes.find(row[0].c_str()); it != nodes.end()) g.Nodes = std::move(it->second);
    out.emplace_back(std::move(info), std::move(g));
  }
  return out;
}

// An unknown ID gives nullopt; database failures and unreadable columns are thrown.
std::optional<storage::Pipeline> PipelineStorage::Load(const utils::Context& ctx, const api::UUID& id) {
  auto rd = base_.MustRead(ctx);
  auto list = Read(rd, "id = $1", {id});
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

std::vector<storage::Pipeline> PipelineStorage::LoadActivePipeline(const utils::Context& ctx) {
  auto rd = base_.MustRead(ctx);
  return Read(rd, "status = $1", {"ACTIVE"});
}

std::vector<storage::Pipeline> PipelineStorage::Query(const utils::Context& ctx, const std::string& name,
                                                      const std::string& version, bool active_only) {
  auto rd = base_.MustRead(ctx);
  std::vector<std::string> conds;
  sqldb::Params params;
  // The value is appended before its number is taken, so placeholder and parameter always match.
  // With an empty name, version "1" and active_only set, the condition is "version = $1 AND status
  // = $2".
  auto add = [&](const char* column, std::string value) {
    params.emplace_back(std::move(value));
    conds.push_back(fmt::format("{} = ${}", column, params.size()));
  };
  if (!name.empty()) add("name", name);
  if (!version.empty()) add("version", version);
  if (active_only) add("status", "ACTIVE");
  return Read(rd, utils::Join(conds, " AND "), params);
}

utils::Result<api::UUID> PipelineStorage::Save(const utils::Context& ctx, const storage::Pipeline& pipeline) {
  // The database's refusal reaches the caller as an error, never as an
  // exception through the control service.
  try {
    // The transaction is a local of save, so it is already destroyed when a handler here runs.
    return save(ctx, pipeline);
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
}

// Validates, locks the draft or finds that there is none, writes the pipeline row, then brings the
// node rows in line with the graph: update or insert each by node ID, and delete the rest. Until
// the commit at the end, other transactions see none of it.
utils::Result<api::UUID> PipelineStorage::save(const utils::Context& ctx, const storage::Pipeline& pipeline) {
  auto given = pipeline.GetIDAsUUID();
  if (!given.ok()) throw utils::Exception(ErrInvalidUUID);
  // Checked before the transaction opens, so a refused graph costs no lock and no query.
  if (auto err = CheckGraph(pipeline.Graph)) return err;

  auto tx = base_.MustBeginContext(ctx);
  api::UUID id = given.value();
  bool exists = false;
  // The row is locked before its status is looked at: a status change
  // under way is waited for, and none can start until this commits, so
  // a graph is never written into a pipeline that has left DRAFT.
  if (id.IsZero()) {
    auto rows = tx.Query("SELECT id, status FROM pipeline WHERE name = $1 AND version = $2 FOR UPDATE",
                         {pipeline.Name(), pipeline.Version()});
    if (!rows.empty()) {
      if (std::string_view(rows[0][1].c_str()) != "DRAFT") return storage::ErrInvalidPipelineStatus;
      // Without an ID, name and version identify the draft. Its ID is adopted, so the caller gets
      // back the ID of the pipeline that was overwritten.
      id = ReadUUID(rows[0][0].c_str());
      exists = true;
    }
  } else {
    auto rows = tx.Query("SELECT status FROM pipeline WHERE id = $1 FOR UPDATE", {id});
    // A given ID must already exist: new IDs are made only below, never taken from the caller.
    if (rows.empty()) return utils::Error::New("no such pipeline: " + id.String());
    if (std::string_view(rows[0][0].c_str()) != "DRAFT") return storage::ErrInvalidPipelineStatus;
    exists = true;
  }

  std::vector<std::string> edges;
  edges.reserve(pipeline.Graph.Edges.size());
  for (const auto& e : pipeline.Graph.Edges) edges.push_back(e.String());
  if (exists) {
    // Name and version are written too, so a draft saved by ID can be renamed or moved to another
    // version. The status is left out, being known to be DRAFT under the lock.
    tx.Exec("UPDATE pipeline SET name = $2, version = $3, description = $4, edges = $5 WHERE id = $1",
            {id, pipeline.Name(), pipeline.Version(), pipeline.Description(), JoinList(edges)});
  } else {
    auto fresh = api::UUIDV4();
    if (!fresh.ok()) throw utils::Exception(fresh.error());
    id = fresh.value();
    const utils::Time now = utils::Time::Now().UTC();
    tx.Exec(
        "INSERT INTO pipeline (id, name, version, description, status, edges, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, 'DRAFT', $5, $6, $6)",
        {id, pipeline.Name(), pipeline.Version(), pipeline.Description(), JoinList(edges), now});
  }

  std::vector<std::string> written;
  int64_t position = 0;
  for (const auto& n : pipeline.Graph.Nodes) {
    std::vector<std::string> actor_ids;
    for (const auto& a : n.ActorIDs) actor_ids.push_back(a.String());
    // When this is false, empty text and false are stored, and the short-circuit below keeps an
    // absent SourceMatch from being dereferenced.
    const bool sm = HasSourceMatch(n.Type) && n.SourceMatch.has_value();
    // The order must follow $1 to $12 in both statements below; the UPDATE uses the first two as
    // its key.
    sqldb::Params values{id,
                         n.ID,
                         storage::Text(n.Type),
                         JoinList(actor_ids),
                         JoinList(n.Actors),
                         JoinList(n.Roles),
                         n.RoleBroadcast,
                         sm ? JoinList(n.SourceMatch->EventTypes) : std::string(),
                         sm && n.SourceMatch->ByActor,
                         JoinList(n.Inputs),
                         JoinList(n.Outputs),
                         position++};
    // Looking first and writing afterwards holds up because saves of an existing draft queue on
    // its row lock. A node ID that occurs twice in the graph finds its own earlier row and
    // overwrites it, so the later node stays.
    auto found = tx.Query("SELECT id FROM graph_node WHERE pipeline_id = $1 AND node_id = $2", {id, n.ID});
    if (found.empty()) {
      tx.Exec(
          "INSERT INTO graph_node (pipeline_id, node_id, type, actor_ids, actors, roles, role_broadcast, "
          "source_match_event_types, source_match_by_actor, inputs, outputs, position) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
          values);
    } else {
      tx.Exec(
          "UPDATE graph_node SET type = $3, actor_ids = $4, actors = $5, roles = $6, role_broadcast = $7, "
          "source_match_event_types = $8, source_match_by_actor = $9, inputs = $10, outputs = $11, position = $12 "
          "WHERE pipeline_id = $1 AND node_id = $2",
          values);
    }
    written.push_back(n.ID);
  }
  // For an empty graph the array is empty, = ANY is false for every row, and NOT makes the
  // statement remove all nodes of the pipeline.
  tx.Exec("DELETE FROM graph_node WHERE pipeline_id = $1 AND NOT (node_id = ANY($2::varchar[]))",
          {id, sqldb::TextArray(written)});
  tx.MustCommit();
  return id;
}

// A refused status or a failed check is returned, but an unknown ID is thrown as ErrNoRows, unlike
// in Save. DRAFT is refused as a target, so a pipeline that has left it does not come back.
utils::Error PipelineStorage::SetStatus(const utils::Context& ctx, const api::UUID& id,
                                        vesk::PipelineInfo_Status status, const storage::PipelineCheck& check) {
  if (status != vesk::PipelineInfo_Status_ACTIVE && status != vesk::PipelineInfo_Status_INACTIVE)
    return storage::ErrInvalidPipelineStatus;
  auto tx = base_.MustBeginContext(ctx);
  auto lock_name = [&](const std::string& name) {
    // The lock belongs to the transaction and ends with it, so there is no unlock. Two names with
    // the same hash merely wait for each other.
    tx.Exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", {kPipelineNameLock, name});
  };
  std::string name;
  if (status == vesk::PipelineInfo_Status_ACTIVE) {
    // Without the name lock, two activations of one name would each demote
    // the versions they saw ACTIVE and both end ACTIVE. It is taken before
    // any row lock, as every activation does, so that two of them never
    // wait on each other's rows.
    auto rows = tx.QueryRow("SELECT name FROM pipeline WHERE id = $1", {id});
    if (rows.empty()) throw utils::Exception(sqlmodel::ErrNoRows);
    // This read takes no lock and serves only to learn which name to lock; the name is read again
    // under the row lock below.
    name = rows[0][0].c_str();
    lock_name(name);
  }
  // The row lock keeps Save out from the check to the commit.
  auto locked = tx.QueryRow("SELECT name FROM pipeline WHERE id = $1 FOR UPDATE", {id});
  if (locked.empty()) throw utils::Exception(sqlmodel::ErrNoRows);
  // The demotion below goes by `name`, so it has to be the one on the locked row. If "a" became
  // "b" in between, both names stay locked until the transaction ends.
  if (status == vesk::PipelineInfo_Status_ACTIVE && name != locked[0][0].c_str()) {
    // A draft renamed between the two reads: its new name is the one to hold.
    name = locked[0][0].c_str();
    lock_name(name);
  }
  if (check) {
    // Reads through the same transaction, so the check sees the locked row and its nodes, exactly
    // the graph that will become active. Save and other activations of the name wait for as long
    // as the check runs.
    auto stored = Read(tx, "id = $1", {id});
    if (stored.empty()) throw utils::Exception(sqlmodel::ErrNoRows);
    if (auto err = check(stored.front())) return err;
  }
  if (status == vesk::PipelineInfo_Status_ACTIVE) {
    // Demoting has to come first: after the promotion this statement would match the new version
    // as well and leave none ACTIVE. A pipeline that is already ACTIVE is demoted and promoted
    // again, with the same result.
    tx.Exec("UPDATE pipeline SET status = $3 WHERE name = $1 AND status = $2", {name, "ACTIVE", "INACTIVE"});
    auto upd = tx.Exec("UPDATE pipeline SET status = $2 WHERE id = $1", {id, "ACTIVE"});
    if (upd.affected_rows() != 1) throw utils::Exception(sqlmodel::ErrNoRows);
  } else {
    // Needs no lock on the name, since it cannot add an ACTIVE version.
    auto upd = tx.Exec("UPDATE pipeline SET status = $2 WHERE id = $1", {id, "INACTIVE"});
    if (upd.affected_rows() != 1) throw utils::Exception(sqlmodel::ErrNoRows);
  }
  tx.MustCommit();
  return {};
}

}  // namespace vesk::sqlstorage
