#pragma once
// What every veskctl command shares: the program-wide state set up before
// the command runs (configuration, logger), the command registry, the
// client factory, the exit function and the small output helpers.
//
// A command file registers its builder, which adds its commands under the
// parent given by path ("" is the root; a known group such as "account" is
// made on first use):
//
//   namespace vesk::veskctl {
//   namespace {
//   void Build(config::Command& account) {
//     auto& list = account.AddCommand("list", "List accounts.");
//     list.SetAction([](config::Command& cmd, const std::vector<std::string>&) { ...; return 0; });
//   }
//   VESKCTL_COMMANDS("account", "list", Build);
//   }  // namespace
//   }  // namespace vesk::veskctl
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "config/config.h"
#include "utils/error.h"
#include "utils/io.h"

namespace vesk::config {
class Command;
}
namespace vesk::client {
class Client;
}
namespace vesk::control {
class StorageStat;
}

namespace vesk::veskctl {

// Runs the command line; gives the exit status (0..255).
int Execute(int argc, const char* const* argv);

// ---- Command registry
using CommandBuilder = void (*)(config::Command& parent);
// Builders run once per Execute: those under the root with the groups, in
// the order of their names (the help lists them so), then the deeper ones
// by parent and name. `name` is the command the builder adds.
bool RegisterCommands(std::string_view parent, std::string_view name, CommandBuilder build);
#define VESKCTL_CONCAT2(a, b) a##b
#define VESKCTL_CONCAT(a, b) VESKCTL_CONCAT2(a, b)
#define VESKCTL_COMMANDS(parent, name, build) \
  [[maybe_unused]] const bool VESKCTL_CONCAT(veskctl_registered_, __COUNTER__) = \
      ::vesk::veskctl::RegisterCommands(parent, name, build)

// ---- Program-wide state (valid while Execute runs)
config::Config& Config();
const logger::Logger& Logger();
const std::shared_ptr<logger::Writer>& LoggerOutput();
// The value of --config (the last one given); empty when not given.
const std::string& CfgFile();

// ---- Exit
// Ends the program with the status (-1 is 255) once the command's stack has
// unwound. Call it from the command's own thread only.
[[noreturn]] void Exit(int status);
// What Exit throws; Execute catches it. Not a std::exception, so that no
// handler of ordinary failures takes it.
struct ExitRequest {
  int status;
};

// ---- Clients
// "no NATS URL configured": the client of a command that calls the daemon
// has no connection since its NATS URL is empty.
extern const utils::Error ErrNoNatsURL;
// A USER client from the configuration, connected when the NATS URL is not
// empty (an empty URL gives an unconnected client, for the commands that
// need no daemon). With forRegistration its certificate is left out.
// A connection failure is returned, for the command to log once.
utils::Result<std::shared_ptr<client::Client>> GetClient(bool forRegistration);
// GetClient(false), and ErrNoNatsURL when it gives an unconnected client;
// without a certificate (nor a password or session) the error says whether
// the registration is pending or where the certificate was looked for.
utils::Result<std::shared_ptr<client::Client>> GetConnectedClient();
// GetConnectedClient, or on failure "Cannot connect to the NATS server: %s"
// logged and the program ended with status 1.
std::shared_ptr<client::Client> MustGetConnectedClient();

// ---- Output helpers
// Prints the command's usage on standard error and ends the program with
// status 1.
[[noreturn]] void usage(config::Command& cmd);

// Argument checks of an action, reported as the parser reports its own
// errors: "Error: <text>" and the usage on standard error, the text alone
// on standard output; they give 0 when the arguments fit, else 255.
//   if (int st = ExactArgs(cmd, args, 1)) return st;  // "accepts 1 arg(s), received 2"
int ArgsError(config::Command& cmd, std::string_view text);
int ExactArgs(config::Command& cmd, const std::vector<std::string>& args, size_t n);
int MaximumNArgs(config::Command& cmd, const std::vector<std::string>& args, size_t n);  // "accepts at most ..."
int RangeArgs(config::Command& cmd, const std::vector<std::string>& args, size_t min, size_t max);
// No argument: the first one reads as an unknown command.
int NoArgs(config::Command& cmd, const std::vector<std::string>& args);

// Asks the question (with " (yes/NO): ") and reads one word: "y"/"yes" are
// yes, "n"/"no" and an empty line are no, another word asks again; end of
// input or two words end the program with status 1.
bool askForConfirmation(std::string_view question);
bool askForConfirmation(std::string_view question, std::istream& in, std::ostream& out, std::ostream& err);

// A progress line for a person: each update rewrites the line after a
// carriage return, on standard error and only when that is a terminal, so
// that neither a redirected result nor a log file ever holds it.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted = true);
  // The stream and whether it is a terminal given (tests).
  ProgressLine(bool wanted, std::ostream& out, bool terminal);
  ~ProgressLine() { End(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  bool On() const { return on_; }
  void Show(std::string_view text);
  // Ends the line once something was shown.
  void End();

 private:
  std::ostream* out_;
  bool on_;
  size_t shown_ = 0;  // the length of the text on the line, 0 for none
};

// Writes every line with the indent before it; a line cut across writes is
// indented once. The count taken leaves the indents out.
class IndentWriter final : public utils::Writer {
 public:
  IndentWriter(utils::Writer& out, std::string indent) : out_(out), indent_(std::move(indent)) {}
  utils::IOResult Write(std::string_view p) override;

 private:
  utils::Writer& out_;
  std::string indent_;
  bool linestarted_ = false;
};
std::string IndentString(std::string_view text, std::string_view indent);

// Four lines per entry (name, implementation, count, estimated size),
// blocks parted by an empty line.
std::string FmtStorageStat(const control::StorageStat& stat);

}  // namespace vesk::veskctl
