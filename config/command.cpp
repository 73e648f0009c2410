/*
 * Builds trees of commands on CLI11, ties their options to a Config and runs the command picked on
 * the command line. Each Command wraps one CLI::App; the root owns its app and installs one
 * HelpFormatter, whose map leads from an app back to its Command, both for printing help and for
 * finding the chosen command. Execute adds the switch checks, splits empty values, parses, runs
 * the initializers, checks the configuration, then calls the nearest check and the action. Options
 * and their validators must therefore be in place before Execute, and the tree must outlive the
 * option pointers taken from it.
 */
#include "config/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace vesk::config {

namespace {

// Holds a borrowed option, so the CLI::App that owns it must live as long as the Config it is
// bound to. Nothing is cached: a flag bound before parsing shows the parsed values afterwards.
class OptionFlag final : public FlagSource {
 public:
  explicit OptionFlag(const CLI::Option* opt) : opt_(opt) {}
  bool Changed() const override { return opt_->count() > 0; }
  std::string Value() const override {
    const auto& r = opt_->results();
    // The last occurrence wins: "--expire 1d --expire 2d" reads as "2d".
    return r.empty() ? std::string() : r.back();
  }
  std::optional<std::string> Default() const override {
    std::string d = opt_->get_default_str();
    // An expected maximum of 0 marks a switch, which can be given without a value; the rest of the
    // code uses the same test.
    if (d.empty() && opt_->get_expected_max() == 0) return std::string("false");
    if (d.empty()) return std::nullopt;
    return d;
  }

 private:
  const CLI::Option* opt_;
};

std::string TypeWord(const CLI::Option* o) {
  if (o->get_expected_max() == 0) return "";
  std::string t = o->get_type_name();
  if (t == "INT" || t == "UINT") return "int";
  if (t == "FLOAT") return "float";
  return "string";
}

std::string FlagNames(const CLI::Option* o) {
  std::string s;
  auto shorts = o->get_snames();
  // The four blanks are as wide as "-h, ", so long names line up whether or not there is a short
  // one.
  s += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  auto longs = o->get_lnames();
  if (!longs.empty()) s += "--" + longs.front();
  std::string t = TypeWord(o);
  if (!t.empty()) s += " " + t;
  return s;
}

// Works in two passes, since the padding depends on the widest name. With "    --cert-dir string"
// (21 characters) as the widest, "-h, --help" (10) is followed by 14 blanks and descriptions start
// at column 26, counted from 0.
void FlagLines(std::ostringstream& out, const std::vector<const CLI::Option*>& opts, const std::string& cmd_name) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const CLI::Option* o : opts) {
    // Positionals and options with an empty group stay out of the help; AcceptArgs relies on this.
    if (o->get_positional() || o->get_group().empty()) continue;
    std::string names = FlagNames(o);
    std::string desc = o->get_description();
    if (o->get_lnames() == std::vector<std::string>{"help"}) desc = "help for " + cmd_name;
    std::string d = o->get_default_str();
    if (!d.empty() && d != "false" && d != "0") {
      desc += TypeWord(o) == "string" ? " (default \"" + d + "\")" : " (default " + d + ")";
    }
    width = std::max(width, names.size());
    rows.emplace_back(std::move(names), std::move(desc));
  }
  for (const auto& [names, desc] : rows) {
    out << "  " << names << std::string(width - names.size() + 3, ' ');
    // Continuation lines of a long description line up under its start.
    std::string pad(2 + width + 3, ' ');
    for (char c : desc) {
      out << c;
      if (c == '\n') out << pad;
    }
    out << "\n";
  }
}

