// The whole set-up on the built programs and a private database: the
// working directory, the accounts, the pipelines, then Close.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/client.h"
#include "fullenv_tests/fullenv.h"
#include "services/testing/connect.h"
#include "testutils/free_port.h"
#include "testutils/pg/pg.h"

namespace vesk::fullenv {
namespace {

namespace fs = std::filesystem;
using vesk::utils::Error;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Validates with no actor on the bus: a request loop through a worker
// that names no actor nor role.
constexpr const char* kGraph =
    "      nodes:\n"
    "        - {id: r, type: requestor, sourcematch: {eventtypes: [T]}, outputs: [request], inputs: [response]}\n"
    "        - {id: w, type: worker, inputs: [default], outputs: [default]}\n"
    "      edges: [r.request -> w, w -> r.response]\n";

// The private server takes any password: no line may show this one.
constexpr const char* kDBPassword = "fullenv-e2e-pw-7q";
constexpr const char* kOpsPassword = "ops-pw-3k";

// The daemon serves on a port of its own: the control tool and the
// password login find it from the description.
class FullEnvSetupTest : public testutils::PgTest {
 protected:
  Options Description(const std::string& pipelines) {
    port_ = testutils::FreePort();
    auto o = ParseOptions(std::string("veskd:\n  nats:\n    host: localhost\n    port: ") + std::to_string(port_) + "\n" +
                          "ctl:\n  - account-name: ctl\n  - account-name: ops\n    password: " + kOpsPassword + "\n" +
                          "vars:\n  V: x\n" + "pipelines:\n" + pipelines);
    EXPECT_TRUE(o.ok()) << o.error().message();
    Options opts = o.ok() ? *o : Options{};
    opts.Dsn = Dsn() + " password=" + kDBPassword;
    opts.BinaryPaths = {{"veskd", VESKD_BINARY}, {"veskctl", VESKCTL_BINARY}};
    opts.Logger = logger::Logger(logger::BaseLogger(out_));
    opts.LoggerOutput = out_;
    return opts;
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    PgTest::TearDown();
  }
  bool Logged(const std::string& part) const { return out_->Contents().find(part) != std::string::npos; }

