#pragma once
// The environment record: the description's options and what the set-up
// makes of them (working directory, daemon, control-tool accounts,
// pipelines, managed programs).
//
//   auto opts = OptionsFromFile("env.yaml");
//   FullEnv env("env", *opts);
//   if (auto err = env.Init()) ...   // Init has closed the environment
//   env.Startup(); ... env.Shutdown();
//   env.Close();
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "fullenv_tests/cmdrunner.h"
#include "fullenv_tests/process.h"
#include "fullenv_tests/settings.h"
#include "testutils/portlock.h"
#include "utils/error.h"

namespace vesk::client {
class Client;
}
namespace vesk::client::testutils {
class TestLogger;
}

namespace vesk::fullenv {

// The password a PostgreSQL connection string holds (keyword or URI
// form; for a URI also its percent-encoded text); empty when none.
std::vector<std::string> dsnPasswords(const std::string& dsn);

// The port of the database lock on 127.0.0.1.
inline constexpr int kDBLockPort = 1764;

// A control-tool account of the description.
struct CtlSettings {
  std::string Name;      // "account-name"
  std::string Password;  // "password", optional
};

struct FileCopyOption {
  std::string Source;  // relative to the description's directory
  std::string Target;  // relative to the working directory; empty: the source's file name
};

struct FileOption {
  std::optional<FileCopyOption> Copy;
};

// Pipelines by key "NAME[-VERSION][#STATUS]", in the description's order.
using PipelineEntries = std::vector<std::pair<std::string, RawSettings>>;

// The environment description.
struct Options {
  RawSettings Veskd = RawValue::Map();  // the daemon's configuration
  std::vector<RawSettings> Clients;
  std::vector<CtlSettings> Ctl;
  std::vector<RawSettings> HTTP;
  PipelineEntries Graphs;  // former name of Pipelines, used when that is empty
  PipelineEntries Pipelines;
  std::string Dsn;
  std::map<std::string, std::string> Vars;
  bool NoDBLock = false;
  std::string TargetDir;
  std::vector<FileOption> Files;
  // Executable by program name ("veskd", "veskctl", "vesk-client",
  // "vesk-http"); a missing name runs the program of that name.
  std::map<std::string, std::string> BinaryPaths;

  // Set by the program, never by the description.
  std::string ConfigFilePath;
  std::shared_ptr<client::testutils::TestLogger> TestLogger;  // when a test harness drives it
  logger::Logger Logger;
  std::shared_ptr<logger::Writer> LoggerOutput;
};

// Parses a description (keys the table lacks are ignored).
vesk::utils::Result<Options> ParseOptions(std::string_view yaml);
// Reads and parses the description at path; sets ConfigFilePath.
vesk::utils::Result<Options> OptionsFromFile(const std::string& path);

// Executables the commands add to BinaryPaths for every name a
// description does not give; empty at start.
extern std::map<std::string, std::string> DefaultBinaryPaths;

struct ProgramSettings {
  bool Autostart = false;
  int Priority = 0;  // lower priorities start first
};

// A managed program: a client account or an HTTP gateway.
class program {
 public:
  virtual ~program() = default;
  virtual bool Running() const = 0;
  virtual ProgramSettings Settings() const = 0;
  // Registers the program's account with the "ctl" control tool.
  virtual vesk::utils::Error Setup(const CmdRunner& ctl) = 0;
  virtual vesk::utils::Error Start() = 0;
  virtual vesk::utils::Error Stop() = 0;
  // The configuration file of a client account; empty for a gateway.
  virtual std::string ClientConfigPath() const = 0;
};

// The runner's settings of a client account, taken from its entry.
struct clientSettings {
  std::string name;              // "account-name"
  std::string customVeskClient;  // "custom-vesk-client": a command line run instead of `vesk-client serve`
  bool register_ = true;         // "register": register and accept the account and its actors
  bool autostart = true;         // "autostart"
  bool inProcess = false;        // "inprocess": a Client of this process
  std::string apikey;            // "apikey", given after the registration
  std::string password;          // "password"
  // The "config" of each actor, by actor name, in the entry's order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> actorConfig;
};

class Emitter;
class Consumer;

struct FullEnv {
  FullEnv() = default;
  // log is options.Logger.
  FullEnv(std::string basename, Options options);
  // Close, when not closed yet.
  ~FullEnv();
  FullEnv(const FullEnv&) = delete;
  FullEnv& operator=(const FullEnv&) = delete;

