// The actor commands of the built veskctl against veskd serve, and without
// a daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/veskctl/serve_fixture_test.h"
#include "storage/actor_storage.h"

namespace vesk::veskctl {
namespace {

using services::testing::ActorSpec;

// Runs the program against a daemon and checks its exit status, its output and, for changes, what
// the storage holds. The blocks of ActorCommands form one story and depend on their order: create
// makes n and n2, accept enables n, list counts on both plus two actors of its own, and delete
// removes n2. The last test needs no daemon and checks how commands fail when no connection can be
// made.
TEST_F(CtlServeTest, ActorCommands) {
  ServeWithCtl();
  // A fatal failure inside ServeWithCtl only ends that function, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  auto ctx = utils::Context::Background();

  {
    SCOPED_TRACE("create");
    auto r = Ctl({"actor", "create", "--name", "n", "--type", "worker", "--role", "r"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto stored = storages_->actors->GetByName(ctx, "n");
    ASSERT_TRUE(stored.has_value());
    const std::string id = api::MustUUIDFromBytes(stored->id()).String();
    // The test gives no ID, so the expected text is built from the stored record. The blank
    // Account line shows that the actor has no account, and the empty line at the end is
    // fmtActor's own line break followed by the one the command adds.
    EXPECT_EQ(r.out, "ID: " + id + " (offline)\nName: n\nKind: WORKER\nRole: r\nAccount: \n\n");
    ASSERT_EQ(stored->roles_size(), 1);
    EXPECT_EQ(stored->roles(0), "r");

    // The kind in any case; without --role no role (the daemon keeps one
    // role, empty for none).
    r = Ctl({"actor", "create", "--name", "n2", "--type", "Emitter"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Kind: EMITTER\nRole: \n")) << r.out;
    stored = storages_->actors->GetByName(ctx, "n2");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->roles().empty() || stored->roles(0).empty());

    r = Ctl({"actor", "create", "--name", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Error parsing type. Got ")) << r.err;
    // The type is checked before any request goes out, so nothing may be stored under this name.
    EXPECT_FALSE(storages_->actors->GetByName(ctx, "x").has_value());

    // The daemon's refusal (a name taken) is an error line and status 1.
    r = Ctl({"actor", "create", "--name", "n", "--type", "worker"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.err, "\"message\":\"Error: ")) << r.err;
  }

  {
    SCOPED_TRACE("accept and configuration");
    // The daemon changes entries of enabled actors only.
    auto r = Ctl({"actor", "config", "set", "n", "a=b=c"});
    // The actor n has not been accepted yet, so this must fail; the same command succeeds after
    // the accept below.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Error updating: ")) << r.err;

    r = Ctl({"actor", "accept", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "\"message\":\"actor not found: nosuch\"")) << r.err;

    // The flag wins over an argument.
    r = Ctl({"actor", "accept", "--id", "n", "nosuch"});
    // The value of --id is a name here, and nosuch would make the command fail if it were used.
    ASSERT_EQ(r.status, 0) << r.err;
    // The ID shown is the actor's, whatever named it.
    const std::string n_id = api::MustUUIDFromBytes(storages_->actors->GetByName(ctx, "n")->id()).String();
    // The log lines are JSON on standard error, so the quotes around the name and the ID arrive
    // escaped with backslashes.
    EXPECT_TRUE(Contains(r.err, "Successfully accepted the actor \\\"n\\\" (ID \\\"" + n_id + "\\\").")) << r.err;
    EXPECT_EQ(storages_->actors->GetByName(ctx, "n")->status(), vesk::Actor::ENABLED);

    r = Ctl({"actor", "config", "n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Actor n configuration:\n    <none>\n");

    // Only the first equals sign divides key from value, so a=b=c stores b=c under a. The later
    // a=d replaces that entry and leaves k=v alone.
    r = Ctl({"actor", "config", "set", "n", "a=b=c"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Ctl({"actor", "config", "set", "--name", "n", "k=v"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Ctl({"actor", "config", "set", "n", "a=d"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Ctl({"actor", "config", "n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Actor n configuration:\na\t= d\nk\t= v\n");
    r = Ctl({"actor", "config", "set", "n", "a=b=c"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Ctl({"actor", "config", "--name", "n"});
    EXPECT_EQ(r.out, "Actor n configuration:\na\t= b=c\nk\t= v\n");

    // Without an equals sign there is no key and value to set, so the usage is shown with status
    // 1.
    r = Ctl({"actor", "config", "set", "n", "ab"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Usage:")) << r.err;
    r = Ctl({"actor", "config", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "actor not found: nosuch")) << r.err;

    r = Ctl({"actor", "reject", "--id", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Please provide an actor identifier.")) << r.err;
    // By now n is ENABLED, and the attempt to reject it must end in an error.
    r = Ctl({"actor", "reject", "n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Could not reject the actor \\\"n\\\": ")) << r.err;
  }

  {
    SCOPED_TRACE("list");
    // The names run against each other, beta with aa and acc with zz, and beta is made first, so
    // neither creation order nor sorting by actor name would pass the checks below.
    ASSERT_NE(NewAccount("beta", vesk::Account::ACTOR, {ActorSpec("aa", vesk::Actor::CONSUMER)}), nullptr);
    ASSERT_NE(NewAccount("acc", vesk::Account::ACTOR, {ActorSpec("zz", vesk::Actor::WORKER, {"r1"})}),
              nullptr);
    auto r = Ctl({"actor", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(Words(lines[0]), (std::vector<std::string>{"ID", "ACCOUNT", "NAME", "KIND", "ROLES", "STATUS", "STATE"}));
    // Actors without an account sort by the nil UUID's text, first; then
    // by account name, whatever the actor names.
    auto w = Words(lines[1]);
    // The first word is the actor's own ID, which varies, so the comparison starts at the second.
    // The blank account cell yields no word, which is why the name n follows directly.
    EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.end()),
              (std::vector<std::string>{"n", "WORKER", "r", "ENABLED", "offline"}))
        << r.out;
    // The account, roles and state cells of n2 are all blank, so after the ID only name, kind and
    // status remain.
    w = Words(lines[2]);
    // An emitter's state is empty.
    EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.end()), (std::vector<std::string>{"n2", "EMITTER", "PENDING"}))
        << r.out;
    w = Words(lines[3]);
    EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.end()),
              (std::vector<std::string>{"acc", "zz", "WORKER", "r1", "ENABLED", "offline"}))
        << r.out;
    w = Words(lines[4]);
    EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.end()),
              (std::vector<std::string>{"beta", "aa", "CONSUMER", "ENABLED", "offline"}))
        << r.out;

    // Only an ID or a name selects; a role or a type alone lists all.
    r = Ctl({"actor", "list", "--name", "zz"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;
    r = Ctl({"actor", "list", "--role", "nothing", "--type", "emitter"});
    EXPECT_EQ(Lines(r.out).size(), 5u) << r.out;
    r = Ctl({"actor", "list", "--name", "nosuch"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No actors found\n");
    // The list command does without a type, but one that is given must still parse.
    r = Ctl({"actor", "list", "--type", "robot"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Error parsing type. Got ")) << r.err;
  }

  {
    SCOPED_TRACE("delete");
    auto r = Ctl({"actor", "delete", "n2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(storages_->actors->GetByName(ctx, "n2").has_value());
    // The actor is gone, so the lookup that comes before the delete request fails.
    r = Ctl({"actor", "delete", "n2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "actor not found")) << r.err;
    r = Ctl({"actor", "delete"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "expects one and only one identifier")) << r.err;
  }
}

// Without a daemon (or without a URL) every command that needs one fails
// with status 1.
TEST(VeskctlNoDaemon, CommandsNeedingTheDaemonExitWith1) {
  char tmpl[] = "/tmp/veskctl-nod.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/veskctl.yaml") << "account-name: ctl\n";
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      // Nothing listens on port 1.
      {{"--nats-url", "nats://127.0.0.1:1", "actor", "list"}, "Cannot connect to the NATS server: "},
      {{"--nats-url", "nats://127.0.0.1:1", "actor", "create", "--name", "n", "--type", "worker"},
       "Cannot connect to the NATS server: "},
      {{"--nats-url", "nats://127.0.0.1:1", "account", "list"}, "Cannot connect to the NATS server: "},
      {{"--nats-url", "", "actor", "list"}, "Cannot connect to the NATS server: no NATS URL configured"},
      {{"--nats-url", "", "account", "delete", "x"}, "Cannot connect to the NATS server: no NATS URL configured"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"--config", dir + "/veskctl.yaml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The child gets a HOME of its own and loses the variables starting with VESKCTL_, which keeps
    // the settings of whoever runs the test out of the result.
    auto r = testutils::RunProgram(
        {.binary = VESKCTL_BINARY, .args = args, .env = {{"HOME", dir}}, .drop_prefixes = {"VESKCTL_"}, .dir = dir});
    EXPECT_EQ(r.status, 1) << c.args[3] << " " << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    // Nothing may reach standard output when the connection fails.
    EXPECT_EQ(r.out, "");
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace vesk::veskctl
