/*
 * Builds the veskd command tree and runs one command from it. Execute creates the state for the
 * run, and Build ties the options to configuration keys; initConfig then adds the environment and
 * the configuration file and sets up the logger. Before a command acts, its check validates the
 * configuration and settles the certificate directory, which actions later read back from the same
 * key. Config() and Logger() refer to that one state, so they can be used only while Execute is
 * running.
 */
#include "server/cli/cli.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/api/busrpc/log.h"
#include "config/command.h"
#include "utils/text.h"
#include "version/version.h"

namespace vesk::server::cli {

namespace {

int checkCertDir(bool serving);

// One instance for the process, reset by each Execute.
struct State {
  config::Config cfg;
  logger::BaseLogger log;
  std::string cfg_file;
  // Kept and not reported at once, so that the bare veskd command, which has no check, can still
  // print the version without a configuration file.
  utils::Error config_file_load_error;
  // Flag targets, so that the parser checks each value's type.
  std::string cert_dir, dsn, nats_host = "localhost";
  double tls_timeout = 4;
  int nats_port = 4222, db_max = 5, process_db_max = 0;
  bool debug = false, trace = false;
  // The client-ca and server-ca commands each have their own --host-defs and --expire, so each
  // gets its own targets.
  std::string host_defs_client, host_defs_server, expire_client = "1y", expire_server = "1y";
};

// Null outside Execute. S() doesn't check it, so nothing may ask for the configuration or the
// logger before or after that call.
State* g_state = nullptr;

State& S() { return *g_state; }

void initConfig() {
  State& s = S();
  // A file named with --config replaces the search by name. Otherwise "veskd" is looked for in the
  // directories added below, the one under $HOME first.
  if (!s.cfg_file.empty()) {
    s.cfg.SetConfigFile(s.cfg_file);
  } else {
    s.cfg.SetConfigName("veskd");
  }
  s.cfg.SetEnvPrefix("veskd");
  s.cfg.AutomaticEnv();
  // The logger is set up twice. This first one knows only what is available before the file is
  // read, and is needed to log the search itself; the call at the end applies the file's debug and
  // trace values and announces the result.
  initLogger(false);
  s.log.Debug().Msgf("environment prefix is {}_", "VESKD");
  for (const char* dir : {"$HOME/.config/vesk/", "/etc/vesk"}) {
    s.cfg.AddConfigPath(dir);
    s.log.Debug().Msgf("Adding to config path: {}", s.cfg.ConfigPaths().back());
  }
  if (utils::Error err = s.cfg.ReadInConfig()) {
    s.config_file_load_error = err;
  } else {
    s.log.Debug().Msgf("Using config file: {}\n", s.cfg.ConfigFileUsed());
  }
  initLogger(true);
}

const char* kAccountLong =
    "Manage accounts that are allowed to connect to Vesk.\n"
    "\n"
    "The sub-commands manage the accounts and their permissions within\n"
    "Vesk; in particular they accept and reject pending account requests.\n"
    "\n"
    "This is usually done with the veskctl program, which talks to a\n"
    "running Vesk; the same commands are available here as well, working\n"
    "directly on the database.";

// Options keep references to fields of the State, so the State must outlive the command tree.
void Build(config::Command& root) {
  State& s = S();
  CLI::App& app = root.app();
  version::InitFlags(root);
  app.add_option("--config", s.cfg_file,
                 "config file (default is the first existing file in: $HOME/.config/vesk/veskd.yaml, "
                 "/etc/vesk/veskd.yaml)");
  // Ties a key to its option together with the expected type, which is text unless stated. A
  // numeric or boolean option added without its type would be treated as text.
  auto bind = [&](const char* key, CLI::Option* o, config::Type type = config::Type::Text) {
    config::BindTyped(s.cfg, key, o, type);
  };
  bind("cert-dir", app.add_option("--cert-dir", s.cert_dir,
                                  "The directory where certificates and private keys of use to this program reside."));
  bind("tls.timeout", app.add_option("--tls-timeout", s.tls_timeout, "TLS handshake timeout")->capture_default_str(),
       config::Type::Float);
  bind("database.dsn",
       app.add_option("-d,--database-dsn", s.dsn,
                      "PostgreSQL database connection string (ex: \"postgres://localhost/vesk?sslmode=disable\")"));
  bind("nats.host", app.add_option("--nats-host", s.nats_host, "Host of the nats server")->capture_default_str());
  s.cfg.SetDefault("nats.host", "localhost");
  bind("nats.port", app.add_option("--nats-port", s.nats_port, "Port of the nats server")->capture_default_str(),
       config::Type::Int);
  s.cfg.SetDefault("nats.port", config::Value::Int(4222));
  bind("database.max-connections",
       app.add_option("--database-max-connections", s.db_max, "Maximum allowed number of open database connections")
           ->capture_default_str(),
       config::Type::Int);
  bind("storage.process.db.max-connections",
       app.add_option("--storage-process-db-max-connections", s.process_db_max,
                      "Maximum number of db connections for the process storage (defaults to 30% of "
                      "database.max-connections)")
           ->capture_default_str(),
       config::Type::Int);
  bind("debug", app.add_flag("--debug", s.debug, "Enable debugging mode, with lots of logging to the console"),
       config::Type::Bool);
  bind("trace", app.add_flag("--trace", s.trace, "Enable even more logging than --debug."), config::Type::Bool);

  // Without a sub-command, veskd prints its version and succeeds.
  root.SetAction([](config::Command& c, const std::vector<std::string>&) {
    version::Cmd(c);
    return 0;
  });

  auto& serve = root.AddCommand("serve", "Run Vesk servers",
                                "Run one or several of the Vesk servers.\n"
                                "The servers are:\n"
                                "- nats: A genuine nats server\n"
                                "- broker: Exchanges envelopes with actors\n"
                                "- control: Handle control API");
  // Only serve passes true, which adds advice on creating the directory when it is missing. The
  // other commands use preRunCheckCertCertDir, which passes false.
  serve.SetCheck([](config::Command&) { return checkCertDir(true); });
  BuildServeFlags(serve, s.cfg);
  serve.SetAction(veskServeRun);

  auto& migrate = root.AddCommand("migrate", "Migrate the vesk database");
  migrate.SetCheck(preRunCheckCertCertDir);
  migrate.SetAction(migrateRun);
  auto& init = root.AddCommand("init", "Initialize the Vesk database.",
                               "This command can be used to automatically create or update Vesk\n"
                               "configuration tables in a PostgreSQL database. It is now an alias for 'migrate'");
  init.SetCheck(preRunCheckCertCertDir);
  init.SetAction(migrateRun);

  auto& account = root.AddCommand("account", "Manage accounts that are allowed to connect to Vesk.", kAccountLong);
  // The check is set on the parent alone; the account sub-commands set none of their own and rely
  // on it.
  account.SetCheck(preRunCheckCertCertDir);
  BuildAccountCommands(account);

  auto& cert = root.AddCommand("cert", "Manage certificates used by this program.");
  cert.SetCheck(preRunCheckCertCertDir);
  auto& certGenerate = cert.AddCommand("generate", "Generate certificates.",
                                       "Generate the certificates used by this program from its private keys.\n"
                                       "The sub-commands tell which certificates to generate; the private keys\n"
                                       "are generated with the 'key' command.");
  const char* hostDefsHelp =
      "A comma separated list of hostname and ip addresses\n"
      "that may be used to contact the server.\n"
      "Example: \"bus.example.com,10.0.0.1,10.0.0.2\"";
  const char* expireHelp = "A date (YYYY-MM-DD) or duration (in y, m or d) for expiration";
  auto& clientCA = certGenerate.AddCommand("client-ca", "Generate certificates for the client CA.",
                                           "Generate the certificate of the client CA, the authority that signs\n"
                                           "the certificates of the connecting clients.\n"
                                           "The file is named \"ClientCA.crt\" and is based on the private key\n"
                                           "\"ClientCA.key\".");
  // generateCA reads these two flags by name for either CA, so both commands must call them
  // --host-defs and --expire.
  clientCA.app().add_option("--host-defs", s.host_defs_client, hostDefsHelp);
  clientCA.app().add_option("--expire", s.expire_client, expireHelp)->capture_default_str();
  clientCA.SetAction(generateClientCA);
  auto& serverCA = certGenerate.AddCommand("server-ca", "Generate certificates for the server CA.",
                                           "Generate the certificate of the server CA, the authority that the\n"
                                           "connecting clients check.\n"
                                           "The file is named \"ServerCA.crt\" and is based on the private key\n"
                                           "\"ServerCA.key\".");
  serverCA.app().add_option("--host-defs", s.host_defs_server, hostDefsHelp);
  serverCA.app().add_option("--expire", s.expire_server, expireHelp)->capture_default_str();
  serverCA.SetAction(generateServerCA);

  auto& key = root.AddCommand("key", "Manage private keys used by this program.");
  key.SetCheck(preRunCheckCertCertDir);
  auto& keyGenerate = key.AddCommand("generate", "Generate private keys.",
                                     "Generate the private keys used by this program:\n"
                                     "- \"ServerCA.key\" for the server CA, the one connecting clients check;\n"
                                     "- \"ClientCA.key\" for the client CA, the one that signs the certificates\n"
                                     "  of connecting clients.");
  keyGenerate.SetAction(generateKeys);
}

}  // namespace

// The reference points into the running Execute's State and must not be kept beyond it.
config::Config& Config() { return S().cfg; }
const logger::BaseLogger& Logger() { return S().log; }

// May be called again: each call builds a new logger from the current debug and trace settings and
// replaces the old one. Copies of the logger taken earlier keep the old settings.
void initLogger(bool announce, OutputMiddleware middleware) {
  State& s = S();
  bool debug = s.cfg.GetBool("debug");
  bool trace = s.cfg.GetBool("trace");
  logger::LoggerOptions opts;
  opts.App = "veskd";
  opts.Timestamp = true;
  opts.Debug = debug;
  opts.Trace = trace;
  opts.WrapOutput = std::move(middleware);
  s.log = logger::GetLogger(opts).logger;
  // The bus layer's own lines join the log, in its format.
  busrpc::SetTextSink([log = s.log](std::string_view text) { log.Warn().Msg(text); });
  if (announce) s.log.Debug().Msgf("Logger ready. Debug={}, Trace={}", debug, trace);
}

// Gives an exit status, 0 or 1, that a check can return as it is.
int EnforceConfigFileLoaded() {
  State& s = S();
  if (s.config_file_load_error) {
    s.log.Error().Msgf("Configuration file not loaded: {}", s.config_file_load_error.message());
    return 1;
  }
  return 0;
}

// Places the certificates next to the configuration file. "/etc/vesk/veskd.yaml" gives
// "/etc/vesk/certs/veskd", and "/veskd.yaml" gives "/certs/veskd" without a doubled slash. A bare
// "veskd.yaml", or no file at all, gives "certs/veskd", relative to the working directory.
std::string DefaultCertDir(const std::string& config_file) {
  auto slash = config_file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : config_file.substr(0, slash));
  if (dir == ".") return "certs/veskd";
  if (dir.back() == '/') return dir + "certs/veskd";
  return dir + "/certs/veskd";
}

