// The database reset.
#include <cstdlib>

#include <fmt/format.h>

#include "fullenv/fullenv.h"
#include "storage/sql/db/db.h"
#include "storage/sql/db/logger_sink.h"
#include "storage/sql/model/model.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// Tables of the migrated schema that the model does not describe, dropped
// once right after the first model table.
const char* const kExtraDrops[] = {
    "DROP TABLE account_session", "DROP TABLE envelope_storage_data", "DROP TABLE envelope_storage",
    "DROP TABLE IF EXISTS graph", "DROP TABLE job",                   "DROP TABLE passwords",
    "DROP TABLE schema_migrations",
};

}  // namespace

// An entry with an empty path counts as absent, so the plain name is returned in both cases.
std::string FullEnv::binary(const std::string& name) const {
  auto it = options.BinaryPaths.find(name);
  return it != options.BinaryPaths.end() && !it->second.empty() ? it->second : name;
}

// The first source that has a DSN wins: the explicit option, then database.dsn of the daemon
// settings, then the environment variable. A setting of another type is an error, not a reason to
// try the next source.
Result<std::string> FullEnv::getDsn() const {
  if (!options.Dsn.empty()) return options.Dsn;
  auto v = mapSliceGet(options.Veskd, "database.dsn");
  if (!v.ok()) return v.error();
  if (*v) {
    if (!(*v)->IsText()) return Error::New("veskd dsn configuration type should be string");
    return (*v)->scalar;
  }
  if (const char* env = std::getenv("VESK_TEST_POSTGRES_DSN")) return std::string(env);
  return Error::New("need a VESK_TEST_POSTGRES_DSN environment variable");
}

Error FullEnv::SetupDB() {
  auto chosen = getDsn();
  if (!chosen.ok()) return chosen.error();
  const std::string the_dsn = *chosen;

  // Taken before the first connection, so runs that use the same lock port cannot drop each
  // other's tables. dblock is a member, so the lock outlives this call.
  if (!options.NoDBLock) {
    dblock = std::make_unique<testutils::PortLock>(kDBLockPort);
    if (Error err = dblock->Lock()) {
      log.Error().Msgf("Cannot get lock: {}", err.message());
      return err;
    }
  }
  auto db = sqldb::NewDB("postgres", the_dsn, 2, 0, std::make_shared<sqldb::LoggerSink>(log));
  if (!db.ok()) return db.error();

  auto exec = [&](const std::string& sql) {
    try {
      (*db)->Exec(utils::Context::Background(), sql);
    } catch (...) {
      // A missing table is the usual case on a fresh database.
      log.Info().Msgf("{}", vesk::utils::ErrorFromException(std::current_exception()).message());
    }
  };
  const auto model = sqlmodel::NewModel();
  const auto& tables = model.Meta->tables;
  bool first = true;
  // Goes through the model backwards: for tables A, B, C the order is C, the extra drops, B, A.
  // Order matters because PostgreSQL refuses a plain DROP TABLE while another table's foreign key
  // refers to it, and exec would only log that.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    exec(sqlmodel::DropTableSQL(*it));
    if (first) {
      first = false;
      for (const char* sql : kExtraDrops) exec(sql);
    }
  }
  (*db)->Close();

  dsn = the_dsn;
  options.Vars["VESK_TEST_POSTGRES_DSN"] = the_dsn;
  return mapSliceSet(options.Veskd, "database.dsn", RawValue::Text(the_dsn));
}

}  // namespace vesk::fullenv
