// The command tree, the configuration and logger made before every
// command, the loading of the description, and the two commands.
#include <CLI/CLI.hpp>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <stdexcept>
#include <thread>

#include "client/api/busrpc/log.h"
#include "cmd/vesk-fullenv/fullenv_cmd.h"
#include "cmd/vesk-fullenv/protocol.h"
#include "cmd/vesk-fullenv/redact.h"
#include "config/command.h"
#include "config/programs.h"
#include "utils/signals.h"
#include "version/version.h"

namespace vesk::fullenv::cmd {

namespace {

using vesk::utils::Error;

// What the commands share during one Execute, on whose stack it lives.
struct State {
  config::Config cfg;
  logger::Logger log;
  std::shared_ptr<logger::Writer> logOutput;
  // Learnt from the description; hides its passwords in every line.
  std::shared_ptr<Redactor> redactor = std::make_shared<Redactor>();
};

// Points to that state while Execute runs and is null otherwise, so S() throws instead of using a
// dead object.
State* g_state = nullptr;

State& S() {
  if (g_state == nullptr) throw std::logic_error("vesk-fullenv state used outside Execute");
  return *g_state;
}

// The rules come first because the debug and trace settings are read from the configuration they
// fill.
void initConfig() {
  State& s = S();
  config::ApplyRules(s.cfg, config::kVeskFullenvRules, "");
  logger::LoggerOptions opts;
  opts.App = "vesk-fullenv";
  opts.Timestamp = true;
  opts.Debug = s.cfg.GetBool("logging.debug");
  opts.Trace = s.cfg.GetBool("logging.trace");
  // The logger exists before the description is read. Its writer shares this redactor and asks it
  // for each line, so passwords added later are hidden as well.
  auto redactor = s.redactor;
  opts.WrapOutput = [redactor](std::shared_ptr<logger::Writer> out) -> std::shared_ptr<logger::Writer> {
    return std::make_shared<RedactingWriter>(std::move(out), redactor);
  };
  auto lo = logger::GetLogger(opts);
  s.log = logger::Logger(lo.logger);
  s.logOutput = lo.output;
  // The bus layer's own lines join the log, in its format.
  busrpc::SetTextSink([log = s.log](std::string_view text) { log.Warn().Msg(text); });
}

// Goes to standard error, as standard output carries the protocol's replies. The result is the
// exit status for a wrong number of arguments.
int usage(config::Command& cmd) {
  try {
    std::cerr << cmd.UsageString();
    std::cerr.flush();
  } catch (const std::exception& e) {
    S().log.Error().Msgf("Error printing usage: {}", e.what());
  }
  return 1;
}

// Null for an unknown flag and for one not used. Counting the uses keeps --target "" apart from no
// --target.
const CLI::Option* Given(const config::Command& cmd, const std::string& name) {
  const CLI::Option* o = cmd.Flag(name);
  return o != nullptr && o->count() > 0 ? o : nullptr;
}

LoadFlags FlagsOf(const config::Command& cmd) {
  LoadFlags f;
  if (const CLI::Option* o = Given(cmd, "dsn")) f.dsn = o->results().back();
  if (const CLI::Option* o = Given(cmd, "target")) f.target = o->results().back();
  // The command line wins over a "var" list from the configuration; the two are not merged. If
  // neither is there, f.vars stays unset and the description keeps its own.
  if (const CLI::Option* o = Given(cmd, "var")) {
    f.vars = o->results();
  } else if (S().cfg.IsSet("var")) {
    f.vars = S().cfg.GetStringSlice("var");
  }
  return f;
}

// The environment record as the line commands see it.
class Driver final : public Environment {
 public:
  explicit Driver(FullEnv& env) : env_(env) {}
  std::string WorkDir() const override { return env_.dirname; }
  Error Startup() override { return env_.Startup(); }
  Error Shutdown() override { return env_.Shutdown(); }
  vesk::utils::Result<std::string> ClientConfig(const std::string& name) override { return env_.ClientConfig(name); }