// Looks at the parents too, because a command accepts their flags even when it has none itself.
bool HasFlags(const CLI::App& app) {
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) {
    for (const CLI::Option* o : a->get_options()) {
      if (!o->get_positional() && !o->get_group().empty()) return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<FlagSource> FlagOf(const CLI::Option* opt) { return std::make_shared<OptionFlag>(opt); }

void BindTyped(Config& cfg, std::string_view key, CLI::Option* opt, Type type) {
  cfg.BindFlag(key, FlagOf(opt));
  cfg.SetType(key, type);
  // The parser converts the values of typed targets itself; texts that
  // stand for another type are checked here.
  if (opt->get_expected_max() == 0) return;
  CheckValue(opt, type);
}

namespace {
// Calls the same parsers as the Config getters, so the command line and the other sources accept
// the same texts. A text that reads gives an empty Error, as does Type::Text.
utils::Error ValueError(Type type, const std::string& text) {
  switch (type) {
    case Type::Bool:
      return ParseBool(text).error();
    case Type::Int:
      return ParseInt(text).error();
    case Type::Float:
      return ParseFloat(text).error();
    case Type::Duration:
      return ParseDurationValue(text).error();
    case Type::Text:
      break;
  }
  return {};
}
}  // namespace

void CheckValue(CLI::Option* opt, Type type) {
  if (type == Type::Text) return;
  // For CLI11 an empty string means the value is accepted. The type is captured by value because
  // the validator runs during parsing, long after this call has returned.
  opt->check(CLI::Validator(
      [type](std::string& text) -> std::string {
        utils::Error err = ValueError(type, text);
        return err ? err.message() : std::string();
      },
      "", ""));
}

namespace {
// Name of the validator that RefuseEmpty attaches. It doubles as the mark by which RefusesEmpty
// recognizes such options.
constexpr const char* kNonEmpty = "non-empty";

bool RefusesEmpty(CLI::Option* o) {
  try {
    // CLI11 reports an unknown validator name by throwing, so the exception is the ordinary "no"
    // here.
    return o->get_validator(kNonEmpty) != nullptr;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

// The long names of the options of the tree that refuse an empty value.
void NonEmptyNames(CLI::App& app, std::set<std::string>& names) {
  for (CLI::Option* o : app.get_options()) {
    if (!RefusesEmpty(o)) continue;
    for (const auto& n : o->get_lnames()) names.insert(n);
  }
  // With a filter argument, even an empty one, get_subcommands lists the defined sub-commands;
  // without an argument it lists those selected by the parse, of which there are none yet. The
  // names of the whole tree land in one set, so an argument is split whatever command it belongs
  // to.
  for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>())) NonEmptyNames(*sub, names);
}

// The parser reads "--name=" as a name whose value is the next argument,
// or none: for the options that refuse an empty value it is made
// "--name" "" so that the empty value is seen.
std::vector<std::string> SplitEmptyValues(CLI::App& app, int argc, const char* const* argv) {
  std::set<std::string> names;
  NonEmptyNames(app, names);
  std::vector<std::string> args;
  bool rest = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // After a bare "--" the arguments are positional, and one that looks like "--name=" must stay
    // whole.
    rest = rest || a == "--";
    // For "--filter=" (9 characters) the name looked up is the 6 characters from position 2,
    // "filter", and the argument becomes "--filter" followed by an empty one.
    if (!rest && a.size() > 3 && a.starts_with("--") && a.back() == '=' &&
        names.count(a.substr(2, a.size() - 3)) != 0) {
      args.push_back(a.substr(0, a.size() - 1));
      args.emplace_back();
      continue;
    }
    args.push_back(std::move(a));
  }
  return args;
}
}  // namespace

// The validator must carry the name kNonEmpty: without it SplitEmptyValues would leave "--name="
// alone and the parser would take the next argument as the value.
void RefuseEmpty(CLI::Option* opt) {
  opt->check(CLI::Validator(
      [](std::string& text) -> std::string { return text.empty() ? "empty value \"\"" : std::string(); }, "",
      kNonEmpty));
}

namespace {
// Every switch of the tree reads its value as a boolean ("--yes=maybe" is
// refused, not taken as false).
void CheckSwitches(CLI::App& app) {
  for (CLI::Option* o : app.get_options()) {
    if (o->get_positional() || o->get_expected_max() != 0) continue;
    // The help switches make the parser stop and throw, so their value is not read as a boolean.
    if (o == app.get_help_ptr() || o == app.get_help_all_ptr()) continue;
    CheckValue(o, Type::Bool);
  }
  for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>())) CheckSwitches(*sub);
}
}  // namespace

