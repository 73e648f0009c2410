// migrate and init: the database to the newest embedded schema.
#include "migration/migration.h"
#include "server/cli/cli.h"
#include "server/options.h"
#include "storage/sql/db/db.h"
#include "storage/sql/db/logger_sink.h"

namespace vesk::server::cli {

namespace {

// The runner's logger: its progress lines at level info, nothing verbose.
struct migrateLogger {
  logger::BaseLogger log;
  void Printf(std::string_view line) const { log.Info().Msg(line); }
  bool Verbose() const { return false; }
};

}  // namespace

int migrateRun(config::Command&, const std::vector<std::string>&) {
  const auto& log = Logger();
  utils::Context ctx = utils::Context::Background();
  const std::string dsn = Config().GetString("database.dsn");
  // The sink tells of a connection attempt that keeps waiting.
  auto db = sqldb::NewDB("postgres", dsn, 2, 0, std::make_shared<sqldb::LoggerSink>(log));
  if (!db) {
    log.Fatal().Msgf("Failed to initialize db access: {}", db.error().message());
    return 1;
  }
  // The runner's lambda below keeps its own copy of ml, and ml its own copy of the logger, so no
  // progress line depends on a local of this function.
  migrateLogger ml{log};
  migration::Options opts;
  opts.log = [ml](std::string_view line) { ml.Printf(line); };
  auto m = migration::New(*db, opts, ctx);
  if (!m) {
    log.Fatal().Msgf("Failed to init migration engine: {}", NoteUnsetDSN(dsn, m.error()).message());
    return 1;
  }
  // The version is asked before Up, so that a database with tables but no version is turned away
  // before any migration runs on it. An empty database has no version either, but passes the table
  // check and goes on to Up.
  auto version = (*m)->Version(ctx);
  if (!version && version.error().Is(migration::ErrNilVersion)) {
    // A database made before versioning has tables but no version.
    bool exists = false;
    // Whatever the query or the conversion throws ends the command with 1, so that a check without
    // an answer is not taken for "no such table".
    try {
      auto rows = (*db)->Exec(ctx,
                              "SELECT EXISTS (SELECT 1 FROM information_schema.tables "
                              "WHERE table_schema = $1 AND table_name = $2)",
                              std::string("public"), std::string("envelope"));
      exists = rows.size() > 0 && rows[0][0].as<bool>();
    } catch (...) {
      log.Fatal().Msgf("Error checking the db: {}", utils::ErrorFromException(std::current_exception()).message());
      return 1;
    }
    if (exists) {
      log.Fatal().Msg(
          "The database is not versionned.\n"
          "It probably means that it was created with an older version of vesk.\n"
          "Please apply migration scripts manually up to version 3.0.0-beta.14, then use the 'migrate' to finish "
          "the upgrades");
      return 1;
    }
  }
  utils::Error err = (*m)->Up(ctx);
  // ErrNoChange is an error value too, so it is tested before the general branch; the other way
  // round, a database already at the newest schema would give status 1.
  if (err.Is(migration::ErrNoChange)) {
    log.Info().Msg("The database is already up-to-date");
  } else if (err) {
    log.Fatal().Msgf("Failed to run migration: {}", err.message());
    return 1;
  } else {
    log.Info().Msg("Database successfully upgraded");
  }
  return 0;
}

}  // namespace vesk::server::cli