 private:
  // Not owned: the FullEnv must outlive the driver.
  FullEnv& env_;
};

// Steps shared by run and setup: the description, then the set-up.
// Null after a failure (already logged).
std::unique_ptr<FullEnv> prepare(config::Command& cmd, const std::string& path) {
  State& s = S();
  auto loaded = loadOptions(FlagsOf(cmd), path, s.log, s.logOutput);
  if (!loaded.ok()) return nullptr;
  Options& o = loaded->options;
  // The commands never take the database lock.
  o.NoDBLock = true;
  // emplace leaves a path the description already names, so the defaults only fill gaps.
  for (const auto& [name, bin] : DefaultBinaryPaths) o.BinaryPaths.emplace(name, bin);
  // Passwords are learnt before Init, so that whatever it logs already has them hidden.
  for (const auto& c : o.Ctl) s.redactor->Add(c.Password);
  // The clients' keys and passwords, as the runners will see them.
  for (const auto& entry : o.Clients) {
    for (const auto& item : applyVars(entry, o.Vars).items) {
      // Looks at the entry's own items only, and just at text values; the two key names must match
      // exactly.
      if (item.key.IsText() && item.value.IsText() && (item.key.scalar == "apikey" || item.key.scalar == "password")) {
        s.redactor->Add(item.value.scalar);
      }
    }
  }

  // Moves the options out of loaded, so o must not be used below this line.
  auto env = std::make_unique<FullEnv>(loaded->basename, std::move(o));
  env->log = s.log;
  if (auto dsn = env->getDsn(); dsn.ok()) {
    // Must come before the debug line, which prints the whole dsn.
    for (const auto& p : dsnPasswords(dsn.value())) s.redactor->Add(p);
    // Its password shows as "***", like everywhere else.
    s.log.Debug().Msgf("Database: {}", dsn.value());
  }
  if (Error err = env->Init()) {
    s.log.Error().Msgf("Could not init env: {}", err.message());
    return nullptr;
  }
  return env;
}

// Goes through the same preparation as run but never calls Startup; the environment is closed as
// soon as it is set up.
int veskFullenvSetup(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 1) return usage(cmd);
  std::unique_ptr<FullEnv> env = prepare(cmd, args[0]);
  if (!env) return 1;
  env->Close();
  return 0;
}

// What the line reader shares with the command's main task.
struct Session {
  // Declared before the driver, which refers to it, and therefore destroyed after it.
  std::unique_ptr<FullEnv> env;
  std::unique_ptr<Driver> driver;
  CommandGate gate;
  std::unique_ptr<StopSignal> stop;
  // Standard input, woken at the stop so that the reader ends.
  FdInput input{0};
};

// Prepares the environment, starts the reader on a thread of its own and waits for the stop, which
// comes from a signal or from the reader. The closing is done here and not by the reader, so both
// ways of stopping end in the same steps.
int veskFullenvRun(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 1) return usage(cmd);
  State& s = S();
  auto session = std::make_shared<Session>();
  session->env = prepare(cmd, args[0]);
  if (!session->env) return 1;
  session->driver = std::make_unique<Driver>(*session->env);
  session->stop =
      std::make_unique<StopSignal>(vesk::utils::ContextWithSignals(vesk::utils::Context::Background(), {SIGINT, SIGTERM}));

  if (s.cfg.GetBool("auto-startup")) {
    if (Error err = session->env->Startup()) {
      s.log.Error().Msgf("Error calling startup: {}", err.message());
      // No reader exists yet, so the environment can be closed without the gate.
      session->env->Close();
      return 1;
    }
  }

  // Scripts driving a batch run wait for this line before they signal.
  s.log.Info().Msgf("Fullenv ready: {}", session->env->dirname);

  std::thread reader;
  // In batch mode nobody reads commands, so a signal is the one thing that ends the wait below.
  if (!s.cfg.GetBool("batch")) {
    bool prompt = !s.cfg.GetBool("no-prompt");
    logger::Logger log = s.log;
    std::shared_ptr<const Redactor> redactor = s.redactor;
    // The thread holds its own share of the session and copies of the rest, so it does not depend
    // on this function's locals or on S().
    reader = std::thread([session, prompt, log, redactor] {
      std::istream in(&session->input);
      inputHandler(*session->driver, session->gate, *session->stop, prompt, in, std::cout, log,
                   [redactor](std::string text) { return redactor->Apply(std::move(text)); });
    });
  }

  session->stop->Wait();
  s.log.Info().Msgf("Stopping: {}", session->stop->Reason());
  // A reader waiting for input ends now; one running a command ends after
  // it, and the close waits for that command.
  session->input.Wake();
  // Closed before the join: Wake does not discard lines already buffered, and the closed gate
  // refuses those still left.
  session->gate.Close([&] { session->env->Close(); });
  // Needed because destroying a joinable thread ends the program; in batch mode there is none to
  // join.
  if (reader.joinable()) reader.join();
  return 0;
}

