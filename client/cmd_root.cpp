/*
 * Runs one command line for a program. Execute keeps a ProgramState on its stack, builds the
 * command tree around it and hands config::Execute a step, InitConfig, that fills in the
 * configuration and the logger. The flags write into that same state, so it has to outlive the
 * tree. While the run lasts, state_ points at it and the bus layer's text lines go to its logger;
 * both are undone on the way out.
 */
#include "client/cmd_root.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>

#include "client/api/busrpc/log.h"
#include "client/client.h"
#include "client/options.h"
#include "config/command.h"
#include "config/programs.h"
#include "version/version.h"

namespace vesk::client {

// Cuts at the last slash: "/etc/x.yaml" gives "/etc", "/x" gives "/", "x" gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void AddRenewCertCommand(config::Command& root, int (*do_register)(bool newkey, bool renew)) {
  auto& renew = root.AddCommand("renew-cert", "Re-generate a CSR and ask Vesk for its registration.",
                                "Re-generate a Certificate Signing Request and optionally a private key,\n"
                                "then send it over to Vesk for registration");
  renew.app().add_flag("--newkey")->description("Also generate a new private key");
  // The pointer is captured by value because the action runs long after this function has
  // returned.
  renew.SetAction([do_register](config::Command& cmd, const std::vector<std::string>&) {
    return do_register(cmd.FlagBool("newkey"), true);
  });
}

ProgramState& Program::State() const {
  if (state_ == nullptr) throw std::logic_error(std::string(root_.name) + " state used outside Execute");
  return *state_;
}

void Program::AddRootFlags(config::Command& root, ProgramState& s) const {
  CLI::App& app = root.app();
  version::InitFlags(root);
  // CLI11 keeps a reference to cfgFile and writes it while parsing, so InitConfig finds the path
  // there. A repeated --config is no error: the last one wins.
  app.add_option("--config", s.cfgFile, root_.config_help)->take_last();
  config::BindTyped(s.cfg, "logging.debug", app.add_flag("-d,--debug")->description("Enable debug mode"),
                    config::Type::Bool);
  config::BindTyped(s.cfg, "logging.trace", app.add_flag("--trace")->description("Enable trace mode"),
                    config::Type::Bool);
  if (vesk::utils::Error err = DefineAndBindFlags(s.cfg, app)) throw std::logic_error(err.message());
  root.SetAction([](config::Command& cmd, const std::vector<std::string>&) {
    version::Cmd(cmd);
    return 0;
  });
}

void Program::InitConfig(ProgramState& s) const {
  config::ApplyRules(s.cfg, *root_.rules, s.cfgFile);
  // Before the file: the level comes from the flags or the environment.
  logger::LoggerOptions opts;
  opts.App = root_.name;
  opts.Timestamp = true;
  opts.Debug = s.cfg.GetBool("logging.debug");
  opts.Trace = s.cfg.GetBool("logging.trace");
  auto lo = logger::GetLogger(opts);
  s.log = logger::Logger(lo.logger);
  s.logOutput = lo.output;
  // The bus layer's own lines join the log, in its format.
  busrpc::SetTextSink([log = s.log](std::string_view text) { log.Warn().Msg(text); });

  // A failed read does not end the run. s.log is already set here, so read_failed can write to it.
  vesk::utils::Error err = s.cfg.ReadInConfig();
  if (!err) {
    s.log.Debug().Msgf("Using config file: {}", s.cfg.ConfigFileUsed());
  } else if (root_.read_failed != nullptr) {
    root_.read_failed(s, err);
  }
}

int Program::Execute(int argc, const char* const* argv) {
  ClientName = root_.name;
  ClientVersion = std::string(version::Version);
  ProgramState state;
  state_ = &state;
  // Also when building the tree throws: no pointer to a dead state stays.
  struct Reset {
    ProgramState*& p;
    // Declared after state, so it is destroyed first, while state is still alive.
    ~Reset() {
      p = nullptr;
      busrpc::SetTextSink(nullptr);
    }
  } reset{state_};
  // The inner block destroys the tree, with its references into state, before the flush.
  int status;
  {
    config::Command root(root_.name, root_.short_help, root_.long_help);
    AddRootFlags(root, state);
    root_.build(root, state);
    status = config::Execute(root, argc, argv, {[this, &state] { InitConfig(state); }}, &state.cfg);
  }
  std::cout.flush();
  // Keeps the low eight bits: 3 stays 3, -1 becomes 255 and 256 becomes 0.
  return status & 0xff;
}

}  // namespace vesk::client
