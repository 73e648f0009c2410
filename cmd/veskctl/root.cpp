// The root command, its persistent flags, the configuration and logger set
// up before every command, and the assembly of the registered commands.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>

#include "client/api/busrpc/log.h"
#include "client/client.h"
#include "client/options.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "config/programs.h"
#include "version/version.h"

namespace vesk::veskctl {

namespace {

// Builds the veskctl command tree and runs one command line in it. Static initializers fill a
// process-wide registry through RegisterCommands; Execute then points g_state at a State on its
// own stack, adds the root's flags and places the registered commands. config::Execute is handed
// initConfig, which reads the configuration and makes the logger that commands reach through the
// accessors. An ExitRequest thrown by a command is caught in Execute and becomes the exit status.
struct State {
  config::Config cfg;
  logger::Logger log;
  std::shared_ptr<logger::Writer> logOutput;
  std::string cfgFile;
};

// Points into the stack frame of the running Execute, so a reference got from Config() or Logger()
// must not be kept after it returns.
State* g_state = nullptr;

// An accessor used too early, for instance from a static initializer, gets an exception here
// instead of a null dereference.
State& S() {
  if (g_state == nullptr) throw std::logic_error("veskctl state used outside Execute");
  return *g_state;
}

struct Registration {
  std::string parent, name;
  CommandBuilder build;
};

// A local static is built on the first call. The registering constants live in several source
// files whose initialization order is not fixed, so a plain global could be used before its
// constructor ran.
std::vector<Registration>& Registry() {
  static std::vector<Registration> r;
  return r;
}

// The groups: commands without an action of their own; short and long help.
struct GroupHelp {
  const char* short_help;
  const char* long_help = "";
};
const std::map<std::string, GroupHelp, std::less<>> kGroups = {
    {"account",
     {"Manage accounts that are allowed to connect to Vesk.",
      "This command contains several sub-commands to manage accounts and the\n"
      "permissions they have within Vesk.\n"
      "\n"
      "In particular, it is possible from this interface to accept / reject pending\n"
      "account requests."}},
    {"actor", {"Actor handling"}},
    {"debug", {"Server Debug Utilities"}},
    {"envelope", {"Envelope management"}},
    {"key", {"Manage private keys used by this program.", "Manage private keys used by this program."}},
    {"logs", {"Logs management"}},
    {"pipeline", {"Pipeline configuration subcommands", "Pipeline subcommands allow to list and modify pipelines"}},
};

config::Command* Child(config::Command& parent, std::string_view name) {
  for (const auto& c : parent.Children()) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// The command at a path of names, groups made on the way.
config::Command& Resolve(config::Command& root, const std::string& path) {
  config::Command* at = &root;
  if (path.empty()) return *at;
  size_t start = 0;
  for (;;) {
    size_t sp = path.find(' ', start);
    // For "pipeline list" the first pass takes 8 characters from 0 and moves start to 9; the
    // second finds no blank, takes the rest and returns.
    std::string name = path.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    config::Command* next = Child(*at, name);
    if (next == nullptr) {
      auto g = kGroups.find(name);
      // Groups are made only directly under the root. Any deeper name must belong to a command
      // that is already built, or the path is refused.
      if (at != &root || g == kGroups.end()) {
        throw std::logic_error("veskctl: no command '" + path + "' to add commands under");
      }
      next = &at->AddCommand(name, g->second.short_help, g->second.long_help);
    }
    at = next;
    if (sp == std::string::npos) return *at;
    start = sp + 1;
  }
}

void BuildTree(config::Command& root) {
  // The pointers in top and rest refer to this copy, so it has to live until the last builder has
  // run.
  std::vector<Registration> regs = Registry();
  // Root level: the registered commands and the groups used, by name.
  std::vector<std::pair<std::string, const Registration*>> top;
  for (const auto& r : regs) {
    if (r.parent.empty()) {
      top.emplace_back(r.name, &r);
    } else {
      // Only the first word matters: "pipeline list" gives "pipeline". A first word that is no
      // group is left for Resolve to look up later.
      std::string first = r.parent.substr(0, r.parent.find(' '));
      if (kGroups.count(first) != 0) top.emplace_back(first, nullptr);
    }
  }
  std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, reg] : top) {
    if (reg != nullptr) {
      reg->build(root);
    } else if (Child(root, name) == nullptr) {
      // A group stands in top once for each registration beneath it; the Child test lets only the
      // first one make it.
      Resolve(root, name);
    }
  }
  std::vector<const Registration*> rest;
  for (const auto& r : regs) {
    if (!r.parent.empty()) rest.push_back(&r);
  }
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), ' '); };
  // Counting blanks puts shallow parents first. A command under "pipeline" (0) is built before one
  // under "pipeline list" (1), since Resolve would throw if "list" were not there yet.
  std::stable_sort(rest.begin(), rest.end(), [&](const Registration* a, const Registration* b) {
    if (depth(a->parent) != depth(b->parent)) return depth(a->parent) < depth(b->parent);
    if (a->parent != b->parent) return a->parent < b->parent;
    return a->name < b->name;
  });
  for (const Registration* r : rest) r->build(Resolve(root, r->parent));
}

