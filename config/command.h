#pragma once
// Command trees on CLI11 in the programs' common shape: nested commands,
// flags of a command valid for every command under it, group commands that
// print their help, a check run before an action, and the exit statuses
// (a parser error exits with -1, that is 255).
//
//   Command root("veskd", "vesk main command", "long help...");
//   auto& key = root.AddCommand("key", "Manage private keys used by this program.");
//   auto& gen = key.AddCommand("generate", "Generate private keys.");
//   gen.SetAction([](Command& c, const std::vector<std::string>&) { return 0; });
//   cfg.BindFlag("debug", FlagOf(root.app().add_flag("--debug", "...")));
//   return Execute(root, argc, argv, {initConfig});
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vesk::config {

// The store's view of a CLI11 option: given or not, last value, default
// (a switch without a default counts "false").
std::shared_ptr<FlagSource> FlagOf(const CLI::Option* opt);

// Binds the option to key and declares the key's type (Config::SetType):
// a value given on the command line that does not read as the type is a
// parser error; one from the file or the environment is reported by
// Config::CheckTypes.
void BindTyped(Config& cfg, std::string_view key, CLI::Option* opt, Type type);

// A value given to the option that does not read as the type is a parser
// error naming the flag and the value (the option keeps its text).
void CheckValue(CLI::Option* opt, Type type);

// An empty value given to the option is a parser error: for a filter, an
// empty text would select everything.
void RefuseEmpty(CLI::Option* opt);

class Command {
 public:
  // Returns the exit status.
  using Action = std::function<int(Command& cmd, const std::vector<std::string>& args)>;
  // Returns 0 to go on, else the exit status.
  using Check = std::function<int(Command& cmd)>;

  // The root command; `use` is its use line (the first word is the name).
  Command(std::string use, std::string short_help, std::string long_help = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& AddCommand(std::string use, std::string short_help, std::string long_help = {});
  void SetAction(Action action) { action_ = std::move(action); }
  void SetCheck(Check check) { check_ = std::move(check); }
  // Lets the command take positional arguments (given to the action).
  void AcceptArgs();

  CLI::App& app() { return *app_; }
  const CLI::App& app() const { return *app_; }
  const std::string& Use() const { return use_; }
  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  Command* Parent() const { return parent_; }
  bool Runnable() const { return static_cast<bool>(action_); }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // "veskd cert generate".
  std::string CommandPath() const;
  // "veskd [flags]": the path, and " [flags]" when the command has flags.
  std::string UseLine() const;
  // The usage block (no long description) and the whole help.
  std::string UsageString() const;
  std::string HelpString() const;
  // The option of a flag of this command or of a command above it.
  const CLI::Option* Flag(const std::string& name) const;
  // A switch's value: true when given (and not set to false).
  bool FlagBool(const std::string& name) const;
  // The text of a flag: its last value when given, else its default.
  std::string FlagString(const std::string& name) const;

 private:
  friend int Execute(Command&, int, const char* const*, const std::vector<std::function<void()>>&, const Config*);
  Command(Command* parent, CLI::App* app, std::string use, std::string short_help, std::string long_help);
  static std::string FirstWord(const std::string& use);

  std::unique_ptr<CLI::App> owned_app_;  // the root's
  CLI::App* app_ = nullptr;
  Command* parent_ = nullptr;
  std::string use_, name_, short_, long_;
  Action action_;
  Check check_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Command>> children_;
};

// Parses the arguments and runs the chosen command:
// - help asked (-h, --help): the help on standard output, status 0;
// - parser failure: "Error: <message>" and the usage on standard error, the
//   message again alone on a line of standard output, status 255;
// - a command without an action: its help on standard output, status 0;
// - otherwise the initializers in order, then (when `typed` is given) its
//   Config::CheckKeys and CheckTypes, a failure of which is reported as a parser
//   failure; the check of the nearest command at or above the chosen one
//   that has one, then the action.
// A switch given a value that is not a boolean ("--yes=maybe") is a parser
// failure in every command.
int Execute(Command& root, int argc, const char* const* argv,
            const std::vector<std::function<void()>>& initializers = {}, const Config* typed = nullptr);

}  // namespace vesk::config
