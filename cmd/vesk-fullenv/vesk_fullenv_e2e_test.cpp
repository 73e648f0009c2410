// The built vesk-fullenv with the built daemon and control tool on the
// private PostgreSQL: the line protocol, the exit statuses of failed
// loads and set-ups, the stop on a signal, and no password in any line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <functional>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cmd/vesk-fullenv/protocol.h"
#include "testutils/free_port.h"
#include "testutils/pg/pg.h"
#include "testutils/program/program.h"

namespace vesk::fullenv::cmd {
namespace {

namespace fs = std::filesystem;
using testutils::FreePort;
using testutils::ProgramRun;
using testutils::RunProgram;

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The command line of a process; empty for one that ended meanwhile (other
// tests' processes come and go while the list is read, and a stream read of
// a gone process throws).
std::string CommandLine(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return line;
}

// The processes whose command line mentions text.
std::vector<int> ProcessesWith(const std::string& text) {
  std::vector<int> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    if (Has(CommandLine(e->d_name), text)) found.push_back(pid);
  }
  ::closedir(d);
  return found;
}

// The working directory the run logged.
std::string LoggedDir(const std::string& err) {
  std::smatch m;
  static const std::regex re("\"message\":\"Fullenv working dir created: ([^\"]+)\"");
  return std::regex_search(err, m, re) ? m[1].str() : std::string();
}

// A description of a daemon alone, on a port of its own, and the program's
// environment: the built daemon and control tool found on the path, the
// control tool sent to that port.
class FullenvProgramTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/fenvcmd-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    int port = FreePort();
    desc_ = scratch_ + "/env.yaml";
    std::ofstream(desc_) << "veskd:\n  nats:\n    host: localhost\n    port: " << port << "\n";
    std::string path = fs::path(VESKD_BINARY).parent_path().string() + ":" +
                       fs::path(VESKCTL_BINARY).parent_path().string() + ":" + ::getenv("PATH");
    base_.binary = VESK_FULLENV_BINARY;
    base_.env = {{"PATH", path}, {"VESKCTL_NATS-URL", "nats://localhost:" + std::to_string(port)}};
    base_.env["VESK_TEST_POSTGRES_DSN"] = "";
    base_.drop_prefixes = {"VESK_FULLENV_"};
    base_.dir = scratch_;
    base_.limit = std::chrono::seconds(120);
  }
  void TearDown() override {
    for (const auto& d : dirs_) {
      if (!HasFailure()) fs::remove_all(d);
    }
    if (!scratch_.empty() && !HasFailure()) fs::remove_all(scratch_);
    PgTest::TearDown();
  }
  ProgramRun Run(std::vector<std::string> args, std::string input = {}) {
    ProgramRun r = base_;
    r.args = std::move(args);
    r.input = std::move(input);
    return r;
  }
  // The run's working directory, removed after a passing test; no daemon
  // of it may be left.
  std::string Workdir(const testutils::ProgramOutcome& o) {
    std::string d = LoggedDir(o.err);
    if (!d.empty()) dirs_.push_back(d);
    return d;
  }

  std::string scratch_, desc_;
  ProgramRun base_;
  std::vector<std::string> dirs_;
};

TEST_F(FullenvProgramTest, LineProtocolThenTheDaemonIsStopped) {
  auto o = RunProgram(Run({"run", "--no-prompt", "--dsn", Dsn(), desc_},
                          "wd\nStartup\nclient-config\nclient-config x\n?\nquit\n"));
  std::string d = Workdir(o);
  ASSERT_FALSE(d.empty()) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "< OK: " + d + "\n< OK: " + d +
                       "\n"
                       "< ERR: unknown command 'Startup'\n"
                       "< ERR: expects 1 argument (got 0)\n"
                       "< ERR: no such client: x\n" +
                       HelpText() +
                       "< OK\n"
                       "< OK\n");
  EXPECT_EQ(d.rfind("/tmp/vesk-fullenv-tests-env--", 0), 0u) << d;
  EXPECT_TRUE(fs::exists(d + "/veskd.yaml"));
  EXPECT_TRUE(ProcessesWith(d + "/veskd.yaml").empty());
  EXPECT_TRUE(Has(o.err, "Fullenv ready: " + d)) << o.err;
}

