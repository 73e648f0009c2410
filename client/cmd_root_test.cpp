#include "client/cmd_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "config/command.h"
#include "config/programs.h"

namespace vesk::client {
namespace {

// What the command saw of the run's state.
struct Seen {
  logger::Level level = logger::Level::Disabled;
  bool file_debug = false;
  bool read_failed = false;
};
Seen g_seen;

int Look();

void Build(config::Command& root, ProgramState&) {
  root.AddCommand("look", "records the state").SetAction([](config::Command&, const std::vector<std::string>&) {
    return Look();
  });
}

const config::ProgramRules kRules{"VESKROOTTEST", false, "vesk-root-test", {}};

Program g_program({"vesk-root-test", "short", "long", "config file", &kRules, Build,
                   [](ProgramState&, const vesk::utils::Error&) { g_seen.read_failed = true; }});

int Look() {
  ProgramState& s = g_program.State();
  g_seen.level = s.log.GetLevel();
  g_seen.file_debug = s.cfg.GetBool("logging.debug");
  return 0;
}

// The logger is made before the file is read: its level comes from the flags
// and the environment, never from the file, which the commands still see.
TEST(ProgramRoot, LoggerLevelNeverFromTheFile) {
  char tmpl[] = "/tmp/vesk-root-test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/c.yaml";
  std::ofstream(file) << "logging:\n  debug: true\n";

  struct Case {
    std::vector<std::string> flags;
    const char* env;  // VESKROOTTEST_LOGGING.DEBUG
    logger::Level want;
  };
  const Case cases[] = {
      {{}, nullptr, logger::Level::Info},
      {{"--debug"}, nullptr, logger::Level::Debug},
      {{"--trace"}, nullptr, logger::Level::Trace},
      {{}, "true", logger::Level::Debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags) + (c.env ? " env" : ""));
    if (c.env) ::setenv("VESKROOTTEST_LOGGING.DEBUG", c.env, 1);
    std::vector<std::string> args = {"vesk-root-test", "--config", file};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("look");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    g_seen = Seen{};
    EXPECT_EQ(g_program.Execute(static_cast<int>(argv.size()), argv.data()), 0);
    ::unsetenv("VESKROOTTEST_LOGGING.DEBUG");
    EXPECT_FALSE(g_seen.read_failed);
    EXPECT_EQ(logger::LevelText(g_seen.level), logger::LevelText(c.want));
    EXPECT_TRUE(g_seen.file_debug);
  }
  EXPECT_THROW(g_program.State(), std::logic_error);
  ::unlink(file.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vesk::client
