#include "storage/sql/process_storage.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/sql/autocommit.h"
#include "storage/sql/job_columns.h"
#include "storage/sql/job_storage.h"
#include "storage/stored_json.h"
#include "utils/text.h"

namespace vesk::sqlstorage {

const char* const kProcessColumns =
    "process.id, process.group_id, process.trigger_emitter_id, process.trigger_envelope_id, process.created_at, "
    "process.replay_of, process.pipeline_id, process.source_node_id, process.source_slot_id";

const char* const kRecordColumns =
    "process.id, process.group_id, process.trigger_emitter_id, process.trigger_envelope_id, process.created_at, "
    "process.replay_of, process.pipeline_id, process.source_node_id, process.source_slot_id, "
    "process_state.status, process_state.status_changed, process_state.status_reason, process_state.result_acked, "
    "process_state.node_states, process_state.node_states_changed, process_state.response, process_state.pm_level, "
    "process_state.pm_status, process_state.pm_comment, process_state.pm_changed";

namespace {

// First keys of the transaction locks on a process and on a trigger.
constexpr int kProcessLock = 0x70726f63;  // "proc"
constexpr int kTriggerLock = 0x74726967;  // "trig"
constexpr int kReceptionLock = 0x72656376;  // "recv"

api::UUID ReadUUID(const sqldb::Field& f) {
  if (f.is_null()) return api::UUID();
  auto u = api::UUIDFromString(f.c_str());
  if (!u.ok()) throw utils::Exception(u.error());
  return u.value();
}

std::optional<api::UUID> NullIfNil(const api::UUID& u) {
  if (u.IsZero()) return std::nullopt;
  return u;
}

utils::Time ReadTimeOrZero(const sqldb::Field& f) { return f.is_null() ? utils::Time() : sqldb::ReadTime(f); }

std::string StatusName(vesk::Process_Status s) {
  auto t = api::MarshalText(s);
  if (!t.ok()) throw utils::Exception(t.error());
  return t.value();
}

// Rows written by an older writer hold the error reception status as the
// empty text; it reads back as the error status.
storage::ProcessLogEntry DecodeEntry(const sqldb::Row& row) {
  // id, process_id, data
  std::string data = row[2].c_str();
  static constexpr std::string_view kEmpty = "\"ReceptionStatus\":\"\"";
  if (auto pos = data.find(kEmpty); pos != std::string::npos) {
    data.replace(pos, kEmpty.size(), "\"ReceptionStatus\":\"error\"");
  }
  storage::ProcessLogEntry e;
  if (auto err = storage::FromStoredJSON(data, e)) throw utils::Exception(err);
  e.ID = row[0].c_str();
  e.ProcessID = ReadUUID(row[1]);
  return e;
}

// The state columns from `at` on: status, status_changed, status_reason,
// result_acked, node_states, node_states_changed, response.
storage::ProcessState ReadStateColumns(const sqldb::Row& row, int at) {
  storage::ProcessState st;
  if (auto err = api::UnmarshalText(row[at].c_str(), &st.Status)) throw utils::Exception(err);
  st.StatusChanged = ReadTimeOrZero(row[at + 1]);
  st.StatusReason = row[at + 2].c_str();
  st.ResultAcked = row[at + 3].as<bool>();
  if (auto err = storage::FromStoredJSON(row[at + 4].c_str(), st.NodeStates)) throw utils::Exception(err);
  st.NodeStatesChanged = ReadTimeOrZero(row[at + 5]);
  st.ResponseEnvelopeID = ReadUUID(row[at + 6]);
  return st;
}

sqldb::TextArray IDTexts(const std::vector<api::UUID>& ids) {
  sqldb::TextArray a;
  a.items.reserve(ids.size());
  for (const auto& u : ids) a.items.emplace_back(u.String());
  return a;
}

}  // namespace

storage::Process ReadProcessRow(const sqldb::Row& row) {
  storage::Process p;
  p.ID = ReadUUID(row[0]);
  p.GroupID = ReadUUID(row[1]);
  p.TriggerEmitterID = ReadUUID(row[2]);
  p.TriggerEnvelopeID = ReadUUID(row[3]);
  p.CreatedAt = sqldb::ReadTime(row[4]);
  p.ReplayOf = ReadUUID(row[5]);
  p.PipelineID = ReadUUID(row[6]);
  p.SourceOutput.NodeID = row[7].c_str();
  p.SourceOutput.Output = row[8].c_str();
  return p;
}

ProcessStorage::ProcessStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log)
    : base_{std::move(db), log.With().Str("storage", "process").Str("implementation", "sql").Logger()},
      on_status_(storage::NoOpProcessEventStatusHandler),
      on_entries_(storage::VoidProcessLogEntryHandler) {}

std::shared_ptr<ProcessStorage> NewProcessStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log) {
  return std::make_shared<ProcessStorage>(std::move(db), log);
}

