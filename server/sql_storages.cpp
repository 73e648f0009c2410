#include "server/sql_storages.h"

#include "storage/sql/account.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/job_storage.h"
#include "storage/sql/log_storage.h"
#include "storage/sql/password.h"
#include "storage/sql/pipeline_storage.h"
#include "storage/sql/session.h"

namespace vesk::server {

StorageFactory SQLStorages() {
  StorageFactory f;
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
  f.Log = [](const Pools& p, const logger::BaseLogger& log) { return sqlstorage::NewLogStorage(p.Default, log); };
  f.Job = [](const Pools& p, const logger::BaseLogger& log) { return sqlstorage::NewJobStorage(p.Default, log); };
  f.Session = [](const Pools& p, const logger::BaseLogger& log) {
    return std::make_shared<sqlstorage::SessionStorage>(p.Default, log);
  };
  return f;
}

}  // namespace vesk::server
