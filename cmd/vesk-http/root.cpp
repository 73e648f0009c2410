// The command tree, the configuration and logger set up before every
// command, and the client factory.
#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>

#include "client/client.h"
#include "client/options.h"
#include "client/tls_options.h"
#include "cmd/vesk-http/cmd.h"
#include "config/command.h"
#include "config/programs.h"
#include "version/version.h"

namespace vesk::http::cmd {

namespace {

struct State {
  config::Config cfg;
  logger::Logger log;
  std::shared_ptr<logger::Writer> logOutput;
  std::string cfgFile;
};

State* g_state = nullptr;

State& S() {
  if (g_state == nullptr) throw std::logic_error("vesk-http state used outside Execute");
  return *g_state;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void initConfig() {
  State& s = S();
  config::ApplyRules(s.cfg, config::kVeskHTTPRules, s.cfgFile);
  logger::LoggerOptions opts;
  opts.App = "vesk-http";
  opts.Timestamp = true;
  opts.Debug = s.cfg.GetBool("logging.debug");
  opts.Trace = s.cfg.GetBool("logging.trace");
  auto lo = logger::GetLogger(opts);
  s.log = logger::Logger(lo.logger);
  s.logOutput = lo.output;
  // Without a readable file the keys come from flags and the environment.
  if (!s.cfg.ReadInConfig()) s.log.Debug().Msgf("Using config file: {}", s.cfg.ConfigFileUsed());
}

void Build(config::Command& root) {
  State& s = S();
  CLI::App& app = root.app();
  version::InitFlags(root);
  app.add_option("--config", s.cfgFile, "config file; default is $HOME/.config/vesk/vesk-http.yaml)")->take_last();
  config::BindTyped(s.cfg, "logging.debug", app.add_flag("-d,--debug")->description("Enable debug mode"),
                    config::Type::Bool);
  config::BindTyped(s.cfg, "logging.trace", app.add_flag("--trace")->description("Enable trace mode"),
                    config::Type::Bool);
  if (vesk::utils::Error err = client::DefineAndBindFlags(s.cfg, app)) throw std::logic_error(err.message());
  root.SetAction([](config::Command& cmd, const std::vector<std::string>&) {
    version::Cmd(cmd);
    return 0;
  });

  auto& reg = root.AddCommand("register", "Generate a CSR and ask Vesk for a registration.",
                              "Generate a Certificate Signing Request then send it over to Vesk through the\n"
                              "anonymouse \"registration\" channel.");
  reg.SetAction([](config::Command&, const std::vector<std::string>&) { return doRegister(false, false); });

  auto& renew = root.AddCommand("renew-cert", "Re-generate a CSR and ask Vesk for its registration.",
                                "Re-generate a Certificate Signing Request and optionnaly a private key,\n"
                                "then do to register");
  renew.app().add_flag("--newkey")->description("Also generate a new private key");
  renew.SetAction([](config::Command& cmd, const std::vector<std::string>&) {
    return doRegister(cmd.FlagBool("newkey"), true);
  });

  auto& serve = root.AddCommand("serve", "Serve http server.");
  CLI::App& sa = serve.app();
  s.cfg.BindFlag("http.host", config::FlagOf(sa.add_option("--http.host")
                                                 ->description("Listen on the given host/ip")
                                                 ->default_val("0.0.0.0")));
  config::BindTyped(s.cfg, "http.port",
                    sa.add_option("--http.port")->description("Listen on the given port")->default_val("8911"),
                    config::Type::Int);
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
std::string ConfigDir() {
  const std::string& file = S().cfg.ConfigFileUsed();
  return file.empty() ? "." : DirOf(file);
}

vesk::utils::Result<std::shared_ptr<client::Client>> GetClient(bool anonymous, bool* connected,
                                                               std::string* stored_certificate) {
  config::Config& cfg = Config();
  const logger::Logger& log = Logger();
  if (connected != nullptr) *connected = false;
  auto saver = client::LoadTLSOptionFiles(cfg, cfg.ConfigFileUsed(), log);
  if (!saver.ok()) return saver.error();
  auto opts = client::COptionsFromConfig(cfg, vesk::Account::GATEWAY, ConfigDir(), log);
  if (!opts.ok()) return opts.error();
  opts->TLS.TLSSaver = saver.value();
  if (stored_certificate != nullptr) *stored_certificate = opts->TLS.Certificate;
  if (anonymous) opts->TLS.Certificate.clear();
  const bool has_url = !opts->ConnOptions.url.empty();
  auto c = client::NewClient(LoggerOutput(), std::move(opts.value()), log);
  if (!c.ok()) return c.error();
  if (has_url) {
    if (vesk::utils::Error err = (*c)->Connect()) {
      log.Error().Msgf("Error connecting to the NATS server: {}", err.message());
      return err;
    }
    if (connected != nullptr) *connected = true;
  }
  return c;
}

int Execute(int argc, const char* const* argv) {
  client::ClientName = "vesk-http";
  client::ClientVersion = std::string(version::Version);
  State state;
  g_state = &state;
  int status;
  {
    config::Command root("vesk-http", "Vesk http gateway", "Vesk http gateway utility\n\nvesk-http provides rest gateway to vesk.");
    Build(root);
    status = config::Execute(root, argc, argv, {initConfig});
  }
  std::cout.flush();
  g_state = nullptr;
  return status & 0xff;
}

}  // namespace vesk::http::cmd