void ProcessStorage::SetEventHandlers(storage::ProcessEventStatusHandler handler) {
  on_status_ = handler ? std::move(handler) : storage::NoOpProcessEventStatusHandler;
}

void ProcessStorage::SetProcessLogEntryHandler(storage::ProcessLogEntryHandler handler) {
  on_entries_ = handler ? std::move(handler) : storage::VoidProcessLogEntryHandler;
}

// ---- Processes -------------------------------------------------------------

std::optional<storage::Process> ProcessStorage::LoadProcess(RawSQLTxHelper& tx, const api::UUID& id) {
  auto rows = tx.Query(fmt::format("SELECT {} FROM process WHERE id = $1", kProcessColumns), {id});
  if (rows.empty()) return std::nullopt;
  return ReadProcessRow(rows[0]);
}

std::optional<storage::Process> ProcessStorage::GetProcess(const utils::Context& ctx, const api::UUID& process_id) {
  auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                             fmt::format("SELECT {} FROM process WHERE id = $1", kProcessColumns), {process_id});
  if (rows.empty()) return std::nullopt;
  return ReadProcessRow(rows[0]);
}

std::vector<storage::ProcessExportRecord> ProcessStorage::GetProcessesForExport(const utils::Context& ctx,
                                                                                const std::vector<api::UUID>& ids) {
  std::vector<storage::ProcessExportRecord> out;
  if (ids.empty()) return out;
  auto tx = MustBeginContext(ctx);
  auto rows = tx.Query(fmt::format("SELECT {} FROM process LEFT OUTER JOIN process_state ON "
                                   "process_state.process_id = process.id WHERE process.id = ANY($1::uuid[])",
                                   kRecordColumns),
                       {IDTexts(ids)});
  if (auto err = tx.Rollback()) throw utils::Exception(err);
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ReadRecordRow(row, false));
  return out;
}

storage::ProcessExportRecord ReadRecordRow(const sqldb::Row& row, bool any_pm) {
  // Columns 0-8 the process, 9-15 the state, 16-19 the post-mortem state.
  storage::ProcessExportRecord r;
  r.process = ReadProcessRow(row);
  if (row[9].is_null()) {
    r.state.Status = vesk::Process_Status_INITIAL;
    return r;
  }
  r.state = ReadStateColumns(row, 9);
  if (any_pm || r.state.Status == vesk::Process_Status_DONE || r.state.Status == vesk::Process_Status_ERROR) {
    storage::PostMortemState pm;
    if (auto err = api::UnmarshalText(row[16].c_str(), &pm.Level)) throw utils::Exception(err);
    if (auto err = api::UnmarshalText(row[17].c_str(), &pm.Status)) throw utils::Exception(err);
    pm.Comment = row[18].c_str();
    pm.Changed = sqldb::ReadTime(row[19]);
    r.pmState = pm;
  }
  return r;
}

std::optional<storage::Process> ProcessStorage::GetProcessByTrigger(const utils::Context& ctx,
                                                                    const vesk::Actor& emitter,
                                                                    const api::UUID& envelope_id) {
  // None for none; raises "Invalid UUID" for a wrong length.
  const api::UUID emitter_id = api::MustUUIDFromBytes(emitter.id());
  auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                             fmt::format("SELECT {} FROM process WHERE trigger_emitter_id = $1 AND "
                                         "trigger_envelope_id = $2 ORDER BY created_at DESC, id DESC LIMIT 1",
                                         kProcessColumns),
                             {emitter_id, envelope_id});
  if (rows.empty()) return std::nullopt;
  return ReadProcessRow(rows[0]);
}