namespace {

int checkCertDir(bool serving) {
  State& s = S();
  // The load error comes first, since checking keys or types means little when the file was not
  // read. Each step logs its own failure and ends the command with status 1.
  if (int st = EnforceConfigFileLoaded(); st != 0) return st;
  // A mistyped key would otherwise be ignored, a value of the wrong type
  // read as zero or false.
  if (utils::Error err = s.cfg.CheckKeys()) {
    s.log.Error().Msgf("Invalid configuration file: {}", err.message());
    return 1;
  }
  if (utils::Error err = s.cfg.CheckTypes()) {
    s.log.Error().Msgf("Invalid configuration value: {}", err.message());
    return 1;
  }
  std::string dir = s.cfg.GetString("cert-dir");
  if (dir.empty()) dir = DefaultCertDir(s.cfg.ConfigFileUsed());
  // Written back so that later readers of "cert-dir" get the directory checked here, even when it
  // came from the default.
  s.cfg.Set("cert-dir", dir);
  struct stat st {};
  std::string err;
  bool missing = false;
  if (::stat(dir.c_str(), &st) != 0) {
    // errno is looked at before the calls that follow can change it. ENOENT alone counts as
    // missing; a directory that exists but cannot be reached, for lack of permission say, gets no
    // advice to create it.
    missing = errno == ENOENT;
    std::string reason = std::strerror(errno);
    // Lower case lets the reason follow the colon: "stat /x: no such file or directory".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    err = "stat " + dir + ": " + reason;
  } else if (!S_ISDIR(st.st_mode)) {
    err = utils::Quote(dir) + " is not a directory";
  }
  if (!err.empty()) {
    // The line is held open so that the hint can be attached before Msgf writes it.
    auto line = s.log.Fatal();
    // serve needs what the key and cert commands make there.
    if (serving && missing) {
      line.Str("hint",
               "create it, then run 'veskd key generate', 'veskd cert generate server-ca --host-defs <the names "
               "clients reach it by>' and 'veskd cert generate client-ca' (with the same configuration)");
    }
    line.Msgf("Cannot access the cert directory at {}: {}", utils::Quote(dir), err);
    return 1;
  }
  return 0;
}

}  // namespace

int preRunCheckCertCertDir(config::Command&) { return checkCertDir(false); }

int Execute(int argc, const char* const* argv) {
  State state;
  g_state = &state;
  int status;
  {
    config::Command root("veskd", "vesk main command",
                         "You certainly want to use one of our sub-commands\n"
                         "\n"
                         "Vesk provides high level application messaging on top of NATS.");
    Build(root);
    // initConfig needs the value of --config, so it is handed over as a hook to run once the
    // arguments are parsed, and not called here.
    status = config::Execute(root, argc, argv, {initConfig});
  }
  g_state = nullptr;
  return status;
}

}  // namespace vesk::server::cli
