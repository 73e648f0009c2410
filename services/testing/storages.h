#pragma once
// The daemon's SQL storages and managers opened on a test database, for
// setting a test up and for checking what the services stored.
#include <memory>
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "utils/error.h"

namespace vesk::sqlmodel {
class DbMap;
}
namespace vesk::storage {
class AccountStorage;
class ActorStorage;
class EnvelopeStorage;
class JobStorage;
class LogStorage;
class PipelineStorage;
class ProcessStorage;
class SessionStorage;
}  // namespace vesk::storage
namespace vesk::pipeline {
class Manager;
}
namespace vesk::process {
class Manager;
}

namespace vesk::services::testing {

// Brings the database to the newest schema; a database already there is
// no failure.
utils::Error Migrate(const std::string& dsn);

struct Storages {
  // Opens them on `dsn` (one pool of `connections`), migrating the
  // database first when `migrate`.
  static utils::Result<std::shared_ptr<Storages>> Open(const std::string& dsn, bool migrate,
                                                       const logger::BaseLogger& log = logger::BaseLogger(),
                                                       int connections = 8);

  // One value of the first column of the first row, as text ("NULL" for none).
  std::string Raw(const std::string& sql) const;
  // The first column of every row, as text ("NULL" for none).
  std::vector<std::string> RawColumn(const std::string& sql) const;

  std::shared_ptr<sqlmodel::DbMap> db;
  std::shared_ptr<storage::AccountStorage> accounts;
  std::shared_ptr<storage::ActorStorage> actors;
  std::shared_ptr<storage::PipelineStorage> pipelines;
  std::shared_ptr<storage::ProcessStorage> processes;
  std::shared_ptr<storage::EnvelopeStorage> envelopes;
  std::shared_ptr<storage::LogStorage> logs;
  std::shared_ptr<storage::JobStorage> jobs;
  std::shared_ptr<storage::SessionStorage> sessions;
  std::shared_ptr<pipeline::Manager> pipelineManager;
  std::shared_ptr<process::Manager> processManager;
};

}  // namespace vesk::services::testing