utils::Result<api::UUID> ProcessStorage::CreateProcess(const utils::Context& ctx, const storage::Process& process) {
  api::UUID id = process.ID;
  if (id.IsZero()) {
    auto fresh = api::UUIDV4();
    if (!fresh.ok()) throw utils::Exception(fresh.error());
    id = fresh.value();
  }
  const utils::Time now = utils::Time::Now().UTC();
  const sqldb::Params values{id,
                             NullIfNil(process.GroupID),
                             process.TriggerEmitterID,
                             process.TriggerEnvelopeID,
                             now,
                             NullIfNil(process.ReplayOf),
                             process.PipelineID,
                             process.SourceOutput.NodeID,
                             process.SourceOutput.Output};
  constexpr std::string_view kInsert =
      "INSERT INTO process (id, group_id, trigger_emitter_id, trigger_envelope_id, created_at, updated_at, "
      "replay_of, pipeline_id, source_node_id, source_slot_id) ";
  if (!process.ReplayOf.IsZero()) {
    // A replay is a process of its own whatever else exists: one statement.
    ExecAutocommit(ctx, *base_.db, base_.logger,
                   std::string(kInsert) + "VALUES ($1, $2, $3, $4, $5, $5, $6, $7, $8, $9)", values);
    return id;
  }
  // A first process of a trigger: concurrent first fragments of one
  // envelope must end with one process, so creators of one trigger take
  // turns. The lock, the insert and the commit go in one round trip: a
  // later creator's insert runs once the earlier one committed, so it sees
  // that process and inserts nothing, and the process is then read as
  // committed.
  auto tx = MustBeginContext(ctx);
  const sqldb::Statement create[] = {
      {"SELECT pg_advisory_xact_lock($1, hashtext($2))",
       {kTriggerLock, process.TriggerEmitterID.String() + "/" + process.TriggerEnvelopeID.String()}},
      {std::string(kInsert) +
           "SELECT $1::uuid, $2::uuid, $3::uuid, $4::uuid, $5::timestamp, $5::timestamp, $6::uuid, $7::uuid, "
           "$8::text, $9::text WHERE NOT EXISTS (SELECT 1 FROM process "
           "WHERE trigger_emitter_id = $3 AND trigger_envelope_id = $4) RETURNING id",
       values}};
  auto done = tx.CommitWith(create);
  if (!done.ok()) throw utils::Exception(done.error());
  if ((*done)[1].empty()) {
    auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                               "SELECT id FROM process WHERE trigger_emitter_id = $1 AND trigger_envelope_id = $2 "
                               "ORDER BY created_at DESC, id DESC LIMIT 1",
                               {process.TriggerEmitterID, process.TriggerEnvelopeID});
    if (rows.empty()) throw utils::Exception("process of trigger vanished while creating " + id.String());
    return ReadUUID(rows[0][0]);
  }
  return id;
}

void ProcessStorage::SetPipeline(const utils::Context& ctx, const api::UUID& process_id, const api::UUID& pipeline_id,
                                 const storage::NodeOutputRef& source) {
  auto rows = ExecAutocommit(
      ctx, *base_.db, base_.logger,
      "UPDATE process SET pipeline_id = $2, source_node_id = $3, source_slot_id = $4 WHERE id = $1 RETURNING id",
      {process_id, pipeline_id, source.NodeID, source.Output});
  if (rows.empty()) throw utils::Exception(utils::Error::New("Unknown processID"));
}

// ---- States -----------------------------------------------------------------

namespace {

// A process's state row, read by ReadStateColumns.
constexpr std::string_view kStateSQL =
    "SELECT status, status_changed, status_reason, result_acked, node_states, node_states_changed, response "
    "FROM process_state WHERE process_id = $1";

storage::ProcessState StateFromRows(const sqldb::Rows& rows) {
  if (rows.empty()) {
    storage::ProcessState st;
    st.Status = vesk::Process_Status_INITIAL;
    return st;
  }
  return ReadStateColumns(rows[0], 0);
}

}  // namespace

storage::ProcessState ProcessStorage::LoadState(RawSQLTxHelper& tx, const api::UUID& id, bool lock) {
  if (lock) tx.Exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", {kProcessLock, id.String()});
  return StateFromRows(tx.Query(std::string(kStateSQL) + (lock ? " FOR UPDATE" : ""), {id}));
}

