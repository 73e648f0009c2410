/*
 * Builds the errors that explain why the database cannot be used: one carrying both schema
 * versions as fields beside its text, two fixed ones, and a note added to failures met with an
 * empty DSN.
 */
#include "server/options.h"

namespace vesk::server {

utils::Error ErrDBNeedUpgrade::Make(uint64_t current, uint64_t required) {
  auto node = std::make_shared<ErrDBNeedUpgrade>();
  node->CurrentVersion = current;
  node->RequiredVersion = required;
  node->text = "Database version is too old. Please run 'veskd migrate' Required version: " + std::to_string(required) +
               ", current version: " + std::to_string(current);
  return utils::Error(node);
}

const utils::Error ErrDBNotVersionned = utils::Error::New(
    "database is not versioned. Apply manually the migration scripts up to version 3.0.0-beta.14, then run 'veskd "
    "migrate'");
const utils::Error ErrDBNotInitialized = utils::Error::New("database is not initialized. Run 'veskd init'");

// Passes err through when a DSN was given or nothing failed, so callers need not test first.
// Otherwise err stays attached as the cause.
utils::Error NoteUnsetDSN(const std::string& dsn, const utils::Error& err) {
  if (!dsn.empty() || !err) return err;
  return utils::Error::WithCause(
      err.message() + " (database.dsn is not set: libpq used its PG* variables and defaults, the local socket among them)",
      err);
}

}  // namespace vesk::server
