#include "storage/sql/job_storage.h"

#include <fmt/format.h>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "storage/enums.h"
#include "storage/errors.h"
#include "storage/sql/db/errors.h"
#include "storage/sql/job_columns.h"
#include "storage/sql/paged_rows.h"

namespace vesk::sqlstorage {

namespace {

using detail::JobStatusText;
using detail::kJobKey;
using detail::UUIDArray;

// The columns ScanJob reads, in its order.
constexpr std::string_view kJobColumns =
    "process_id, actor_id, node_id, created_at, detached, status, envelope_ids, firstattempt_at, attempt_count";
// First key of the daemons' advisory lock on the database (second 0).
constexpr int kDaemonLock = 0x646d6f6e;  // "dmon"
constexpr auto kShareCheck = std::chrono::seconds(5);

api::UUID ReadUUID(std::string_view text) {
  auto u = api::UUIDFromString(text);
  if (!u.ok()) throw utils::Exception(u.error());
  return u.value();
}

// The state columns from index 3 on; a status that is no status name fails.
utils::Error ScanState(const sqldb::Row& row, storage::JobState* st) {
  try {
    st->CreatedAt = sqldb::ReadTime(row[3]);
    st->Detached = row[4].as<bool>();
    if (auto err = api::UnmarshalText(row[5].c_str(), &st->Status)) return err;
    st->EnvelopeIDs.clear();
    for (const auto& e : sqldb::ReadArray(row[6])) {
      if (e) st->EnvelopeIDs.push_back(ReadUUID(*e));
    }
    st->FirstAttempt = row[7].is_null() ? utils::Time() : sqldb::ReadTime(row[7]);
    st->AttemptCount = row[8].as<unsigned>();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  return {};
}

utils::Result<storage::Job> ScanJob(const sqldb::Row& row) {
  storage::Job j;
  try {
    j.ProcessID = ReadUUID(row[0].c_str());
    j.Node.ActorID = ReadUUID(row[1].c_str());
    j.Node.NodeID = row[2].c_str();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  if (auto err = ScanState(row, &j)) return err;
  return j;
}

std::string Listing(std::string_view where, std::string_view order) {
  std::string sql = fmt::format("SELECT {} FROM job", kJobColumns);
  if (!where.empty()) sql.append(" WHERE ").append(where);
  if (!order.empty()) sql.append(" ORDER BY ").append(order);
  return sql;
}

// The cursor of a listing handed to the caller: it owns its transaction,
// so it keeps one connection of the pool until Close.
class SQLJobList final : public storage::JobList {
 public:
  SQLJobList(RawSQLTxHelper tx, const std::string& sql, const sqldb::Params& params)
      : tx_(std::make_unique<RawSQLTxHelper>(std::move(tx))), rows_(std::make_unique<PagedRows>(*tx_, sql, params)) {}
  ~SQLJobList() override { Close(); }

  bool Next() override { return rows_ != nullptr && rows_->Next(); }
  utils::Result<storage::Job> Get() override {
    if (!rows_) return utils::Error::New("job list is closed");
    return ScanJob(rows_->row());
  }
  void Close() override {
    // The rollback discards the cursor with the transaction.
    rows_.reset();
    if (tx_) {
      tx_->RollbackIfOpened();
      tx_.reset();
    }
  }

 private:
  std::unique_ptr<RawSQLTxHelper> tx_;
  std::unique_ptr<PagedRows> rows_;
};

}  // namespace

sqldb::Rows JobStorage::exec(const utils::Context& ctx, std::string_view sql, const sqldb::Params& params) {
  auto& db = base_.db->db();
  Trace t = TraceQuery(db.logger().LogFlags(), base_.logger, sql, params);
  try {
    sqldb::Rows rows = db.ExecParams(ctx, sql, params);
    t.Finish({});
    return rows;
  } catch (...) {
    t.Finish(utils::ErrorFromException(std::current_exception()));
    throw;
  }
}

JobStorage::JobStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log)
    : base_{std::move(db), log.With().Str("storage", "job").Str("implementation", "sql").Logger()} {}

std::shared_ptr<JobStorage> NewJobStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log) {
  return std::make_shared<JobStorage>(std::move(db), log);
}

void JobStorage::NewJob(const utils::Context& ctx, const storage::JobID& id, const storage::JobState& state) {
  // One statement: it commits on its own, with no BEGIN or COMMIT around it.
  try {
    exec(ctx,
         "INSERT INTO job (process_id, actor_id, node_id, created_at, detached, status, envelope_ids) VALUES ($1, "
         "$2, $3, $4, $5, $6, $7)",
         {id.ProcessID, id.Node.ActorID, id.Node.NodeID, state.CreatedAt.UTC(), state.Detached,
          JobStatusText(state.Status), UUIDArray(state.EnvelopeIDs)});
  } catch (...) {
    // Told apart from a database that failed: a second ready event of a
    // node is dropped, a lost one is stored again.
    auto err = utils::ErrorFromException(std::current_exception());
    if (sqldb::SQLState(err) == sqldb::kUniqueViolation) {
      throw utils::Exception(utils::Error::Wrap("job " + id.String(), storage::ErrJobExists));
    }
    throw;
  }
}

void JobStorage::SetState(const utils::Context& ctx, const storage::JobID& id, const storage::JobState& state) {
  if (state.Status == vesk::ActorProcessingState_Status_RUNNING) keepShare(ctx);
  // The ended row is kept in the same statement, with no read before; the
  // statement commits on its own.
  exec(ctx,
       fmt::format("UPDATE job\n\tSET detached = CASE WHEN status IN ('SUCCESS', 'ERROR') AND status <> $5 THEN "
                   "detached ELSE $4 END,\n\tstatus = CASE WHEN status IN ('SUCCESS', 'ERROR') THEN status ELSE $5 "
                   "END,\n\t{}\n\tWHERE {}",
                   detail::kJobSaveColumns, kJobKey),
       detail::JobSaveParams(id, state));
}

storage::JobState JobStorage::GetState(const utils::Context& ctx, const storage::JobID& id) {
  auto st = FindState(ctx, id);
  if (!st) throw utils::Exception(sqlmodel::ErrNoRows);
  return std::move(*st);
}

std::optional<storage::JobState> JobStorage::FindState(const utils::Context& ctx, const storage::JobID& id) {
  auto rows = exec(ctx, fmt::format("SELECT {} FROM job WHERE {}", kJobColumns, kJobKey),
                   {id.ProcessID, id.Node.ActorID, id.Node.NodeID});
  if (rows.empty()) return std::nullopt;
  storage::JobState st;
  if (auto err = ScanState(rows[0], &st)) throw utils::Exception(err);
  return st;
}

std::optional<storage::JobRunState> JobStorage::GetRunState(const utils::Context& ctx, storage::ProcessStorage&,
                                                            const storage::JobID& id, const storage::RunOffer* offer) {
  // The node's inputs come with it, found as ProcessStorage::GetInputs
  // finds them (from the process's routes to their targets by index) and
  // in the same order: the run reads them next, and one read saves a round
  // trip on every job.
  static const std::string kRead = fmt::format(
      "SELECT {}, (SELECT status FROM process_state WHERE process_id = $1) AS process_status, i.inputs, i.envelopes "
      "FROM job LEFT JOIN LATERAL (SELECT array_agg(t.input ORDER BY t.id) AS inputs, "
      "array_agg(route.envelope_id ORDER BY t.id) AS envelopes FROM route CROSS JOIN LATERAL (SELECT "
      "route_target.id, route_target.input FROM route_target WHERE route_target.route_id = route.id AND "
      "route_target.actor_id = $2 AND route_target.node_id = $3 OFFSET 0) AS t WHERE route.process_id = $1) AS i "
      "ON true WHERE {}",
      kJobColumns, kJobKey);
  // The read, and the save of the offer where the run would make it after
  // the read: the job open, its process running, its inputs named apart
  // (else the run leaves out inputs given up, which takes another read).
  // The conditions are on the row as the update finds it. What the run
  // saves is what the update writes; the read gives the row before.
  static const std::string kOffer = fmt::format(
      "WITH cur AS MATERIALIZED ({}), "
      "offered AS (UPDATE job SET status = 'RUNNING', envelope_ids = COALESCE(cur.envelopes, '{{}}'::uuid[]), "
      "firstattempt_at = COALESCE(job.firstattempt_at, $4::timestamp), "
      "attempt_count = GREATEST(job.attempt_count, $5::bigint) FROM cur "
      "WHERE job.process_id = $1 AND job.actor_id = $2 AND job.node_id = $3 "
      "AND job.status NOT IN ('SUCCESS', 'ERROR') AND NOT (job.status = 'RUNNING' AND job.detached) "
      "AND COALESCE(cur.process_status, 'INITIAL') IN ('NOSTATUS', 'INITIAL', 'RUNNING') "
      "AND COALESCE(cardinality(cur.inputs), 0) = (SELECT count(DISTINCT n) FROM unnest(cur.inputs) AS n) "
      "RETURNING job.firstattempt_at, job.attempt_count, job.envelope_ids) "
      "SELECT cur.*, o.firstattempt_at, o.attempt_count, o.envelope_ids FROM cur LEFT JOIN offered o ON true",
      kRead);
  if (offer) keepShare(ctx);
  auto rows = offer ? exec(ctx, kOffer,
                           {id.ProcessID, id.Node.ActorID, id.Node.NodeID, offer->At.UTC(),
                            static_cast<int64_t>(offer->AttemptCount)})
                    : exec(ctx, kRead, {id.ProcessID, id.Node.ActorID, id.Node.NodeID});
  if (rows.empty()) return std::nullopt;
  const auto& row = rows[0];
  storage::JobRunState st;
  if (auto err = ScanState(row, &st.Job)) throw utils::Exception(err);
  st.ProcessStatus = vesk::Process_Status_INITIAL;  // no state row yet, as ProcessStorage::GetState says
  if (!row[9].is_null()) {
    if (auto err = api::UnmarshalText(row[9].c_str(), &st.ProcessStatus)) throw utils::Exception(err);
  }
  const auto names = sqldb::ReadArray(row[10]);
  const auto envelopes = sqldb::ReadArray(row[11]);
  if (names.size() != envelopes.size()) throw utils::Exception("a job's inputs were read apart from their envelopes");
  st.Inputs.emplace();
  st.Inputs->reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i] || !envelopes[i]) throw utils::Exception("a job's input without its name or envelope");
    st.Inputs->push_back(storage::ProcessNodeInput{*names[i], ReadUUID(*envelopes[i])});
  }
  if (offer && !row[13].is_null()) {
    storage::JobState& o = st.Offered.emplace(st.Job);
    o.Status = vesk::ActorProcessingState_Status_RUNNING;
    if (!row[12].is_null()) o.FirstAttempt = sqldb::ReadTime(row[12]);
    o.AttemptCount = static_cast<unsigned>(row[13].as<int64_t>());
    o.EnvelopeIDs.clear();
    for (const auto& e : sqldb::ReadArray(row[14])) {
      if (!e) throw utils::Exception("a job offered with an input envelope of no ID");
      o.EnvelopeIDs.push_back(ReadUUID(*e));
    }
  }
  return st;
}

