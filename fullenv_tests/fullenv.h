#pragma once
// The environment record: the description's options and what the set-up
// makes of them. This holds the database reset and the daemon's process;
// the rest of the set-up (working directory, accounts, pipelines, the
// managed programs) works on the same record.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/logger/logger.h"
#include "fullenv_tests/cmdrunner.h"
#include "fullenv_tests/process.h"
#include "fullenv_tests/settings.h"
#include "testutils/portlock.h"
#include "utils/error.h"

namespace vesk::fullenv {

// The password a PostgreSQL connection string holds (keyword or URI
// form; for a URI also its percent-encoded text); empty when none.
std::vector<std::string> dsnPasswords(const std::string& dsn);

// The port of the database lock on 127.0.0.1.
inline constexpr int kDBLockPort = 1764;

struct Options {
  RawSettings Veskd = RawValue::Map();  // the daemon's configuration
  std::string Dsn;
  std::map<std::string, std::string> Vars;
  bool NoDBLock = false;
  // Executable by program name ("veskd", "veskctl", ...); a missing name
  // runs the program of that name.
  std::map<std::string, std::string> BinaryPaths;
};

struct FullEnv {
  std::string basename;
  Options options;
  // Set when a test drives the environment: asserts that an error is none.
  std::function<void(const vesk::utils::Error&)> t;
  logger::Logger log;
  std::string dirname;
  std::string dsn;
  std::unique_ptr<testutils::PortLock> dblock;
  std::shared_ptr<ChildProcess> veskd;
  CmdRunner VeskCtl;
  CmdRunner Veskd;

  // The executable of a program.
  std::string binary(const std::string& name) const;

  vesk::utils::Result<std::string> getDsn() const;
  // Empties the database (under the lock unless NoDBLock) and records the
  // DSN in Vars and in the daemon's "database.dsn".
  vesk::utils::Error SetupDB();
  // The daemon's migration, keys and authorities, then StartVeskd.
  vesk::utils::Error SetupServer();
  // Starts `veskd serve` and waits (up to 5 s) until the control tool
  // reaches it.
  vesk::utils::Error StartVeskd();
  // Interrupt; SIGQUIT 3 s later; kill 1 s after that. The daemon is
  // forgotten once its wait returns, whatever its outcome.
  vesk::utils::Error StopVeskd();
  // What no log line may show: the password of the DSN in use.
  std::vector<std::string> secrets() const;
  // A test assertion when a test drives the environment, else an error
  // line "unexpected error".
  void assertNoError(const vesk::utils::Error& err) const;
};

}  // namespace vesk::fullenv
