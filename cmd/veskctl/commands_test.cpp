// The key, registration, debug, documentation and pipeline commands: their
// pieces in process, and the built veskctl as a new user runs it against
// veskd serve.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/api/uuid.h"
#include "cmd/veskctl/autodoc.h"
#include "cmd/veskctl/pipeline.h"
#include "services/testing/serve.h"
#include "testutils/program/program.h"
#include "cmd/veskctl/text_test.h"

namespace vesk::veskctl {
namespace {

using nlohmann::json;

// ---- autodoc's document

TEST(Documentation, ListsTheDaemonLeftEmptyAreNullButPipelines) {
  Documentation doc;
  doc.ServerURL = "nats://h:4222";
  auto text = MarshalDocumentation(doc);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"server-url\": \"nats://h:4222\",\n"
            "  \"accounts\": null,\n"
            "  \"actors\": null,\n"
            "  \"pipelines\": []\n"
            "}\n");
}

TEST(Documentation, PlainRecordsWithEmptyValuesLeftOut) {
  Documentation doc;
  doc.ServerURL = "nats://a?b=<1>&c";
  vesk::Account acc;
  acc.set_id(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16));
  acc.set_name("ctl");
  acc.set_type(vesk::Account::USER);
  acc.set_status(vesk::Account::ENABLED);
  doc.AccountList.push_back(acc);
  vesk::Account bare;  // every value empty or zero
  doc.AccountList.push_back(bare);
  vesk::Actor actor;
  actor.set_name("E");
  actor.set_kind(vesk::Actor::CONSUMER);  // zero: left out
  actor.set_status(vesk::Actor::ENABLED);
  actor.set_accountid(std::string(16, '\0'));
  actor.set_online(true);
  actor.mutable_lastseen()->set_seconds(42);
  auto* e = actor.add_config();
  e->set_key("a");
  e->set_value("b=c");
  doc.ActorList.push_back(actor);
  storage::Pipeline p(std::make_shared<vesk::PipelineInfo>(), {});
  p.Info->set_name("p");
  p.Info->set_version("1");
  p.Info->set_status(vesk::PipelineInfo::ACTIVE);
  doc.PipelineList.push_back(p);

  auto text = MarshalDocumentation(doc);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // HTML-safe escapes, and read back the same.
  EXPECT_TRUE(Has(*text, "\"server-url\": \"nats://a?b=\\u003c1\\u003e\\u0026c\"")) << *text;
  auto j = json::parse(*text);
  EXPECT_EQ(j["server-url"], "nats://a?b=<1>&c");
  EXPECT_EQ(j["accounts"][0],
            json({{"id", "AAECAwQFBgcICQoLDA0O/w=="}, {"name", "ctl"}, {"type", "USER"}, {"status", "ENABLED"}}));
  EXPECT_EQ(j["accounts"][1], json::object());
  EXPECT_EQ(j["actors"][0], json({{"name", "E"},
                                  {"status", "ENABLED"},
                                  {"accountID", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                  {"lastSeen", {{"seconds", 42}}},
                                  {"online", true},
                                  {"config", json::array({{{"key", "a"}, {"value", "b=c"}}})}}));
  EXPECT_EQ(j["pipelines"][0]["name"], "p");
  EXPECT_EQ(j["pipelines"][0]["status"], "ACTIVE");
  // Two blanks per level; empty containers stay on their line.
  EXPECT_TRUE(Has(*text, "\n  \"accounts\": [\n    {\n      \"id\": ")) << *text;
  EXPECT_TRUE(Has(*text, "\n    {}\n")) << *text;
  EXPECT_EQ(text->back(), '\n');
}

// ---- the pipeline reference

TEST(PipelineInfo, AnIdentifierSelectsByIDAndIgnoresTheVersion) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string bytes = api::MustUUIDFromString(id).ToBytes();
  struct {
    std::string text, version;
    std::string id, name, wantVersion;
  } cases[] = {
      {"p", "1", "", "p", "1"},
      {"p", "", "", "p", ""},
      {id, "2", bytes, "", ""},
      {"0f8fad5bd9cb469fa16570867728950e", "2", bytes, "", ""},
      {"00000000-0000-0000-0000-000000000000", "2", "", "", ""},
  };
  for (const auto& c : cases) {
    auto info = pipelineInfo(c.text, c.version);
    EXPECT_EQ(info.id(), c.id) << c.text;
    EXPECT_EQ(info.name(), c.name) << c.text;
    EXPECT_EQ(info.version(), c.wantVersion) << c.text;
  }
}

// ---- one version as a pipeline file holds it

