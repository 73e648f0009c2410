// vesk-client as a user runs it without a daemon: version, usage, exit
// statuses and the configuration-file messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "testutils/program/program.h"

namespace vesk::client::cmd {
namespace {

testutils::ProgramOutcome RunClient(std::vector<std::string> args, std::string dir = "/tmp") {
  testutils::ProgramRun run;
  run.binary = VESK_CLIENT_BINARY;
  run.args = std::move(args);
  run.dir = std::move(dir);
  run.drop_prefixes = {"VESKC_"};
  return testutils::RunProgram(run);
}

TEST(VeskClientCLI, VersionUsageAndExitStatuses) {
  auto v = RunClient({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vesk-client 3.5.0\n");

  auto bare = RunClient({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find("Usage:"), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("register"), std::string::npos) << bare.out;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"emit"}, std::vector<std::string>{"emit", "a", "b", "c"},
        std::vector<std::string>{"request"}}) {
    auto r = RunClient(args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }

  auto bad = RunClient({"--no-such-flag"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.out.find("no-such-flag"), std::string::npos) << bad.out;
  EXPECT_NE(bad.err.find("no-such-flag"), std::string::npos) << bad.err;
}

// A value that does not read as its flag's or key's type stops the command
// before anything else (no daemon runs here: going on would fail with 1).
TEST(VeskClientCLI, ValuesThatDoNotReadAreParserErrorsNamingTheFlagAndTheValue) {
  char tmpl[] = "/tmp/vesk-client-cli.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/bad.yaml") << "account-name: a\nforce-start: perhaps\n";
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string flag, value;
  } cases[] = {
      {{"serve", "--force-start=maybe"}, {}, "--force-start", "maybe"},
      {{"--no-reconnect=ture", "serve"}, {}, "--no-reconnect", "ture"},
      {{"request", "em", "--indent=sometimes"}, {}, "--indent", "sometimes"},
      {{"renew-cert", "--newkey=please"}, {}, "--newkey", "please"},
      {{"--nats-timeout", "1.5x", "serve"}, {}, "--nats-timeout", "1.5x"},
      {{"--tls.timeout", "fast", "serve"}, {}, "--tls.timeout", "fast"},
      {{"serve"}, {{"VESKC_LOGGING.DEBUG", "maybe"}}, "VESKC_LOGGING.DEBUG", "maybe"},
      {{"serve"}, {{"VESKC_NO-RECONNECT", "nah"}}, "VESKC_NO-RECONNECT", "nah"},
      {{"--config", dir + "/bad.yaml", "serve"}, {}, "force-start", "perhaps"},
  };
  for (const auto& c : cases) {
    testutils::ProgramRun run;
    run.binary = VESK_CLIENT_BINARY;
    run.args = c.args;
    run.env = c.env;
    run.dir = dir;
    run.drop_prefixes = {"VESKC_"};
    auto r = testutils::RunProgram(run);
    EXPECT_EQ(r.status, 255) << c.flag << "\n" << r.err;
    EXPECT_NE(r.out.find(c.flag), std::string::npos) << c.flag << ": " << r.out;
    EXPECT_NE(r.out.find(c.value), std::string::npos) << c.flag << ": " << r.out;
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(VeskClientCLI, HelpTexts) {
  auto reg = RunClient({"register", "--help"});
  EXPECT_EQ(reg.status, 0);
  EXPECT_NE(reg.out.find("This vesk-client will only be allowed to send"), std::string::npos) << reg.out;
  EXPECT_NE(reg.out.find("the hostname your client will use when connecting to the bus"), std::string::npos);
  auto renew = RunClient({"renew-cert", "--help"});
  EXPECT_NE(renew.out.find("optionally a private key"), std::string::npos) << renew.out;
  EXPECT_NE(renew.out.find("Also generate a new private key"), std::string::npos);
  auto request = RunClient({"request", "--help"});
  EXPECT_NE(request.out.find("output file. Default is stdout ('-')"), std::string::npos) << request.out;
  EXPECT_NE(request.out.find("config file (default is ./vesk-client.yaml"), std::string::npos);
}

TEST(VeskClientCLI, WithoutConfigurationFile) {
  char tmpl[] = "/tmp/vesk-client-empty.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto serve = RunClient({"serve"}, tmpl);
  EXPECT_EQ(serve.status, 1);
  EXPECT_NE(serve.err.find("\"app\":\"vesk-client\""), std::string::npos) << serve.err;
  EXPECT_NE(serve.err.find("Configuration file not found. May create one in './vesk-client.yaml'"),
            std::string::npos)
      << serve.err;
  EXPECT_NE(serve.err.find("\"error\":\"You must use a configuration file\""), std::string::npos) << serve.err;
  EXPECT_NE(serve.err.find("Error initializing"), std::string::npos) << serve.err;

  auto named = RunClient({"--config", "/nope.yaml", "serve"}, tmpl);
  EXPECT_EQ(named.status, 1);
  EXPECT_NE(named.err.find("Configuration file not found. You can create one in '/nope.yaml'"), std::string::npos)
      << named.err;

  auto reg = RunClient({"register"}, tmpl);
  EXPECT_EQ(reg.status, 1);
  EXPECT_NE(reg.err.find("\"error\":\"You must use a configuration file\""), std::string::npos) << reg.err;

  // The debug switch from the environment, its name keeping the dot.
  const std::string file = std::string(tmpl) + "/vesk-client.yaml";
  std::ofstream(file) << "account-name: acme\n";
  testutils::ProgramRun run;
  run.binary = VESK_CLIENT_BINARY;
  run.args = {"emit"};
  run.dir = tmpl;
  run.env = {{"VESKC_LOGGING.DEBUG", "true"}};
  auto debug = testutils::RunProgram(run);
  EXPECT_EQ(debug.status, 1);
  EXPECT_NE(debug.err.find("\"level\":\"debug\""), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("Using config file: "), std::string::npos) << debug.err;

  std::ofstream(file) << "actors: [\n";
  auto unreadable = RunClient({"serve"}, tmpl);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("Could not read configuration file. Error was '"), std::string::npos)
      << unreadable.err;
  ::unlink(file.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vesk::client::cmd
