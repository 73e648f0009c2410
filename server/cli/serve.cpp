// serve: runs the daemon until an interrupt or terminate signal.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/logsentry/sentry_writer.h"
#include "config/command.h"
#include "sentry/client.h"
#include "sentry/hub.h"
#include "server/cli/cli.h"
#include "server/server.h"
#include "server/sql_storages.h"
#include "storage/sql/db/query_logger.h"
#include "utils/signals.h"
#include "utils/text.h"
#include "version/version.h"

namespace vesk::server::cli {

namespace {

// Flag targets, so that the parser checks each value's type.
struct ServeFlags {
  // The initial values are the defaults of the command line: BuildServeFlags shows them in the
  // help and hands many of them to the configuration. The running server does not read this
  // struct; ServeOptions takes its values from the configuration keys.
  std::string instance_name = "vesk", instance_logo = "img/logoVesk-white.png";
  bool instance_production = false, debug_sql_queries = false, debug_sql_bindings = false;
  bool nats = true, cache = false;
  int64_t cache_max_size = 1073741824;
  std::string envelope_impl = "sql", envelope_fallback;
  bool broker = true, clientapi = true, emitter = true, control = true, director = true, envelopestorage = true,
       metrics = true, postmortem = true, processstate = true, registration = true, sentinel = true,
       sentrycapture = true;
  std::string gnatsd_http_host;
  int gnatsd_http_port = 0, gnatsd_https_port = 0;
  // What one client may make the daemon hold: bytes not yet read, then
  // it is cut off as a slow consumer; and the anonymous clients' part.
  int64_t gnatsd_max_pending = 16 * 1024 * 1024;
  int64_t retrieve_reader_ahead = 2 * 1024 * 1024;
  int64_t retrieve_account_in_flight = 1024 * 1024;
  int anonymous_max_subscriptions = 16, anonymous_max_connections = 256, anonymous_max_connections_per_address = 16;
  double pool_account_share = 0.5;
  std::string sentry_dsn, sentry_environment;
  std::string metrics_http_host;
  int metrics_http_port = 0;
  bool metrics_merge_global = true;
  std::string metrics_delay_hint = "15s", survey_delay = "0s", revalidate_interval = "5s";
  // Failed password logins: the first delay, doubled up to the longest of
  // one address and of one user name; the failures kept; the checks.
  std::string password_delay = "1s", password_delay_max = "30s", password_user_delay_max = "5s";
  int password_failures_kept = 10000, password_threads = 2, password_queue = 64;
};

// Every client is a descriptor: the soft limit goes up to the hard one.
void RaiseDescriptorLimit() {
  rlimit r{};
  // A process may raise its soft limit as far as the hard one without privileges. A failing
  // setrlimit is ignored, because MaxConnectionsForDescriptors reads the limit again and so counts
  // with the one really in force.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

// Fewer clients than the descriptors allow, leaving room for the database
// pools, log and certificate files and the monitoring ports; beyond it a
// client is refused at once rather than left in the listen queue.
int MaxConnectionsForDescriptors(int library_default) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return library_default;
  // The count is made signed before the subtraction, so that a small limit gives a negative number
  // for the clamp below to lift, not a huge unsigned one: 32 descriptors give 32 - 64 = -32.
  int64_t fds = static_cast<int64_t>(r.rlim_cur);
  // An eighth is kept back, but at least 64: with 1024 descriptors 128 are reserved and 896
  // remain, with 256 the eighth would be 32, so 64 are reserved and 192 remain. The two rules meet
  // at 512.
  int64_t n = fds - std::max<int64_t>(64, fds / 8);
  // The result stays between 16 and the library's default; 70 descriptors leave 6 and give 16.
  // std::clamp requires library_default to be at least 16.
  return static_cast<int>(std::clamp<int64_t>(n, 16, library_default));
}

// The parser options hold references to these fields and write to them after BuildServeFlags has
// returned, so the struct must outlive that call; a local there would leave them dangling.
ServeFlags& Flags() {
  static ServeFlags f;
  return f;
}

// What the certificate directory lacks, with the commands that make it;
// none when the four files are there (their contents are checked later).
utils::Error MissingAuthorities(const std::string& dir) {
  auto missing = [&](const char* name) {
    struct stat st {};
    // An empty file counts as missing, and so does a directory of that name. stat follows symbolic
    // links, so a link to a regular file with content is accepted.
    return ::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
  };
  std::vector<std::string> lacks, commands;
  // One missing key is enough to ask for the whole sequence. With only ServerCA.key gone, the text
  // names that single file as lacking but lists all three commands, since both certificate
  // branches below also test keys.
  const bool keys = missing("ServerCA.key") || missing("ClientCA.key");
  for (const char* name : {"ServerCA.key", "ClientCA.key"}) {
    if (missing(name)) lacks.emplace_back(name);
  }
  if (keys) commands.emplace_back("'veskd key generate'");
  // A new key needs new certificates as well.
  if (keys || missing("ServerCA.crt")) {
    if (missing("ServerCA.crt")) lacks.emplace_back("ServerCA.crt");
    commands.emplace_back("'veskd cert generate server-ca --host-defs <the names clients reach it by>'");
  }
  if (keys || missing("ClientCA.crt")) {
    if (missing("ClientCA.crt")) lacks.emplace_back("ClientCA.crt");
    commands.emplace_back("'veskd cert generate client-ca'");
  }
  // With nothing lacking, keys is false and both certificates are there, so commands is empty too;
  // the empty Error means no failure to the caller.
  if (lacks.empty()) return {};
  std::string text = "the certificate directory " + utils::Quote(dir) + " lacks";
  for (size_t i = 0; i < lacks.size(); ++i) text += (i == 0 ? " " : ", ") + lacks[i];
  text += ": run";
  for (size_t i = 0; i < commands.size(); ++i) {
    // Three commands read "a, b, then c" and two read "a, then b". The commands were added in the
    // order they have to be run, keys before the certificates, so the order of the blocks above
    // matters.
    text += (i == 0 ? " " : (i + 1 == commands.size() ? ", then " : ", ")) + commands[i];
  }
  text += " (with the same configuration)";
  return utils::Error::New(text);
}

}  // namespace

void BuildServeFlags(config::Command& serve, config::Config& cfg) {
  ServeFlags& f = Flags();
  // The defaults are put back before any option is added: capture_default_str and SetDefault take
  // the current value of each target, so values parsed by an earlier build in the same process
  // would otherwise become the new defaults.
  f = ServeFlags{};
  CLI::App& app = serve.app();
  // Ties an option to the configuration key that ServeOptions reads. A new flag therefore needs
  // the same key in both functions, spelled alike, or its value does not arrive.
  auto bind = [&](const char* key, CLI::Option* o, config::Type type) { config::BindTyped(cfg, key, o, type); };
  // With registered false the key gets no default in the configuration; the options added that way
  // have an empty target. A duration is held as text, such as "15s", and only the type given to
  // bind marks it as one.
  auto text = [&](const char* name, std::string& target, const char* key, const char* help, bool registered,
                  config::Type type = config::Type::Text) {
    auto* o = app.add_option(std::string("--") + name, target, help)->capture_default_str();
    if (key) bind(key, o, type);
    if (key && registered) cfg.SetDefault(key, config::Value(target));
  };
  // The target is a template parameter because some fields are int and others int64_t; the parser
  // checks against the field's own width, while the key is bound as Int for both.
  auto num = [&](const char* name, auto& target, const char* key, const char* help) {
    bind(key, app.add_option(std::string("--") + name, target, help)->capture_default_str(), config::Type::Int);
  };
  // The target already holds the default, and default_str only gives its text for the help. Many
  // switches start as true, so they are turned off with a value, as in --broker=false.
  auto sw = [&](const char* name, bool& target, const char* key, const char* help) {
    auto* o = app.add_flag(std::string("--") + name, target, help)->default_str(target ? "true" : "false");
    if (key) {
      bind(key, o, config::Type::Bool);
      cfg.SetDefault(key, config::Value::Bool(target));
    }
  };
  text("instance.name", f.instance_name, "instance.name", "Name of the vesk instance", true);
  sw("instance.production", f.instance_production, "instance.production",
     "Indicate that the instance is in a production environment");
  text("instance.logo", f.instance_logo, "instance.logo",
       "A logo url (can be a 'http(s)', 'file' or 'data' uri), or a webpath  relative to the http gateway /ui path",
       true);
  sw("debug-sql-queries", f.debug_sql_queries, "debug-sql-queries", "Logs sql queries to debug. Very verbose");
  sw("debug-sql-bindings", f.debug_sql_bindings, "debug-sql-bindings", "Logs sql bindings to debug. Very verbose");
  // The switches of the services have bare names on the command line, but their keys lie under
  // "serve.", so a configuration file sets "serve.nats" where the command line has --nats.
  sw("nats", f.nats, "serve.nats", "Start a NATS server");
  sw("storage.envelope.cache.enabled", f.cache, "storage.envelope.cache.enabled",
     "Enables the envelope storage cache.");
  num("storage.envelope.cache.max-size", f.cache_max_size, "storage.envelope.cache.max-size",
      "Envelope storage cache max size.");
  text("storage.envelope.impl", f.envelope_impl, "storage.envelope.impl",
       "Select the envelope storage implementation. Can be one of 'sql' and 'sql-ng'.", true);
  text("storage.envelope.fallback", f.envelope_fallback, "storage.envelope.fallback",
       "Select the envelope storage fallback implementation. Can be one of 'sql' and 'sql-ng'.\n"
       "If an envelope is not found in the initial storage, the fallback storage will be used.\n"
       "The fallback is read-only except for the purges",
       true);
  sw("broker", f.broker, "serve.broker", "Start the broker service");
  sw("clientapi", f.clientapi, "serve.clientapi", "Start the clientapi service");
  sw("emitter", f.emitter, nullptr, "Start the emitter service");
  sw("control", f.control, "serve.control", "Start the control service");
  sw("director", f.director, "serve.director", "Start the director service");
  sw("envelopestorage", f.envelopestorage, "serve.envelopestorage", "Start the envelopestorage service");
  sw("metrics", f.metrics, "serve.metrics", "Start the metrics service");
  sw("postmortem", f.postmortem, "serve.postmortem", "Start the postmortem service");
  sw("processstate", f.processstate, "serve.processstate", "Start the processstate service");
  sw("registration", f.registration, "serve.registration", "Start the registration service");
  sw("sentinel", f.sentinel, "serve.sentinel", "Start the sentinel service");
  sw("sentrycapture", f.sentrycapture, "serve.sentrycapture", "Start the sentrycapture service (with a sentry DSN)");
  text("gnatsd.http_host", f.gnatsd_http_host, "gnatsd.http_host", "User host for http monitoring", false);
  num("gnatsd.http_port", f.gnatsd_http_port, "gnatsd.http_port", "User port for http monitoring");
  num("gnatsd.https_port", f.gnatsd_https_port, "gnatsd.https_port", "User port for https monitoring");
  num("gnatsd.max_pending", f.gnatsd_max_pending, "gnatsd.max_pending",
      "Bytes the daemon holds for a client that does not read them; beyond, it is cut off as a slow consumer");
  num("gnatsd.anonymous.max_subscriptions", f.anonymous_max_subscriptions, "gnatsd.anonymous.max_subscriptions",
      "Subscriptions of one anonymous (registering) connection");
  num("gnatsd.anonymous.max_connections", f.anonymous_max_connections, "gnatsd.anonymous.max_connections",
      "Anonymous (registering) connections at once");
  num("gnatsd.anonymous.max_connections_per_address", f.anonymous_max_connections_per_address,
      "gnatsd.anonymous.max_connections_per_address", "Anonymous (registering) connections at once from one address");
  num("retrieve.reader-ahead", f.retrieve_reader_ahead, "retrieve.reader-ahead",
      "Bytes a Retrieve stream may have waiting for its reader before it reads on");
  num("retrieve.account-in-flight", f.retrieve_account_in_flight, "retrieve.account-in-flight",
      "Bytes of one account's Retrieve streams on the daemon's connection that its NATS server has not taken yet "
      "(one read goes when none is in flight)");
  // Bound by hand because the value is a fraction: num would bind the key as Int.
  bind("pools.account-share",
       app.add_option("--pools.account-share", f.pool_account_share,
                      "Part of the envelope storage's and the broker's workers and waiting places that one account's "
                      "calls may take (0 or 1: no share)")
           ->capture_default_str(),
       config::Type::Float);
  text("sentry.dsn", f.sentry_dsn, "sentry.dsn", "DSN of a sentry instance", false);
  text("sentry.environment", f.sentry_environment, "sentry.environment",
       "Environment name reported with every sentry event", false);
  // From here on most flag names use a dash where the key has a dot: --metrics-http-host feeds
  // "metrics.http-host". ServeOptions looks values up by the key, not by the flag's name.
  text("metrics-http-host", f.metrics_http_host, "metrics.http-host", "User host for http metrics (prometheus)",
       false);
  num("metrics-http-port", f.metrics_http_port, "metrics.http-port", "User port for http metrics (prometheus)");
  sw("metrics-merge-global", f.metrics_merge_global, "metrics.merge-global",
     "Merge the bus-wide metrics (/metrics/global) into the veskd instance metrics (/metrics)");
  text("metrics-delay-hint", f.metrics_delay_hint, "metrics.delay-hint",
       "Optimize metrics gathering for the given delay between collections", true, config::Type::Duration);
  text("sentinel-survey-onlinestatus-delay", f.survey_delay, "sentinel.survey-onlinestatus-delay",
       "If non-zero, enables a 'onlinestatus' survey every given duration", true, config::Type::Duration);
  text("auth-revalidate-interval", f.revalidate_interval, "auth.revalidate-interval",
       "How often open connections are checked against account changes made elsewhere (0: never)", true,
       config::Type::Duration);
  text("auth-password-delay", f.password_delay, "auth.password-delay",
       "Delay of the next password login after repeated failed ones from its address or for its user, doubled with "
       "each further failure (0: none)",
       true, config::Type::Duration);
  text("auth-password-delay-max", f.password_delay_max, "auth.password-delay-max",
       "Longest delay of password logins from one address", true, config::Type::Duration);
  text("auth-password-user-delay-max", f.password_user_delay_max, "auth.password-user-delay-max",
       "Longest delay of password logins for one user name, from any address", true, config::Type::Duration);
  num("auth-password-failures-kept", f.password_failures_kept, "auth.password-failures-kept",
      "Addresses, and user names, whose failed password logins are remembered");
  num("auth-password-threads", f.password_threads, "auth.password-threads",
      "Password logins checked at once, apart from every other login");
  num("auth-password-queue", f.password_queue, "auth.password-queue",
      "Password logins waiting for a check; one more is refused");
}

Options ServeOptions(const config::Config& cfg) {
  Options o;
  // The check made before the command stores the directory under this key, also when it was
  // derived from the configuration file's path. Without that check the value may be empty, and the
  // paths below would start at the root directory.
  std::string cert_dir = cfg.GetString("cert-dir");
  o.Instance = {cfg.GetString("instance.name"), cfg.GetBool("instance.production"), cfg.GetString("instance.logo")};
  o.DatabaseDSN = cfg.GetString("database.dsn");
  // Each switch adds its own bit, so statements and bindings can be logged separately or together.
  if (cfg.GetBool("debug-sql-queries")) o.DatabaseLogFlags |= sqldb::kLogSQL;
  if (cfg.GetBool("debug-sql-bindings")) o.DatabaseLogFlags |= sqldb::kLogBindings;
  o.DatabaseMaxConnections = static_cast<int>(cfg.GetInt("database.max-connections"));
  o.ProcessStorageDBMaxConnections = static_cast<int>(cfg.GetInt("storage.process.db.max-connections"));
  // RootCA and ServerCert name the same file: the server's certificate serves as its own root. The
  // four files used here are those MissingAuthorities looks for, so a changed name has to change
  // in both places.
  o.RootCA = cert_dir + "/ServerCA.crt";
  o.ServerCert = cert_dir + "/ServerCA.crt";
  o.ServerKey = cert_dir + "/ServerCA.key";
  o.ClientCA = cert_dir + "/ClientCA.crt";
  o.ClientCAKey = cert_dir + "/ClientCA.key";
  o.TLSTimeout = cfg.GetFloat64("tls.timeout");
  o.NATSHost = cfg.GetString("nats.host");
  o.NATSPort = static_cast<int>(cfg.GetInt("nats.port"));
  // The embedded server's verbosity follows the same two switches as the process logger.
  o.NATSDebug = cfg.GetBool("debug");
  o.NATSTrace = cfg.GetBool("trace");
  o.StorageEnvelopeCache = cfg.GetBool("storage.envelope.cache.enabled");
  o.StorageEnvelopeCacheMaxSize = cfg.GetInt("storage.envelope.cache.max-size");
  o.StorageEnvelopeImpl = cfg.GetString("storage.envelope.impl");
  o.StorageEnvelopeFallback = cfg.GetString("storage.envelope.fallback");
  o.ServeNATS = cfg.GetBool("serve.nats");
  o.ServeBroker = cfg.GetBool("serve.broker");
  o.ServeClientAPI = cfg.GetBool("serve.clientapi");
  o.ServeDirector = cfg.GetBool("serve.director");
  o.ServeEnvelopeStorage = cfg.GetBool("serve.envelopestorage");
  o.ServeControl = cfg.GetBool("serve.control");
  o.ServeMetrics = cfg.GetBool("serve.metrics");
  o.ServePostmortem = cfg.GetBool("serve.postmortem");
  o.ServeProcessState = cfg.GetBool("serve.processstate");
  o.ServeRegistration = cfg.GetBool("serve.registration");
  o.ServeSentinel = cfg.GetBool("serve.sentinel");
  o.ServeSentryCapture = cfg.GetBool("serve.sentrycapture");
  // The embedded server keeps its own defaults for everything else.
  o.GnatsdOptions.http_host = cfg.GetString("gnatsd.http_host");
  o.GnatsdOptions.http_port = static_cast<int>(cfg.GetInt("gnatsd.http_port"));
  o.GnatsdOptions.https_port = static_cast<int>(cfg.GetInt("gnatsd.https_port"));
  // Actors need a handful each; the daemon's own connection is exempt.
  o.GnatsdOptions.max_subscriptions = 10000;
  // Only a positive value replaces the limit already in the options; zero or a negative number
  // keeps that default and does not mean "unlimited". The two retrieve limits below follow the
  // same rule.
  if (int64_t v = cfg.GetInt("gnatsd.max_pending"); v > 0) o.GnatsdOptions.max_pending = v;
  // A registration needs a subscription or two.
  o.GnatsdOptions.anonymous_account = "anonymous";
  o.GnatsdOptions.anonymous_max_subscriptions = static_cast<int>(cfg.GetInt("gnatsd.anonymous.max_subscriptions"));
  o.GnatsdOptions.max_anonymous_connections = static_cast<int>(cfg.GetInt("gnatsd.anonymous.max_connections"));
  o.GnatsdOptions.max_anonymous_connections_per_address =
      static_cast<int>(cfg.GetInt("gnatsd.anonymous.max_connections_per_address"));
  o.PoolAccountShare = cfg.GetFloat64("pools.account-share");
  if (int64_t v = cfg.GetInt("retrieve.reader-ahead"); v > 0) o.RetrieveReaderAhead = v;
  if (int64_t v = cfg.GetInt("retrieve.account-in-flight"); v > 0) o.RetrieveAccountInFlight = v;
  // The argument is the library's own default, read before this line overwrites it.
  // RaiseDescriptorLimit has to run before ServeOptions: with a soft limit still at 1024, for
  // example, the result could not exceed 896.
  o.GnatsdOptions.max_connections = MaxConnectionsForDescriptors(o.GnatsdOptions.max_connections);
  o.MetricsHTTPHost = cfg.GetString("metrics.http-host");
  o.MetricsHTTPPort = static_cast<int>(cfg.GetInt("metrics.http-port"));
  o.MetricsMergeGlobal = cfg.GetBool("metrics.merge-global");
  o.MetricsDelayHint = cfg.GetDuration("metrics.delay-hint");
  o.ServiceSentinel.SurveyOnlineStatusDelay = cfg.GetDuration("sentinel.survey-onlinestatus-delay");
  o.RevalidateInterval = cfg.GetDuration("auth.revalidate-interval");
  // Fractions of a millisecond are cut off and negative durations become 0, so a delay set below
  // one millisecond ends up as 0, the same as none.
  auto millis = [&](const char* key) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(cfg.GetDuration(key)));
  };
  o.PasswordLimits.delay = millis("auth.password-delay");
  o.PasswordLimits.address_delay_max = millis("auth.password-delay-max");
  o.PasswordLimits.user_delay_max = millis("auth.password-user-delay-max");
  // The lower bound is applied while the number is still signed; a -1 cast straight to size_t
  // would become an enormous limit. Here both 0 and -1 give 1.
  o.PasswordLimits.kept = static_cast<size_t>(std::max<int64_t>(1, cfg.GetInt("auth.password-failures-kept")));
  // Clamped as a 64-bit number before it is narrowed to int, so an oversized setting cannot wrap:
  // 0 gives 1 thread and 500 gives 64.
  o.PasswordLimits.threads = static_cast<int>(std::clamp<int64_t>(cfg.GetInt("auth.password-threads"), 1, 64));
  o.PasswordLimits.queued = static_cast<size_t>(std::max<int64_t>(1, cfg.GetInt("auth.password-queue")));
  o.Storages = SQLStorages();
  return o;
}