utils::Error ProcessStorage::SaveState(RawSQLTxHelper& tx, const api::UUID& id, const storage::ProcessState& state) {
  std::string nodes;
  std::string status;
  try {
    nodes = state.NodeStates.empty() ? "null" : storage::ToStoredJSON(state.NodeStates);
    status = StatusName(state.Status);
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  sqldb::Params values{id,
                       status,
                       state.StatusChanged.UTC(),
                       state.StatusReason,
                       nodes,
                       state.NodeStatesChanged.UTC(),
                       NullIfNil(state.ResponseEnvelopeID),
                       state.ResultAcked};
  values.emplace_back(utils::Time());
  // One statement whether the row exists or not; a new row gets the
  // post-mortem columns' first values.
  tx.Exec(
      "INSERT INTO process_state (process_id, status, status_changed, status_reason, node_states, "
      "node_states_changed, response, result_acked, pm_level, pm_status, pm_comment, pm_changed) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'NOTICE', 'DEFAULT', '', $9) "
      "ON CONFLICT (process_id) DO UPDATE SET status = excluded.status, status_changed = excluded.status_changed, "
      "status_reason = excluded.status_reason, node_states = excluded.node_states, "
      "node_states_changed = excluded.node_states_changed, response = excluded.response, "
      "result_acked = excluded.result_acked",
      values);
  return {};
}

storage::ProcessState ProcessStorage::GetState(const utils::Context& ctx, const api::UUID& process_id) {
  // One row: no transaction needed.
  return StateFromRows(ExecAutocommit(ctx, *base_.db, base_.logger, kStateSQL, {process_id}));
}

utils::Error ProcessStorage::SetStatus(const utils::Context& ctx, const api::UUID& process_id,
                                       vesk::Process_Status status, const std::string& reason) {
  auto tx = MustBeginContext(ctx);
  auto process = LoadProcess(tx, process_id);
  if (!process) return utils::Error::New("no such process: " + process_id.String());
  storage::ProcessState st = LoadState(tx, process_id, true);
  if (auto err = storage::CheckProcessStatusTransition(st.Status, status)) return err;
  const vesk::Process_Status old = st.Status;
  st.Status = status;
  st.StatusReason = reason;
  // A process that gets its first status here (one refused before it ran)
  // has no time of change yet: it is this one.
  if (st.StatusChanged.IsZero()) st.StatusChanged = utils::Time::Now().UTC();
  if (auto err = SaveState(tx, process_id, st)) throw utils::Exception(err);
  tx.MustCommit();
  on_status_(*process, old, status);
  return {};
}

namespace {

class SQLStateUpdater final : public storage::StateUpdater {
 public:
  SQLStateUpdater(ProcessStorage* owner, RawSQLTxHelper tx, api::UUID id, storage::ProcessState state)
      : owner_(owner), tx_(std::move(tx)), id_(id), state_(std::move(state)) {}

  utils::Result<storage::ProcessState> Get(const utils::Context&) override { return state_; }

  utils::Error Set(const utils::Context&, const storage::ProcessState& state) override {
    try {
      if (auto err = owner_->SaveState(tx_, id_, state)) return err;
    } catch (...) {
      return Failed(utils::ErrorFromException(std::current_exception()));
    }
    state_ = state;
    return {};
  }

  utils::Error MarkLogEntry(const utils::Context&, const std::string& id, bool processing_error) override {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n, 10);
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      return utils::Error::New(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", utils::Quote(id)));
    }
    try {
      auto rows = tx_.Exec("UPDATE process_log_entry SET log_processed = true, processing_error = $2 WHERE id = $1",
                           {n, processing_error});
      if (rows.affected_rows() == 0) return sqlmodel::ErrNoRows;
    } catch (...) {
      return Failed(utils::ErrorFromException(std::current_exception()));
    }
    return {};
  }

  utils::Error Unlock() override {
    if (tx_.complete()) return utils::Error::New("state updater already unlocked");
    // After a failed statement PostgreSQL answers COMMIT with ROLLBACK and
    // no error: every write of the updater is lost, which is a failure.
    if (failed_) {
      tx_.BlindRollback();
      return utils::Error::Wrap("commit failed, the transaction was rolled back", failed_);
    }
    return tx_.Commit();
  }

 private:
  utils::Error Failed(utils::Error err) {
    if (!failed_) failed_ = err;
    return err;
  }

  ProcessStorage* owner_;
  RawSQLTxHelper tx_;
  utils::Error failed_;  // the first failed statement: the transaction is aborted
  api::UUID id_;
  storage::ProcessState state_;
};

}  // namespace

std::unique_ptr<storage::StateUpdater> ProcessStorage::GetStateUpdater(const utils::Context& ctx,
                                                                       const api::UUID& process_id) {
  auto tx = MustBeginContext(ctx);
  storage::ProcessState st = LoadState(tx, process_id, true);
  return std::make_unique<SQLStateUpdater>(this, std::move(tx), process_id, std::move(st));
}

namespace {

// The decimal ID of a log entry; an ID that is not one is an error.
utils::Result<int64_t> EntrySerial(const std::string& id) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n, 10);
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
    return utils::Error::New(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", utils::Quote(id)));
  }
  return n;
}

// Runs one step of the application; its failure is returned under `what`.
template <class F>
utils::Error Step(const char* what, F&& f) {
  try {
    f();
  } catch (...) {
    return utils::Error::Wrap(what, utils::ErrorFromException(std::current_exception()));
  }
  return {};
}

}  // namespace

utils::Error ProcessStorage::ApplyLogEntries(const utils::Context& ctx,
                                             const std::vector<storage::ProcessLogEntry>& entries,
                                             const storage::ApplyEntriesFunc& apply) {
  if (entries.empty()) return {};
  sqldb::TextArray serials;
  std::vector<std::string> processTexts;
  for (const auto& e : entries) {
    auto n = EntrySerial(e.ID);
    if (!n.ok()) return n.error();
    serials.items.emplace_back(std::to_string(*n));
    processTexts.push_back(e.ProcessID.String());
  }
  // The first attempt takes the locks in the statement that reads, which
  // then reads in a snapshot taken before it waited for them: a state row
  // it finds is still the last committed one (read for update), but a row
  // made by the holder it waited for is not seen. Its save then refuses to
  // write over a row it did not read, and the second attempt takes the
  // locks on their own first.
  for (int attempt = 1;; ++attempt) {
    const bool folded = attempt == 1;
    auto applied = applyLogEntriesOnce(ctx, entries, serials, processTexts, apply, folded);
    if (!applied.ok()) return applied.error();
    if (*applied || !folded) return {};
    base_.logger.Debug().Msg("a process state was made while its entries waited: applying them again");
  }
}

