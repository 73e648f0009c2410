/*
 * Tests Program through whole runs of a small program with two commands. "look" copies what it
 * finds in the run's state into g_seen, which the test reads after Execute returns; "bus" writes
 * one line as the bus layer would. The first test checks where the logger's level comes from, the
 * second where the bus layer's lines go during a run and after it.
 */
#include "client/cmd_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "client/api/busrpc/log.h"
#include "config/command.h"
#include "config/programs.h"

namespace vesk::client {
namespace {

// What the command saw of the run's state.
struct Seen {
  // Disabled is a level no case below expects, so a run in which "look" never executed fails the
  // comparison.
  logger::Level level = logger::Level::Disabled;
  bool file_debug = false;
  bool read_failed = false;
};
Seen g_seen;

// Declared ahead because Build refers to it, while its body needs g_program, which is itself made
// from Build.
int Look();

void Build(config::Command& root, ProgramState&) {
  root.AddCommand("look", "records the state").SetAction([](config::Command&, const std::vector<std::string>&) {
    return Look();
  });
  root.AddCommand("bus", "logs as the bus layer does").SetAction([](config::Command&, const std::vector<std::string>&) {
    busrpc::LogPrefixed("nats request failed: nats: timeout");
    return 0;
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
  // The file says debug: true in each case, so Info in the first one shows that the logger ignored
  // it.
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
    // argv borrows the strings of args, which must not grow from here on.
    for (const auto& a : args) argv.push_back(a.c_str());
    g_seen = Seen{};
    EXPECT_EQ(g_program.Execute(static_cast<int>(argv.size()), argv.data()), 0);
    ::unsetenv("VESKROOTTEST_LOGGING.DEBUG");
    EXPECT_FALSE(g_seen.read_failed);
    EXPECT_EQ(logger::LevelText(g_seen.level), logger::LevelText(c.want));
    EXPECT_TRUE(g_seen.file_debug);
  }
  // Execute has returned, so state_ is null again.
  EXPECT_THROW(g_program.State(), std::logic_error);
  ::unlink(file.c_str());
  ::rmdir(tmpl);
}

// The bus layer's lines go through the program's logger, as JSON lines
// like every other, and only while the program runs.
TEST(ProgramRoot, BusLayerLinesJoinTheLog) {
  char tmpl[] = "/tmp/vesk-root-test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/err";
  std::fflush(stderr);
  // Keeps the real stderr, put back after the run; until then descriptor 2 is the file.
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  // The configuration file does not exist: the handler only notes that, and the command still runs
  // and exits with 0.
  std::vector<const char*> argv = {"vesk-root-test", "--config", "/nonexistent.yaml", "bus"};
  const int status = g_program.Execute(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> after;
  // The run's text sink is gone by now, so the next line has to arrive here. The lambda refers to
  // the local vector, hence the reset right after.
  busrpc::SetLogSink([&](std::string_view line) { after.emplace_back(line); });
  busrpc::LogPrefixed("after");
  busrpc::SetLogSink(nullptr);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(status, 0);
  std::ifstream in(file);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find("nats request failed") != std::string::npos) found = line;
  }
  // rfind with position 0 can match only at the start: the line must begin with a brace.
  EXPECT_EQ(found.rfind("{", 0), 0u) << found;
  EXPECT_NE(found.find("\"level\":\"warn\""), std::string::npos) << found;
  // The command logged the text without "busrpc: ", so the prefix has to come from the bus layer.
  EXPECT_NE(found.find("\"message\":\"busrpc: nats request failed: nats: timeout\""), std::string::npos) << found;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].find("busrpc: after"), std::string::npos);
  ::unlink(file.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vesk::client