TEST_F(FullenvProgramTest, PromptAndEndOfInput) {
  // No quit: the end of input closes the environment as well.
  std::string target = scratch_ + "/target";
  auto o = RunProgram(Run({"run", "--auto-startup", "--target", target, desc_, "--dsn", Dsn()}, "wd\n"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "< OK: " + target + "\n> < OK: " + target + "\n> ");
  EXPECT_EQ(LoggedDir(o.err), target);
  EXPECT_TRUE(ProcessesWith(target + "/veskd.yaml").empty());
  EXPECT_TRUE(Has(o.err, "\"message\":\"Stopping: end of input\"")) << o.err;
}

TEST_F(FullenvProgramTest, SignalEndsABatchRun) {
  testutils::StartedProgram p;
  // Batch mode read from the environment: no line is read, only the
  // signal ends the run.
  ProgramRun r = Run({"run", "--dsn", Dsn(), desc_});
  r.env["VESK_FULLENV_BATCH"] = "true";
  ASSERT_TRUE(p.Start(r));
  ASSERT_TRUE(p.WaitForErr("Fullenv ready: ", std::chrono::seconds(90))) << p.Err();
  std::string d = LoggedDir(p.Err());
  dirs_.push_back(d);
  ASSERT_FALSE(ProcessesWith(d + "/veskd.yaml").empty());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Err();
  EXPECT_EQ(p.Out(), "");
  EXPECT_TRUE(Has(p.Err(), "\"message\":\"Stopping: caught signal: terminated\"")) << p.Err();
  EXPECT_TRUE(ProcessesWith(d + "/veskd.yaml").empty());
}

// Until done() holds; false when it still does not after the limit.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Standard input still open (a terminal, a held pipe): the signal ends the
// run all the same, its children first.
TEST_F(FullenvProgramTest, SignalEndsARunWhoseInputStaysOpen) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testutils::StartedProgram p;
    ProgramRun r = Run({"run", "--no-prompt", "--dsn", Dsn(), desc_}, "wd\n");
    r.hold_input = true;
    ASSERT_TRUE(p.Start(r));
    ASSERT_TRUE(p.WaitForErr("Fullenv ready: ", std::chrono::seconds(90))) << p.Err();
    std::string d = LoggedDir(p.Err());
    dirs_.push_back(d);
    ASSERT_TRUE(Eventually([&] { return p.Out() == "< OK: " + d + "\n< OK: " + d + "\n"; })) << p.Out();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Err();
    EXPECT_TRUE(Has(p.Err(), "\"message\":\"Stopping: caught signal: ")) << p.Err();
    EXPECT_TRUE(ProcessesWith(d + "/veskd.yaml").empty());
  }
}

// A SIGKILL of the runner leaves none of its children running.
TEST_F(FullenvProgramTest, ChildrenEndWithAKilledRunner) {
  testutils::StartedProgram p;
  ProgramRun r = Run({"run", "--no-prompt", "--dsn", Dsn(), desc_});
  r.hold_input = true;
  ASSERT_TRUE(p.Start(r));
  ASSERT_TRUE(p.WaitForErr("Fullenv ready: ", std::chrono::seconds(90))) << p.Err();
  std::string d = LoggedDir(p.Err());
  dirs_.push_back(d);
  ASSERT_FALSE(ProcessesWith(d + "/veskd.yaml").empty());
  // Started from the line reader's thread, which the kill ends as well.
  p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1000 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(d + "/veskd.yaml").empty(); }));
}

// Values that do not read as booleans, from the command line or the
// environment: parser errors naming the flag and the value.
TEST_F(FullenvProgramTest, ValuesThatDoNotReadAreParserErrors) {
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string flag, value;
  } cases[] = {
      {{"run", "--batch=maybe", desc_}, {}, "--batch", "maybe"},
      {{"run", "--no-prompt=2", desc_}, {}, "--no-prompt", "2"},
      {{"--debug=loud", "setup", desc_}, {}, "--debug", "loud"},
      {{"run", desc_}, {{"VESK_FULLENV_AUTO-STARTUP", "maybe"}}, "VESK_FULLENV_AUTO-STARTUP", "maybe"},
  };
  for (const auto& c : cases) {
    ProgramRun r = Run(c.args, "quit\n");
    for (const auto& [k, v] : c.env) r.env[k] = v;
    auto o = RunProgram(r);
    Workdir(o);
    EXPECT_EQ(o.status, 255) << c.flag << "\n" << o.err;
    EXPECT_TRUE(Has(o.out, c.flag) && Has(o.out, c.value)) << c.flag << ": " << o.out;
  }
}

