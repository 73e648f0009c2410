// Clients and a gateway of a description on the built programs and a
// private database: their set-up, their start and stop, and an envelope
// from a child client to an in-process consumer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/client.h"
#include "fullenv_tests/fullenv.h"
#include "fullenv_tests/internal_actors.h"
#include "fullenv_tests/runners.h"
#include "services/testing/wait.h"
#include "testutils/free_port.h"
#include "testutils/pg/pg.h"

namespace vesk::fullenv {
namespace {

namespace fs = std::filesystem;
using testutils::FreePort;
using vesk::utils::Error;
using services::testing::Eventually;

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One value serves three checks: it enters through the KEY variable, must come back from veskctl,
// and must not turn up in the captured log.
constexpr const char* kAPIKey = "fullenv-apikey-Zq81";

// The clients read no server URL of their own: the daemon serves on the
// default port, and the database lock keeps environments apart.
class RunnersE2ETest : public testutils::PgTest {
 protected:
  // Parses the YAML, then sets what the text leaves out: the test database's DSN, the paths of the
  // built binaries and the log buffer. The account key is given as $KEY, so the checks on it also
  // cover the replacement of variables. The pipeline leads from child1's emitter em to inproc's
  // consumer rx, the path the envelope takes later.
  Options Description() {
    const std::string yaml = std::string(
        "veskd:\n  nats:\n    host: localhost\n    port: 4222\n"
        "vars:\n  KEY: ") + kAPIKey + "\n"
        "clients:\n"
        "  - account-name: child1\n"
        "    apikey: $KEY\n"
        "    actors:\n"
        "      em:\n        kind: emitter\n        config: {k1: v1, k2: v2}\n"
        "  - account-name: inproc\n"
        "    inprocess: true\n"
        "    actors:\n"
        "      rx:\n        kind: consumer\n        service:\n          type: fullenv.consumer\n"
        "          settings: {autosuccess: true}\n"
        "  - account-name: loner\n    register: false\n    autostart: false\n"
        "  - account-name: quoted\n    inprocess: \"true\"\n    register: false\n    autostart: false\n"
        "http:\n  - account-name: gw\n    http:\n      host: 127.0.0.1\n      port: " + std::to_string(FreePort()) + "\n"
        "pipelines:\n"
        "  flow:\n"
        "    nodes:\n"
        "      - {id: em, type: emitter, actors: [em], sourcematch: {eventtypes: [fe.test]}, outputs: [default]}\n"
        "      - {id: rx, type: consumer, actors: [rx], inputs: [default]}\n"
        "    edges: [em -> rx]\n";
    // A parse failure is recorded with EXPECT because ASSERT cannot leave a function that returns
    // a value; empty options then take the place of the parsed ones.
    auto o = ParseOptions(yaml);
    EXPECT_TRUE(o.ok()) << o.error().message();
    Options opts = o.ok() ? *o : Options{};
    opts.Dsn = Dsn();
    opts.BinaryPaths = {{"veskd", VESKD_BINARY},
                        {"veskctl", VESKCTL_BINARY},
                        {"vesk-client", VESK_CLIENT_BINARY},
                        {"vesk-http", VESK_HTTP_BINARY}};
    // The logger and LoggerOutput share one buffer, so Logged searches what came through either.
    opts.Logger = logger::Logger(logger::BaseLogger(out_));
    opts.LoggerOutput = out_;
    return opts;
  }
  void TearDown() override {
    // After a failure the directory stays, so its configuration files can be looked at. An empty
    // dir_ means the test ended before it had a directory to remove.
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    PgTest::TearDown();
  }
  bool Logged(const std::string& part) const { return out_->Contents().find(part) != std::string::npos; }
  CmdRunner::Output Ctl(const std::string& d, std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", d + "/ctl/veskctl.yaml"});
    return RunCommand(VESKCTL_BINARY, args, d);
  }