// Can run more than once: it replaces the logger, its output and the bus sink together. The sink
// holds its own copy of the logger, so it does not depend on the State, which ends with Execute.
void BuildLogger() {
  State& s = S();
  logger::LoggerOptions opts;
  opts.App = "veskctl";
  opts.Timestamp = true;
  opts.Debug = s.cfg.GetBool("logging.debug");
  opts.Trace = s.cfg.GetBool("logging.trace");
  auto lo = logger::GetLogger(opts);
  s.log = logger::Logger(lo.logger);
  s.logOutput = lo.output;
  // The bus layer's own lines join the log, in its format.
  busrpc::SetTextSink([log = s.log](std::string_view text) { log.Warn().Msg(text); });
}

// The first logger exists so that a failed read can be reported. A read error is logged only for a
// file given by --config, and it does not stop the command.
void initConfig() {
  State& s = S();
  config::ApplyRules(s.cfg, config::kVeskctlRules, s.cfgFile);
  // Without --config, VESKCTL_CONFIG names the file.
  if (s.cfgFile.empty()) {
    if (std::string named = s.cfg.GetString("config"); !named.empty()) s.cfg.SetConfigFile(named);
  }
  BuildLogger();
  utils::Error err = s.cfg.ReadInConfig();
  if (!err) {
    // The file may set the logging keys too.
    BuildLogger();
    s.log.Debug().Msgf("Using config file: {}", s.cfg.ConfigFileUsed());
  } else if (!s.cfgFile.empty()) {
    s.log.Error().Msgf("Could not load config file {}: {}", s.cfgFile, err.message());
  }
}

void BuildRoot(config::Command& root) {
  State& s = S();
  CLI::App& app = root.app();
  version::InitFlags(root);
  // The last --config given wins (the full-environment runner adds its own).
  app.add_option("--config", s.cfgFile, "config file (default is $HOME/.config/vesk/veskctl.yaml)")->take_last();
  config::BindTyped(s.cfg, "logging.debug", app.add_flag("-d,--debug")->description("Enable debug mode"), config::Type::Bool);
  config::BindTyped(s.cfg, "logging.trace", app.add_flag("--trace")->description("Enable trace mode"), config::Type::Bool);
  app.add_flag("-y,--yes")->description("Auto-answer 'yes' to any confirmation question");
  if (utils::Error err = client::DefineAndBindFlags(s.cfg, app)) throw std::logic_error(err.message());
  root.SetAction([](config::Command& cmd, const std::vector<std::string>&) {
    version::Cmd(cmd);
    return 0;
  });
  BuildTree(root);
}

}  // namespace

// The result carries no news; it only gives the macro's constant an initializer, whose evaluation
// makes this call.
bool RegisterCommands(std::string_view parent, std::string_view name, CommandBuilder build) {
  Registry().push_back({std::string(parent), std::string(name), build});
  return true;
}

config::Config& Config() { return S().cfg; }
const logger::Logger& Logger() { return S().log; }
const std::shared_ptr<logger::Writer>& LoggerOutput() { return S().logOutput; }
const std::string& CfgFile() { return S().cfgFile; }

// The mask keeps the low byte, so 256 becomes 0.
void Exit(int status) { throw ExitRequest{status & 0xff}; }

int Execute(int argc, const char* const* argv) {
  client::ClientName = "veskctl";
  client::ClientVersion = std::string(version::Version);
  // Declared outside the try block so that it outlives root, whose --config option writes into
  // cfgFile.
  State state;
  g_state = &state;
  int status;
  try {
    config::Command root("veskctl", "Vesk control utility",
                         "Vesk control utility\n\nveskctl is a utility for managing a vesk instance.");
    BuildRoot(root);
    status = config::Execute(root, argc, argv, {initConfig}, &state.cfg);
  } catch (const ExitRequest& e) {
    status = e.status;
  }
  std::cout.flush();
  g_state = nullptr;
  return status & 0xff;
}

}  // namespace vesk::veskctl