TEST_F(FullenvProgramTest, FailuresBeforeTheLineProtocolExitOne) {
  std::string dead = "host=127.0.0.1 port=1 user=vesk dbname=none sslmode=disable connect_timeout=5";
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{"run", "--no-prompt", scratch_ + "/missing.yaml"}, "Could not load file: "},
      {{"setup", scratch_ + "/missing.yaml"}, "Could not load file: "},
      {{"run", "--var", "A=1", "--var", "nokey", desc_}, "Invalid 'var' entry: 'nokey'. Expects 'KEY=value'"},
      {{"setup", "--dsn", dead, desc_}, "Could not init env: "},
      {{"run", "--dsn", dead, desc_}, "Could not init env: "},
      {{"run"}, "Usage:"},
      {{"setup", desc_, desc_}, "Usage:"},
  };
  for (const auto& c : cases) {
    auto o = RunProgram(Run(c.args, "quit\n"));
    Workdir(o);
    EXPECT_EQ(o.status, 1) << c.args[0] << " " << c.args.back() << "\n" << o.err;
    EXPECT_TRUE(Has(o.err, c.logged)) << c.logged << "\n" << o.err;
    // No greeting: the line protocol never started.
    EXPECT_EQ(o.out, "") << c.logged;
  }
  // An entry given through the environment is checked the same way.
  ProgramRun r = Run({"setup", desc_});
  r.env["VESK_FULLENV_VAR"] = "A=1 nokey";
  auto o = RunProgram(r);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(Has(o.err, "Invalid 'var' entry: 'nokey'. Expects 'KEY=value'")) << o.err;
}

TEST_F(FullenvProgramTest, NoLineShowsTheDatabasePassword) {
  const char* port = ::getenv("VESK_TEST_PGPORT");
  ASSERT_NE(port, nullptr);
  std::string uri = "postgresql://vesk:fenv%40Pw-7q@127.0.0.1:" + std::string(port) + "/" + Database().name() +
                    "?sslmode=disable";
  // The private server takes any password.
  struct Case {
    std::string dsn;
    bool fromEnv;  // VESK_TEST_POSTGRES_DSN instead of --dsn
    std::vector<std::string> hidden;
    std::string logged;  // the debug line naming the database
  } cases[] = {
      {Dsn() + " password=fenv-Pw-7q9Zx", false, {"fenv-Pw-7q9Zx"}, Dsn() + " password=***"},
      {uri, true, {"fenv%40Pw-7q", "fenv@Pw-7q"},
       "postgresql://vesk:***@127.0.0.1:" + std::string(port) + "/" + Database().name() + "?sslmode=disable"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-d", "run", "--no-prompt", desc_};
    if (!c.fromEnv) args.insert(args.end(), {"--dsn", c.dsn});
    ProgramRun r = Run(args, "wd\nclient-config x\nquit\n");
    if (c.fromEnv) r.env["VESK_TEST_POSTGRES_DSN"] = c.dsn;
    auto o = RunProgram(r);
    std::string d = Workdir(o);
    ASSERT_FALSE(d.empty()) << o.err;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.err, "\"message\":\"Database: " + c.logged + "\"")) << o.err;
    for (const auto& secret : c.hidden) {
      EXPECT_FALSE(Has(o.out, secret)) << o.out;
      EXPECT_FALSE(Has(o.err, secret)) << o.err;
    }
    // Every log line is whole JSON: the hiding kept them readable.
    std::istringstream lines(o.err);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty()) { EXPECT_TRUE(nlohmann::json::accept(l)) << l; }
    }
    EXPECT_TRUE(ProcessesWith(d + "/veskd.yaml").empty());
  }
}

// Clients and a gateway: a child client with actor configuration and an
// API key, one that is not registered, one whose "inprocess" is a quoted
// text, and a vesk-http gateway; set up, started and stopped from the line
// protocol, no process of them left, and the key in no line.
class FullenvClientsTest : public FullenvProgramTest {
 protected:
  void SetUp() override {
    FullenvProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string url = base_.env["VESKCTL_NATS-URL"];
    std::ofstream(desc_, std::ios::app)
        << "clients:\n"
        << "  - account-name: c1\n    nats-url: " << url << "\n    apikey: " << kKey << "\n"
        << "    actors:\n      em:\n        kind: emitter\n        config: {k1: v1}\n"
        << "  - account-name: loner\n    nats-url: " << url << "\n    register: false\n    autostart: false\n"
        << "  - account-name: quoted\n    nats-url: " << url << "\n    inprocess: \"true\"\n    register: false\n"
        << "    autostart: false\n"
        << "http:\n  - account-name: gw\n    nats-url: " << url << "\n    http:\n      host: 127.0.0.1\n"
        << "      port: " << FreePort() << "\n"
        << "binarypaths:\n  vesk-client: " << VESK_CLIENT_BINARY << "\n  vesk-http: " << VESK_HTTP_BINARY << "\n";
  }
  static constexpr const char* kKey = "fenv-cmd-key-4Rt";
};