// The help in the programs' usual layout: description, usage lines, the
// sub-commands, the command's own flags and those of the commands above.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  // CLI11 hands a formatter just the CLI::App; this finds the Command that belongs to it. The
  // pointers are not owned, and the Command constructor and AddCommand fill the map.
  std::map<const CLI::App*, const Command*> commands;

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    auto it = commands.find(app);
    if (it == commands.end()) return app->get_description() + "\n";
    const Command& c = *it->second;
    std::ostringstream out;
    // In Sub mode the description is left out and the usage block stands alone.
    if (mode != CLI::AppFormatMode::Sub) {
      const std::string& desc = c.Long().empty() ? c.Short() : c.Long();
      if (!desc.empty()) out << desc << "\n\n";
    }
    out << Usage(c);
    return out.str();
  }

  // Also printed by itself after an error, through UsageString, so it must not contain the
  // description.
  std::string Usage(const Command& c) const {
    std::ostringstream out;
    out << "Usage:\n";
    if (c.Runnable()) out << "  " << c.UseLine() << "\n";
    if (!c.Children().empty()) out << "  " << c.CommandPath() << " [command]\n";
    if (!c.Children().empty()) {
      out << "\nAvailable Commands:\n";
      size_t w = 0;
      for (const auto& ch : c.Children()) w = std::max(w, ch->Name().size());
      // The name column is at least 11 wide: "generate" (8) gets 4 blanks before its text.
      w = std::max<size_t>(w, 11);
      for (const auto& ch : c.Children()) {
        out << "  " << ch->Name() << std::string(w - ch->Name().size() + 1, ' ') << ch->Short() << "\n";
      }
    }
    std::vector<const CLI::Option*> local = c.app().get_options();
    out << "\nFlags:\n";
    FlagLines(out, local, c.Name());
    std::vector<const CLI::Option*> global;
    for (const CLI::App* a = c.app().get_parent(); a != nullptr; a = a->get_parent()) {
      for (const CLI::Option* o : a->get_options()) {
        // The parents' help flags are dropped, as the command lists its own under "Flags:".
        if (o->get_lnames() != std::vector<std::string>{"help"}) global.push_back(o);
      }
    }
    if (!global.empty()) {
      out << "\nGlobal Flags:\n";
      FlagLines(out, global, c.Name());
    }
    if (!c.Children().empty()) {
      out << "\nUse \"" << c.CommandPath() << " [command] --help\" for more information about a command.\n";
    }
    return out.str();
  }
};

namespace {
HelpFormatter& FormatterOf(const CLI::App& app) {
  // The cast is unchecked. It holds because the root installs a HelpFormatter and CLI11 passes a
  // parent's formatter on to new sub-commands; giving an app of the tree another formatter would
  // break it.
  return *std::static_pointer_cast<HelpFormatter>(const_cast<CLI::App&>(app).get_formatter());
}
}  // namespace

std::string Command::FirstWord(const std::string& use) {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

Command::Command(std::string use, std::string short_help, std::string long_help)
    : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {
  name_ = FirstWord(use_);
  owned_app_ = std::make_unique<CLI::App>(short_, name_);
  app_ = owned_app_.get();
  // Flags of a command are valid on every command under it.
  app_->fallthrough();
  auto fmt = std::make_shared<HelpFormatter>();
  // The map keeps the address of this object, one reason why a Command cannot be copied.
  fmt->commands[app_] = this;
  app_->formatter(fmt);
}

// For sub-commands: the app belongs to the parent's CLI::App, so owned_app_ stays null.
Command::Command(Command* parent, CLI::App* app, std::string use, std::string short_help, std::string long_help)
    : app_(app), parent_(parent), use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {
  name_ = FirstWord(use_);
}

// Defined here because the header just declares CLI::App, and deleting owned_app_ needs the whole
// type.
Command::~Command() = default;

Command& Command::AddCommand(std::string use, std::string short_help, std::string long_help) {
  // Must come before the next statement, which moves the strings away.
  CLI::App* sub = app_->add_subcommand(FirstWord(use), short_help);
  children_.push_back(std::unique_ptr<Command>(
      new Command(this, sub, std::move(use), std::move(short_help), std::move(long_help))));
  FormatterOf(*app_).commands[sub] = children_.back().get();
  // The reference stays valid when more commands are added, since the vector moves the pointers
  // and not the Commands.
  return *children_.back();
}

// Without this positional, an extra argument is a parser error. The empty group hides it from the
// help and from HasFlags.
void Command::AcceptArgs() { app_->add_option("args", args_)->group(""); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + name_ : name_;
}

std::string Command::UseLine() const {
  std::string path = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  if (HasFlags(*app_)) path += " [flags]";
  return path;
}

std::string Command::UsageString() const { return FormatterOf(*app_).Usage(*this); }
// Goes through CLI11, which calls back HelpFormatter::make_help.
std::string Command::HelpString() const { return app_->help(); }

// Searches from this command upwards, so a command's own flag hides one of the same name above it.
// Gives null when no command on the way has the name.
const CLI::Option* Command::Flag(const std::string& name) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const CLI::Option* o : c->app_->get_options()) {
      if (o->check_lname(name)) return o;
    }
  }
  return nullptr;
}