namespace {

// VESK_TEST_HOLD_START="<service>:<file>": the start waits before that
// service until the file exists (at most a minute), so that a test can
// act while the services before it run and those after it do not.
std::function<void(const std::string&)> StartHoldForTests() {
  // Without the variable, or without a colon in it, the result is an empty function and no start
  // is held.
  const char* v = std::getenv("VESK_TEST_HOLD_START");
  if (v == nullptr) return nullptr;
  std::string spec(v);
  // The split is at the first colon, so the file's path may contain more of them:
  // "broker:/tmp/a:b" holds the service "broker" until "/tmp/a:b" exists.
  auto colon = spec.find(':');
  if (colon == std::string::npos) return nullptr;
  std::string service = spec.substr(0, colon), file = spec.substr(colon + 1);
  return [service, file](const std::string& name) {
    if (name != service) return;
    Logger().Warn().Str("service", name).Msg("Start held for a test");
    // The steady clock keeps the minute right when the system time is changed. When it runs out
    // the start simply goes on, without an error, so a forgotten file delays the daemon but does
    // not block it.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::access(file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

}  // namespace

// The steps depend on their order: signals are caught first, then the reporter and the logger are
// set up, then the descriptor limit and the options that are computed from it, and only then is
// the server built and started. Status 0 is given only after a signal has ended a running server;
// every other way out gives 1.
int veskServeRun(config::Command&, const std::vector<std::string>&) {
  const config::Config& cfg = Config();
  // Asked first, so that the signal waiter absorbs every later signal.
  utils::Context signals = utils::ContextWithSignals(utils::Context::Background(), {SIGINT, SIGTERM});
  std::string instance = cfg.GetString("instance.name");
  bool production = cfg.GetBool("instance.production");
  std::string dsn = cfg.GetString("sentry.dsn");
  // Both stay null without a DSN, which is why each later use tests them first.
  std::shared_ptr<const sentry::Hub> hub;
  std::shared_ptr<sentry::Client> client;
  if (!dsn.empty()) {
    sentry::ClientOptions co;
    co.dsn = dsn;
    co.release = std::string(version::Version);
    co.environment = cfg.GetString("sentry.environment");
    // The sender's own news (a full queue, a failed post) goes to the log;
    // the client drops the event such a line would make, so nothing loops.
    co.log = [](std::string_view line) { Logger().Warn().Msg(line); };
    auto c = sentry::Client::New(co);
    // A reporter that cannot be set up is logged but does not keep the daemon from starting;
    // client then stays null and the later Stop calls are skipped.
    if (!c.ok()) {
      Logger().Error().Err(c.error()).Msg("Could not setup sentry");
    } else {
      client = std::move(*c);
      client->Start();
    }
    sentry::Scope scope;
    scope.tags["vesk.instance"] = instance;
    scope.tags["vesk.production"] = production ? "true" : "false";
    hub = std::make_shared<sentry::Hub>(client, scope);
    // The logger is built anew with the reporter in its output. This must come before Logger() is
    // asked for the options and for log below, so that the server's lines and this function's pass
    // through the reporter as well.
    initLogger(true, logsentry::GetSentryOutputMiddleware(hub));
  }
  RaiseDescriptorLimit();
  Options o = ServeOptions(cfg);
  // A service that can no longer work stops the daemon as a signal would,
  // but the exit status then says it failed.
  struct Stopping {
    // Guards cause, since services may report failures from their own threads while this one reads
    // it. The struct is shared because o.Stop, which is moved into the server, keeps a reference
    // to it of its own.
    std::mutex mu;
    utils::Error cause;
  };
  auto stopping = std::make_shared<Stopping>();
  // running ends on a signal, through its parent, or on a call of stop; signals ends on a signal
  // alone. Startup is given signals, so a service that fails while others are still starting is
  // dealt with once Startup has returned: running is done by then and Wait comes back at once.
  auto [running, stop] = utils::Context::WithCancelCause(signals);
  // stop is captured with an initializer because it is a structured binding, which a lambda could
  // not capture by its plain name before C++20.
  o.Stop = [stopping, stop = stop](const utils::Error& err) {
    {
      // The cause is stored before stop wakes the waiting thread, so that thread finds it and does
      // not take the end for a signal. The lock is released first, so nothing that stop sets off
      // runs while mu is held.
      std::lock_guard lk(stopping->mu);
      // The first failure is kept: when one broken service makes others fail after it, the log
      // names the one that reported first.
      if (!stopping->cause) stopping->cause = err;
    }
    stop(err);
  };
  o.Sentry = hub;
  o.Logger = Logger();
  o.BeforeServiceStart = StartHoldForTests();
  const logger::BaseLogger& log = Logger();
  // The failure is logged after the server has undone its start (and
  // flushed), so its own event needs a flush of its own before the exit.
  auto fail = [&](const std::string& line) {
    log.Error().Msg(line);
    if (hub) hub->Flush(std::chrono::seconds(1));
    if (client) client->Stop();
    return 1;
  };
  // Checked before the server is built, so that a new installation is told which files are missing
  // and which commands make them.
  if (utils::Error err = MissingAuthorities(cfg.GetString("cert-dir"))) return fail("Could not setup the server: " + err.message());
  // The options are moved away here, so o must not be read below this line.
  auto s = NewServer(std::move(o));
  if (!s.ok()) return fail("Could not setup the server: " + s.error().message());
  auto& server = **s;
  // A signal during start-up ends it: its waits are given up, what was
  // started is stopped, and the command fails.
  if (auto err = server.Startup(signals)) return fail("Could not start the server: " + err.message());
  log.Info().Msg("Server started, now waiting for a signal");
  running.Wait();
  // Copied under the lock, so that logging and shutting down need not hold it; a service that
  // reports another failure during Shutdown can then still take it.
  utils::Error failure;
  {
    std::lock_guard lk(stopping->mu);
    failure = stopping->cause;
  }
  // A recorded failure is looked at before the signal: when both have happened, the daemon still
  // exits with 1.
  if (failure) {
    log.Error().Err(failure).Msg("A service cannot go on, shutting down");
    server.Shutdown();
    // Flushed after Shutdown, so that events logged while the services stop are sent too, and
    // before Stop ends the sender.
    if (hub) hub->Flush(std::chrono::seconds(1));
    if (client) client->Stop();
    return 1;
  }
  // With no failure recorded it was a signal that ended the wait, and its name is taken from the
  // cause's message: the part after the first ": ", so "a: b" gives "b". A message without that
  // separator is logged whole.
  std::string name = signals.Cause().message();
  if (auto colon = name.find(": "); colon != std::string::npos) name = name.substr(colon + 2);
  log.Info().Msgf("Signal '{}' caught, shutting down", name);
  server.Shutdown();
  // The sender thread ends here, not while the process's statics go.
  if (client) client->Stop();
  return 0;
}

}  // namespace vesk::server::cli
