// The veskctl program as a user runs it: the built binary, its root command
// line, configuration and exit statuses; and the client factory in process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "services/testing/serve.h"
#include "testutils/program/program.h"
#include "cmd/veskctl/text_test.h"

namespace vesk::veskctl {
namespace {

// Checks veskctl in two ways. VeskctlTest can run the built binary in a scratch folder with its
// own HOME, which shows output and exit status as a user gets them. Other cases call Execute
// inside the test process, where the probe commands registered below can be reached. The zz-probe
// command stores what the client factories gave in g_probe, so a case clears it, runs Execute with
// standard error captured, then reads both. A second fixture starts a daemon for the case that
// needs a real connection.
class VeskctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veskctl-test.XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why tmpl is a writable array
    // and not a pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    ::mkdir((dir_ + "/home").c_str(), 0700);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a program is started. Folders named in rel must exist already.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }

  // veskctl in the scratch folder, HOME inside it, no VESKCTL_ variables
  // but the given ones.
  testutils::ProgramOutcome Veskctl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Set after the caller's variables, so it replaces a HOME among them and the search for a
    // default configuration file stays inside the scratch folder.
    env["HOME"] = dir_ + "/home";
    return testutils::RunProgram(
        {.binary = VESKCTL_BINARY, .args = std::move(args), .env = env, .drop_prefixes = {"VESKCTL_"}, .dir = dir_});
  }

  std::string dir_;
};

