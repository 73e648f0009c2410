#pragma once
// The migration runner: brings a database to the newest script, keeping its
// version in the table schema_migrations (version, dirty) of the session's
// current schema. Runners on one database serialise on a PostgreSQL
// advisory lock derived from the database, schema and table names.
//
//   auto m = vesk::migration::New(db);          // embedded scripts
//   utils::Error err = (*m)->Up(ctx);           // ErrNoChange: up to date
//   auto v = (*m)->Version(ctx);                // ErrNilVersion: none yet
//   uint64_t newest = (*m)->source().Newest();
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "migration/source.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::sqldb {
class DB;
class Conn;
}  // namespace vesk::sqldb

namespace vesk::migration {

extern const utils::Error ErrNoChange;     // "no change"
extern const utils::Error ErrNilVersion;   // "no migration": the version table is empty
extern const utils::Error ErrLockTimeout;  // "timeout: can't acquire database lock"

// A database left dirty by a failed script: "Dirty database version %v.
// Fix and force version."
struct ErrDirty : utils::ErrorNode {
  uint64_t version = 0;
};

struct VersionState {
  uint64_t version = 0;
  bool dirty = false;
};

struct Options {
  // How long Up, Down and Force wait for the runner's lock.
  std::chrono::milliseconds lock_timeout{std::chrono::seconds(15)};
  // Progress lines of the runner (info level); none when empty.
  std::function<void(std::string_view)> log;
};

class Migrator {
 public:
  ~Migrator();

  // The recorded version and dirty flag; ErrNilVersion when none.
  utils::Result<VersionState> Version(const utils::Context& ctx);
  // Applies every up script above the recorded version, in order: the row
  // becomes (v, true), the script runs as one request (one transaction),
  // the row becomes (v, false). A failing script leaves (v, true) and
  // returns "migration failed in <file>: <server message and position>";
  // ErrNoChange when nothing was pending.
  // A script once started runs to its end: cancelling ctx stops the run
  // between scripts ("migration stopped: ..."), never leaving it dirty.
  utils::Error Up(const utils::Context& ctx);
  // Runs the down script of the recorded version and records the previous
  // version (or none). Fails when that version has no down script.
  utils::Error Down(const utils::Context& ctx);
  // Records `version` as clean without running anything (repair after a
  // failure); a negative version empties the table.
  utils::Error Force(const utils::Context& ctx, int64_t version);

  const Source& source() const { return source_; }

 private:
  friend utils::Result<std::unique_ptr<Migrator>> New(std::shared_ptr<sqldb::DB>, Source, Options,
                                                      const utils::Context&);
  Migrator(std::shared_ptr<sqldb::DB> db, Source src, Options opts);
  utils::Error Lock(sqldb::Conn& c, const utils::Context& ctx, bool wait_forever);
  void Unlock(sqldb::Conn& c);
  void Log(std::string_view line) const;

  std::shared_ptr<sqldb::DB> db_;
  Source source_;
  Options opts_;
  int64_t lock_key_ = 0;
};

// Sets the runner up on a database handle: takes the lock (waiting as long
// as it takes), creates schema_migrations when missing, releases the lock.
utils::Result<std::unique_ptr<Migrator>> New(std::shared_ptr<sqldb::DB> db, Source source, Options opts = {},
                                             const utils::Context& ctx = utils::Context::Background());
// The same on the compiled-in scripts.
utils::Result<std::unique_ptr<Migrator>> New(std::shared_ptr<sqldb::DB> db, Options opts = {},
                                             const utils::Context& ctx = utils::Context::Background());

}  // namespace vesk::migration
