// The actor record that create and list build from the group's flags, and
// the texts of an actor, in process.
#include <gtest/gtest.h>

#include "client/api/uuid.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Checks how the group's flags become an actor record and how a record becomes text. A probe
// subcommand, registered like the real ones, stores the record it builds in a global, since its
// action can only return a status. Built runs Execute in this process with the given flags and
// hands that global back. The text tests call ActorState and fmtActor directly on records made by
// hand.
vesk::Actor g_built;

void BuildFlagsProbe(config::Command& actor) {
  ActorGroupFlags(actor);
  actor.AddCommand("zz-flags", "actor flags probe").SetAction([](config::Command& cmd, const std::vector<std::string>&) {
    g_built = MustActorFromFlags(cmd, false);
    return 0;
  });
}
VESKCTL_COMMANDS("actor", "zz-flags", BuildFlagsProbe);

vesk::Actor Built(std::vector<std::string> flags) {
  std::vector<std::string> args = {"veskctl", "actor", "zz-flags"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  g_built = vesk::Actor();
  // A marker that the probe has to overwrite: if its action did not run, the name would still be
  // "unset" and the check for an empty name would fail.
  g_built.set_name("unset");
  testing::internal::CaptureStderr();
  int status = Execute(static_cast<int>(argv.size()), argv.data());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << err;
  return g_built;
}

TEST(ActorFlags, TheRecordOfTheFlags) {
  const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  vesk::Actor a = Built({});
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(a.id(), "");
  // No role given is no role, not one empty role.
  EXPECT_EQ(a.roles_size(), 0);
  EXPECT_EQ(a.kind(), vesk::Actor::CONSUMER);

  a = Built({"--id", id, "--name", "n", "--role", "r", "--type", "worker"});
  EXPECT_EQ(a.id(), api::MustUUIDFromString(id).ToBytes());
  EXPECT_EQ(a.name(), "n");
  ASSERT_EQ(a.roles_size(), 1);
  EXPECT_EQ(a.roles(0), "r");
  EXPECT_EQ(a.kind(), vesk::Actor::WORKER);

  // An ID that does not parse is left for the daemon to give.
  a = Built({"--id", "not-an-id", "--type", "EmItTeR"});
  EXPECT_EQ(a.id(), "");
  EXPECT_EQ(a.kind(), vesk::Actor::EMITTER);
}

TEST(ActorFlags, AKindThatDoesNotParseEndsWithStatus1) {
  const char* argv[] = {"veskctl", "actor", "zz-flags", "--type", "robot"};
  testing::internal::CaptureStderr();
  int status = Execute(5, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Error parsing type. Got "), std::string::npos) << err;
}

TEST(ActorTexts, StateAndDescription) {
  vesk::Actor a;
  a.set_id(api::MustUUIDFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8").ToBytes());
  a.set_name("w");
  a.set_kind(vesk::Actor::WORKER);
  a.set_accountid(api::MustUUIDFromString("00000000-0000-0000-0000-000000000001").ToBytes());
  EXPECT_EQ(ActorState(a), "offline");
  a.set_online(true);
  EXPECT_EQ(ActorState(a), "online");
  a.set_unresponsive(true);
  a.mutable_lastseen()->set_seconds(1700000000);
  // The online flag is still set, so both words appear, and the last-seen seconds are printed as a
  // UTC time.
  EXPECT_EQ(ActorState(a), "online, unresponsive (last seen: 2023-11-14T22:13:20Z)");

  vesk::Account acc;
  acc.set_id(a.accountid());
  acc.set_name("acc");
  // The stranger has no ID and stands first in the list, yet must not be taken for the actor's
  // account.
  vesk::Account stranger;
  stranger.set_name("stranger");
  EXPECT_EQ(fmtActor("  ", a, {stranger, acc}),
            "  ID: 6ba7b810-9dad-11d1-80b4-00c04fd430c8 (online, unresponsive (last seen: 2023-11-14T22:13:20Z))\n"
            "  Name: w\n  Kind: WORKER\n  Role: \n  Account: acc\n");
  a.add_roles("first");
  a.add_roles("second");
  // Only the first of the two roles is printed, and an account ID that matches none of the given
  // accounts leaves the Account line blank.
  EXPECT_EQ(fmtActor("", a, {stranger}).substr(fmtActor("", a, {stranger}).find("Kind")),
            "Kind: WORKER\nRole: first\nAccount: \n");
}

}  // namespace
}  // namespace vesk::veskctl
