// The account commands of the built veskctl against veskd serve.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "client/tools/keys.h"
#include "cmd/veskctl/serve_fixture_test.h"
#include "services/testing/connect.h"
#include "storage/actor_storage.h"

namespace vesk::veskctl {
namespace {

using services::testing::ActorSpec;

// One daemon for the whole road of an account: listed, exported, accepted
// by its fingerprint, given keys and a password, deleted with its actors.
TEST_F(CtlServeTest, AccountCommands) {
  ServeWithCtl();
  // A fatal failure inside a helper returns from that helper only, so the test has to check for it
  // and stop by itself.
  if (HasFatalFailure()) return;
  // The two actor names are chosen for the export below: one has a dot and one has not, and they
  // are keyed differently.
  auto other = RegisterPending("other", {ActorSpec("a.b", vesk::Actor::WORKER), ActorSpec("plain", vesk::Actor::EMITTER)});
  ASSERT_FALSE(other.id.empty());
  // Made by the same call as the list's fingerprint column, so it can be searched for in the
  // output and later used as an identifier.
  const std::string fingerprint = tools::GetCSRHash(other.csr_pem, true);
  ASSERT_FALSE(fingerprint.empty());

  {
    SCOPED_TRACE("list");
    auto r = Ctl({"account", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    // Four lines are the count, the header and one row for each of the two accounts.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "2 accounts found:");
    EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{"ID", "NAME", "TYPE", "STATUS", "CSR", "FINGERPRINT"}));
    // The fingerprint's pairs are blank-separated: its words follow the status.
    bool seen = false;
    // Starts after the count and header lines and finds the row by name, so the order of the
    // accounts does not matter.
    for (size_t i = 2; i < lines.size(); ++i) {
      auto w = Words(lines[i]);
      if (w.size() < 2 || w[1] != "other") continue;
      seen = true;
      EXPECT_EQ(w[0], other.id);
      EXPECT_EQ(w[2], "ACTOR");
      EXPECT_EQ(w[3], "PENDING");
      EXPECT_TRUE(Contains(lines[i], fingerprint)) << lines[i];
    }
    EXPECT_TRUE(seen) << r.out;

    r = Ctl({"account", "list", "--csr-hash=false", "--cert-details"});
    ASSERT_EQ(r.status, 0) << r.err;
    lines = Lines(r.out);
    // Certificate cells span several lines, so the number of lines is not fixed here; only the
    // count and header lines are required.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{"ID", "NAME", "TYPE", "STATUS", "CSR", "CERT"}));
    EXPECT_TRUE(Contains(r.out, "-----BEGIN CERTIFICATE REQUEST-----")) << r.out;
    EXPECT_FALSE(Contains(r.out, fingerprint));
  }

  {
    SCOPED_TRACE("export");
    auto r = Ctl({"account", "export", "other"});
    ASSERT_EQ(r.status, 0) << r.err;
    YAML::Node doc = YAML::Load(r.out);
    EXPECT_EQ(doc["account-name"].as<std::string>(), "other");
    EXPECT_TRUE(Contains(doc["nats-url"].as<std::string>(), ":" + std::to_string(nats_port_))) << r.out;
    YAML::Node actors = doc["actors"];
    ASSERT_TRUE(actors.IsMap()) << r.out;
    ASSERT_EQ(actors.size(), 2u) << r.out;
    // A dotted name is keyed by its position, with the name inside.
    int pos = 0;
    for (auto it = actors.begin(); it != actors.end(); ++it, ++pos) {
      const std::string key = it->first.as<std::string>();
      if (key == "plain") {
        EXPECT_EQ(it->second["kind"].as<std::string>(), "emitter");
        // The daemon's empty role is no role.
        EXPECT_TRUE(it->second["roles"].IsSequence());
        EXPECT_EQ(it->second["roles"].size(), 0u);
        EXPECT_FALSE(it->second["name"]);
      } else {
        EXPECT_EQ(key, std::to_string(pos)) << r.out;
        EXPECT_EQ(it->second["name"].as<std::string>(), "a.b");
        EXPECT_EQ(it->second["kind"].as<std::string>(), "worker");
        EXPECT_TRUE(it->second["roles"].IsSequence());
      }
    }
    EXPECT_FALSE(Contains(r.out, "BEGIN")) << "no key material in an export";

    // The same account was exported by name just above; given its id, the command reports it as
    // not found.
    r = Ctl({"account", "export", other.id});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Could not find account " + other.id + ": Not found")) << r.err;
  }

  {
    SCOPED_TRACE("accept");
    auto r = Ctl({"account", "accept", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "No such account: nosuch")) << r.err;
    // A value that does not convert is a command-line error naming the flag.
    r = Ctl({"account", "accept", "--cert-expire", "6h", "other"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.err, "Usage:")) << r.err;
    EXPECT_TRUE(Contains(r.out, "invalid argument \"6h\" for \"--cert-expire\" flag")) << r.out;
    // A UUID is sent as it is; the daemon refuses it.
    const std::string ghost = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    r = Ctl({"account", "accept", ghost});
    EXPECT_EQ(r.status, 1);
    // The log escapes the quotes inside its message, so the expected text has a backslash before
    // each of them.
    EXPECT_TRUE(Contains(r.err, "Could not accept the account \\\"" + ghost + "\\\": ")) << r.err;
    r = Ctl({"account", "accept"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Not enough arguments; 1 argument is required.")) << r.err;

    // The pending account is named by its fingerprint, while the report names it by id. The blocks
    // that follow rely on this acceptance, so a failure here ends the test.
    r = Ctl({"account", "accept", fingerprint});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Successfully accepted the account \\\"" + other.id + "\\\".")) << r.err;
    r = Ctl({"account", "list"});
    EXPECT_TRUE(Contains(r.out, "ENABLED")) << r.out;
    for (const auto& line : Lines(r.out)) {
      // Only lines with this account's id are checked for the old status; the ENABLED check above
      // looks at the whole output and could be met by another row.
      if (Contains(line, other.id)) { EXPECT_FALSE(Contains(line, "PENDING")) << line; }
    }
  }

  {
    SCOPED_TRACE("api keys");
    // The steps of this block build on each other: each one replaces the key the previous one
    // left, and get-apikey must show the last key set.
    auto r = Ctl({"account", "set-apikey", "other", "k3y-of-other"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "New API Key:\nk3y-of-other\n");
    // The line break that ends the input must not become part of the key; the output would
    // otherwise end in two line breaks.
    r = Ctl({"account", "set-apikey", "other", "-"}, "k3y-from-stdin\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "New API Key:\nk3y-from-stdin\n");
    r = Ctl({"account", "get-apikey", "other"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "API Key:\nk3y-from-stdin\n");
    r = Ctl({"account", "renew-apikey", "other"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "New API Key:");
    // The new key cannot be known in advance, so it is only required to differ from the old one
    // and not to be empty.
    EXPECT_NE(lines[1], "k3y-from-stdin");
    EXPECT_FALSE(lines[1].empty());
    r = Ctl({"account", "set-apikey", "other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Usage:")) << r.err;
  }

  {
    SCOPED_TRACE("password");
    // The two lines are equal, so they would pass as password and confirmation; the failure can
    // only come from the terminal check.
    auto r = Ctl({"account", "password", "other"}, "from-a-file\nfrom-a-file\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Cannot read password from non-terminal")) << r.err;

    auto run = CtlRun({"account", "password", "other"});
    // Each pair is a prompt and the answer typed to it. The first run gives two different
    // passwords and must fail before one is set.
    r = testutils::RunProgramOnTerminal(run, {{"New password: ", "first-pw\n"}, {"Confirm password: ", "other-pw\n"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "Passwords mismatched. Please try again")) << r.err;

    r = testutils::RunProgramOnTerminal(run, {{"New password: ", "s3cret-pw\n"}, {"Confirm password: ", "s3cret-pw\n"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "Updated other password.")) << r.err;
    // Typed, never shown.
    EXPECT_FALSE(Contains(r.out, "s3cret-pw")) << r.out;
    // The terminal turns "\n" into "\r\n". With the two prompts separated by nothing else, this
    // also shows that no typed character was echoed between them.
    EXPECT_TRUE(Contains(r.out, "New password: \r\nConfirm password: \r\n")) << r.out;

    // Connecting shows that the password took effect in the daemon, beyond what the command
    // reported. The wrong password must fail too, or the first check would also pass if passwords
    // were ignored.
    auto c = services::testing::ConnectWithPassword(At(), other.id, "other", "s3cret-pw");
    EXPECT_TRUE(c.ok()) << c.error().message();
    auto wrong = services::testing::ConnectWithPassword(At(), other.id, "other", "not-it");
    EXPECT_FALSE(wrong.ok());

    r = Ctl({"account", "password", "--reset", "other"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "Reset other password.")) << r.err;
    // The password that worked before the reset must now be refused.
    auto after = services::testing::ConnectWithPassword(At(), other.id, "other", "s3cret-pw");
    EXPECT_FALSE(after.ok());
  }

  {
    SCOPED_TRACE("delete");
    auto r = Ctl({"account", "delete", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Error getting account \\\"nosuch\\\": Not found")) << r.err;

    // Only an exact y, Y or yes line confirms.
    for (const char* answer : {"YES\n", "y \n", "Y", ""}) {
      // The answers fail for different reasons: wrong case, a trailing blank, a "Y" without its
      // line break, and no input at all. Each must still show the full warning and the question
      // first.
      r = Ctl({"account", "delete", "other"}, answer);
      EXPECT_EQ(r.status, 1) << answer;
      EXPECT_TRUE(Contains(r.out, "The following actors will be deleted along with the account:\n")) << r.out;
      EXPECT_TRUE(Contains(r.out, " - a.b\n")) << r.out;
      EXPECT_TRUE(Contains(r.out, " - plain\n")) << r.out;
      EXPECT_TRUE(Contains(r.out, "Do you confirm the deletion (y/N)? ")) << r.out;
    }
    // After four refused answers both accounts must still be there.
    EXPECT_EQ(Lines(Ctl({"account", "list"}).out)[0], "2 accounts found:");

    r = Ctl({"account", "delete", "other"}, "Y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // With one account left, the count line also takes its singular form.
    EXPECT_EQ(Lines(Ctl({"account", "list"}).out)[0], "1 account found:");
    // Looks in the storage itself, since the account list would not show actors left behind.
    auto left = storages_->actors->GetByName(utils::Context::Background(), "a.b");
    EXPECT_FALSE(left.has_value()) << "the account's actors go with it";
  }
}

}  // namespace
}  // namespace vesk::veskctl