storage::ReadyNodesPage JobStorage::ReadyNodesWithoutJob(const utils::Context& ctx, storage::ProcessStorage&,
                                                         const utils::Time& before,
                                                         const std::optional<api::UUID>& after, size_t limit) {
  // A page of RUNNING processes (at most `limit` states read), then the
  // nodes of their stored states that are ready, as the state engine has
  // it, and have no job row. The first row always comes: it carries the
  // page's last process and size, also when no node is found. The first
  // page starts after the nil ID, which no process has, so that the one
  // generic plan of the statement scans a range of the key for every page.
  static constexpr std::string_view kSQL =
      "WITH p AS (SELECT process_id, node_states FROM process_state WHERE status = $1 AND node_states_changed < $2 "
      "AND process_id > COALESCE($3::uuid, '00000000-0000-0000-0000-000000000000') ORDER BY process_id LIMIT $4) "
      "SELECT (SELECT process_id::text FROM p ORDER BY process_id DESC LIMIT 1), (SELECT count(*) FROM p), "
      "r.process_id::text, r.key FROM (SELECT 1) one LEFT JOIN ("
      "SELECT p.process_id, n.key FROM p CROSS JOIN LATERAL json_each(CASE WHEN left(p.node_states, 1) = '{' "
      "THEN p.node_states::json ELSE '{}'::json END) n "
      "WHERE lower(n.value->>'Status') = $5 AND lower(n.value->>'Input') = $6 AND NOT EXISTS (SELECT 1 FROM job j "
      "WHERE j.process_id = p.process_id AND j.actor_id::text = left(n.key, strpos(n.key, '/') - 1) "
      "AND j.node_id = substr(n.key, strpos(n.key, '/') + 1))) r ON true ORDER BY r.process_id, r.key";
  auto status = api::MarshalText(vesk::Process_Status_RUNNING);
  if (!status.ok()) throw utils::Exception(status.error());
  auto rows = exec(ctx, kSQL,
                   {*status, before.UTC(), after, static_cast<int64_t>(limit), storage::Text(storage::ProcessNodeActive),
                    storage::Text(storage::ProcessNodeIOStarted)});
  storage::ReadyNodesPage page;
  if (rows.empty()) return page;
  if (!rows[0][0].is_null() && rows[0][1].as<int64_t>() >= static_cast<int64_t>(limit)) {
    page.Next = ReadUUID(rows[0][0].c_str());
  }
  for (const auto& row : rows) {
    if (row[2].is_null()) continue;
    auto node = storage::ProcessNodeFromString(row[3].c_str());
    if (!node.ok()) {
      base_.logger.Warn().Err(node.error()).Str("process-id", row[2].c_str()).Msg("a ready node of an unreadable key is left without a job");
      continue;
    }
    page.Nodes.push_back(storage::JobID{ReadUUID(row[2].c_str()), std::move(node).value()});
  }
  return page;
}