utils::Result<bool> ProcessStorage::applyLogEntriesOnce(const utils::Context& ctx,
                                                        const std::vector<storage::ProcessLogEntry>& entries,
                                                        const sqldb::TextArray& serials,
                                                        const std::vector<std::string>& processTexts,
                                                        const storage::ApplyEntriesFunc& apply, bool folded) {
  std::vector<storage::PendingEntries> pending;
  try {
    auto tx = MustBeginContext(ctx);
    // One after another in the order of their keys, which every applier
    // shares: two appliers of overlapping sets never hold one lock each
    // while waiting for the other's. The keys are those of LoadState.
    const sqldb::TextArray keys(processTexts);
    if (!folded) {
      if (auto err = Step("could not lock the process states", [&] {
            tx.Exec("SELECT pg_advisory_xact_lock($1, k) FROM (SELECT DISTINCT hashtext(p) AS k FROM "
                    "unnest($2::text[]) AS p ORDER BY k) AS keys",
                    {kProcessLock, keys});
          })) {
        return err;
      }
    }
    // Read with the locks held, so the states are the last committed.
    // The rows stay locked: a response recorded by a route (which takes no
    // process lock) waits for this commit instead of being written over.
    // An entry another applier marked is no longer unmarked here. Folded,
    // the mark and the read wait for the locks first (one-time filters on
    // the locks' CTE). The arrays come through sub-selects, so the planner
    // sizes them alike at every call: a session keeps one generic plan of
    // it, where an array it could see was planned anew for its length. Each
    // process is found by its key, whatever table size the plan was made
    // for (costed for ten, a small table is cheaper to scan).
    const std::string locks = folded ? "locks AS MATERIALIZED (SELECT pg_advisory_xact_lock($3, k) FROM (SELECT "
                                       "DISTINCT hashtext(p) AS k FROM unnest((SELECT $4::text[])) AS p ORDER BY k) AS "
                                       "keys), "
                                     : "";
    const std::string gate = folded ? " AND (SELECT count(*) FROM locks) >= 0" : "";
    const std::string read = fmt::format(
        "WITH {}marked AS (UPDATE process_log_entry SET log_processed = true "
        "WHERE id = ANY((SELECT $1::bigint[])::bigint[]) AND NOT log_processed{} RETURNING id, process_id) "
        "SELECT {}, s.status, s.status_changed, s.status_reason, s.result_acked, "
        "s.node_states, s.node_states_changed, s.response, "
        "array_to_string(ARRAY(SELECT marked.id FROM marked WHERE marked.process_id = "
        "process.id), ',') FROM (SELECT DISTINCT unnest((SELECT $2::uuid[])) AS id) AS wanted CROSS JOIN "
        "LATERAL (SELECT * FROM process WHERE process.id = wanted.id OFFSET 0) AS process LEFT JOIN LATERAL "
        "(SELECT status, status_changed, status_reason, result_acked, node_states, node_states_changed, response "
        "FROM process_state WHERE process_state.process_id = process.id FOR UPDATE) AS s ON true WHERE true{}",
        locks, gate, kProcessColumns, gate);
    sqldb::Rows rows;
    if (auto err = Step("could not mark the entries applied", [&] {
          rows = folded ? tx.Query(read, {serials, keys, kProcessLock, keys}) : tx.Query(read, {serials, keys});
        })) {
      return err;
    }
    std::map<api::UUID, std::pair<storage::Process, storage::ProcessState>> found;
    std::set<api::UUID> hadRow;
    std::set<std::string> marked;
    for (const auto& row : rows) {
      storage::ProcessState st;
      st.Status = vesk::Process_Status_INITIAL;
      if (!row[9].is_null()) st = ReadStateColumns(row, 9);
      storage::Process p = ReadProcessRow(row);
      if (!row[9].is_null()) hadRow.insert(p.ID);
      for (auto id : utils::Split(row[16].c_str(), ",")) {
        if (!id.empty()) marked.insert(std::string(id));
      }
      found.emplace(p.ID, std::make_pair(std::move(p), std::move(st)));
    }
    std::map<api::UUID, size_t> at;
    sqldb::TextArray claimed;  // the entries this attempt marked applied
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // Once only, should the entry be given twice.
      if (marked.erase(serials.items[i].value()) == 0) continue;
      claimed.items.push_back(serials.items[i]);
      auto it = at.find(e.ProcessID);
      if (it == at.end()) {
        auto f = found.find(e.ProcessID);
        if (f == found.end()) continue;
        it = at.emplace(e.ProcessID, pending.size()).first;
        pending.push_back(storage::PendingEntries{f->second.first, f->second.second, {}, {}, false});
      }
      pending[it->second].entries.push_back(e);
    }
    if (pending.empty()) {
      tx.BlindRollback();
      // What an abandoned attempt made of them is not to be used.
      if (!folded) apply(pending);
      return true;
    }
    apply(pending);

    sqldb::TextArray ids, statuses, changed, reasons, nodes, nodesChanged, responses, acked, existing;
    sqldb::TextArray markIDs, markDone, markError;
    for (const auto& pe : pending) {
      for (size_t i = 0; i < pe.entries.size(); ++i) {
        const bool inError = std::find(pe.inError.begin(), pe.inError.end(), i) != pe.inError.end();
        if (!pe.leave && !inError) continue;
        markIDs.items.emplace_back(std::to_string(EntrySerial(pe.entries[i].ID).value()));
        markDone.items.emplace_back(pe.leave ? "false" : "true");
        markError.items.emplace_back(inError && !pe.leave ? "true" : "false");
      }
      if (pe.leave) continue;
      const storage::ProcessState& st = pe.state;
      ids.items.emplace_back(pe.process.ID.String());
      if (hadRow.count(pe.process.ID)) existing.items.emplace_back(pe.process.ID.String());
      statuses.items.emplace_back(StatusName(st.Status));
      changed.items.emplace_back(sqldb::FormatTimestamp(st.StatusChanged));
      reasons.items.emplace_back(st.StatusReason);
      nodes.items.emplace_back(st.NodeStates.empty() ? "null" : storage::ToStoredJSON(st.NodeStates));
      nodesChanged.items.emplace_back(sqldb::FormatTimestamp(st.NodeStatesChanged));
      if (st.ResponseEnvelopeID.IsZero()) {
        responses.items.emplace_back(std::nullopt);
      } else {
        responses.items.emplace_back(st.ResponseEnvelopeID.String());
      }
      acked.items.emplace_back(st.ResultAcked ? "true" : "false");
    }
    // The states as SaveState writes them, and the marks that differ from
    // those set above (entries in error, entries left unapplied), sent with
    // the commit. A row that exists now but was not read is not written over
    // (folded only: with the locks taken first, every row there is was
    // read). Folded, such a row is looked for first, in the statement's own
    // snapshot: the locks are held since the read, and every writer of a
    // state row holds its process's lock, so the snapshot has every row the
    // save could meet. Found, nothing is written and the entries marked by
    // the read are unmarked again, so that the commit keeps nothing of this
    // attempt. The arrays come through sub-selects, as in the read above;
    // the marks also name their keys, so that a plan made while the log was
    // small still finds the entries by index instead of scanning the log.
    const std::string wasRead = "process_state.process_id = ANY((SELECT $13::uuid[])::uuid[])";
    const std::string save = fmt::format(
        "WITH {}marks AS (UPDATE process_log_entry SET log_processed = m.done, processing_error = m.err "
        "FROM unnest((SELECT $9::bigint[]), (SELECT $10::boolean[]), (SELECT $11::boolean[])) "
        "AS m(id, done, err) "
        "WHERE process_log_entry.id = m.id AND process_log_entry.id = ANY((SELECT $9::bigint[])::bigint[]){}), "
        "saved AS (INSERT INTO process_state (process_id, status, status_changed, status_reason, node_states, "
        "node_states_changed, response, result_acked, pm_level, pm_status, pm_comment, pm_changed) "
        "SELECT s.id, s.status, s.changed, s.reason, s.nodes, s.nodes_changed, s.response, s.acked, "
        "'NOTICE', 'DEFAULT', '', $12::timestamp FROM unnest((SELECT $1::uuid[]), (SELECT $2::text[]), "
        "(SELECT $3::timestamp[]), (SELECT $4::text[]), (SELECT $5::text[]), (SELECT $6::timestamp[]), "
        "(SELECT $7::uuid[]), (SELECT $8::boolean[])) AS s(id, status, changed, "
        "reason, nodes, nodes_changed, response, acked){} "
        "ON CONFLICT (process_id) DO UPDATE SET status = excluded.status, "
        "status_changed = excluded.status_changed, status_reason = excluded.status_reason, "
        "node_states = excluded.node_states, node_states_changed = excluded.node_states_changed, "
        "response = excluded.response, result_acked = excluded.result_acked{} "
        "RETURNING process_state.process_id) "
        "SELECT {}, ARRAY(SELECT process_id FROM saved)",
        folded ? "unread AS MATERIALIZED (SELECT EXISTS (SELECT 1 FROM unnest((SELECT $1::uuid[])) AS w(id) "
                 "CROSS JOIN LATERAL (SELECT process_id FROM process_state WHERE process_state.process_id = w.id "
                 "OFFSET 0) AS process_state WHERE NOT " + wasRead + ") AS found), "
                 "unmarked AS (UPDATE process_log_entry SET log_processed = false "
                 "WHERE process_log_entry.id = ANY((SELECT $14::bigint[])::bigint[]) AND "
                 "(SELECT found FROM unread)), "
               : "",
        folded ? " AND NOT (SELECT found FROM unread)" : "", folded ? " WHERE NOT (SELECT found FROM unread)" : "",
        folded ? " WHERE " + wasRead : "", folded ? "(SELECT found FROM unread)" : "false");
    const sqldb::Statement last[] = {
        {save, folded ? sqldb::Params{ids, statuses, changed, reasons, nodes, nodesChanged, responses, acked,
                                      markIDs, markDone, markError, utils::Time(), existing, claimed}
                      : sqldb::Params{ids, statuses, changed, reasons, nodes, nodesChanged, responses, acked,
                                      markIDs, markDone, markError, utils::Time()}}};
    auto done = tx.CommitWith(last);
    if (!done.ok()) return utils::Error::Wrap("could not save the process states", done.error());
    const sqldb::Rows& saved = (*done)[0];
    if (saved.empty()) return utils::Error::New("could not save the process states: no answer to the save");
    // A row made meanwhile: nothing was kept, the entries are applied again
    // on the rows as they are now.
    if (saved[0][0].as<bool>()) return false;
    const auto written = sqldb::ReadArray(saved[0][1]);
    if (written.size() != ids.items.size()) {
      // Only a writer of a state row that holds no process lock gets here:
      // the entries of the states left unwritten are marked applied. They
      // are unmarked, and applied again.
      std::set<std::string> kept;
      for (const auto& id : written) {
        if (id) kept.insert(*id);
      }
      sqldb::TextArray again;
      for (const auto& pe : pending) {
        if (pe.leave || kept.count(pe.process.ID.String())) continue;
        for (const auto& e : pe.entries) again.items.emplace_back(std::to_string(EntrySerial(e.ID).value()));
      }
      base_.logger.Error()
          .Int("states", static_cast<int64_t>(ids.items.size() - written.size()))
          .Msg("process states made meanwhile without their lock were not written over; their entries are applied "
               "again");
      ExecAutocommit(ctx, *base_.db, base_.logger,
                     "UPDATE process_log_entry SET log_processed = false, processing_error = false "
                     "WHERE id = ANY($1::bigint[])",
                     {again});
      return false;
    }
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  return true;
}

