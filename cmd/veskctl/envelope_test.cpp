// The envelope and logs commands of the built veskctl against veskd serve,
// on an envelope that an emitter stored through the client library.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/api/fragments_builder.h"
#include "client/envelope/message.h"
#include "client/envelope_sender.h"
#include "cmd/veskctl/serve_fixture_test.h"
#include "services/testing/client.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/wait.h"
#include "storage/envelope_storage.h"

namespace vesk::veskctl {
namespace {

using nlohmann::json;
using services::testing::ActorSpec;
namespace st = services::testing;

const std::vector<std::string> kTypes = {"ctl.text", "ctl.bin", "ctl.json"};

// The encoding and items of each event, in order.
std::vector<std::pair<std::string, json>> Items(const json& env) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& e : env["events"]) out.emplace_back(e["encoding"], e["items"]);
  return out;
}

// An envelope whose sender stopped after its first fragment, marked
// stalled: both forms of the read end with that state instead of waiting.
TEST_F(CtlServeTest, EnvelopeGetOfAStalledEnvelopeEndsWithTheState) {
  ServeWithCtl();
  if (HasFatalFailure()) return;
  const utils::Context ctx = utils::Context::Background();
  const api::UUID id = st::NewID();
  auto fragments = st::Fragments(id, "ctl.text", 2, 16);
  ASSERT_FALSE(storages_->envelopes->StoreEnvelope(ctx, fragments[0]).Err);
  ASSERT_TRUE(st::Eventually([&] { return storages_->envelopes->CheckStalled(ctx, id, std::chrono::nanoseconds(0)); }));

  auto r = Ctl({"envelope", "get", id.String()});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(Contains(r.err, "receiving: ") && Contains(r.err, "stalled")) << r.err;
  r = Ctl({"envelope", "get", "--stream", id.String()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "receiving: ") && Contains(r.err, "stalled")) << r.err;
  EXPECT_EQ(r.out.rfind("[\n{", 0), 0u) << r.out;
}