TEST_F(VeskctlTest, VersionAndUsage) {
  auto r = Veskctl({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "veskctl 3.5.0\n");
  EXPECT_EQ(r.err, "");

  r = Veskctl({"--full-version"});
  EXPECT_EQ(r.status, 0);
  // rfind from position 0 can match only at the start, so this is a prefix test; what follows the
  // version is left open.
  EXPECT_EQ(r.out.rfind("veskctl [flags] 3.5.0 ", 0), 0u) << r.out;

  // Without a command the root's action answers: usage on standard output and status 0, where a
  // parser error puts the usage on standard error and gives 255.
  r = Veskctl({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage:\n  veskctl [flags]\n", 0), 0u) << r.out;
  // BuildRoot adds the first four flags by name; the others come from the helpers it calls and
  // must show up in the same usage.
  for (const char* flag : {"--config", "--debug", "--trace", "--yes", "--nats-url", "--account-name", "--tls.csr",
                           "--no-reconnect", "--sentry.dsn"}) {
    EXPECT_TRUE(Has(r.out, flag)) << flag;
  }

  r = Veskctl({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Vesk control utility\n\nveskctl is a utility for managing a vesk instance.\n", 0), 0u)
      << r.out;
}

// The third case has a bad value in front of --version: the error must win, with no version
// printed.
TEST_F(VeskctlTest, ParserErrorsExitWith255AndRepeatTheError) {
  struct {
    std::vector<std::string> args;
    std::string part;
  } cases[] = {
      {{"frobnicate"}, "frobnicate"},
      {{"--nope"}, "--nope"},
      {{"--nats-timeout", "soon", "--version"}, "soon"},
  };
  for (const auto& c : cases) {
    auto r = Veskctl(c.args);
    EXPECT_EQ(r.status, 255) << c.args[0];
    // The error alone on standard output; the report and usage on stderr.
    ASSERT_FALSE(r.out.empty());
    // The first line feed must also be the last character, which means that the output is exactly
    // one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.part)) << r.out;
    // The final line feed is cut off so that the same text can be looked for behind "Error: ".
    EXPECT_TRUE(Has(r.err, "Error: " + r.out.substr(0, r.out.size() - 1))) << r.err;
    EXPECT_TRUE(Has(r.err, "Usage:")) << r.err;
  }
}

// A value that does not read as its flag's type, and an empty filter, stop
// the command before it reaches the daemon (none runs here: a command that
// went on would fail to connect, status 1).
TEST_F(VeskctlTest, ValuesThatDoNotReadAreParserErrorsNamingTheFlagAndTheValue) {
  // The two bad files serve the last two cases. line.yaml gives set-all a file to name, so that
  // the value of --dry-run is what gets refused.
  Write("bad-bool.yaml", "no-reconnect: perhaps\n");
  Write("bad-float.yaml", "tls:\n  timeout: soon\n");
  Write("line.yaml", "name: line\nversion: \"1\"\n");
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string flag, value;
  } cases[] = {
      {{"ps", "pause", "--status-running=ture", "--yes"}, {}, "--status-running", "ture"},
      {{"ps", "list", "--all=maybe"}, {}, "--all", "maybe"},
      {{"pipeline", "set-all", "--dry-run=maybe", "line.yaml"}, {}, "--dry-run", "maybe"},
      {{"--yes=nope", "ps", "cancel"}, {}, "--yes", "nope"},
      {{"--debug=2x", "ps", "list"}, {}, "--debug", "2x"},
      {{"pipeline", "list", "--status-draft=draft"}, {}, "--status-draft", "draft"},
      {{"ps", "cancel", "--pipeline", "", "--yes"}, {}, "--pipeline", "\"\""},
      {{"ps", "purge", "--created-at-from=", "--yes"}, {}, "--created-at-from", "\"\""},
      {{"ps", "list", "--envelope-id", ""}, {}, "--envelope-id", "\"\""},
      {{"pipeline", "list", "--name", ""}, {}, "--name", "\"\""},
      {{"ps", "export", "--export-envelope-size-limit", "1.5"}, {}, "--export-envelope-size-limit", "1.5"},
      {{"ps", "export", "--export-envelope-size-limit", "1e3"}, {}, "--export-envelope-size-limit", "1e3"},
      {{"ps", "export", "--export-envelope-size-limit", "big"}, {}, "--export-envelope-size-limit", "big"},
      {{"--nats-timeout", "1.5x", "ps", "list"}, {}, "--nats-timeout", "1.5x"},
      {{"--tls.timeout", "fast", "ps", "list"}, {}, "--tls.timeout", "fast"},
      {{"logs", "purge", "--older", "1.5x"}, {}, "--older", "1.5x"},
      {{"account", "accept", "someone", "--cert-expire", "later"}, {}, "--cert-expire", "later"},
      {{"ps", "list"}, {{"VESKCTL_LOGGING.DEBUG", "maybe"}}, "VESKCTL_LOGGING.DEBUG", "maybe"},
      {{"ps", "list"}, {{"VESKCTL_NATS-TIMEOUT", "later"}}, "VESKCTL_NATS-TIMEOUT", "later"},
      {{"--config", "bad-bool.yaml", "ps", "list"}, {}, "no-reconnect", "perhaps"},
      {{"--config", "bad-float.yaml", "ps", "list"}, {}, "tls.timeout", "soon"},
  };
  for (const auto& c : cases) {
    std::string what = c.flag + " " + c.value;
    auto r = Veskctl(c.args, c.env);
    EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
    // The report must name the place the value came from, be it a flag, an environment variable or
    // a key of the file. An empty value has to show as a pair of quotes.
    EXPECT_TRUE(Has(r.out, c.flag) && Has(r.out, c.value)) << what << ": " << r.out;
    EXPECT_TRUE(Has(r.err, "Error: ")) << what << ": " << r.err;
  }
}

TEST_F(VeskctlTest, ConfigurationFileAndEnvironment) {
  Write("a.yaml", "logging:\n  debug: true\n");
  Write("b.yaml", "logging:\n  debug: true\n");

  // No file anywhere: nothing logged.
  auto r = Veskctl({"--version"});
  EXPECT_EQ(r.err, "");

  // The last --config wins.
  r = Veskctl({"--config", "a.yaml", "--config", "missing.yaml", "--version"});
  // A configuration file that cannot be read is logged, but the command still runs to its normal
  // status.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.err, "Could not load config file missing.yaml: ")) << r.err;
  r = Veskctl({"--config", "missing.yaml", "--config", "b.yaml", "--version"});
  // This line is logged at debug level, and only b.yaml turns debug on. Seeing it shows that the
  // file was read and the logger rebuilt from it.
  EXPECT_TRUE(Has(r.err, "Using config file: b.yaml")) << r.err;
  EXPECT_FALSE(Has(r.err, "Could not load")) << r.err;

  // VESKCTL_CONFIG names the file; a missing one is not reported.
  r = Veskctl({"--version"}, {{"VESKCTL_CONFIG", "a.yaml"}});
  EXPECT_TRUE(Has(r.err, "Using config file: a.yaml")) << r.err;
  r = Veskctl({"--version"}, {{"VESKCTL_CONFIG", "nope.yaml"}});
  EXPECT_EQ(r.err, "");

  // The search: $HOME/.config/vesk/veskctl.yaml.
  ::mkdir((dir_ + "/home/.config").c_str(), 0700);
  ::mkdir((dir_ + "/home/.config/vesk").c_str(), 0700);
  // Sets trace and leaves debug alone, so the check below also shows that trace lets debug lines
  // through.
  Write("home/.config/vesk/veskctl.yaml", "logging:\n  trace: true\n");
  r = Veskctl({"--version"});
  EXPECT_TRUE(Has(r.err, "Using config file: " + dir_ + "/home/.config/vesk/veskctl.yaml")) << r.err;

  // The key in capitals with its dot kept, after the prefix.
  ::unlink((dir_ + "/home/.config/vesk/veskctl.yaml").c_str());
  // Holds no logging key, so a debug line in the next two runs can come only from the environment.
  Write("c.yaml", "account-name: x\n");
  r = Veskctl({"--config", "c.yaml", "--version"}, {{"VESKCTL_LOGGING.DEBUG", "true"}});
  EXPECT_TRUE(Has(r.err, "Using config file: c.yaml")) << r.err;
  r = Veskctl({"--config", "c.yaml", "--version"}, {{"VESKCTL_LOGGING_DEBUG", "true"}});
  // The variable with an underscore sets nothing: debug stays off, and the line naming the file is
  // not shown.
  EXPECT_EQ(r.err, "");
}

// The client factory inside the program, through a command of the test's own.
struct ProbeResult {
  bool ran = false;
  // Starts as true, so a test that expects false passes only if the probe got a client and stored
  // its state.
  bool connected = true;
  std::string clientErr, connectedErr;
  std::string name, id;
};
// Execute hands back only a status, so the probe's findings travel through this global. That works
// because Execute runs in the test's own process.
ProbeResult g_probe;

// Goes from the most lenient factory to the strictest and stores each outcome before the next
// call, so one run shows how all three treat the same configuration.
void BuildProbe(config::Command& root) {
  auto& probe = root.AddCommand("zz-probe", "client factory probe");
  probe.SetAction([](config::Command&, const std::vector<std::string>&) {
    g_probe.ran = true;
    auto c = GetClient(false);
    if (c.ok()) {
      g_probe.connected = (*c)->Connected();
      g_probe.name = (*c)->Name();
    } else {
      g_probe.clientErr = c.error().message();
    }
    auto cc = GetConnectedClient();
    if (!cc.ok()) g_probe.connectedErr = cc.error().message();
    // Has to come last: without a connection it logs the error and ends the run with status 1,
    // leaving id empty. The return of 0 is reached only with a connected client.
    g_probe.id = MustGetConnectedClient()->ID().String();
    return 0;
  });
}
// Registered during static initialization, so each Execute in this test process builds the probe
// into its tree.
VESKCTL_COMMANDS("", "zz-probe", BuildProbe);

TEST_F(VeskctlTest, AnEmptyNatsURLGivesAnUnconnectedClient) {
  Write("ctl.yaml", "account-name: ctl\n");
  // argv keeps a pointer into this string, so it must stay alive and unchanged until Execute
  // returns.
  std::string cfg = dir_ + "/ctl.yaml";
  const char* argv[] = {"veskctl", "--config", cfg.c_str(), "--nats-url", "", "zz-probe"};
  g_probe = {};
  testing::internal::CaptureStderr();
  // The count covers all six entries, including the empty string that is the value of --nats-url.
  int status = Execute(6, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_probe.ran);
  // For GetClient an empty URL is a success without a connection; the same URL becomes an error in
  // GetConnectedClient, as checked below.
  EXPECT_EQ(g_probe.clientErr, "");
  EXPECT_FALSE(g_probe.connected);
  EXPECT_EQ(g_probe.name, "ctl");
  EXPECT_EQ(g_probe.connectedErr, "no NATS URL configured");
  // A daemon command fails as on a client error.
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(Has(err, "Cannot connect to the NATS server: no NATS URL configured")) << err;
  EXPECT_FALSE(Has(err, "Error connecting")) << err;
}

TEST_F(VeskctlTest, AFailedConnectionIsLoggedOnceAndReturned) {
  Write("ctl.yaml", "account-name: ctl\n");
  std::string cfg = dir_ + "/ctl.yaml";
  // Nothing listens on port 1.
  const char* argv[] = {"veskctl", "--config", cfg.c_str(), "--nats-url", "nats://127.0.0.1:1", "zz-probe"};
  g_probe = {};
  testing::internal::CaptureStderr();
  int status = Execute(6, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(g_probe.clientErr, "");
  // GetConnectedClient must hand on the error of GetClient unchanged, without wording of its own.
  EXPECT_EQ(g_probe.connectedErr, g_probe.clientErr);
  EXPECT_EQ(status, 1);
  // Once, in the command's words.
  EXPECT_FALSE(Has(err, "Error connecting to the NATS server")) << err;
  EXPECT_TRUE(Has(err, "Cannot connect to the NATS server: " + g_probe.clientErr)) << err;
}

// VESKCTL_NATS-URL sets the URL; the flag wins over it.
TEST_F(VeskctlTest, TheNatsURLFromTheEnvironmentAndTheFlag) {
  Write("ctl.yaml", "account-name: ctl\n");
  std::string cfg = dir_ + "/ctl.yaml";
  ::setenv("VESKCTL_NATS-URL", "nats://127.0.0.1:1", 1);
  // Neither the arguments nor ctl.yaml name a URL, so the one in the error below can come only
  // from the variable.
  const char* withEnv[] = {"veskctl", "--config", cfg.c_str(), "zz-probe"};
  g_probe = {};
  testing::internal::CaptureStderr();
  Execute(4, withEnv);
  std::string err = testing::internal::GetCapturedStderr();
  // The failure names the URL of the environment.
  EXPECT_TRUE(Has(err, "Cannot connect to the NATS server: no Vesk daemon answers at nats://127.0.0.1:1")) << err;
  EXPECT_NE(g_probe.clientErr, "");

  // The variable is still set during this run. An empty --nats-url must count as given and win, so
  // that no connection is tried.
  const char* withFlag[] = {"veskctl", "--config", cfg.c_str(), "--nats-url", "", "zz-probe"};
  g_probe = {};
  testing::internal::CaptureStderr();
  Execute(6, withFlag);
  err = testing::internal::GetCapturedStderr();
  ::unsetenv("VESKCTL_NATS-URL");
  EXPECT_EQ(g_probe.clientErr, "");
  EXPECT_FALSE(g_probe.connected);
  EXPECT_FALSE(Has(err, "no Vesk daemon answers")) << err;
}

void BuildArgsProbe(config::Command& root) {
  // The first word is the name the command is called by; "<one>" only appears in its usage line.
  auto& c = root.AddCommand("zz-args <one>", "argument check probe");
  // Lets the arguments through to the action, so that ExactArgs judges their number and not the
  // parser.
  c.AcceptArgs();
  c.SetAction([](config::Command& cmd, const std::vector<std::string>& args) {
    if (int st = ExactArgs(cmd, args, 1)) return st;
    return 0;
  });
}
VESKCTL_COMMANDS("", "zz-args", BuildArgsProbe);

TEST_F(VeskctlTest, ArgumentChecksReportLikeTheParser) {
  const char* two[] = {"veskctl", "zz-args", "a", "b"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = Execute(4, two);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 255);
  // Compared as a whole, so that any usage text on standard output would fail the test.
  EXPECT_EQ(out, "accepts 1 arg(s), received 2\n");
  EXPECT_EQ(err.rfind("Error: accepts 1 arg(s), received 2\nUsage:\n  veskctl zz-args <one> [flags]\n", 0), 0u) << err;
  const char* one[] = {"veskctl", "zz-args", "a"};
  EXPECT_EQ(Execute(3, one), 0);
}

// A command registered under a group makes the group; the group prints its
// help. Root commands and groups are listed by name.
void BuildKeyProbe(config::Command& key) {
  // Gives 7, a status that no other case here expects, so the test can tell that this very action
  // ran.
  key.AddCommand("zz-key-probe", "a command under a group")
      .SetAction([](config::Command&, const std::vector<std::string>&) { return 7; });
}
// The builder receives the group itself as its parent: BuildTree makes "key" from the group table
// before it runs the builders beneath it.
VESKCTL_COMMANDS("key", "zz-key-probe", BuildKeyProbe);

TEST_F(VeskctlTest, RegisteredCommandsAndTheirGroups) {
  const char* group[] = {"veskctl", "key"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Execute(2, group), 0);
  std::string help = testing::internal::GetCapturedStdout();
  // A group called without a subcommand prints its help on standard output and gives 0; the
  // checked text starts with the group's long help.
  EXPECT_EQ(help.rfind("Manage private keys used by this program.\n\nUsage:\n  veskctl key [command]\n", 0), 0u)
      << help;
  EXPECT_TRUE(Has(help, "  zz-key-probe ")) << help;

  const char* leaf[] = {"veskctl", "key", "zz-key-probe"};
  EXPECT_EQ(Execute(3, leaf), 7);

  const char* root[] = {"veskctl"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(Execute(1, root), 0);
  std::string usage = testing::internal::GetCapturedStdout();
  // The line feed and two blanks in front and the blank behind make each search match an entry of
  // the command list, not the same word inside a help text.
  size_t key = usage.find("\n  key "), args = usage.find("\n  zz-args "), probe = usage.find("\n  zz-probe ");
  EXPECT_NE(key, std::string::npos) << usage;
  // Within this file the key probe is registered last, yet its group is listed first: the order
  // comes from the sort by name in BuildTree, not from registration.
  EXPECT_LT(key, args);
  EXPECT_LT(args, probe);
}

TEST_F(VeskctlTest, ExitStatusesAreBytes) {
  // Exit reads no program state and only throws, so it can be called here without a running
  // Execute.
  EXPECT_THROW(Exit(1), ExitRequest);
  try {
    Exit(-1);
  } catch (const ExitRequest& e) {
    // -1 has all bits set, so masking it with 0xff leaves 255.
    EXPECT_EQ(e.status, 255);
  }
}

// The factory against veskd serve: a USER account's key and certificate
// named in veskctl.yaml give a connected client of that account.
class VeskctlServeTest : public services::testing::ServeFixture {
 protected:
  VeskctlServeTest() : ServeFixture("/tmp/veskctl-e2e-") {}
};

TEST_F(VeskctlServeTest, GetClientConnectsAsTheUserAccount) {
  Serve();
  // A fatal failure inside Serve leaves only Serve itself, so the test has to stop here or it
  // would go on without a daemon.
  if (HasFatalFailure()) return;
  auto ctl = NewAccount("ctl", vesk::Account::USER);
  ASSERT_NE(ctl, nullptr);
  const std::string id = ctl->ID().String();
  const std::string cfg = dir_ + "/veskctl.yaml";
  // The key and certificate files carry the account's ID in their names, so the account has to be
  // made before this text can be written.
  std::ofstream(cfg) << "account-id: " << id << "\n"
                     << "account-name: ctl\n"
                     << "nats-url: nats://localhost:" << nats_port_ << "\n"
                     << "tls:\n"
                     << "  private-key: " << dir_ << "/" << id << ".key\n"
                     << "  certificate: " << dir_ << "/" << id << ".crt\n"
                     << "  rootca: " << dir_ << "/certs/ServerCA.crt\n";
  const char* argv[] = {"veskctl", "--config", cfg.c_str(), "zz-probe"};
  g_probe = {};
  testing::internal::CaptureStderr();
  int status = Execute(4, argv);
  std::string err = testing::internal::GetCapturedStderr();
  // Status 0 also shows that MustGetConnectedClient returned, since it would have ended the run
  // with 1 otherwise.
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(g_probe.clientErr, "");
  EXPECT_TRUE(g_probe.connected);
  EXPECT_EQ(g_probe.connectedErr, "");
  // Ties the client to the account made above: being connected alone would not show which account
  // it acts for.
  EXPECT_EQ(g_probe.id, id);
  EXPECT_FALSE(Has(err, "\"level\":\"error\"")) << err;
}

}  // namespace
}  // namespace vesk::veskctl