  std::shared_ptr<logger::BufferWriter> out_ = std::make_shared<logger::BufferWriter>();
  std::string dir_;
  int port_ = 0;
};

// The (name, version, status) words of the rows of `pipeline list`.
std::set<std::string> Rows(const std::string& out) {
  std::set<std::string> rows;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, name, version, status;
    if (words >> id >> name >> version >> status) rows.insert(name + " " + version + " " + status);
  }
  return rows;
}

TEST_F(FullEnvSetupTest, SetupLeavesAWorkingDirectoryAndNoDaemon) {
  FullEnv env("env", Description(std::string("    P-1#inactive:\n") + kGraph + "    P-2:\n" + kGraph +
                                 "    Q#draft:\n" + kGraph));
  std::vector<std::string> failures;
  env.t = [&](const Error& err) {
    if (err) failures.push_back(err.message());
  };
  Error err = env.Init();
  dir_ = env.dirname;
  ASSERT_FALSE(err) << err.message() << "\n" << out_->Contents();
  const std::string d = env.dirname;
  EXPECT_TRUE(Logged("Fullenv working dir created: " + d));
  EXPECT_TRUE(Logged("veskd ready"));

  // veskd.yaml in the description's order, the DSN appended.
  auto conf = ParseRawSettings(Slurp(d + "/veskd.yaml"));
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  ASSERT_EQ(conf->items.size(), 2u);
  EXPECT_EQ(conf->items[0].key.scalar, "nats");
  EXPECT_EQ(conf->items[1].key.scalar, "database");
  EXPECT_EQ((*mapSliceGet(*conf, "database.dsn"))->scalar, env.options.Dsn);
  EXPECT_TRUE(fs::is_directory(d + "/certs/veskd"));
  EXPECT_FALSE(fs::is_empty(d + "/certs/veskd"));
  const std::string url = "nats://localhost:" + std::to_string(port_);
  EXPECT_EQ(Slurp(d + "/ctl/veskctl.yaml"), "account-name: ctl\nnats-url: " + url + "\n");
  EXPECT_EQ(Slurp(d + "/ctl-ops/veskctl.yaml"), "account-name: ops\nnats-url: " + url + "\n");
  EXPECT_TRUE(fs::exists(d + "/pipelines/P.yaml"));
  EXPECT_TRUE(fs::exists(d + "/pipelines/Q.yaml"));
  for (const char* f : {"/veskd.yaml", "/ctl/veskctl.yaml", "/pipelines/P.yaml"}) {
    EXPECT_EQ(fs::status(d + f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  }
  for (const char* f : {"/certs/veskd", "/ctl", "/ctl-ops", "/pipelines"}) {
    EXPECT_EQ(fs::status(d + f).permissions() & fs::perms::all, fs::perms::owner_all) << f;
  }

  auto listed = RunCommand(VESKCTL_BINARY, {"--config", d + "/ctl/veskctl.yaml", "pipeline", "list", "--all"}, d);
  ASSERT_FALSE(listed.err) << listed.err.message() << "\n" << listed.out;
  // Standard error's log lines are mixed in: keep the table's rows.
  std::set<std::string> rows;
  for (const auto& r : Rows(listed.out)) {
    if (r.rfind("P ", 0) == 0 || r.rfind("Q ", 0) == 0) rows.insert(r);
  }
  EXPECT_EQ(rows, (std::set<std::string>{"P 1 INACTIVE", "P 2 ACTIVE", "Q 0 DRAFT"})) << listed.out;

  // The password of ops admits it; another does not.
  auto ctl = env.directCtl();
  ASSERT_TRUE(ctl.ok()) << ctl.error().message();
  ASSERT_FALSE((*ctl)->Connect());
  auto accounts = (*ctl)->AccountList();
  (*ctl)->Close();
  ASSERT_TRUE(accounts.ok()) << accounts.error().message();
  std::string ops_id;
  for (const auto& a : *accounts) {
    if (a.name() == "ops") ops_id = a.id();
  }
  ASSERT_FALSE(ops_id.empty());
  const services::testing::Endpoint at{port_, Slurp(d + "/certs/veskd/ServerCA.crt")};
  ASSERT_FALSE(at.ca_pem.empty());
  auto ops = services::testing::ConnectWithPassword(at, ops_id, "ops", kOpsPassword);
  EXPECT_TRUE(ops.ok()) << ops.error().message();
  if (ops.ok()) ops->nc->Close();
  EXPECT_FALSE(services::testing::ConnectWithPassword(at, ops_id, "ops", "not-it").ok());

  const pid_t pid = env.veskd->Pid();
  env.Close();
  EXPECT_EQ(env.veskd, nullptr);
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  EXPECT_FALSE(env.dblock && env.dblock->Held());
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(Logged(kDBPassword));
  EXPECT_FALSE(Logged(kOpsPassword));
}

TEST_F(FullEnvSetupTest, AFailedStepClosesTheEnvironment) {
  // The save of a graph that does not validate fails, after the daemon started.
  FullEnv env("env", Description("    bad:\n      nodes: [{id: e, type: emitter, outputs: [default]}]\n"
                                 "      edges: [e -> nowhere]\n"));
  Error err = env.Init();
  dir_ = env.dirname;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exit status"), std::string::npos) << err.message();
  EXPECT_TRUE(Logged("veskd ready"));
  EXPECT_EQ(env.veskd, nullptr);
  EXPECT_FALSE(env.dblock && env.dblock->Held());
  EXPECT_FALSE(Logged(kDBPassword));
}

}  // namespace
}  // namespace vesk::fullenv