std::vector<storage::Job> JobStorage::Collect(const utils::Context& ctx, const std::string& where,
                                              const std::string& order, const sqldb::Params& params) {
  auto tx = base_.MustBeginContext(ctx);
  std::vector<storage::Job> out;
  PagedRows rows(tx, Listing(where, order), params);
  while (rows.Next()) {
    auto j = ScanJob(rows.row());
    if (!j.ok()) throw utils::Exception(j.error());
    out.push_back(std::move(j).value());
  }
  return out;
}

std::vector<storage::Job> JobStorage::Select(const utils::Context& ctx, const std::string& where,
                                             const std::string& order, const sqldb::Params& params) {
  std::vector<storage::Job> out;
  for (const auto& row : exec(ctx, Listing(where, order), params)) {
    auto j = ScanJob(row);
    if (!j.ok()) throw utils::Exception(j.error());
    out.push_back(std::move(j).value());
  }
  return out;
}

std::vector<storage::Job> JobStorage::ListPendingJobByActor(const utils::Context& ctx, const api::UUID& actor_id,
                                                            const std::optional<storage::JobID>& after,
                                                            size_t limit) {
  // Served by the partial index on (actor_id, id) of the pending jobs.
  std::string where = "actor_id = $1 and status = 'PENDING'";
  sqldb::Params params{actor_id};
  if (after) {
    where += " AND id > (SELECT id FROM job WHERE process_id = $2 AND actor_id= $3 AND node_id = $4)";
    params.emplace_back(after->ProcessID);
    params.emplace_back(after->Node.ActorID);
    params.emplace_back(after->Node.NodeID);
  }
  // The limit bounds the rows (a queue's ring): one statement, no cursor.
  return Select(ctx, where, fmt::format("id LIMIT {}", limit), params);
}

