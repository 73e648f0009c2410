/*
 * Builds one database map, constructs the storages around it, and then the managers from those
 * storages, so they all work through the same connection pool. The schema can be migrated
 * beforehand, either over a short-lived pool of its own or over the map's pool. The raw queries
 * bypass the storages and read the database directly, so a test can check rows without relying on
 * the storage code.
 */
#include "services/testing/storages.h"

#include "migration/migration.h"
#include "pipeline/manager.h"
#include "process/process.h"
#include "storage/sql/account.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/db/db.h"
#include "storage/sql/envelope_storage.h"
#include "storage/sql/job_storage.h"
#include "storage/sql/log_storage.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/pipeline_storage.h"
#include "storage/sql/process_storage.h"
#include "storage/sql/session.h"

namespace vesk::services::testing {

namespace {

utils::Error MigrateDB(const std::shared_ptr<sqldb::DB>& db) {
  auto m = migration::New(db);
  if (!m.ok()) return m.error();
  utils::Error err = (*m)->Up(utils::Context::Background());
  // Up gives ErrNoChange on a current schema; treating it as success lets a second run return no
  // error.
  if (err && !err.Is(migration::ErrNoChange)) return err;
  return {};
}

}  // namespace

utils::Error Migrate(const std::string& dsn) {
  auto db = sqldb::NewDB("postgres", dsn, 2, 0, nullptr);
  if (!db.ok()) return db.error();
  // The error is held until the pool is closed, so a failed migration closes it too.
  utils::Error err = MigrateDB(*db);
  (*db)->Close();
  return err;
}

utils::Result<std::shared_ptr<Storages>> Storages::Open(const std::string& dsn, bool migrate,
                                                        const logger::BaseLogger& log, int connections) {
  auto dbm = sqlmodel::NewDbMap("postgres", dsn, connections, 0, nullptr);
  if (!dbm.ok()) return dbm.error();
  if (migrate) {
    if (auto err = MigrateDB((*dbm)->db_ptr())) return err;
  }
  auto s = std::make_shared<Storages>();
  s->db = *dbm;
  s->accounts = std::make_shared<sqlstorage::AccountStorage>(s->db, log);
  s->actors = std::make_shared<sqlstorage::ActorStorage>(s->db, log);
  s->pipelines = sqlstorage::NewPipelineStorage(s->db, log);
  s->processes = sqlstorage::NewProcessStorage(s->db, log);
  s->envelopes = std::make_shared<sqlstorage::EnvelopeStorage>(s->db, log);
  s->logs = sqlstorage::NewLogStorage(s->db, log);
  s->jobs = sqlstorage::NewJobStorage(s->db, log);
  s->sessions = std::make_shared<sqlstorage::SessionStorage>(s->db, log);
  // The managers come last because they are handed pointers set above; built earlier, they would
  // receive null ones.
  s->pipelineManager = std::make_shared<pipeline::Manager>(s->pipelines, s->actors);
  s->processManager = std::make_shared<process::Manager>(s->pipelineManager, s->actors, s->processes, log);
  return s;
}

std::string Storages::Raw(const std::string& sql) const {
  auto rows = db->db().Exec(utils::Context::Background(), sql);
  if (rows.empty() || rows[0][0].is_null()) return "NULL";
  return rows[0][0].c_str();
}

std::vector<std::string> Storages::RawColumn(const std::string& sql) const {
  std::vector<std::string> out;
  // Nulls keep their place, so values a, null, b give three entries; no rows give an empty vector,
  // where Raw gives "NULL".
  for (const auto& r : db->db().Exec(utils::Context::Background(), sql)) out.emplace_back(r[0].is_null() ? "NULL" : r[0].c_str());
  return out;
}

}  // namespace vesk::services::testing
