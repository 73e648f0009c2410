// The client entries' files, the internal actor types' registration, and
// the stop of a child that ignores the interrupt: no daemon needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/services.h"
#include "fullenv_tests/fullenv.h"
#include "fullenv_tests/internal_actors.h"
#include "fullenv_tests/runners.h"
#include "services/testing/wait.h"

namespace vesk::fullenv {
namespace {

namespace fs = std::filesystem;
using vesk::utils::Error;

// Takes the bytes unchanged, so the tests can search the raw text as well as parse it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The top-level keys in file order, so that one comparison covers which keys were kept, which were
// dropped, and their sequence.
std::vector<std::string> Keys(const RawSettings& s) {
  std::vector<std::string> keys;
  for (const auto& i : s.items) keys.push_back(i.key.scalar);
  return keys;
}

// Works on a FullEnv put together by hand, without Init: a temporary directory, a log buffer and
// two variables. Each test then calls the one set-up step it is about, which is why no daemon or
// database is involved.
class RunnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fullenv-runners-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array;
    // afterwards it holds the directory's real name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    env_.dirname = tmpl;
    env_.log = logger::Logger(logger::BaseLogger(out_));
    env_.options.Vars = {{"NAME", "acme"}, {"KEY", "k-123"}};
  }
  void TearDown() override {
    // Close comes before the removal because a test may leave a child running in the directory, as
    // the last one here does.
    env_.Close();
    if (!HasFailure()) fs::remove_all(env_.dirname);
  }
  // On a parse error the test is marked as failed and goes on with an empty mapping, so callers
  // need no check of their own.
  RawSettings Entry(const std::string& yaml) {
    auto e = ParseRawSettings(yaml);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : RawValue::Map();
  }
  bool Logged(const std::string& part) const { return out_->Contents().find(part) != std::string::npos; }

  std::shared_ptr<logger::BufferWriter> out_ = std::make_shared<logger::BufferWriter>();
  FullEnv env_;
};