// ---- Process log -----------------------------------------------------------

std::vector<storage::ProcessLogEntry> ProcessStorage::ReadLog(const utils::Context& ctx, const std::string& where,
                                                              const sqldb::Params& params) {
  // The core service applies the entries in the order given: writing order.
  auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                             "SELECT id, process_id, data FROM process_log_entry WHERE " + where + " ORDER BY id",
                             params);
  std::vector<storage::ProcessLogEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(DecodeEntry(row));
  return out;
}

std::map<api::UUID, std::vector<storage::ProcessLogEntry>> ProcessStorage::GetProcessLogEntriesOf(
    const utils::Context& ctx, const std::vector<api::UUID>& ids) {
  std::map<api::UUID, std::vector<storage::ProcessLogEntry>> out;
  if (ids.empty()) return out;
  // Writing order overall is writing order within each process.
  for (auto& e : ReadLog(ctx, "process_id = ANY($1::uuid[])", {IDTexts(ids)})) {
    auto& list = out[e.ProcessID];
    list.push_back(std::move(e));
  }
  return out;
}

std::vector<storage::ProcessLogEntry> ProcessStorage::GetUnprocessedProcessLogEntries(const utils::Context& ctx) {
  return ReadLog(ctx, "log_processed = false", {});
}

std::vector<storage::ProcessLogEntry> ProcessStorage::GetProcessLogEntries(const utils::Context& ctx,
                                                                           const api::UUID& process_id) {
  return ReadLog(ctx, "process_id = $1", {process_id});
}