// A gateway that cannot take its port ends at once: startup answers with
// the error reply naming it and its status, after which the run goes on.
TEST_F(FullenvProgramTest, StartupReportsAChildThatEndedAtItsStart) {
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = base_.env["VESKCTL_NATS-URL"];
  std::ofstream(desc_, std::ios::app) << "http:\n  - account-name: gw\n    nats-url: " << url
                                      << "\n    http:\n      host: 127.0.0.1\n      port: " << ntohs(addr.sin_port)
                                      << "\nbinarypaths:\n  vesk-http: " << VESK_HTTP_BINARY << "\n";
  auto o = RunProgram(Run({"run", "--no-prompt", "--dsn", Dsn(), desc_}, "startup\nwd\nquit\n"));
  ::close(held);
  std::string d = Workdir(o);
  ASSERT_FALSE(d.empty()) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "< OK: " + d + "\n< ERR: vesk-http 'gw' ended at its start: exit status 1\n< OK: " + d + "\n< OK\n")
      << o.err;
  EXPECT_TRUE(ProcessesWith(d + "/http-gw/vesk-http.yaml").empty());
}

TEST_F(FullenvClientsTest, SetupRegistersAndRunStartsAndStops) {
  // While a batch run serves: the key and the configuration as set.
  {
    testutils::StartedProgram p;
    ProgramRun r = Run({"run", "--auto-startup", "--dsn", Dsn(), desc_});
    r.env["VESK_FULLENV_BATCH"] = "true";
    ASSERT_TRUE(p.Start(r));
    ASSERT_TRUE(p.WaitForErr("Fullenv ready: ", std::chrono::seconds(90))) << p.Err();
    std::string d = LoggedDir(p.Err());
    dirs_.push_back(d);
    // The autostart children run; the others do not.
    EXPECT_FALSE(ProcessesWith(d + "/client-c1/vesk-client.yaml").empty());
    EXPECT_FALSE(ProcessesWith(d + "/http-gw/vesk-http.yaml").empty());
    EXPECT_TRUE(ProcessesWith(d + "/client-loner/vesk-client.yaml").empty());
    ProgramRun ctl = base_;
    ctl.binary = VESKCTL_BINARY;
    ctl.args = {"--config", d + "/ctl/veskctl.yaml", "account", "get-apikey", "c1"};
    auto key = RunProgram(ctl);
    EXPECT_EQ(key.status, 0) << key.err;
    EXPECT_TRUE(Has(key.out, kKey)) << key.out << key.err;
    ctl.args = {"--config", d + "/ctl/veskctl.yaml", "actor", "config", "--name", "em"};
    auto conf = RunProgram(ctl);
    EXPECT_TRUE(Has(conf.out, "k1") && Has(conf.out, "v1")) << conf.out << conf.err;
    ctl.args = {"--config", d + "/ctl/veskctl.yaml", "account", "list"};
    auto list = RunProgram(ctl);
    EXPECT_TRUE(Has(list.out, "c1") && Has(list.out, "gw")) << list.out;
    EXPECT_FALSE(Has(list.out, "loner")) << list.out;
    EXPECT_FALSE(Has(list.out, "quoted")) << list.out;
    const std::string file = d + "/client-c1/vesk-client.yaml";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const char* k : {"apikey", "password", "register", "autostart", "inprocess", "custom-vesk-client"}) {
      EXPECT_FALSE(Has(text, std::string(k) + ":")) << text;
    }
    std::ifstream q(d + "/client-quoted/vesk-client.yaml");
    EXPECT_TRUE(Has(std::string((std::istreambuf_iterator<char>(q)), {}), "inprocess: \"true\""));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Err();
    EXPECT_FALSE(Has(p.Err(), kKey));
    for (const char* f : {"/client-c1/vesk-client.yaml", "/http-gw/vesk-http.yaml", "/veskd.yaml"}) {
      EXPECT_TRUE(ProcessesWith(d + f).empty()) << f;
    }
  }

  auto o = RunProgram(Run({"run", "--no-prompt", "--dsn", Dsn(), desc_},
                          "startup\nstartup\nclient-config gw\nclient-config quoted\nshutdown\nstartup\nquit\n"));
  std::string d = Workdir(o);
  ASSERT_FALSE(d.empty()) << o.err;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "< OK: " + d + "\n< OK\n< ERR: client 'c1' already running\n< ERR: no such client: gw\n< OK: " + d +
                       "/client-quoted/vesk-client.yaml\n< OK\n< OK\n< OK\n")
      << o.err;
  // None of the children is left.
  for (const char* f : {"/client-c1/vesk-client.yaml", "/http-gw/vesk-http.yaml", "/veskd.yaml"}) {
    EXPECT_TRUE(ProcessesWith(d + f).empty()) << f;
  }
  EXPECT_FALSE(Has(o.out, kKey));
  EXPECT_FALSE(Has(o.err, kKey));
  EXPECT_TRUE(Has(o.err, "account set-apikey c1 ***")) << o.err;
}

}  // namespace
}  // namespace vesk::fullenv::cmd