bool Command::FlagBool(const std::string& name) const {
  const CLI::Option* o = Flag(name);
  if (o == nullptr || o->count() == 0) return false;
  // The last value counts: "--debug --debug=false" is false. A default set on the switch is not
  // looked at.
  auto r = ParseBool(o->results().back());
  return r ? *r : false;
}

std::string Command::FlagString(const std::string& name) const {
  const CLI::Option* o = Flag(name);
  if (o == nullptr) return {};
  if (o->count() > 0) return o->results().back();
  return o->get_default_str();
}

int Execute(Command& root, int argc, const char* const* argv, const std::vector<std::function<void()>>& initializers,
            const Config* typed) {
  CLI::App& app = root.app();
  // Has to precede the parse, which is when validators run.
  CheckSwitches(app);
  // Follows the sub-commands the parser selected. After a failed parse it ends at the last one
  // reached, so the usage shown is that of the command being typed.
  auto deepest = [&]() {
    Command* c = &root;
    for (;;) {
      auto subs = c->app().get_subcommands();
      if (subs.empty()) return c;
      auto it = FormatterOf(app).commands.find(subs.front());
      if (it == FormatterOf(app).commands.end()) return c;
      c = const_cast<Command*>(it->second);
    }
  };
  // CLI11 derives its two help exceptions from ParseError, so their handlers must stand before the
  // general one; otherwise asking for help would end as an error with 255.
  try {
    std::vector<std::string> args = SplitEmptyValues(app, argc, argv);
    // The parser takes them from the last.
    std::reverse(args.begin(), args.end());
    app.parse(std::move(args));
  } catch (const CLI::CallForHelp&) {
    std::cout << deepest()->HelpString() << std::flush;
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << deepest()->HelpString() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << deepest()->UsageString() << "\n" << std::flush;
    std::cout << e.what() << std::endl;
    return 255;
  }
  Command* chosen = deepest();
  // Decided before the initializers run, so showing a group's help does not depend on the
  // configuration.
  if (!chosen->Runnable()) {
    std::cout << chosen->HelpString() << std::flush;
    return 0;
  }
  // Runs after the parse so that initializers can use flag values, such as a directory to read the
  // configuration from.
  for (const auto& init : initializers) init();
  if (typed != nullptr) {
    utils::Error err = typed->CheckKeys();
    if (!err) err = typed->CheckTypes();
    if (err) {
      std::cerr << "Error: " << err.message() << "\n" << chosen->UsageString() << "\n" << std::flush;
      std::cout << err.message() << std::endl;
      return 255;
    }
  }
  for (Command* c = chosen; c != nullptr; c = c->Parent()) {
    if (c->check_) {
      // The check receives the chosen command, not the one it was set on. The walk ends at the
      // first check found, so a check nearer to the command replaces those above it.
      if (int st = c->check_(*chosen); st != 0) return st;
      break;
    }
  }
  return chosen->action_(*chosen, chosen->args_);
}

}  // namespace vesk::config
