// The command tree, what the configuration step does of this program's own,
// and the client factory; the root and its flags are client/cmd_root's.
#include <CLI/CLI.hpp>

#include "client/client.h"
#include "client/cmd_root.h"
#include "client/options.h"
#include "client/tls_options.h"
#include "cmd/vesk-http/cmd.h"
#include "config/command.h"
#include "config/programs.h"
#include "http/server.h"

namespace vesk::http::cmd {

namespace {

// Declared ahead because g_program takes its address before the definition below.
void Build(config::Command& root, client::ProgramState& s);

// Without a readable file the keys come from flags and the environment.
client::Program g_program({"vesk-http", "Vesk http gateway",
                           "Vesk http gateway utility\n\nvesk-http provides rest gateway to vesk.",
                           "config file (default is $HOME/.config/vesk/vesk-http.yaml)", &config::kVeskHTTPRules,
                           Build, nullptr});

// The one state behind Config(), Logger() and LoggerOutput(). It lives inside g_program, so static
// initializers in other source files must not call these accessors: g_program may not be
// constructed yet.
client::ProgramState& S() { return g_program.State(); }

// Adds the commands and ties each serve option to a configuration key of the same name without the
// dashes. The actions capture nothing; doRegister and doServe reach the settings through Config().
// A new option needs its binding here, or its value never reaches the key.
void Build(config::Command& root, client::ProgramState& s) {
  auto& reg = root.AddCommand("register", "Generate a CSR and ask Vesk for a registration.",
                              "Generate a Certificate Signing Request then send it over to Vesk through the\n"
                              "anonymous \"registration\" channel.");
  // Neither a new key nor a renewal is asked for. doRegister accepts "already exists" for the key
  // and the signing request, which lets the operator run the same command again after approval.
  reg.SetAction([](config::Command&, const std::vector<std::string>&) { return doRegister(false, false); });

  // Takes doRegister itself, since the helper supplies both the newkey and renew arguments.
  client::AddRenewCertCommand(root, doRegister);

  // The full-environment runner writes its own switch into the file.
  s.cfg.AllowKeys({"autostart"});
  auto& serve = root.AddCommand("serve", "Serve http server.");
  CLI::App& sa = serve.app();
  s.cfg.BindFlag("http.host", config::FlagOf(sa.add_option("--http.host")
                                                 ->description("Listen on the given host/ip")
                                                 ->default_val("0.0.0.0")));
  config::BindTyped(s.cfg, "http.port",
                    sa.add_option("--http.port")->description("Listen on the given port")->default_val("8911"),
                    config::Type::Int);
  // The default is taken from ServerOptions, so the help text and the server's own constant cannot
  // drift apart.
  config::BindTyped(s.cfg, "http.max-connections",
                    sa.add_option("--http.max-connections")
                        ->description("Connections served at once (long polls and websockets included); "
                                      "callers above it wait to be accepted")
                        ->default_val(std::to_string(http::ServerOptions::kDefaultMaxConnections)),
                    config::Type::Int);
  config::BindTyped(s.cfg, "http.max-connections-per-address",
                    sa.add_option("--http.max-connections-per-address")
                        ->description("Connections served at once for one caller address; one more is "
                                      "answered 503 and closed")
                        ->default_val(std::to_string(http::ServerOptions::kDefaultMaxConnectionsPerAddress)),
                    config::Type::Int);
  // The default is turned from milliseconds into duration text: a count of 10000 becomes "10s".
  // The division drops any part of a second, so the constant should be a whole number of seconds.
  config::BindTyped(s.cfg, "http.header-timeout",
                    sa.add_option("--http.header-timeout")
                        ->description("Time in which a request's whole header must arrive (from the connection's "
                                      "start, or from a later request's first byte); past it the caller is "
                                      "answered 408 and the connection closed")
                        ->default_val(std::to_string(http::ServerOptions::kDefaultHeaderTimeout.count() / 1000) +
                                      "s"),
                    config::Type::Duration);
  config::BindTyped(s.cfg, "http.websocket",
                    sa.add_flag("--http.websocket")->description("Enable the websocket gateway"),
                    config::Type::Bool);
  s.cfg.BindFlag("http.uipath",
                 config::FlagOf(sa.add_option("--http.uipath")
                                    ->description("Path to the ui static files.\nIf set, it is served on '/ui' and "
                                                  "enables the websocket gateway")));
  serve.SetAction([](config::Command&, const std::vector<std::string>&) { return doServe(); });
}

}  // namespace

config::Config& Config() { return S().cfg; }
const logger::Logger& Logger() { return S().log; }
const std::shared_ptr<logger::Writer>& LoggerOutput() { return S().logOutput; }
// Without a configuration file the result is the working directory; GetClient hands this folder on
// when it builds the client's options.
std::string ConfigDir() {
  const std::string& file = S().cfg.ConfigFileUsed();
  return file.empty() ? "." : client::DirOf(file);
}

// Builds the options from the configuration, attaches the TLS saver, creates the client and
// connects it if there is a URL. The first step that fails ends the call with its error. Both out
// parameters may be null.
vesk::utils::Result<std::shared_ptr<client::Client>> GetClient(bool anonymous, bool* connected,
                                                               std::string* stored_certificate) {
  config::Config& cfg = Config();
  const logger::Logger& log = Logger();
  // Cleared first, so that every early return leaves it false; it turns true only after Connect
  // has succeeded.
  if (connected != nullptr) *connected = false;
  auto saver = client::LoadTLSOptionFiles(cfg, cfg.ConfigFileUsed(), log);
  if (!saver.ok()) return saver.error();
  auto opts = client::COptionsFromConfig(cfg, vesk::Account::GATEWAY, ConfigDir(), log);
  if (!opts.ok()) return opts.error();
  // Must be set before NewClient, which is given the options by move.
  opts->TLS.TLSSaver = saver.value();
  // Has to be copied before the next line clears it. doRegister puts this copy into the TLS
  // material it may restore; an empty one would erase the certificate on file.
  if (stored_certificate != nullptr) *stored_certificate = opts->TLS.Certificate;
  if (anonymous) opts->TLS.Certificate.clear();
  // Read now because the options are moved from when the client is created, and their url can't be
  // relied on after that.
  const bool has_url = !opts->ConnOptions.url.empty();
  auto c = client::NewClient(LoggerOutput(), std::move(opts.value()), log);
  if (!c.ok()) return c.error();
  // Without a URL the client is returned unconnected and *connected stays false; doRegister then
  // calls Connect itself. Connecting a second time is what that flag prevents.
  if (has_url) {
    if (vesk::utils::Error err = (*c)->Connect()) {
      log.Error().Msgf("Error connecting to the NATS server: {}", err.message());
      return err;
    }
    if (connected != nullptr) *connected = true;
  }
  return c;
}

int Execute(int argc, const char* const* argv) { return g_program.Execute(argc, argv); }

}  // namespace vesk::http::cmd