utils::Error ProcessStorage::UpdateReceiveStatus(const utils::Context& ctx, const storage::Reception& reception,
                                                 storage::ReceptionStatus status) {
  // One entry: its own statement, without a transaction around it.
  storage::ProcessLogEntry e;
  e.Reception = reception;
  e.ReceptionStatus = status;
  AppendLogEntry(ctx, reception.ProcessID, std::move(e));
  return {};
}

bool ProcessStorage::LockReception(RawSQLTxHelper& tx, const storage::Reception& reception,
                                   storage::ReceptionStatus status) {
  // The lock and the read in one round trip: the read runs once the lock
  // is held. Entries that name the envelope only: the others cannot match.
  const sqldb::Statement lockAndRead[] = {
      {"SELECT pg_advisory_xact_lock($1, hashtext($2))",
       {kReceptionLock, reception.ProcessID.String() + "/" + reception.EnvelopeID.String()}},
      {"SELECT id, process_id, data FROM process_log_entry WHERE process_id = $1 AND strpos(data, $2) > 0",
       {reception.ProcessID, reception.EnvelopeID.String()}}};
  const auto got = tx.ExecBatch(lockAndRead);
  for (const auto& row : got[1]) {
    const storage::ProcessLogEntry e = DecodeEntry(row);
    if (e.Reception && *e.Reception == reception && e.ReceptionStatus == status) return true;
  }
  return false;
}

