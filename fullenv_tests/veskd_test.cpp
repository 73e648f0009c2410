// The built veskd and veskctl: initialisation, start, readiness, stop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/fromfile.h"
#include "fullenv_tests/fullenv.h"
#include "testutils/free_port.h"
#include "testutils/pg/pg.h"

namespace vesk::fullenv {
namespace {

namespace fs = std::filesystem;
using testutils::FreePort;
using vesk::utils::Error;

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The working directory as the set-up leaves it before the daemon starts:
// D/veskd.yaml, D/certs/veskd, D/ctl/veskctl.yaml, and both runners.
class VeskdTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/fullenv-veskd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/certs/veskd");
    fs::create_directories(dir_ + "/ctl");
    port_ = FreePort();
    // The private server takes any password: no line may show it.
    env_.dsn = Dsn() + " password=fullenv-pw-0xyz";
    std::ofstream(dir_ + "/veskd.yaml") << "database:\n  dsn: \"" << env_.dsn << "\"\nnats:\n  host: localhost\n  port: "
                                        << port_ << "\n";
    std::ofstream(dir_ + "/ctl/veskctl.yaml") << "account-name: ctl";
    // The control tool's configuration holds no URL: it comes from here.
    ::setenv("VESKCTL_NATS-URL", ("nats://localhost:" + std::to_string(port_)).c_str(), 1);

    env_.log = logger::Logger(logger::BaseLogger(out_));
    env_.dirname = dir_;
    env_.options.Veskd = *ParseRawSettings("nats:\n  host: localhost\n  port: " + std::to_string(port_) + "\n");
    env_.options.BinaryPaths = {{"veskd", VESKD_BINARY}, {"veskctl", VESKCTL_BINARY}};
    env_.Veskd = CmdRunner{dir_, VESKD_BINARY, {"--config", dir_ + "/veskd.yaml", "--cert-dir", dir_ + "/certs/veskd"},
                           client::NewPrefixedLogger("-- veskd ", env_.log), {}};
    env_.VeskCtl = CmdRunner{dir_ + "/ctl", VESKCTL_BINARY, {"--config", dir_ + "/ctl/veskctl.yaml"},
                             client::NewPrefixedLogger("-- veskctl --", env_.log), {}};
  }
  void TearDown() override {
    env_.StopVeskd();
    ::unsetenv("VESKCTL_NATS-URL");
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    PgTest::TearDown();
  }
  bool Logged(const std::string& message) const {
    for (const auto& l : out_->Lines()) {
      if (nlohmann::json::parse(l).value("message", "") == message) return true;
    }
    return false;
  }

  std::string dir_;
  int port_ = 0;
  std::shared_ptr<logger::BufferWriter> out_ = std::make_shared<logger::BufferWriter>();
  FullEnv env_;
};

TEST_F(VeskdTest, SetupServerThenReadyThenStopped) {
  ASSERT_FALSE(env_.SetupServer()) << out_->Contents();
  ASSERT_NE(env_.veskd, nullptr);
  EXPECT_TRUE(Logged("veskd started"));
  EXPECT_TRUE(Logged("veskd ready")) << out_->Contents();
  EXPECT_EQ(env_.Veskd.Args.size(), 4u);
  // The probe acted as "fakectl", with a file of its own.
  std::ifstream fake(dir_ + "/ctl/fakectl.yaml");
  std::string text((std::istreambuf_iterator<char>(fake)), {});
  // It reaches the description's daemon.
  EXPECT_EQ(text, "account-name: fakectl\nnats-url: nats://localhost:" + std::to_string(port_) + "\n");
  EXPECT_EQ(fs::status(dir_ + "/ctl/fakectl.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(dir_ + "/ctl/fakectl.certs")) << out_->Contents();
  EXPECT_FALSE(fs::exists(dir_ + "/ctl/ctl.certs"));
  // The runners' lines carry their prefix; the daemon's output is logged.
  bool prefixed = false, daemon_output = false;
  for (const auto& l : out_->Lines()) {
    auto j = nlohmann::json::parse(l);
    prefixed = prefixed || j.value("prefix", "") == "-- veskd ";
    daemon_output = daemon_output || j.value("message", "").rfind("-- veskd: err -- ", 0) == 0;
  }
  EXPECT_TRUE(prefixed);
  EXPECT_TRUE(daemon_output);
  EXPECT_FALSE(Has(out_->Contents(), "fullenv-pw-0xyz"));

  // Ready means serving: an interrupt during the start-up would be a
  // failed start (exit 1), so the stop right away must end it cleanly.
  EXPECT_TRUE(Has(out_->Contents(), "Server started, now waiting for a signal")) << out_->Contents();
  out_->Clear();
  Error err = env_.StopVeskd();
  EXPECT_FALSE(err) << err.message() << "\n" << out_->Contents();
  EXPECT_EQ(env_.veskd, nullptr);
  EXPECT_FALSE(Logged("Veskd still running (deadlocked ?). Attempting a SIGQUIT"));
}

TEST_F(VeskdTest, ADaemonThatNeverAnswersIsStoppedAfterFiveSeconds) {
  // A "daemon" that runs but serves nothing: the probe keeps failing.
  auto wrapper = dir_ + "/sleeper";
  std::ofstream(wrapper) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  env_.options.BinaryPaths["veskd"] = wrapper;
  Error err = env_.StartVeskd();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().rfind("could not reach the veskd. Last veskctl error/line was: could not run '", 0) == 0)
      << err.message();
  EXPECT_TRUE(err.message().size() > 3 && err.message().substr(err.message().size() - 3) == " - ") << err.message();
  EXPECT_TRUE(Logged("could not contact the vesk server after 5 seconds. Stopping it"));
  EXPECT_EQ(env_.veskd, nullptr);
  // The stop's own outcome is logged, the probe's failure returned.
  EXPECT_TRUE(Logged("error shutting down the server: signal: interrupt")) << out_->Contents();
}

// Stand-ins for the two programs: the probe answers at once, so readiness
// rests on what the daemon says.
TEST_F(VeskdTest, ReadyOnlyOnceTheDaemonSaysItServes) {
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
    fs::permissions(dir_ + "/" + name, fs::perms::owner_all);
    return dir_ + "/" + name;
  };
  const std::string answers = "echo 'Successfully generated a key.'\n", unreachable = "exit 1\n";
  struct {
    std::string ctl;
    const char* daemon;
    bool ready;
    const char* logged;
  } cases[] = {
      // Starting, then a failure before the services: not ready.
      {answers, "echo starting >&2\nexit 1\n", false, "error shutting down the server: exit status 1"},
      // Never reached and gone: known before the probe's 5 s.
      {unreachable, "exit 2\n", false, "error shutting down the server: exit status 2"},
      {answers, "echo '{\"message\":\"Server started, now waiting for a signal\"}' >&2\nexec sleep 60\n", true,
       "veskd ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    out_->Clear();
    env_.VeskCtl.Command = script("fakectl", c.ctl);
    env_.options.BinaryPaths["veskd"] = script("daemon", c.daemon);
    Error err = env_.StartVeskd();
    EXPECT_EQ(!err, c.ready) << err.message() << "\n" << out_->Contents();
    if (!c.ready) {
      EXPECT_EQ(err.message(), "veskd ended before serving");
    }
    EXPECT_TRUE(Logged(c.logged)) << out_->Contents();
    env_.StopVeskd();
    EXPECT_EQ(env_.veskd, nullptr);
  }
}

}  // namespace
}  // namespace vesk::fullenv