std::vector<storage::Job> JobStorage::ListJobByProcess(const utils::Context& ctx, const api::UUID& process_id) {
  // A process has a job per node: one statement, no cursor.
  return Select(ctx, "process_id = $1 AND status IN ($2, $3)", "id", {process_id, "PENDING", "RUNNING"});
}

std::map<api::UUID, std::vector<storage::Job>> JobStorage::ListJobByProcesses(
    const utils::Context& ctx, const std::vector<api::UUID>& process_ids) {
  std::map<api::UUID, std::vector<storage::Job>> out;
  if (process_ids.empty()) return out;
  // Storing order overall is storing order within each process.
  for (auto& j : Collect(ctx, "process_id = ANY($1::uuid[]) AND status IN ($2, $3)", "id",
                         {UUIDArray(process_ids), "PENDING", "RUNNING"})) {
    const api::UUID id = j.ProcessID;
    out[id].push_back(std::move(j));
  }
  return out;
}

std::vector<storage::Job> JobStorage::ListRunningJobByEnvelopeID(const utils::Context& ctx,
                                                                 const api::UUID& envelope_id) {
  // The same rows as "$1 = ANY(envelope_ids)", in the form the partial GIN
  // index on the running jobs' envelope_ids serves; the status is written
  // in the text so that the planner can use that partial index. An
  // envelope is the input of a few nodes: one statement, no cursor.
  return Select(ctx, "envelope_ids @> ARRAY[$1::uuid] AND status = 'RUNNING'", "id", {envelope_id});
}