// Binds most flags to configuration keys, which initConfig and veskFullenvRun read later. It calls
// S(), so Execute must have set the state before.
void Build(config::Command& root) {
  State& s = S();
  CLI::App& app = root.app();
  version::InitFlags(root);
  config::BindTyped(s.cfg, "logging.debug", app.add_flag("-d,--debug")->description("Enable debug mode"),
                    config::Type::Bool);
  config::BindTyped(s.cfg, "logging.trace", app.add_flag("--trace")->description("Enable trace mode"),
                    config::Type::Bool);
  app.add_option("--dsn")->description("Postgres dsn");
  // Read from the command line only, as --dsn.
  app.add_option("--target")->description("Target directory (default to a directory in /tmp)");
  // Each --var takes exactly one value and may be repeated: "--var A=1 --var B=2 env.yaml" gives
  // two entries and leaves env.yaml as the argument.
  s.cfg.BindFlag("var", config::FlagOf(app.add_option("--var")
                                           ->description("Configuration variable value (KEY=value)")
                                           ->expected(1)
                                           ->allow_extra_args(false)
                                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)));
  // Without a subcommand the program just calls version::Cmd and succeeds.
  root.SetAction([](config::Command& cmd, const std::vector<std::string>&) {
    version::Cmd(cmd);
    return 0;
  });

  auto& run = root.AddCommand("run", "Run a fullenv", "Run a fullenv and interact on stdin/stdout");
  // The number of arguments is checked by the action itself, which prints the usage unless there
  // is exactly one.
  run.AcceptArgs();
  config::BindTyped(s.cfg, "no-prompt", run.app().add_flag("--no-prompt")->description("Disable the '>' prompt"),
                    config::Type::Bool);
  config::BindTyped(s.cfg, "batch", run.app().add_flag("--batch")->description("Enable the non-interactive mode"),
                    config::Type::Bool);
  config::BindTyped(s.cfg, "auto-startup",
                    run.app().add_flag("--auto-startup")->description("Auto startup the clients"), config::Type::Bool);
  run.SetAction(veskFullenvRun);

  auto& setup = root.AddCommand("setup", "Setup a fullenv directory");
  setup.AcceptArgs();
  setup.SetAction(veskFullenvSetup);
}

}  // namespace

// Trailing slashes go first, so "dir/env/" gives "env". The dot is looked for in the last element
// alone: "/a/b.c/env" stays "env", while "a.b.yaml" gives "a.b".
std::string Basename(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

vesk::utils::Result<Loaded> loadOptions(const LoadFlags& flags, const std::string& path, const logger::Logger& log,
                                        const std::shared_ptr<logger::Writer>& output) {
  auto opts = OptionsFromFile(path);
  if (!opts.ok()) {
    log.Error().Msgf("Could not load file: {}", opts.error().message());
    return opts.error();
  }
  Loaded l{Basename(path), std::move(opts.value())};
  if (flags.dsn) l.options.Dsn = *flags.dsn;
  if (flags.target) l.options.TargetDir = *flags.target;
  if (flags.vars) {
    // Collected apart from the options and moved in at the end, so names that only the description
    // has disappear.
    std::map<std::string, std::string> vars;
    for (const auto& entry : *flags.vars) {
      // Cut at the first "=": "C=x=y" sets C to "x=y", and "=e" sets the empty name to "e".
      auto eq = entry.find('=');
      if (eq == std::string::npos) {
        Error err = Error::New("Invalid 'var' entry: '" + entry + "'. Expects 'KEY=value'");
        log.Error().Msg(err.message());
        return err;
      }
      // Assignment, not insertion, so the later of two equal names wins.
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    l.options.Vars = std::move(vars);
  }
  l.options.Logger = log;
  l.options.LoggerOutput = output;
  return l;
}

int Execute(int argc, const char* const* argv) {
  State state;
  // Set before Build, which already uses S().
  g_state = &state;
  int status;
  {
    // The inner block destroys the command tree while the state it is bound to still exists.
    config::Command root("vesk-fullenv", "Vesk fullenv tests utility",
                         "Vesk fullenv tests utility\n\n"
                         "vesk-fullenv is a utility for setting up a full vesk environment from\n"
                         "a single configuration file.");
    Build(root);
    status = config::Execute(root, argc, argv, {initConfig}, &state.cfg);
  }
  std::cout.flush();
  g_state = nullptr;
  // Keeps the low eight bits: -1 becomes 255, and 256 would become 0.
  return status & 0xff;
}

}  // namespace vesk::fullenv::cmd
