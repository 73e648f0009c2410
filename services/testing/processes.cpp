/*
 * Fills the process tables with bulk SQL and counts the jobs in them. StoreProcesses makes the IDs
 * in memory first, then passes them as arrays to at most three INSERT statements in one
 * transaction: processes, their states, their jobs. Both functions hand UUID lists to PostgreSQL
 * as text arrays that the SQL casts to uuid[].
 */
#include "services/testing/processes.h"

#include "client/api/enum_text.h"
#include "services/testing/storages.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"

namespace vesk::services::testing {

namespace {

sqldb::TextArray Texts(const std::vector<api::UUID>& ids) {
  sqldb::TextArray a;
  for (const auto& id : ids) a.items.emplace_back(id.String());
  return a;
}

}  // namespace

utils::Result<std::vector<api::UUID>> StoreProcesses(Storages& s, const ProcessBatch& batch) {
  std::vector<api::UUID> ids, envelopes;
  ids.reserve(batch.count);
  envelopes.reserve(batch.count);
  for (size_t i = 0; i < batch.count; ++i) {
    // IDs are drawn before the transaction begins, so a failure here returns with nothing written.
    // ids[i] and envelopes[i] belong to the same process.
    auto id = api::UUIDV4();
    auto env = api::UUIDV4();
    if (!id.ok()) return id.error();
    if (!env.ok()) return env.error();
    ids.push_back(*id);
    envelopes.push_back(*env);
  }
  const auto ctx = utils::Context::Background();
  // One time serves all the rows. The process insert adds n microseconds to it, with n counted
  // from 1 by WITH ORDINALITY: the third ID is created at now + 3 microseconds.
  const utils::Time now = utils::Time::Now().UTC();
  auto tx = s.db->db().Begin(ctx);
  if (!tx.ok()) return tx.error();
  try {
    // Creation times a microsecond apart keep the listing order that of the IDs.
    tx->Exec(
        "INSERT INTO process (id, trigger_emitter_id, trigger_envelope_id, created_at, updated_at, pipeline_id, "
        "source_node_id, source_slot_id) "
        "SELECT p.id, $3, p.env, $4::timestamp + (p.n * interval '1 microsecond'), $4, "
        "'00000000-0000-0000-0000-000000000000', '', '' "
        "FROM unnest($1::uuid[], $2::uuid[]) WITH ORDINALITY AS p(id, env, n)",
        Texts(ids), Texts(envelopes), batch.emitter, now);
    // With NOSTATUS the processes get no process_state row at all.
    if (batch.status != vesk::Process::NOSTATUS) {
      tx->Exec(
          "INSERT INTO process_state (process_id, status, status_changed, status_reason, node_states, "
          "node_states_changed, response, result_acked, pm_level, pm_status, pm_comment, pm_changed) "
          "SELECT id, $2, $3, '', '{}', $3, NULL, false, 'NOTICE', 'DEFAULT', '', $3 FROM unnest($1::uuid[]) AS id",
          Texts(ids), api::String(batch.status), now);
    }
    if (batch.withJob) {
      tx->Exec(
          "INSERT INTO job (process_id, actor_id, node_id, created_at, detached, status) "
          "SELECT id, $2, 'w', $3, false, 'PENDING' FROM unnest($1::uuid[]) AS id",
          Texts(ids), batch.emitter, now);
    }
    // Commit comes after the last insert, so an exception from any statement skips it and is
    // returned as an error instead of the IDs.
    tx->Commit();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  return ids;
}

size_t CountJobs(Storages& s, const std::vector<api::UUID>& processes) {
  // An empty list matches no row under = ANY, so the count is then 0.
  auto rows = s.db->db().Exec(utils::Context::Background(),
                              "SELECT count(*) FROM job WHERE process_id = ANY($1::uuid[])", Texts(processes));
  return rows.empty() ? 0 : rows[0][0].as<size_t>();
}

}  // namespace vesk::services::testing