TEST(PipelineData, ReadsBackWhatItWrites) {
  auto d = UnmarshalPipelineDataYAML(
      "id: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
      "name: p\n"
      "version: 1\n"
      "status: active\n"
      "nodes:\n  - id: e\n    type: emitter\n    actors: [E]\n    outputs: [default]\n"
      "edges: []\n");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->PipelineInfo->id(), api::MustUUIDFromString("0f8fad5b-d9cb-469f-a165-70867728950e").ToBytes());
  EXPECT_EQ(d->PipelineInfo->name(), "p");
  EXPECT_EQ(d->PipelineInfo->version(), "1");
  EXPECT_EQ(d->PipelineInfo->status(), vesk::PipelineInfo::ACTIVE);
  ASSERT_EQ(d->Graph.Nodes.size(), 1u);
  EXPECT_EQ(d->Graph.Nodes[0].ID, "e");

  // Texts that would read as numbers or booleans stay texts.
  d->PipelineInfo->set_version("1.10");
  d->PipelineInfo->set_name("yes");
  d->PipelineInfo->set_description("a: \"b\"\nc");
  const std::string text = MarshalYAML(*d);
  auto back = UnmarshalPipelineDataYAML(text);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text;
  EXPECT_EQ(back->PipelineInfo->SerializeAsString(), d->PipelineInfo->SerializeAsString()) << text;
  EXPECT_EQ(back->Graph, d->Graph) << text;
}

TEST(PipelineData, RefusesWhatItCannotRead) {
  for (const char* text : {"status: sleeping\n", "id: not-an-id\n", "name: [a, b]\n", "- a\n", "name: [a\n"}) {
    EXPECT_FALSE(UnmarshalPipelineDataYAML(text).ok()) << text;
  }
  auto none = UnmarshalPipelineDataYAML("name: p\n");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->PipelineInfo->status(), vesk::PipelineInfo::DRAFT);
}

// ---- the program

// veskctl in a scratch folder, HOME inside it, no VESKCTL_ variables.
testutils::ProgramOutcome Veskctl(const std::string& dir, std::vector<std::string> args) {
  testutils::ProgramRun run;
  run.binary = VESKCTL_BINARY;
  run.args = std::move(args);
  run.env = {{"HOME", dir + "/home"}};
  run.drop_prefixes = {"VESKCTL_"};
  run.dir = dir;
  return testutils::RunProgram(run);
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veskctl-cmd-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::mkdir((dir_ + "/home").c_str(), 0700);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(CommandsTest, KeyGenerateWithoutADaemon) {
  std::ofstream(dir_ + "/veskctl.yaml") << "account-name: ctl\nnats-url: \"\"\ntls:\n  certdir: keys\n";
  auto r = Veskctl(dir_, {"--config", "veskctl.yaml", "key", "generate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully generated a key.")) << r.err;
  const std::string key = Slurp(dir_ + "/keys/ctl.key");
  EXPECT_TRUE(Has(key, "PRIVATE KEY")) << key;

  r = Veskctl(dir_, {"--config", "veskctl.yaml", "key", "generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Key or Certificate already exists")) << r.err;
  EXPECT_EQ(Slurp(dir_ + "/keys/ctl.key"), key);
}

TEST_F(CommandsTest, WrongInvocationsNeverReachTheDaemon) {
  // Nothing listens on port 1: a connection attempt would be logged.
  std::ofstream(dir_ + "/veskctl.yaml") << "account-name: ctl\nnats-url: nats://127.0.0.1:1\n";
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"autodoc", "--format", "yaml"}, 1, "invalid format 'yaml'. Expected 'json'."},
      {{"autodoc", "-f", "xml"}, 1, "invalid format 'xml'. Expected 'json'."},
      {{"debug", "info"}, 1, "Usage:"},
      {{"pipeline", "get"}, 1, "Usage:"},
      {{"pipeline", "get", "a", "b", "c"}, 1, "Usage:"},
      {{"pipeline", "save", "p"}, 1, "Usage:"},
      {{"pipeline", "status"}, 1, "Usage:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", "veskctl.yaml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Veskctl(dir_, args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    EXPECT_FALSE(Has(r.err, "Error connecting")) << r.err;
    EXPECT_FALSE(Has(r.err, "Getting accounts")) << r.err;
  }
}

// One daemon for the whole road of a new user: key, registration,
// acceptance, pipelines, documentation and debug info.
class CommandsServeTest : public services::testing::ServeFixture {
 protected:
  CommandsServeTest() : ServeFixture("/tmp/veskctl-cmd-e2e-") {}

  testutils::ProgramOutcome Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", "ctl/veskctl.yaml"});
    return Veskctl(dir_, std::move(args));
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
};

// What the daemon's own command line shows; the DSN's secret must not.
constexpr const char* kSentryDSN = "https://pub:s3cr3tpw@127.0.0.1:9/1";