  std::shared_ptr<logger::BufferWriter> out_ = std::make_shared<logger::BufferWriter>();
  std::string dir_;
};

TEST_F(RunnersE2ETest, ClientsAndGatewayAreSetUpStartedAndStopped) {
  FullEnv env("runners", Description());
  std::vector<std::string> failures;
  // Collects the reported errors instead of failing at once; they are checked after Close, so
  // errors reported while closing count too.
  env.t = [&](const Error& err) {
    if (err) failures.push_back(err.message());
  };
  Error err = env.Init();
  // Kept in the fixture because env is gone by the time TearDown runs.
  dir_ = env.dirname;
  ASSERT_FALSE(err) << err.message() << "\n" << out_->Contents();
  const std::string d = env.dirname;

  // The key given, shown by the control tool.
  auto key = Ctl(d, {"account", "get-apikey", "child1"});
  ASSERT_FALSE(key.err) << key.out;
  EXPECT_NE(key.out.find(kAPIKey), std::string::npos) << key.out;
  // The actor's configuration entries.
  auto conf = Ctl(d, {"actor", "config", "--name", "em"});
  ASSERT_FALSE(conf.err) << conf.out;
  for (const char* part : {"k1", "v1", "k2", "v2"}) EXPECT_NE(conf.out.find(part), std::string::npos) << conf.out;

  // Accounts: every registered one, and not the unregistered ones.
  auto ctl = env.directCtl();
  ASSERT_TRUE(ctl.ok()) << ctl.error().message();
  ASSERT_FALSE((*ctl)->Connect());
  // The result is held and the connection closed before the check, since a failing ASSERT would
  // leave the test with the connection still open.
  auto accounts = (*ctl)->AccountList();
  (*ctl)->Close();
  ASSERT_TRUE(accounts.ok()) << accounts.error().message();
  std::set<std::string> names;
  for (const auto& a : *accounts) names.insert(a.name());
  for (const char* n : {"child1", "inproc", "gw"}) EXPECT_TRUE(names.count(n)) << n;
  for (const char* n : {"loner", "quoted"}) EXPECT_FALSE(names.count(n)) << n;

  // No runner key in the written files; a quoted "true" stays, and that
  // client runs as a child.
  for (const char* c : {"child1", "inproc", "loner", "quoted"}) {
    auto written = ParseRawSettings(Slurp(d + "/client-" + c + "/vesk-client.yaml"));
    ASSERT_TRUE(written.ok()) << c;
    for (const auto& item : written->items) {
      for (const char* k : {"apikey", "password", "register", "autostart", "custom-vesk-client"}) {
        EXPECT_NE(item.key.scalar, k) << c;
      }
      if (item.key.scalar == "inprocess") {
        EXPECT_EQ(std::string(c), "quoted");
        EXPECT_TRUE(item.value.IsText());
      }
    }
  }
  // The cast is needed because settings() and InClient() belong to clientRunner, not to the base
  // type; a null would mean that another kind of runner was made.
  auto* quoted = dynamic_cast<clientRunner*>(env.programs["quoted"].get());
  ASSERT_NE(quoted, nullptr);
  EXPECT_FALSE(quoted->settings().inProcess);
  EXPECT_EQ(quoted->InClient(), nullptr);
  auto* inproc = dynamic_cast<clientRunner*>(env.programs["inproc"].get());
  ASSERT_NE(inproc, nullptr);
  ASSERT_NE(inproc->InClient(), nullptr);
  // Connected before any Startup: the in-process client exists from its set-up on, while Running()
  // is about start and stop.
  EXPECT_TRUE(inproc->InClient()->Connected());

  EXPECT_EQ(*env.ClientConfig("child1"), d + "/client-child1/vesk-client.yaml");
  auto gw = env.ClientConfig("gw");
  // A gateway's ClientConfigPath is empty, and the lookup answers as it would for an unknown name.
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().message(), "no such client: gw");

  // Startup: the autostart programs run; a second one fails.
  ASSERT_FALSE(env.Startup()) << out_->Contents();
  for (const char* p : {"child1", "inproc", "gw"}) EXPECT_TRUE(env.programs[p]->Running()) << p;
  EXPECT_FALSE(env.programs["loner"]->Running());
  Error twice = env.Startup();
  ASSERT_TRUE(twice);
  EXPECT_NE(twice.message().find("already running"), std::string::npos) << twice.message();
  // The child's output reaches the log in its own time, so the check polls instead of looking
  // once.
  EXPECT_TRUE(Eventually([&] { return Logged("-- client-child1: err --") && Logged("Now Running"); })) << out_->Contents();

  // An envelope of the child client reaches the in-process consumer.
  const std::string envelope = d + "/envelope.json";
  {
    // The stream closes at the end of this block, which puts the whole text on disk before
    // vesk-client reads it.
    std::ofstream f(envelope);
    // The type is the one listed in the em node's sourcematch, so the envelope fits the pipeline's
    // entry.
    f << R"({"events":[{"type":"fe.test","encoding":"text","items":["hi there"]}]})" << "\n";
  }
  // A second, short-lived vesk-client uses the configuration of the serving child, and so emits
  // under the same account, child1.
  auto emit = RunCommand(VESK_CLIENT_BINARY, {"--config", d + "/client-child1/vesk-client.yaml", "emit", "em", "-i", envelope},
                         d + "/client-child1");
  ASSERT_FALSE(emit.err) << emit.out;
  ASSERT_TRUE(Eventually([&] { return !env.consumer->Envelopes().empty(); })) << out_->Contents();
  auto got = env.consumer->Envelopes();
  // Exactly one: a message delivered twice would fail here.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0]->DebugString().find("hi there"), std::string::npos) << got[0]->DebugString();
  ASSERT_NE(env.consumer->Actor(), nullptr);
  EXPECT_EQ(env.consumer->Actor()->Name, "rx");

  // Shutdown stops them; Startup starts them again.
  EXPECT_FALSE(env.Shutdown());
  for (const char* p : {"child1", "inproc", "gw"}) EXPECT_FALSE(env.programs[p]->Running()) << p;
  // A stop must leave the runners reusable, with no leftover that makes this start answer "already
  // running".
  ASSERT_FALSE(env.Startup()) << out_->Contents();
  for (const char* p : {"child1", "inproc", "gw"}) EXPECT_TRUE(env.programs[p]->Running()) << p;

  env.Close();
  EXPECT_TRUE(env.programs.empty());
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(Logged(kAPIKey)) << "the API key was logged";
  // The mask must show up as well; without it, a missing key could just mean that no line holding
  // the key was ever logged.
  EXPECT_TRUE(Logged("***"));
}

}  // namespace
}  // namespace vesk::fullenv
