// The database reset.
#include <cstdlib>

#include <fmt/format.h>

#include "fullenv_tests/fullenv.h"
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

// Gives -1 for a character that is no hex digit, which PercentDecoded uses as its validity test.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and copies everything else, malformed escapes included: "p%40s" becomes "p@s" (4 *
// 16 + 0 = 64), while "%4" and "%zz" stay as they are.
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Collects the password texts found in a DSN. A "://" selects the URI form; anything else is read
// as keywords with values. The list may hold duplicates and is empty when no password is found.
std::vector<std::string> dsnPasswords(const std::string& dsn) {
  std::vector<std::string> out;
  if (auto scheme = dsn.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t at = dsn.find('@', start);
    const size_t end_of_authority = dsn.find_first_of("/?", start);
    // An "@" past the first "/" or "?" belongs to the path or query and does not end a user part.
    if (at != std::string::npos && (end_of_authority == std::string::npos || at < end_of_authority)) {
      const std::string userinfo = dsn.substr(start, at - start);
      if (auto colon = userinfo.find(':'); colon != std::string::npos && colon + 1 < userinfo.size()) {
        std::string raw = userinfo.substr(colon + 1);
        std::string decoded = PercentDecoded(raw);
        out.push_back(raw);
        if (decoded != raw) out.push_back(decoded);
      }
    }
    // A URI may also carry "password=" in its query.
    if (auto q = dsn.find("password=", start); q != std::string::npos) {
      size_t vs = q + 9, ve = dsn.find('&', vs);
      std::string raw = dsn.substr(vs, ve == std::string::npos ? std::string::npos : ve - vs);
      if (!raw.empty()) {
        out.push_back(raw);
        if (PercentDecoded(raw) != raw) out.push_back(PercentDecoded(raw));
      }
    }
    return out;
  }
  // Keyword form: password=value or password='quoted value'.
  for (size_t at = dsn.find("password"); at != std::string::npos; at = dsn.find("password", at + 8)) {
    // Skips a longer keyword that merely ends in "password", such as sslpassword; the "=" test
    // below skips those that go on after it.
    if (at > 0 && dsn[at - 1] != ' ' && dsn[at - 1] != '\t') continue;
    size_t i = at + 8;
    while (i < dsn.size() && dsn[i] == ' ') ++i;
    if (i >= dsn.size() || dsn[i] != '=') continue;
    ++i;
    while (i < dsn.size() && dsn[i] == ' ') ++i;
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      // Inside quotes a backslash makes the next character literal: 'a\'b c' gives a'b c. An
      // unquoted value ends at the first space.
      for (++i; i < dsn.size() && dsn[i] != '\''; ++i) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        value.push_back(dsn[i]);
      }
    } else {
      for (; i < dsn.size() && dsn[i] != ' '; ++i) value.push_back(dsn[i]);
    }
    if (!value.empty()) out.push_back(value);
  }
  return out;
}

// Depends on dsn, which SetupDB fills in near its end; while dsn is empty, so is this list.
std::vector<std::string> FullEnv::secrets() const { return dsnPasswords(dsn); }

std::string FullEnv::binary(const std::string& name) const {
  auto it = options.BinaryPaths.find(name);
  return it != options.BinaryPaths.end() && !it->second.empty() ? it->second : name;
}

// Asks the option, the daemon settings and the environment in that order. Only an empty option
// falls through: a text setting or a variable that is present is used even when it is empty.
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

  if (!options.NoDBLock) {
    dblock = std::make_unique<testutils::PortLock>(kDBLockPort);
    if (Error err = dblock->Lock()) {
      log.Error().Msgf("Cannot get lock: {}", err.message());
      return err;
    }
  }
  auto db = sqldb::NewDB("postgres", the_dsn, 2, 0, std::make_shared<sqldb::LoggerSink>(log));
  if (!db.ok()) return db.error();

  // Failures are logged and swallowed, so one missing table does not stop the remaining drops, and
  // SetupDB's result does not tell of them.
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
  // The extra drops hang on the first pass of the loop, so a model without tables would skip them
  // too.
  bool first = true;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    exec(sqlmodel::DropTableSQL(*it));
    if (first) {
      first = false;
      for (const char* sql : kExtraDrops) exec(sql);
    }
  }
  (*db)->Close();

  // Recorded only after the drops: an earlier return leaves dsn and the options as they were.
  dsn = the_dsn;
  options.Vars["VESK_TEST_POSTGRES_DSN"] = the_dsn;
  return mapSliceSet(options.Veskd, "database.dsn", RawValue::Text(the_dsn));
}

}  // namespace vesk::fullenv
