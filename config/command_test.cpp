/*
 * Tests Command and Execute through a small tree whose actions, check and initializer append to a
 * trail, so that both the order of the calls and the values they saw can be compared. Runs that
 * should fail or print help capture the output streams and expect an empty trail, which shows that
 * nothing was called. Most tests drive the tree through Tree::Run; the one for unreadable values
 * calls Execute itself, because it also passes a Config.
 */
#include "config/command.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <map>
#include <optional>

namespace vesk::config {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// root (action) -> group "key" (check) -> "generate" (action, own flag)
struct Tree {
  Command root{"veskd", "vesk main command", "You certainly want to use one of our sub-commands"};
  Command* key = nullptr;
  Command* gen = nullptr;
  std::vector<std::string> trail;
  // What the check returns; a value other than 0 makes Execute stop with that status.
  int check_status = 0;

  // The callbacks capture this, so a Tree must stay where it was built.
  Tree() {
    root.app().add_option("--cert-dir", "The directory");
    root.app().add_flag("--debug")->description("Enable debugging");
    root.SetAction([this](Command&, const std::vector<std::string>&) {
      trail.push_back("root");
      return 0;
    });
    key = &root.AddCommand("key", "Manage private keys used by this program.");
    key->SetCheck([this](Command& c) {
      trail.push_back("check:" + c.Name());
      return check_status;
    });
    gen = &key->AddCommand("generate", "Generate private keys.", "Makes the two keys.");
    gen->app().add_option("--expire", "expiry")->default_str("1y");
    gen->SetAction([this](Command& c, const std::vector<std::string>&) {
      trail.push_back("gen:" + c.FlagString("cert-dir") + ":" + c.FlagString("expire") + ":" +
                      (c.FlagBool("debug") ? "debug" : "quiet"));
      // A status other than 0 and 255 shows that the action's own result reaches the caller.
      return 7;
    });
  }
  int Run(std::vector<const char*> args) {
    // Execute skips the first argument as the program name, so one has to be put in front.
    args.insert(args.begin(), "veskd");
    return Execute(root, static_cast<int>(args.size()), args.data(), {[this] { trail.push_back("init"); }});
  }
};

TEST(Execute, RunsInitializersThenTheNearestCheckThenTheAction) {
  Tree t;
  EXPECT_EQ(t.Run({"key", "generate", "--cert-dir", "/c", "--debug"}), 7);
  // The check is set on "key" but records "generate", since it is handed the chosen command. "1y"
  // is the default of --expire.
  EXPECT_EQ(t.trail, (std::vector<std::string>{"init", "check:generate", "gen:/c:1y:debug"}));
  // Persistent flags are accepted before the sub-command too.
  Tree u;
  EXPECT_EQ(u.Run({"--cert-dir=/d", "key", "generate", "--expire", "2d"}), 7);
  EXPECT_EQ(u.trail.back(), "gen:/d:2d:quiet");
}

TEST(Execute, AFailingCheckStopsBeforeTheAction) {
  Tree t;
  t.check_status = 1;
  EXPECT_EQ(t.Run({"key", "generate"}), 1);
  EXPECT_EQ(t.trail, (std::vector<std::string>{"init", "check:generate"}));
}

TEST(Execute, GroupCommandPrintsItsHelpAndRunsNothing) {
  Tree t;
  CaptureStdout();
  EXPECT_EQ(t.Run({"key"}), 0);
  std::string out = GetCapturedStdout();
  // Not even the initializer has run.
  EXPECT_TRUE(t.trail.empty());
  EXPECT_NE(out.find("Manage private keys used by this program."), std::string::npos);
  EXPECT_NE(out.find("  veskd key [command]"), std::string::npos);
  EXPECT_NE(out.find("generate"), std::string::npos);
  EXPECT_NE(out.find("Global Flags:"), std::string::npos);
  EXPECT_NE(out.find("--cert-dir"), std::string::npos);
}

TEST(Execute, ParserErrorsExitWith255AndRepeatTheError) {
  // Three ways to fail: an unknown flag, a flag without its value, and an argument for a command
  // that did not call AcceptArgs.
  for (std::vector<const char*> args : {std::vector<const char*>{"--nope"}, {"key", "generate", "--expire"},
                                        {"key", "generate", "extra"}}) {
    Tree t;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(t.Run(args), 255);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(t.trail.empty());
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("Usage:"), std::string::npos);
    // The message once more, alone on its line of standard output.
    EXPECT_EQ(err.substr(7, out.size() - 1) + "\n", out);
  }
}