utils::Result<std::unique_ptr<storage::JobList>> JobStorage::ListDetachedJobByActor(const utils::Context& ctx,
                                                                                     const api::UUID& actor_id) {
  auto tx = base_.MustBeginContext(ctx);
  const std::string sql = Listing("actor_id=$1 AND detached = 't' AND status = $2", "id");
  try {
    return std::unique_ptr<storage::JobList>(new SQLJobList(std::move(tx), sql, {actor_id, "RUNNING"}));
  } catch (...) {
    // The transaction, moved or not, is rolled back by its wrapper.
    return utils::ErrorFromException(std::current_exception());
  }
}

JobStorage::~JobStorage() {
  // Closed, not pooled: the session still holds the share.
  if (share_) share_->Discard();
}

std::vector<storage::Job> JobStorage::TakeOverAbandonedJobs(const utils::Context& ctx) {
  std::lock_guard l(shareMu_);
  if (share_) {
    share_->Discard();
    share_.reset();
  }
  auto c = base_.db->db().Acquire(ctx);
  if (!c.ok()) throw utils::Exception(c.error());
  std::vector<storage::Job> out;
  const bool alone = c->Exec("SELECT pg_try_advisory_lock($1, 0)", kDaemonLock)[0][0].as<bool>();
  try {
    if (alone) {
      auto rows = c->Exec(
          // The call the stopped daemon was making counts as an attempt:
          // what the actor sent in it is then told from what it sends when
          // called again.
          "WITH taken AS (UPDATE job SET status = 'PENDING', attempt_count = attempt_count + 1 "
          "WHERE status = 'RUNNING' AND NOT detached RETURNING "
          "id, process_id, actor_id, node_id, created_at, detached, status, envelope_ids, firstattempt_at, "
          "attempt_count) SELECT process_id, actor_id, node_id, created_at, detached, status, envelope_ids, "
          "firstattempt_at, attempt_count FROM taken ORDER BY id");
      for (const auto& row : rows) {
        auto j = ScanJob(row);
        if (!j.ok()) throw utils::Exception(j.error());
        out.push_back(std::move(j).value());
      }
    }
    c->Exec("SELECT pg_advisory_lock_shared($1, 0)", kDaemonLock);
    if (alone) c->Exec("SELECT pg_advisory_unlock($1, 0)", kDaemonLock);
  } catch (...) {
    c->Discard();  // drops whatever it holds with the session
    throw;
  }
  if (!alone) base_.logger.Info().Msg("another daemon shares the database: its running jobs are left to it");
  share_ = std::move(c).value();
  nextShareCheck_ = std::chrono::steady_clock::now() + kShareCheck;
  return out;
}

void JobStorage::keepShare(const utils::Context& ctx) {
  std::unique_lock l(shareMu_, std::try_to_lock);
  if (!l.owns_lock() || !share_ || std::chrono::steady_clock::now() < nextShareCheck_) return;
  nextShareCheck_ = std::chrono::steady_clock::now() + kShareCheck;
  try {
    share_->Exec("SELECT 1");
    return;
  } catch (...) {
    share_->Discard();
    share_.reset();
  }
  auto c = base_.db->db().Acquire(ctx);
  if (!c.ok()) return;  // tried again later; the share is not taken meanwhile
  try {
    c->Exec("SELECT pg_advisory_lock_shared($1, 0)", kDaemonLock);
  } catch (...) {
    c->Discard();
    return;
  }
  base_.logger.Info().Msg("the daemon's share of the database was taken again");
  share_ = std::move(c).value();
}

utils::Error JobStorage::Purge(const utils::Context& ctx, const std::vector<api::UUID>& process_ids) {
  try {
    exec(ctx, "DELETE FROM job WHERE process_id = ANY($1)", {UUIDArray(process_ids)});
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  return {};
}

}  // namespace vesk::sqlstorage