TEST_F(CommandsServeTest, ANewUserRegistersAndManagesPipelines) {
  Serve({"--sentry.dsn", kSentryDSN});
  if (HasFatalFailure() || IsSkipped()) return;
  auto acc = NewAccount("acc", vesk::Account::ACTOR,
                        {{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER}, {"C", vesk::Actor::CONSUMER}});
  ASSERT_NE(acc, nullptr);
  ::mkdir((dir_ + "/home").c_str(), 0700);
  ::mkdir((dir_ + "/ctl").c_str(), 0700);
  Write("ctl/veskctl.yaml", "account-name: ctl\nnats-url: nats://localhost:" + std::to_string(nats_port_) +
                                "\ntls:\n  certdir: certs\n");

  // Key and registration.
  auto r = Ctl({"key", "generate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully generated a key.")) << r.err;
  const std::string key = Slurp(dir_ + "/ctl/certs/ctl.key");
  r = Ctl({"key", "generate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Key or Certificate already exists")) << r.err;

  r = Ctl({"register"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully sent the registration request.")) << r.err;
  // The log line is JSON: the line break, tab and quotes are escaped.
  EXPECT_TRUE(Has(r.err, "The registration is pending approval. To approve from Vesk, run:\\n"
                         "\\tveskd account accept \\\"ctl\\\"\"")) << r.err;
  ASSERT_EQ(Accept("ctl"), 0) << server::testing::ReadFile(dir_ + "/run.err");
  r = Ctl({"register"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "The registration was already known by Vesk; it has been automatically accepted."))
      << r.err;
  EXPECT_EQ(Slurp(dir_ + "/ctl/certs/ctl.key"), key);

  // Save (nodes and edges out of order), activate, get sorted.
  Write("g.yaml",
        "nodes:\n"
        "  - id: w\n    type: worker\n    actors: [W]\n    inputs: [default]\n    outputs: [default]\n"
        "  - id: e\n    type: emitter\n    actors: [E]\n    sourcematch: {eventtypes: [vesk.test]}\n"
        "    outputs: [default]\n"
        "  - id: c\n    type: consumer\n    actors: [C]\n    inputs: [default]\n"
        "edges:\n  - w -> c\n  - e -> w\n");
  r = Ctl({"pipeline", "save", "p", "1", "g.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "Successfully saved pipeline p-1 graph")) << r.err;
  r = Ctl({"pipeline", "status", "p", "1", "--active"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "p-1 status changed to ACTIVE")) << r.err;

  auto sorted = storage::UnmarshalGraphYAML(
      "nodes:\n"
      "  - id: c\n    type: consumer\n    actors: [C]\n    inputs: [default]\n"
      "  - id: e\n    type: emitter\n    actors: [E]\n    sourcematch: {eventtypes: [vesk.test]}\n"
      "    outputs: [default]\n"
      "  - id: w\n    type: worker\n    actors: [W]\n    inputs: [default]\n    outputs: [default]\n"
      "edges:\n  - e -> w\n  - w -> c\n");
  ASSERT_TRUE(sorted.ok()) << sorted.error().message();
  const std::string want = storage::MarshalYAML(*sorted);
  r = Ctl({"pipeline", "get", "p", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  r = Ctl({"pipeline", "get", "p", "1", "-o", "out.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(dir_ + "/out.yaml"), want);
  // A failing daemon leaves the file as it was.
  r = Ctl({"pipeline", "get", "nosuch", "1", "-o", "out.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Error getting pipeline: ")) << r.err;
  EXPECT_EQ(Slurp(dir_ + "/out.yaml"), want);

  // An invalid graph is stored as a draft and refused.
  Write("bad.yaml", "nodes:\n  - id: e\n    type: emitter\n    actors: [E]\n    outputs: [default]\n"
                    "edges:\n  - e -> nowhere\n");
  r = Ctl({"pipeline", "save", "bad", "1", "bad.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Validation messages:\n- ", 0), 0u) << r.err;
  EXPECT_TRUE(Has(r.err, "Error saving pipeline: Invalid graph: the draft bad-1 was stored, and it cannot be activated "
                         "until the errors above are mended")) << r.err;
  // A graph that could never run: a consumer node served by an emitter
  // (its processes would wait there for ever), and a typo of a key.
  struct Refused {
    std::string graph, err;
  };
  const std::string emitter = "  - id: e\n    type: emitter\n    actors: [E]\n    sourcematch: {eventtypes: [vesk.test]}\n"
                              "    outputs: [default]\n";
  for (const Refused& c : {
           Refused{"nodes:\n" + emitter + "  - id: c\n    type: consumer\n    actors: [E]\n    inputs: [default]\n"
                   "edges:\n  - e -> c\n",
                   "- Node 'c' uses the actor E, whose kind (emitter) cannot serve a consumer node\n"},
           Refused{"nodes:\n  - id: e\n    type: emitter\n    actors: [E]\n    sourcematch: {eventtype: [vesk.test]}\n"
                   "    outputs: [default]\n  - id: c\n    type: consumer\n    actors: [C]\n    inputs: [default]\n"
                   "edges:\n  - e -> c\n",
                   "Error saving pipeline: typo.yaml: yaml: line 5: unknown key \\\"eventtype\\\" in sourcematch"},
       }) {
    const std::string file = Has(c.err, "typo.yaml") ? "typo.yaml" : "kind.yaml";
    Write(file, c.graph);
    r = Ctl({"pipeline", "save", "never", "1", file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
  }
  r = Ctl({"pipeline", "status", "never", "1", "--active"});
  EXPECT_EQ(r.status, 1) << r.err;
  r = Ctl({"pipeline", "save", "p", "2", "missing.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Error saving pipeline: cannot read pipeline definition file: open missing.yaml: "))
      << r.err;
  r = Ctl({"pipeline", "status", "bad", "1", "--active"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Error setting pipeline status: ")) << r.err;

  // The documentation.
  r = Ctl({"autodoc"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* step : {"Getting accounts...", "Getting actors...", "Getting pipelines..."}) {
    EXPECT_TRUE(Has(r.err, step)) << r.err;
  }
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["server-url"], "nats://localhost:" + std::to_string(nats_port_));
  json ctl;
  for (const auto& a : doc["accounts"]) {
    if (a["name"] == "ctl") ctl = a;
  }
  EXPECT_EQ(ctl["type"], "USER") << doc["accounts"];
  EXPECT_EQ(ctl["status"], "ENABLED") << doc["accounts"];
  EXPECT_EQ(ctl["id"].get<std::string>().size(), 24u) << ctl;  // 16 bytes in base64
  std::map<std::string, json> actors;
  for (const auto& a : doc["actors"]) actors[a["name"]] = a;
  EXPECT_EQ(actors["E"]["kind"], "EMITTER");
  EXPECT_FALSE(actors["C"].contains("kind")) << actors["C"];  // CONSUMER is the zero value
  std::string pid;
  bool sawBad = false;
  for (const auto& p : doc["pipelines"]) {
    if (p["name"] == "p") {
      pid = p["id"];
      EXPECT_EQ(p["version"], "1");
      EXPECT_EQ(p["status"], "ACTIVE");
      ASSERT_EQ(p["nodes"].size(), 3u);
      EXPECT_EQ(p["nodes"][0]["id"], "c");
      EXPECT_EQ(p["nodes"][2]["id"], "w");
    }
    sawBad = sawBad || p["name"] == "bad";
  }
  EXPECT_TRUE(sawBad);
  ASSERT_FALSE(pid.empty()) << r.out;

  // By ID, with or without dashes, the version ignored.
  std::string bare;
  for (char ch : pid) {
    if (ch != '-') bare.push_back(ch);
  }
  for (const std::string& id : {pid, bare}) {
    r = Ctl({"pipeline", "get", id, "no-such-version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }

  Write("doc.json", std::string(100000, 'x'));
  r = Ctl({"autodoc", "-o", "doc.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  json fromFile = json::parse(Slurp(dir_ + "/doc.json"));
  EXPECT_EQ(fromFile["pipelines"].size(), doc["pipelines"].size());
  r = Ctl({"autodoc", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "Could not marshal the documentation")) << r.err;

  // Debug info: the daemon's command line, its secret masked.
  r = Ctl({"debug", "info", "pprof", "cmdline"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "serve")) << r.out;
  EXPECT_TRUE(Has(r.out, "127.0.0.1:9/1")) << r.out;
  EXPECT_FALSE(Has(r.out, "s3cr3tpw")) << r.out;
  EXPECT_FALSE(Has(r.err, "s3cr3tpw")) << r.err;
  r = Ctl({"debug", "info", "pprof", "heap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "\"level\":\"fatal\"")) << r.err;
  EXPECT_TRUE(Has(r.err, "could not get debug info")) << r.err;
  EXPECT_TRUE(Has(r.err, "no such profile: heap")) << r.err;

  // A new signing request; the key stays without --newkey.
  const std::string csr = Slurp(dir_ + "/ctl/certs/ctl.csr");
  r = Ctl({"renew-cert"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully sent the registration request.")) << r.err;
  EXPECT_EQ(Slurp(dir_ + "/ctl/certs/ctl.key"), key);
  EXPECT_NE(Slurp(dir_ + "/ctl/certs/ctl.csr"), csr);
}

}  // namespace
}  // namespace vesk::veskctl
