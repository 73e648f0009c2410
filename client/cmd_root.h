#pragma once
// The root command layer shared by the programs built on the client library
// (vesk-client, vesk-http): one run's state, the root's persistent flags and
// the configuration step run before every command. A program gives what is
// its own in ProgramRoot:
//
//   client::Program g_program({"vesk-http", "short", "long", "config file...",
//                              &config::kVeskHTTPRules, Build, nullptr});
//   int Execute(int argc, const char* const* argv) { return g_program.Execute(argc, argv); }
#include <memory>
#include <string>

#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "config/config.h"
#include "utils/error.h"

namespace vesk::config {
class Command;
struct ProgramRules;
}  // namespace vesk::config

namespace vesk::client {

// One run's program-wide state, set before the command runs.
struct ProgramState {
  config::Config cfg;
  logger::Logger log;
  std::shared_ptr<logger::Writer> logOutput;
  std::string cfgFile;  // --config
};

// What sets one program apart.
struct ProgramRoot {
  const char* name;  // the root's use, ClientName and the logger's "app"
  const char* short_help;
  const char* long_help;
  const char* config_help;  // of --config
  const config::ProgramRules* rules;
  // Adds the program's commands and flags under the shared root.
  void (*build)(config::Command& root, ProgramState& s);
  // The configuration file could not be read (the logger exists by then);
  // null: go on without it, saying nothing.
  void (*read_failed)(ProgramState& s, const vesk::utils::Error& err);
};

class Program {
 public:
  constexpr explicit Program(const ProgramRoot& root) : root_(root) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the command line with a fresh state; gives the exit status
  // (0..255, -1 being 255). Sets ClientName and ClientVersion first.
  int Execute(int argc, const char* const* argv);
  // The state of the run in progress; std::logic_error outside one.
  ProgramState& State() const;

 private:
  void AddRootFlags(config::Command& root, ProgramState& s) const;
  void InitConfig(ProgramState& s) const;

  ProgramRoot root_;
  ProgramState* state_ = nullptr;
};

// The "renew-cert" command, alike in every program: do_register(newkey,
// renew) with renew on gives its exit status.
void AddRenewCertCommand(config::Command& root, int (*do_register)(bool newkey, bool renew));

// The directory part of a path, "." when it has none.
std::string DirOf(const std::string& path);

}  // namespace vesk::client