TEST(Execute, ValuesThatDoNotReadAreParserErrorsNamingTheFlagAndTheValue) {
  struct {
    std::vector<const char*> args;
    std::map<std::string, std::string> env;
    // The whole message expected, not a fragment: it is compared with the complete line on
    // standard output.
    std::string part;
  } cases[] = {
      {{"--debug=ture", "key", "generate"}, {}, "--debug: invalid boolean \"ture\""},
      {{"key", "generate", "--dry-run=maybe"}, {}, "--dry-run: invalid boolean \"maybe\""},
      {{"key", "generate", "--filter", ""}, {}, "--filter: empty value \"\""},
      {{"key", "generate", "--limit", "1.5"}, {}, "--limit: invalid integer \"1.5\""},
      {{"key", "generate"}, {{"T_FORCE", "maybe"}}, "force: invalid boolean \"maybe\" (from the environment variable T_FORCE)"},
  };
  for (const auto& c : cases) {
    Tree t;
    Config cfg;
    // With this prefix the key "force" is looked up as T_FORCE. The first four cases fail in the
    // parser; the last parses and is caught by Config::CheckTypes, which is why its message names
    // the source.
    cfg.SetEnvPrefix("t");
    cfg.AutomaticEnv();
    auto env = c.env;
    // Replaces the lookup in the process environment, so variables set on the machine cannot
    // change the result.
    cfg.SetEnvLookup([env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    BindTyped(cfg, "force", t.root.app().add_flag("--force"), Type::Bool);
    t.gen->app().add_flag("--dry-run");
    RefuseEmpty(t.gen->app().add_option("--filter"));
    // The option has no typed target, so CheckValue alone makes "1.5" an error.
    CheckValue(t.gen->app().add_option("--limit"), Type::Int);
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "veskd");
    CaptureStdout();
    CaptureStderr();
    int st = Execute(t.root, static_cast<int>(args.size()), args.data(), {}, &cfg);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(st, 255) << c.part;
    EXPECT_EQ(out, c.part + "\n");
    // A search that may match just at position 0 tests how the text begins; the usage follows the
    // message.
    EXPECT_EQ(err.rfind("Error: " + c.part + "\n", 0), 0u) << err;
    EXPECT_TRUE(t.trail.empty()) << c.part;
  }
  // Values that read go through.
  Tree t;
  t.gen->app().add_flag("--dry-run");
  EXPECT_EQ(t.Run({"key", "generate", "--dry-run=false", "--debug=1"}), 7);
  // Nothing stands between the first two colons because --cert-dir was not given and has no
  // default.
  EXPECT_EQ(t.trail.back(), "gen::1y:debug");
}

TEST(Execute, HelpFlag) {
  Tree t;
  CaptureStdout();
  EXPECT_EQ(t.Run({"key", "generate", "--help"}), 0);
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(t.trail.empty());
  // The long description replaces the short one when there is one.
  EXPECT_EQ(out.rfind("Makes the two keys.\n\nUsage:\n  veskd key generate [flags]\n", 0), 0u) << out;
  EXPECT_NE(out.find("--expire string"), std::string::npos);
  EXPECT_NE(out.find("(default \"1y\")"), std::string::npos);
}

TEST(Command, UseLineAndPath) {
  Tree t;
  EXPECT_EQ(t.gen->CommandPath(), "veskd key generate");
  EXPECT_EQ(t.root.UseLine(), "veskd [flags]");
  Command bare("bare", "no flags");
  // Called without a name, this removes CLI11's built-in help flag; with it the use line would end
  // in " [flags]".
  bare.app().set_help_flag();
  EXPECT_EQ(bare.UseLine(), "bare");
}

}  // namespace
}  // namespace vesk::config