  std::string basename;
  Options options;
  // Set when a test drives the environment: asserts that an error is none.
  std::function<void(const vesk::utils::Error&)> t;
  // With t: whether that test has failed (Close then names the directory).
  std::function<bool()> tFailed;
  logger::Logger log;
  std::string dirname;
  std::string dsn;
  std::unique_ptr<testutils::PortLock> dblock;
  std::vector<std::string> actorServices;
  std::shared_ptr<ChildProcess> veskd;
  CmdRunner VeskCtl;
  CmdRunner Veskd;
  std::map<std::string, CmdRunner> ExtraVeskCtl;
  std::map<std::string, std::shared_ptr<program>> programs;
  std::vector<std::shared_ptr<program>> runningPrograms;
  // The internal actors of in-process clients (SetupInternalActors).
  std::shared_ptr<Emitter> emitter;
  std::shared_ptr<Consumer> consumer;

  // The executable of a program.
  std::string binary(const std::string& name) const;

  // The whole set-up, in order; on a failure the environment is closed
  // and the failure returned.
  vesk::utils::Error Init();
  // The working directory, D/veskd.yaml, the daemon's runner and the
  // control-tool accounts' directories.
  vesk::utils::Error CreateEnv();
  vesk::utils::Error setupCtl(const std::string& name);
  // Copies the description's files into the working directory.
  vesk::utils::Error SetupFiles();
  // Registers and accepts every control-tool account; sets the passwords.
  vesk::utils::Error SetupCtl();
  vesk::utils::Error setPassword(const std::string& name, const std::string& password);
  // The NATS URL of the description's daemon ("nats.host", "nats.port"
  // of its settings; localhost and 4222 when not given).
  std::string daemonURL() const;
  // An in-process client of the "ctl" account, not connected.
  vesk::utils::Result<std::shared_ptr<client::Client>> directCtl() const;
  // Registers "fullenv.emitter" and "fullenv.consumer" for in-process
  // clients; a type already registered raises.
  vesk::utils::Error SetupInternalActors();
  // Every client, then every gateway of the description.
  vesk::utils::Error setupClients();
  // Writes D/client-NAME/vesk-client.yaml without the runner's keys.
  vesk::utils::Result<clientSettings> writeClientConf(const RawSettings& entry);
  // Writes D/http-NAME/vesk-http.yaml; the name and the autostart flag.
  vesk::utils::Result<std::pair<std::string, bool>> writeHTTPConf(const RawSettings& entry);
  vesk::utils::Error setupClient(const clientSettings& settings);
  vesk::utils::Error setupHTTP(const std::string& name, bool autostart);
  // Saves the pipelines ("NAME-VER#status") and sets their status.
  vesk::utils::Error setupPipelines();
  // Starts the autostart programs, lower priorities first.
  vesk::utils::Error Startup();
  // Stops the running programs, last started first; never fails.
  vesk::utils::Error Shutdown();
  // Programs, daemon, database lock; never fails, may be called again.
  void Close();
  // The configuration file of a client account: "no such client: NAME"
  // for a gateway or an unknown name.
  vesk::utils::Result<std::string> ClientConfig(const std::string& name) const;
  // YAML of applyVars(value, options.Vars).
  vesk::utils::Result<std::string> marshalSettings(const RawValue& value) const;

  vesk::utils::Result<std::string> getDsn() const;
  // Empties the database (under the lock unless NoDBLock) and records the
  // DSN in Vars and in the daemon's "database.dsn".
  vesk::utils::Error SetupDB();
  // The daemon's migration, keys and authorities, then StartVeskd.
  vesk::utils::Error SetupServer();
  // Starts `veskd serve` and waits until the control tool reaches it (up
  // to 5 s) and the daemon has said it serves (up to 30 s from the start);
  // a daemon that ends on the way fails the start at once.
  vesk::utils::Error StartVeskd();
  // Interrupt; SIGQUIT 3 s later; kill 1 s after that. The daemon is
  // forgotten once its wait returns, whatever its outcome.
  vesk::utils::Error StopVeskd();
  // What no log line may show: the password of the DSN in use.
  std::vector<std::string> secrets() const;
  // A test assertion when a test drives the environment, else an error
  // line "unexpected error".
  void assertNoError(const vesk::utils::Error& err) const;

 private:
  bool closed_ = false;
};

}  // namespace vesk::fullenv