utils::Result<bool> ProcessStorage::UpdateReceiveStatusOnce(const utils::Context& ctx,
                                                            const storage::Reception& reception,
                                                            storage::ReceptionStatus status) {
  storage::FragmentSteps steps;
  steps.Received = reception;
  steps.Status = status;
  steps.Once = true;
  return RecordFragment(ctx, steps, nullptr);
}

storage::ProcessLogEntry ProcessStorage::AppendLogEntry(const utils::Context& ctx, const api::UUID& process_id,
                                                        storage::ProcessLogEntry e) {
  // One entry: its own statement, without a transaction around it.
  e.ProcessID = process_id;
  e.Timestamp = utils::Time::Now().UTC();
  e.ID.clear();
  auto rows = ExecAutocommit(ctx, *base_.db, base_.logger,
                             "INSERT INTO process_log_entry (timestamp, process_id, data, log_processed, "
                             "processing_error) VALUES ($1, $2, $3, false, false) RETURNING id",
                             {e.Timestamp, process_id, storage::ToStoredJSON(e)});
  e.ID = rows[0][0].c_str();
  on_entries_({e});
  return e;
}

utils::Error ProcessStorage::ProcessNodeEnd(const utils::Context& ctx, const api::UUID& process_id,
                                            const storage::ProcessNode& node,
                                            vesk::ActorProcessingState_Status status) {
  storage::ProcessLogEntry e;
  e.ProcessNodeEnd = storage::ProcessNodeEnd{node, status};
  AppendLogEntry(ctx, process_id, std::move(e));
  return {};
}

utils::Result<bool> ProcessStorage::EndJobNode(const utils::Context& ctx, storage::JobStorage& jobs,
                                               const storage::JobID& id, const storage::JobState& state,
                                               vesk::ActorProcessingState_Status status,
                                               vesk::ActorProcessingState_Status* stored) {
  if (dynamic_cast<sqlstorage::JobStorage*>(&jobs) == nullptr) {
    return storage::ProcessStorage::EndJobNode(ctx, jobs, id, state, status, stored);
  }
  // The entry as AppendLogEntry makes it.
  storage::ProcessLogEntry e;
  e.ProcessNodeEnd = storage::ProcessNodeEnd{id.Node, status};
  e.ProcessID = id.ProcessID;
  e.Timestamp = utils::Time::Now().UTC();
  sqldb::Params params = detail::JobSaveParams(id, state);
  params.emplace_back(e.Timestamp);
  params.emplace_back(storage::ToStoredJSON(e));
  // The job's status is read only when nothing was ended, to tell an ended
  // job from one not stored. It is read in the statement's snapshot: a job
  // ended or deleted by a writer that the update waited for reads as open.
  const std::string sql = fmt::format(
      "WITH ended AS (UPDATE job SET detached = $4, status = $5, {} WHERE {} AND status NOT IN ('SUCCESS', 'ERROR') "
      "RETURNING id), "
      "entry AS (INSERT INTO process_log_entry (timestamp, process_id, data, log_processed, processing_error) "
      "SELECT $9::timestamp, $1::uuid, $10::text, false, false WHERE EXISTS (SELECT 1 FROM ended) RETURNING id) "
      "SELECT (SELECT id FROM entry), (SELECT status FROM job WHERE {} AND NOT EXISTS (SELECT 1 FROM ended))",
      detail::kJobSaveColumns, detail::kJobKey, detail::kJobKey);
  for (int run = 1;; ++run) {
    auto rows = ExecAutocommit(ctx, *base_.db, base_.logger, sql, params);
    const sqldb::Row& row = rows[0];
    if (!row[0].is_null()) {
      e.ID = row[0].c_str();
      on_entries_({e});
      return true;
    }
    if (row[1].is_null()) return utils::Error::New("no such job: " + id.String());
    vesk::ActorProcessingState_Status was{};
    if (auto err = api::UnmarshalText(row[1].c_str(), &was)) throw utils::Exception(err);
    if (was == vesk::ActorProcessingState_Status_SUCCESS || was == vesk::ActorProcessingState_Status_ERROR) {
      if (stored) *stored = was;
      return false;
    }
    // Open in the snapshot but not ended: it changed under the statement,
    // which is run again on what is committed by then.
    if (run == 2) throw utils::Exception("job " + id.String() + " changed while its node was ended");
  }
}

void ProcessStorage::AckResult(const utils::Context& ctx, const api::UUID& process_id) {
  storage::ProcessLogEntry e;
  e.ResultAck = true;
  AppendLogEntry(ctx, process_id, std::move(e));
}

}  // namespace vesk::sqlstorage
