/*
 * Builds the storage factory that puts the daemon's storages on PostgreSQL. Each entry is a
 * function that receives the pools and a logger when it is called, so making the factory opens
 * nothing. The storages share the default pool, apart from the process storage.
 */
#include "server/sql_storages.h"

#include "storage/sql/account.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/envelope_storage.h"
#include "storage/sql/job_storage.h"
#include "storage/sql/log_storage.h"
#include "storage/sql/password.h"
#include "storage/sql/pipeline_storage.h"
#include "storage/sql/process_storage.h"
#include "storage/sql/session.h"

namespace vesk::server {

StorageFactory SQLStorages() {
  StorageFactory f;
  // The lambdas capture nothing, so the factory can be copied and kept freely; the pools come in
  // with each call.
  f.Account = [](const Pools& p, const logger::BaseLogger& log) {
    return std::make_shared<sqlstorage::AccountStorage>(p.Default, log);
  };
  f.Password = [](const Pools& p, const logger::BaseLogger& log) {
    return std::make_shared<sqlstorage::PasswordStorage>(p.Default, log);
  };
  f.Actor = [](const Pools& p, const logger::BaseLogger& log) {
    return std::make_shared<sqlstorage::ActorStorage>(p.Default, log);
  };
  f.Pipeline = [](const Pools& p, const logger::BaseLogger& log) {
    return sqlstorage::NewPipelineStorage(p.Default, log);
  };
  // The process storage is the one user of its own pool.
  f.Process = [](const Pools& p, const logger::BaseLogger& log) {
    return sqlstorage::NewProcessStorage(p.ProcessStorage, log);
  };
  // The return type is spelled out because the two branches return different pointer types, from
  // which none could be deduced.
  f.Envelope = [](const Pools& p, const std::string& impl,
                  const logger::BaseLogger& log) -> std::shared_ptr<storage::EnvelopeStorage> {
    if (impl == "sql-ng") return std::make_shared<sqlstorage::EnvelopeStorageNG>(p.Default, log);
    // Every name other than "sql-ng" ends here, so unknown names have to be refused before this
    // call.
    return std::make_shared<sqlstorage::EnvelopeStorage>(p.Default, log);
  };
  f.Log = [](const Pools& p, const logger::BaseLogger& log) { return sqlstorage::NewLogStorage(p.Default, log); };
  f.Job = [](const Pools& p, const logger::BaseLogger& log) { return sqlstorage::NewJobStorage(p.Default, log); };
  f.Session = [](const Pools& p, const logger::BaseLogger& log) {
    return std::make_shared<sqlstorage::SessionStorage>(p.Default, log);
  };
  return f;
}

}  // namespace vesk::server