TEST_F(CtlServeTest, EnvelopeAndLogsCommands) {
  auto em = NewAccount("em-account", vesk::Account::ACTOR,
                       {ActorSpec("em", vesk::Actor::EMITTER), ActorSpec("consumer", vesk::Actor::CONSUMER)});
  ASSERT_NE(em, nullptr);
  auto p = st::ActivatePipeline(*storages_, "store", st::EmitterConsumerPipeline("em", "consumer", kTypes));
  ASSERT_TRUE(p.ok()) << p.error().message();
  ServeWithCtl();
  if (HasFatalFailure()) return;

  // One envelope: a text item, bytes that are not text, a JSON document.
  auto c = st::ConnectClient(At(), *em, dir_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto bin = envelope::NewBytesMessage(kTypes[1], std::string("\xff\x01", 2));
  ASSERT_TRUE(bin.ok());
  auto env = envelope::NewEnvelope({envelope::MustNewTextMessage(kTypes[0], "hello"), *bin,
                                    envelope::MustNewTextMessage(kTypes[2], "{\"a\":1}")});
  ASSERT_TRUE(env.ok());
  utils::Error sent = client::SendEnvelope(
      utils::Context::Background(), *env, api::EnvelopeMaxSize, client::EnvelopeSenderDefaultDelay,
      client::DefaultMaxChunksByFragment,
      [cl = *c, actor = em->ActorID("em")](const utils::Context& ctx, client::FragmentPtr f) {
        return cl->SendEnvelopeFragment(ctx, actor, nullptr, "default", std::move(f));
      });
  ASSERT_FALSE(sent) << sent.message();
  (*c)->Close();
  const std::string id = (*env)->ID().String();

  {
    SCOPED_TRACE("get");
    struct {
      std::vector<std::string> flags;
      std::vector<std::pair<std::string, json>> items;
    } cases[] = {
        {{}, {{"text", {"hello"}}, {"binary", {"/wE="}}, {"text", {"{\"a\":1}"}}}},
        {{"--no-text-data"}, {{"binary", {"aGVsbG8="}}, {"binary", {"/wE="}}, {"binary", {"eyJhIjoxfQ=="}}}},
        {{"--json-data"}, {{"text", {"hello"}}, {"binary", {"/wE="}}, {"json", {{{"a", 1}}}}}},
        {{"--json-data", "--no-text-data"}, {{"binary", {"aGVsbG8="}}, {"binary", {"/wE="}}, {"json", {{{"a", 1}}}}}},
    };
    for (const auto& cs : cases) {
      std::vector<std::string> args = {"envelope", "get", id};
      args.insert(args.end(), cs.flags.begin(), cs.flags.end());
      auto r = Ctl(args);
      const std::string what = cs.flags.empty() ? "no flag" : cs.flags[0] + " " + cs.flags.back();
      ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
      ASSERT_FALSE(r.out.empty());
      EXPECT_NE(r.out.back(), '\n') << what;
      json doc = json::parse(r.out);
      EXPECT_EQ(doc["id"], id) << what;
      EXPECT_EQ(Items(doc), cs.items) << what << "\n" << r.out;
    }

    // The stored fragments as a list.
    auto r = Ctl({"envelope", "get", "--stream", id});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("[\n{", 0), 0u) << r.out;
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "}]\n") << r.out;
    json list = json::parse(r.out);
    ASSERT_TRUE(list.is_array());
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    std::vector<std::string> types;
    for (const auto& f : list) {
      for (const auto& e : f["events"]) {
        if (e.contains("type")) types.push_back(e["type"]);
      }
    }
    EXPECT_EQ(types, kTypes) << r.out;

    // An envelope that is not stored.
    const std::string unknown = api::UUIDV4()->String();
    r = Ctl({"envelope", "get", unknown});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "receiving: ")) << r.err;
    EXPECT_EQ(r.out, "");
    r = Ctl({"envelope", "get", "--stream", unknown});
    EXPECT_EQ(r.out, "[\n]\n");

    r = Ctl({"envelope", "get", "nope"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "invalid uuid\n");
    r = Ctl({"envelope", "get", id, id});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "accepts 1 arg(s), received 2\n");
  }

  {
    SCOPED_TRACE("stat and purge");
    for (const char* group : {"envelope", "logs"}) {
      auto r = Ctl({group, "stat"});
      ASSERT_EQ(r.status, 0) << group << "\n" << r.err;
      // Blocks of four lines, parted by an empty line.
      size_t lines = std::count(r.out.begin(), r.out.end(), '\n');
      size_t blocks = 0;
      for (size_t at = 0; (at = r.out.find("    implementation: ", at)) != std::string::npos; ++at) ++blocks;
      EXPECT_GE(blocks, 1u) << r.out;
      EXPECT_EQ(lines, 5 * blocks - 1) << r.out;
      EXPECT_TRUE(Contains(r.out, "    count: ")) << r.out;
      EXPECT_TRUE(Contains(r.out, "    estimated size: ")) << r.out;
      r = Ctl({group, "stat", "extra"});
      EXPECT_EQ(r.status, 255) << group;
    }

    auto r = Ctl({"logs", "purge"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Please specify a positive and non-null age")) << r.err;
    r = Ctl({"logs", "purge", "--older", "-1h"});
    EXPECT_EQ(r.status, 1);
    r = Ctl({"logs", "purge", "--older", "1h3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.out, "invalid argument \"1h3\" for \"--older\" flag")) << r.out;
    for (const char* age : {"1h", "1h30m"}) {
      r = Ctl({"logs", "purge", "--older", age});
      ASSERT_EQ(r.status, 0) << age << "\n" << r.err;
      EXPECT_TRUE(Contains(r.err, "Will purged logs before ")) << r.err;
      EXPECT_TRUE(Contains(r.err, "Purged 0 log entries")) << r.err;
      EXPECT_EQ(r.out, "\nPurge: ");
    }

    r = Ctl({"envelope", "purge", "now"});
    EXPECT_EQ(r.status, 255);
    r = Ctl({"envelope", "purge"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\nPurge: ", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.err, "envelope(s) out of")) << r.err;
  }

  {
    SCOPED_TRACE("no daemon");
    std::ofstream(dir_ + "/down.yaml") << "account-name: ctl\nnats-url: nats://127.0.0.1:1\n";
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"envelope", "stat"}, {"logs", "stat"}, {"envelope", "get", id}, {"logs", "purge", "--older", "1h"}}) {
      args.insert(args.begin(), {"--config", dir_ + "/down.yaml"});
      auto r = testutils::RunProgram(
          {.binary = VESKCTL_BINARY, .args = args, .env = {{"HOME", dir_}}, .drop_prefixes = {"VESKCTL_"}, .dir = dir_});
      EXPECT_EQ(r.status, 1) << args[2] << "\n" << r.err;
      EXPECT_TRUE(Contains(r.err, "Cannot connect to the NATS server")) << r.err;
    }
  }
}

}  // namespace
}  // namespace vesk::veskctl
