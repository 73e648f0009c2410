// The command tree, what the configuration step does of this program's own,
// and the client factory; the root and its flags are client/cmd_root's.
#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <iostream>

#include "client/client.h"
#include "client/cmd/cmd.h"
#include "client/cmd_root.h"
#include "client/options.h"
#include "client/tls_options.h"
#include "config/command.h"
#include "config/programs.h"

namespace vesk::client::cmd {

namespace {

// Defines the client's subcommands and builds the Client they work with. Build hangs the commands
// on the root, and their actions pass the parsed flags to the do functions. Those functions come
// back here for GetClient, Config, Logger and LoggerOutput, which all reach the one ProgramState
// held by g_program. GetClient turns that state's configuration and TLS files into options,
// adjusts the certificate and the actors to the caller's needs, and reports a problem as an error
// value instead of printing it.
void Build(config::Command& root, ProgramState& s);

// A missing file is only told: the commands that need one refuse to run.
void ReadFailed(ProgramState& s, const vesk::utils::Error& err) {
  // The two "not found" errors are told apart by kind: the first is matched by type, the second by
  // value. The second names the path in s.cfgFile, since there a definite file was asked for.
  if (err.As<config::ConfigFileNotFoundError>() != nullptr) {
    s.log.Info().Msg("Configuration file not found. May create one in './vesk-client.yaml'");
  } else if (err.Is(config::ErrConfigFileNotExist)) {
    s.log.Info().Msgf("Configuration file not found. You can create one in '{}'", s.cfgFile);
  } else {
    s.log.Debug().Msgf("{}", err.message());
    s.log.Fatal().Msgf("Could not read configuration file. Error was '{}'", err.message());
  }
}

// Build is handed over before its definition, hence the declaration above. The object has static
// storage, so the references returned by the accessors below stay valid while commands run.
Program g_program({"vesk-client", "Vesk client utility",
                   "Vesk client utility\n\nvesk-client is a utility for managing a vesk client.",
                   "config file (default is ./vesk-client.yaml)", &config::kVeskClientRules, Build, ReadFailed});

ProgramState& S() { return g_program.State(); }

// 1 or 2 positional arguments, else the usage and status 1.
int CheckEmitterArgs(config::Command& cmd, const std::vector<std::string>& args) {
  // Zero means "go on", and anything else is the exit status the action returns. The emit and
  // request actions rely on this check before they read args[0].
  if (args.size() == 1 || args.size() == 2) return 0;
  try {
    // The usage goes to standard error because standard output is kept for results. A failure to
    // format it changes nothing in the returned status.
    std::cerr << cmd.UsageString();
    std::cerr.flush();
  } catch (const std::exception& e) {
    std::cout << "Error printing usage: " << e.what() << "\n";
  }
  return 1;
}

void Build(config::Command& root, ProgramState& s) {
  auto& reg = root.AddCommand(
      "register", "Generate a CSR and ask Vesk for a registration.",
      "Generate a Certificate Signing Request then send it over to Vesk through the\n"
      "unencrypted \"registration\" channel. This vesk-client will only be allowed to send\n"
      "Vesk actual commands once accepted on the Vesk side.\n"
      "This command also outputs the command one has to run on the Vesk side to accept\n"
      "the registration request.");
  // The flag is bound to a configuration key instead of being passed on: doRegister takes no host
  // name and reads "hostname" from Config() when it creates the CSR.
  s.cfg.BindFlag("hostname", config::FlagOf(reg.app()
                                               .add_option("-n,--hostname")
                                               ->description("the hostname your client will use when connecting to the bus")
                                               ->default_val("localhost")));
  // The arguments are newkey and renew, both off for a plain registration. The renewal command
  // below is given the same function.
  reg.SetAction([](config::Command&, const std::vector<std::string>&) { return doRegister(false, false); });

  AddRenewCertCommand(root, doRegister);

  auto& serve = root.AddCommand("serve", "Start & serve the configured actors");
  serve.SetAction([](config::Command&, const std::vector<std::string>&) { return doServe(); });

  auto& emit = root.AddCommand("emit", "Emit arbitrary data with an emitter");
  emit.AcceptArgs();
  emit.app().add_option("-i,--input")->description("input file. Default is stdin ('-')")->default_val("-");
  emit.app().add_flag("-w,--wait")->description("wait for the end of the process and print its state");
  // The check must come first: with no positional argument, args[0] would read past the end of an
  // empty vector.
  emit.SetAction([](config::Command& cmd, const std::vector<std::string>& args) {
    if (int st = CheckEmitterArgs(cmd, args)) return st;
    return doEmit(args[0], cmd.FlagString("input"), cmd.FlagBool("wait"));
  });

  auto& request = root.AddCommand("request", "Run a request with an emitter and wait for the response");
  request.AcceptArgs();
  request.app().add_option("-i,--input")->description("input file. Default is stdin ('-')")->default_val("-");
  request.app().add_option("-o,--output")->description("output file. Default is stdout ('-')")->default_val("-");
  request.app().add_flag("--indent")->description("indent the output file");
  request.SetAction([](config::Command& cmd, const std::vector<std::string>& args) {
    if (int st = CheckEmitterArgs(cmd, args)) return st;
    return doRequest(args[0], cmd.FlagString("input"), cmd.FlagString("output"), cmd.FlagBool("indent"));
  });
}

}  // namespace

config::Config& Config() { return S().cfg; }
const logger::Logger& Logger() { return S().log; }
const std::shared_ptr<logger::Writer>& LoggerOutput() { return S().logOutput; }

// The short form leaves services and unless_certified at their declared defaults.
vesk::utils::Result<std::shared_ptr<Client>> GetClient(bool anonymous) { return GetClient(anonymous, nullptr); }

vesk::utils::Result<std::shared_ptr<Client>> GetClient(bool anonymous, TLSOptions* loaded, bool services,
                                                       bool unless_certified) {
  config::Config& cfg = Config();
  const logger::Logger& log = Logger();
  const std::string& file = cfg.ConfigFileUsed();
  // The directory of the file and the names of the TLS entries are derived from this path below,
  // so nothing can go on without it.
  if (file.empty()) return vesk::utils::Error::New("You must use a configuration file");
  auto saver = LoadTLSOptionFiles(cfg, file, log);
  if (!saver.ok()) return saver.error();
  auto opts = COptionsFromConfig(cfg, vesk::Account::ACTOR, DirOf(file), log);
  if (!opts.ok()) return opts.error();
  opts->TLS.TLSSaver = saver.value();
  opts->TLS.RootCAOrigin = TLSEntryLocation(cfg, file, "tls.rootca");
  // The copy is taken before the certificate is cleared on the next line. doRegister needs the
  // full previous material to restore it after a refused renewal.
  if (loaded != nullptr) *loaded = opts->TLS;
  // An anonymous client loses its certificate unless unless_certified is set and there is one to
  // keep. For instance, register passes true and stays certified once the account is accepted,
  // while a renewal passes false and connects without it.
  if (anonymous && !(unless_certified && !opts->TLS.Certificate.empty())) opts->TLS.Certificate.clear();
  // Without a certificate the daemon admits the connection but lets it do
  // nothing an actor does: say why, before a refusal of the bus would.
  if (!anonymous) {
    if (auto err = MissingCertificate(*opts, TLSEntryLocation(cfg, file, "tls.certificate"), "vesk-client")) return err;
  }
  // Resetting the service keeps the actor in the list but gives it nothing to run, which is what
  // the one-shot emit and request commands ask for.
  if (!services) {
    for (auto& a : opts->ActorList) a.Service = ServiceOptions{};
  }
  return NewClient(LoggerOutput(), std::move(opts.value()), log);
}

int Execute(int argc, const char* const* argv) { return g_program.Execute(argc, argv); }

}  // namespace vesk::client::cmd