TEST_F(RunnersTest, RunnerKeysAreTakenOnlyWithTheirType) {
  // One entry holds each runner key with its proper type. Those keys must end up in the returned
  // settings, and the remaining ones in the written file, after $NAME and $KEY are replaced.
  auto s = env_.writeClientConf(Entry(
      "account-name: $NAME\nnats-url: nats://localhost:1\napikey: $KEY\npassword: pw\nregister: false\n"
      "autostart: false\ninprocess: true\ncustom-vesk-client: prog a b\n"
      "actors:\n  a1:\n    kind: emitter\n    config: {x: \"1\", y: two}\n    name: renamed\n"
      "  a2:\n    name: other\n    config: {z: w}\n"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->name, "acme");
  EXPECT_EQ(s->apikey, "k-123");
  EXPECT_EQ(s->password, "pw");
  EXPECT_FALSE(s->register_);
  EXPECT_FALSE(s->autostart);
  EXPECT_TRUE(s->inProcess);
  EXPECT_EQ(s->customVeskClient, "prog a b");
  // A config before the actor's "name" is filed under the actor's key.
  using Entries = std::vector<std::pair<std::string, std::string>>;
  ASSERT_EQ(s->actorConfig.size(), 2u);
  EXPECT_EQ(s->actorConfig[0].first, "a1");
  // The quotes around "1" matter: an unquoted 1 is an integer, which the malformed cases below
  // expect to be refused.
  EXPECT_EQ(s->actorConfig[0].second, (Entries{{"x", "1"}, {"y", "two"}}));
  // In a2 the name stands before the config, so its entries go under "other"; the order of the
  // items decides.
  EXPECT_EQ(s->actorConfig[1].first, "other");
  EXPECT_EQ(s->actorConfig[1].second, (Entries{{"z", "w"}}));

  const std::string file = Slurp(env_.dirname + "/client-acme/vesk-client.yaml");
  auto written = ParseRawSettings(file);
  ASSERT_TRUE(written.ok()) << file;
  // The runner keys are gone and the rest keeps its order.
  EXPECT_EQ(Keys(*written), (std::vector<std::string>{"account-name", "nats-url", "actors"})) << file;
  EXPECT_EQ(written->items[0].value.scalar, "acme");
  EXPECT_EQ(file.find("k-123"), std::string::npos) << file;
  // Mode 0600 exactly: the mask leaves the nine access bits, and group and others must have none
  // of them.
  EXPECT_EQ(fs::status(env_.dirname + "/client-acme/vesk-client.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same keys with other types stay, and the settings keep their defaults.
  s = env_.writeClientConf(Entry("account-name: b\ninprocess: \"true\"\nregister: \"false\"\napikey: 12\n"
                                 "custom-vesk-client: [x]\n"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->inProcess);
  EXPECT_TRUE(s->register_);
  EXPECT_TRUE(s->autostart);
  // The 12 reads as an integer, so it is not taken as a key and stays in the file.
  EXPECT_TRUE(s->apikey.empty());
  written = ParseRawSettings(Slurp(env_.dirname + "/client-b/vesk-client.yaml"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(Keys(*written),
            (std::vector<std::string>{"account-name", "inprocess", "register", "apikey", "custom-vesk-client"}));
  // The quotes must survive the writing; without them "true" would read back as a flag.
  EXPECT_TRUE(written->items[1].value.IsText());
  EXPECT_EQ(written->items[1].value.scalar, "true");

  // No name: D/client-.
  s = env_.writeClientConf(Entry("nats-url: x\n"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(fs::exists(env_.dirname + "/client-/vesk-client.yaml"));
}

TEST_F(RunnersTest, MalformedActorsFailTheSetup) {
  // In turn: an actor that is no mapping, a config that is no mapping, an integer as a config
  // value, an integer as a name, and a mapping as a config value. The error must name the actor's
  // path, here actors.a.
  for (const char* actors : {"  a: [1]\n", "  a:\n    config: [x]\n", "  a:\n    config: {x: 1}\n",
                             "  a:\n    name: 3\n", "  a:\n    config: {x: {y: z}}\n"}) {
    auto s = env_.writeClientConf(Entry(std::string("account-name: m\nactors:\n") + actors));
    EXPECT_FALSE(s.ok()) << actors;
    if (!s.ok()) {
      EXPECT_NE(s.error().message().find("actors.a"), std::string::npos) << s.error().message();
    }
  }
  // A name that would leave the working directory.
  EXPECT_FALSE(env_.writeClientConf(Entry("account-name: ../x\n")).ok());
  // Names become part of a directory name, so one with a slash is refused for gateways as well.
  EXPECT_FALSE(env_.writeHTTPConf(Entry("account-name: a/b\n")).ok());
}

TEST_F(RunnersTest, GatewayFileKeepsItsEntryAndNameIsNotSubstituted) {
  auto h = env_.writeHTTPConf(Entry("account-name: $NAME\nautostart: false\nhttp:\n  port: 1\n"));
  ASSERT_TRUE(h.ok()) << h.error().message();
  // The returned name, which also names the directory and the program, is the text as written,
  // while the file's account-name holds the replaced value, acme.
  EXPECT_EQ(h->first, "$NAME");
  EXPECT_FALSE(h->second);
  const std::string file = Slurp(env_.dirname + "/http-$NAME/vesk-http.yaml");
  auto written = ParseRawSettings(file);
  ASSERT_TRUE(written.ok()) << file;
  EXPECT_EQ(Keys(*written), (std::vector<std::string>{"account-name", "autostart", "http"}));
  EXPECT_EQ(written->items[0].value.scalar, "acme");
  // The runner is entered by hand so that the lookup below finds a program; the error then comes
  // from its empty client path and not from a missing entry.
  env_.programs[h->first] = std::make_shared<httpRunner>(env_, h->first, h->second);
  EXPECT_FALSE(env_.programs[h->first]->Settings().Autostart);
  auto path = env_.ClientConfig("$NAME");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(), "no such client: $NAME");
}

TEST_F(RunnersTest, InternalActorTypesAreRegisteredOnceAndRemovedByClose) {
  ASSERT_FALSE(env_.SetupInternalActors());
  EXPECT_EQ(env_.actorServices, (std::vector<std::string>{"fullenv.emitter", "fullenv.consumer"}));
  FullEnv other;
  // The actor types are registered for the whole process, not per environment, so a second FullEnv
  // collides with the first. The collision arrives as an exception, not as a returned Error.
  try {
    other.SetupInternalActors();
    ADD_FAILURE() << "registered twice";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ActorService 'fullenv.emitter' already registered");
  }
  other.actorServices.clear();  // not its types: its Close must leave them
  other.Close();
  env_.Close();
  EXPECT_TRUE(env_.actorServices.empty());
  // False means there was nothing left to remove: Close had already taken the type out.
  EXPECT_FALSE(client::UnregisterActorService("fullenv.consumer"));
  // Registered again by the next environment.
  FullEnv next;
  EXPECT_FALSE(next.SetupInternalActors());
  next.Close();
}

// A custom command line that ignores the interrupt and SIGQUIT: the stop
// escalates to SIGQUIT after 1 s and to a kill 1 s later.
TEST_F(RunnersTest, StopEscalatesToAKillForAStubbornChild) {
  const std::string script = env_.dirname + "/stubborn.sh";
  {
    std::ofstream f(script);
    // Signals ignored through trap '' stay ignored across exec, so the sleep ignores them too. The
    // exec also keeps the process id, which means the signals go to the sleep itself and not to a
    // waiting shell.
    f << "#!/bin/sh\ntrap '' INT QUIT\necho \"started $*\"\nexec sleep 600\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // The words after the program, "one two", must come before the --config pair in the child's
  // arguments, as the echoed line shows.
  env_.options.Clients.push_back(Entry("account-name: s\nregister: false\ncustom-vesk-client: " + script + " one two\n"));
  ASSERT_FALSE(env_.setupClients());
  ASSERT_FALSE(env_.Startup());
  // The script prints this line after its trap, so waiting for it makes sure that the signals are
  // already ignored when Stop is called. An earlier interrupt could end the shell and no
  // escalation would follow.
  ASSERT_TRUE(services::testing::Eventually([&] {
    return Logged("-- client-s: out -- started one two --config " + env_.dirname + "/client-s/vesk-client.yaml");
  })) << out_->Contents();
  auto again = env_.programs["s"]->Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "client 's' already running");
  ASSERT_FALSE(env_.programs["s"]->Stop());  // a kill counts as stopped
  EXPECT_TRUE(Logged("Client 's' still running. Attempting a SIGQUIT")) << out_->Contents();
  EXPECT_TRUE(Logged("Client 's' still running. Killing it")) << out_->Contents();
  EXPECT_FALSE(env_.programs["s"]->Running());
  // Stopping a stopped runner is an error, not a silent success.
  auto stopped = env_.programs["s"]->Stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.message(), "client 's' is not running");
}

// A child that ends on the interrupt gets no SIGQUIT.
TEST_F(RunnersTest, ChildEndingOnTheInterruptIsNotEscalated) {
  const std::string script = env_.dirname + "/quiet.sh";
  {
    std::ofstream f(script);
    // With no trap, the interrupt has its default effect and ends the sleep that replaced the
    // shell.
    f << "#!/bin/sh\necho up\nexec sleep 600\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  env_.options.Clients.push_back(Entry("account-name: q\nregister: false\ncustom-vesk-client: " + script + "\n"));
  ASSERT_FALSE(env_.setupClients());
  ASSERT_FALSE(env_.Startup());
  ASSERT_EQ(env_.runningPrograms.size(), 1u);
  ASSERT_TRUE(services::testing::Eventually([&] { return Logged("-- client-q: out -- up"); })) << out_->Contents();
  EXPECT_FALSE(env_.Shutdown());
  EXPECT_TRUE(env_.runningPrograms.empty());
  EXPECT_FALSE(env_.programs["q"]->Running());
  // Both escalation messages contain "still running", so one search rules out the two of them.
  EXPECT_FALSE(Logged("still running")) << out_->Contents();
  // And starts again.
  ASSERT_FALSE(env_.Startup());
  // The child is left running on purpose; TearDown's Close has to deal with it.
  EXPECT_TRUE(env_.programs["q"]->Running());
}

}  // namespace
}  // namespace vesk::fullenv
