// pipeline set-all: the plan's text, the loaders of both file forms, and
// the built veskctl making a daemon's pipelines match a folder of files.
#include "cmd/veskctl/pipeline_set_all.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "services/testing/client.h"
#include "services/testing/serve.h"
#include "testutils/program/program.h"
#include "cmd/veskctl/text_test.h"

namespace vesk::veskctl {
namespace {

using storage::DiffOp;

// The ID and description stay unset; the plan's text and the daemon lookups below do without them.
vesk::PipelineInfo Info(const std::string& name, const std::string& version, vesk::PipelineInfo_Status status) {
  vesk::PipelineInfo info;
  info.set_name(name);
  info.set_version(version);
  info.set_status(status);
  return info;
}

// Builds a planned save by hand, so that the text can be tested without a daemon. The flags are
// free here, while MakePlan sets newPipeline together with newVersion.
plannedSave Save(const std::string& name, const std::string& version, bool newVersion, bool newPipeline,
                 std::vector<storage::Diff> diff) {
  plannedSave s;
  *s.data.PipelineInfo = Info(name, version, vesk::PipelineInfo::DRAFT);
  s.data.isNewVersion = newVersion;
  s.data.isNewPipeline = newPipeline;
  s.diff = std::move(diff);
  return s;
}

TEST(SetAllPlan, Text) {
  const auto A = vesk::PipelineInfo::ACTIVE, D = vesk::PipelineInfo::DRAFT, N = vesk::PipelineInfo::INACTIVE;
  // Where a diff ends in a coloured piece with a line break, the wanted text has the reset code on
  // an indented line of its own. Where it ends in plain text, an empty line follows instead. An
  // empty version leaves the dash standing, as in "R-".
  struct {
    std::string name;
    setAllPlan plan;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"new pipeline",
       {{Save("Q", "1", true, true, {{DiffOp::Insert, "nodes:\n  - id: a\n"}})}, {}},
       "Will save the NEW pipeline Q at its initial version, 1\n"
       "  Changes:\n"
       "    \x1b[32mnodes:\n"
       "      - id: a\n"
       "    \x1b[0m\n"},
      {"new version",
       {{Save("P", "2", true, false, {{DiffOp::Equal, "nodes:\n"}, {DiffOp::Insert, "  - id: b\n"}})}, {}},
       "Will save a NEW version of P: 2\n"
       "  Changes:\n"
       "    nodes:\n"
       "    \x1b[32m  - id: b\n"
       "    \x1b[0m\n"},
      {"new revision and status changes",
       {{Save("P", "1", false, false,
              {{DiffOp::Equal, "id: w"}, {DiffOp::Delete, "ä"}, {DiffOp::Insert, "ö"}, {DiffOp::Equal, "rk\n"}})},
        {{Info("P", "1", D), Info("P", "1", A)}, {Info("R", "", A), Info("R", "", N)}}},
       "Will save the new revision of P-1\n"
       "  Changes:\n"
       "    id: w\x1b[31m\xc3\xa4\x1b[0m\x1b[32m\xc3\xb6\x1b[0mrk\n"
       "\n"
       "Will change P-1 state from DRAFT to ACTIVE\n"
       "Will change R- state from ACTIVE to INACTIVE\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FmtPlan(c.plan), c.want) << c.name;
    // Text and empty() must agree: pipelineSetAll prints "Nothing to do" by the latter, so a plan
    // with lines must not count as empty.
    EXPECT_EQ(c.plan.empty(), c.want.empty()) << c.name;
  }
}

// ---- loading

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/veskctl-setall-load.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // Removes whatever the test wrote, sub-directories included.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& rel, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the path is returned to a loader.
    std::ofstream(dir_ + "/" + rel) << text;
    return dir_ + "/" + rel;
  }
  std::string dir_;
};

// The smallest useful graph, without identity keys, so that tests can put name, version or status
// in front of it.
constexpr const char* kGraph = "nodes:\n  - id: e\n    type: emitter\n    actors: [E]\nedges: []\n";

// Four files go into one set, so the final count of names also shows that the refused file and the
// empty one added nothing.
TEST_F(LoadTest, SingleFilesAreNamedAfterTheirFile) {
  pipelineSet set;
  // "a.b" is neither "other" nor "other-1" and does not end in "-1", so the file name wins over
  // the name inside. The lower-case status is accepted as well.
  ASSERT_FALSE(set.loadFile(Write("a.b.yaml", std::string("name: other\nversion: \"1\"\nstatus: active\n") + kGraph)));
  // No extension and no version: the entry is found under "plain" and the empty version.
  ASSERT_FALSE(set.loadFile(Write("plain", std::string("description: d\n") + kGraph)));
  // A carriage return after "pipelines:" is not the multi-pipeline form:
  // read as one definition, "pipelines" is no key of it.
  auto err = set.loadFile(Write("crlf.yaml", "pipelines:\r\n  p:\n    \"1\":\n      nodes: []\n"));
  EXPECT_EQ(err.message(), dir_ + "/crlf.yaml: yaml: line 1: unknown key \"pipelines\" in a pipeline (known keys: nodes, "
                                  "edges, id, name, description, version, status)");
  // Exactly "pipelines:\n" is ten bytes plus one: multi, and empty.
  EXPECT_FALSE(set.loadFile(Write("empty-multi.yaml", "pipelines:\n")));

  const pipelineData* ab = set.Find("a.b", "1");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->PipelineInfo->status(), vesk::PipelineInfo::ACTIVE);
  EXPECT_EQ(ab->SourceFile, dir_ + "/a.b.yaml");
  ASSERT_EQ(ab->Graph.Nodes.size(), 1u);
  const pipelineData* plain = set.Find("plain", "");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->PipelineInfo->description(), "d");
  // No status was written, so this is the default that MakePlan compares with.
  EXPECT_EQ(plain->PipelineInfo->status(), vesk::PipelineInfo::DRAFT);
  EXPECT_EQ(set.entries.size(), 2u);
}

// Covers a quoted key, the unquoted key 2 and an empty version. The "name: ignored" inside p-1
// must lose against the key p, which the last lookup confirms.
TEST_F(LoadTest, MultiPipelineFilesTakeNamesAndVersionsFromTheirKeys) {
  pipelineSet set;
  auto err = set.loadFile(Write("all.yaml",
                                "pipelines:\n"
                                "  p:\n"
                                "    \"1\":\n      name: ignored\n      status: ACTIVE\n      nodes: []\n"
                                "      edges: []\n"
                                "    2:\n      nodes:\n        - id: e\n          type: emitter\n"
                                "  q:\n"
                                "    \"\":\n      status: inactive\n      nodes: []\n"));
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(set.Find("p", "1"), nullptr);
  EXPECT_EQ(set.Find("p", "1")->PipelineInfo->status(), vesk::PipelineInfo::ACTIVE);
  ASSERT_NE(set.Find("p", "2"), nullptr);
  // p-2 has no edges key, so "nodes" alone is enough for a definition.
  EXPECT_EQ(set.Find("p", "2")->Graph.Nodes.at(0).ID, "e");
  ASSERT_NE(set.Find("q", ""), nullptr);
  EXPECT_EQ(set.Find("q", "")->PipelineInfo->status(), vesk::PipelineInfo::INACTIVE);
  EXPECT_EQ(set.Find("ignored", "1"), nullptr);
  // An active and a draft version of one name, as get-all writes them.
  EXPECT_FALSE(checkSingleActiveVersion(set));
}

TEST_F(LoadTest, Refusals) {
  // DIR stands for the test's directory, whose name is known only at run time. For broken.yaml the
  // start of the message is enough, since the rest is the YAML library's own wording. The unknown
  // status is quoted as written, not in the upper case used for the lookup.
  struct {
    std::string file, text, want;
  } cases[] = {
      {"two.yaml", "pipelines:\n  p: {}\nother: 1\n", "expects a single 'pipelines' entry at the top level"},
      {"nonodes.yaml", "pipelines:\n  p:\n    \"3\":\n      status: DRAFT\n",
       "pipeline p-3 in DIR/nonodes.yaml has no valid 'nodes' field"},
      {"null.yaml", "pipelines:\n  p:\n    \"3\":\n", "pipeline p-3 in DIR/null.yaml has no valid 'nodes' field"},
      {"single.yaml", "edges: []\n", "DIR/single.yaml file has no valid 'nodes' field"},
      {"status.yaml", "status: running\nnodes: []\n", "invalid pipeline status \"running\""},
      {"broken.yaml", "nodes: [\n", "yaml: line "},
      {"badgraph.yaml", "nodes: 3\n", "nodes as a sequence"},
  };
  for (const auto& c : cases) {
    // A new set for each case, so that one refusal cannot influence the next.
    pipelineSet set;
    auto err = set.loadFile(Write(c.file, c.text));
    std::string want = c.want;
    // Replaces the first DIR; no wanted text has more than one.
    if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir_);
    EXPECT_TRUE(Has(err.message(), want)) << c.file << ": " << err.message();
  }
}

// Redefinitions are looked for across files and across both file forms, while a second active
// version is found by a separate check after loading.
TEST_F(LoadTest, RedefinitionsAndSecondActiveVersions) {
  pipelineSet set;
  ASSERT_FALSE(set.loadFile(Write("a.yaml", std::string("version: \"1\"\n") + kGraph)));
  // "a.yaml" and "a.yml" both give the name a, so with the same version they clash. Each message
  // must name the file at fault and the one that came first.
  auto err = set.loadFile(Write("a.yml", std::string("version: \"1\"\n") + kGraph));
  EXPECT_EQ(err.message(),
            "file " + dir_ + "/a.yml redefines the pipeline a version 1 (first defined in " + dir_ + "/a.yaml)");
  // The set still holds the definition from a.yaml, as the refused a.yml did not replace it.
  err = set.loadFile(Write("all.yaml", "pipelines:\n  a:\n    \"1\":\n      nodes: []\n"));
  EXPECT_EQ(err.message(),
            "file " + dir_ + "/all.yaml redefines the pipeline a version 1 (first defined in " + dir_ + "/a.yaml)");

  pipelineSet active;
  // Loading succeeds, since two versions are two entries. Version 2 stands first in the file, yet
  // the message says "1 and 2" because the set is sorted.
  ASSERT_FALSE(active.loadFile(Write("two.yaml",
                                     "pipelines:\n  p:\n    \"2\":\n      status: ACTIVE\n      nodes: []\n"
                                     "    \"1\":\n      status: active\n      nodes: []\n")));
  EXPECT_EQ(checkSingleActiveVersion(active).message(),
            "pipeline p has multiple active versions (which is not possible): 1 and 2");

  pipelineSet server;
  EXPECT_FALSE(server.Add(Info("p", "1", vesk::PipelineInfo::ACTIVE)));
  // The status differs from the first entry, which does not matter: name and version make the key.
  EXPECT_EQ(server.Add(Info("p", "1", vesk::PipelineInfo::DRAFT)).message(), "duplicate entry: p-1");
}

TEST_F(LoadTest, Directories) {
  ::mkdir((dir_ + "/defs").c_str(), 0700);
  // Neither file has a version, so both are found under the empty one.
  Write("defs/b.yaml", kGraph);
  Write("defs/a.yaml", kGraph);
  pipelineSet set;
  ASSERT_FALSE(set.loadDir(dir_ + "/defs"));
  EXPECT_NE(set.Find("a", ""), nullptr);
  EXPECT_NE(set.Find("b", ""), nullptr);

  // A sub-directory is read as a file, and fails.
  ::mkdir((dir_ + "/defs/sub").c_str(), 0700);
  // A fresh set is needed: loading a.yaml and b.yaml into the first one again would fail as a
  // redefinition before "sub" is reached.
  pipelineSet again;
  auto err = again.loadDir(dir_ + "/defs");
  // "sub" sorts after the two files, so they load first. Opening a directory for reading works,
  // which is why the message begins with "read" and not with "open".
  EXPECT_EQ(err.message(), "read " + dir_ + "/defs/sub: Is a directory");
  // A failing entry is not a failure to list the directory, so the command must report it as an
  // ordinary error.
  EXPECT_EQ(err.As<DirListError>(), nullptr);

  // The same set can be used again because the directory fails to open before anything would be
  // added.
  err = again.loadDir(dir_ + "/nope");
  ASSERT_NE(err.As<DirListError>(), nullptr) << err.message();
  EXPECT_EQ(err.message(), "open " + dir_ + "/nope: No such file or directory");
}

// ---- the program against a daemon

class SetAllServeTest : public services::testing::ServeFixture {
 protected:
  SetAllServeTest() : ServeFixture("/tmp/veskctl-setall-e2e-") {}

  // Runs the built program inside the test's directory, so relative paths such as defs/p.yaml
  // appear unchanged in its output. HOME and the dropped VESKCTL_ variables keep the settings of
  // whoever runs the tests out of it. The input answers the confirmation question.
  testutils::ProgramOutcome Ctl(std::vector<std::string> args, std::string input = {}) {
    // Put in front of the subcommand, since --config belongs to the program as a whole.
    args.insert(args.begin(), {"--config", "ctl/veskctl.yaml"});
    return testutils::RunProgram({.binary = VESKCTL_BINARY,
                                  .args = std::move(args),
                                  .env = {{"HOME", dir_ + "/home"}},
                                  .drop_prefixes = {"VESKCTL_"},
                                  .dir = dir_,
                                  .input = std::move(input)});
  }
  // Replaces a file that is already there; the test uses this to change definitions between runs.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
  // The result is not looked at, so making a directory that exists already does nothing.
  void Mkdir(const std::string& rel) { ::mkdir((dir_ + "/" + rel).c_str(), 0700); }

  // name-version -> status, as the daemon holds them.
  std::map<std::string, std::string> Pipelines() {
    std::map<std::string, std::string> out;
    // Asks through the test's own client and not through veskctl, so the program's output is
    // checked against a second source.
    auto list = client_->PipelineQuery("");
    EXPECT_TRUE(list.ok()) << list.error().message();
    // EXPECT_TRUE lets the function go on, so a failed list must be left before it is read below.
    if (!list.ok()) return out;
    for (const auto& p : *list) out[p.name() + "-" + p.version()] = vesk::PipelineInfo_Status_Name(p.status());
    return out;
  }
  // The stored graph as YAML text. The DRAFT passed along is a filler: the test also asks for p-1
  // while it is ACTIVE.
  std::string Graph(const std::string& name, const std::string& version) {
    auto g = client_->PipelineGet(Info(name, version, vesk::PipelineInfo::DRAFT));
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? *g : std::string();
  }

  // Must be set by the test, after the daemon runs and the account exists, before Pipelines() or
  // Graph() is called.
  std::shared_ptr<client::Client> client_;
};

// Emitter, worker and consumer in a line. The worker's actor is the one thing that varies, so two
// graphs differ in a single spot. The nodes stand in the order e, w, c, not sorted, which makes
// the sorting by set-all visible.
std::string LineGraph(const std::string& worker) {
  return "nodes:\n"
         "  - id: e\n    type: emitter\n    actors: [E]\n    sourcematch: {eventtypes: [vesk.test]}\n"
         "    outputs: [default]\n"
         "  - id: w\n    type: worker\n    actors: [" + worker + "]\n    inputs: [default]\n    outputs: [default]\n"
         "  - id: c\n    type: consumer\n    actors: [C]\n    inputs: [default]\n"
         "edges:\n  - e -> w\n  - w -> c\n";
}

// One long scenario in which each step builds on the daemon's state after the one before, so the
// order of the steps matters.
TEST_F(SetAllServeTest, AFolderOfDefinitionsMadeTheDaemons) {
  Serve();
  // A fatal failure or a skip inside Serve() ends that function alone, so the test has to leave by
  // itself.
  if (HasFatalFailure() || IsSkipped()) return;
  // Holds the actors that LineGraph names. W2 is there from the start, because the later change of
  // q-1 must be a valid graph.
  auto acc = NewAccount("acc", vesk::Account::ACTOR,
                        {{"E", vesk::Actor::EMITTER},
                         {"W", vesk::Actor::WORKER},
                         {"W2", vesk::Actor::WORKER},
                         {"C", vesk::Actor::CONSUMER}});
  // The user that veskctl acts as; the test's own client connects with the same account.
  auto ctl = NewAccount("ctl", vesk::Account::USER);
  ASSERT_NE(acc, nullptr);
  ASSERT_NE(ctl, nullptr);
  Mkdir("home");
  Mkdir("ctl");
  Mkdir("ctl/certs");
  Write("ctl/certs/ctl.crt", ctl->account().cert());
  Write("ctl/certs/ctl.key", ctl->KeyPEM());
  Write("ctl/certs/root.crt", At().ca_pem);
  // certdir is relative, and the certificates were written to "certs" beside this configuration
  // file.
  Write("ctl/veskctl.yaml",
        "account-name: ctl\nnats-url: nats://localhost:" + std::to_string(nats_port_) + "\ntls:\n  certdir: certs\n");
  auto c = services::testing::ConnectClient(At(), *ctl, dir_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  client_ = *c;

  Mkdir("defs");
  // p asks for ACTIVE and q has no status, so p needs a save and a status change, q a save alone.
  Write("defs/p.yaml", "version: \"1\"\nstatus: ACTIVE\n" + LineGraph("W"));
  Write("defs/q.yaml", "version: \"1\"\n" + LineGraph("W"));

  // Answered no: the plan, the question, nothing saved.
  auto r = Ctl({"pipeline", "set-all", "defs"}, "no\n");
  EXPECT_EQ(r.status, 1) << r.err;
  // The file lists e first, but the plan begins with c: the diff is made from the sorted graph.
  EXPECT_TRUE(Has(r.out,
                  "Will save the NEW pipeline p at its initial version, 1\n"
                  "  Changes:\n"
                  "    \x1b[32mnodes:\n"
                  "      - id: c\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Will save the NEW pipeline q at its initial version, 1\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Will change p-1 state from DRAFT to ACTIVE\nPlease confirm (yes/NO): ")) << r.out;
  EXPECT_FALSE(Has(r.out, "Saving")) << r.out;
  EXPECT_TRUE(Has(r.err, "operation canceled")) << r.err;
  // Refusing must leave the daemon without even the drafts.
  EXPECT_EQ(Pipelines(), (std::map<std::string, std::string>{}));

  // Answered yes: saved, in name order, then activated.
  r = Ctl({"pipeline", "set-all", "defs"}, "yes\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Both saves come before the first status change, not each pipeline in full after the other.
  EXPECT_TRUE(Has(r.out,
                  "Saving p-1 (from defs/p.yaml)\nSaving q-1 (from defs/q.yaml)\n"
                  "Changing p-1 state from DRAFT to ACTIVE\n"))
      << r.out;
  EXPECT_EQ(Pipelines(), (std::map<std::string, std::string>{{"p-1", "ACTIVE"}, {"q-1", "DRAFT"}}));
  // The sorted graph is what was saved.
  auto sorted = storage::UnmarshalGraphYAML(Graph("p", "1"));
  ASSERT_TRUE(sorted.ok());
  // Written as e, w, c and stored with c first.
  EXPECT_EQ(sorted->Nodes.at(0).ID, "c");

  // Needs no input: an empty plan ends before the question. The order of nodes in the files still
  // differs from the stored one, and that must not count as a change.
  r = Ctl({"pipeline", "set-all", "defs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing to do\n");

  // What get-all writes, set-all reads back as the daemon's own state.
  r = Ctl({"pipeline", "get-all", "-o", "all.yaml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Ctl({"pipeline", "set-all", "all.yaml"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Nothing to do\n");

  // A changed draft and a new version; the dry run changes nothing.
  Write("defs/q.yaml", "version: \"1\"\n" + LineGraph("W2"));
  // The version keys stand four spaces deep, so each graph line is moved in by six. The file is
  // called p2, yet it defines p version 2, as its keys say; p.yaml still holds version 1, so
  // nothing is redefined.
  Write(
      "defs/p2.yaml", "pipelines:\n  p:\n    \"2\":\n" + [] {
        std::istringstream in(LineGraph("W"));
        std::string line, out;
        while (std::getline(in, line)) out += "      " + line + "\n";
        return out;
      }());
  // Kept to compare with after the dry run, which must leave the stored draft as it was.
  const std::string q1 = Graph("q", "1");
  r = Ctl({"pipeline", "set-all", "--dry-run", "defs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The new version compares with the name's active one: all equal.
  storage::Graph g = *storage::UnmarshalGraphYAML(LineGraph("W")), g2 = g;
  // Called for its side effect: MarshalYAML then writes the nodes in the order that set-all shows.
  ASSERT_TRUE(storage::DiffGraph(g, g2).ok());  // sorts both
  const std::string yaml = storage::MarshalYAML(g);
  std::string changed = yaml;
  // The diff works below whole lines: from W to W2 it inserts just the "2", so the green codes
  // stand around that one character. The text replaced is "- W" and its line break, four
  // characters.
  changed.replace(changed.find("- W\n"), 4, "- W\x1b[32m2\x1b[0m\n");
  // The output is compared in full. p-2 has no colours, as its graph equals that of the active
  // p-1, and it is planned all the same because the version is new.
  EXPECT_EQ(r.out, "Will save a NEW version of p: 2\n  Changes:\n" + IndentString(yaml, "    ") +
                       "\nWill save the new revision of q-1\n  Changes:\n" + IndentString(changed, "    ") + "\n");
  EXPECT_TRUE(Has(r.out, "- W\x1b[32m2\x1b[0m\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "Please confirm")) << r.out;
  EXPECT_EQ(Graph("q", "1"), q1);
  // p-2 was planned, so it would show up here if the dry run had saved it.
  EXPECT_EQ(Pipelines().count("p-2"), 0u);

  r = Ctl({"pipeline", "set-all", "--yes", "defs"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(Graph("q", "1"), "W2"));
  // p-2 gave no status and stays a draft beside the active p-1, which was not touched.
  EXPECT_EQ(Pipelines(), (std::map<std::string, std::string>{{"p-1", "ACTIVE"}, {"p-2", "DRAFT"}, {"q-1", "DRAFT"}}));

  // Refusals before anything is changed.
  struct {
    std::string file, text, err;
  } refused[] = {
      {"p.yaml", "version: \"1\"\nstatus: ACTIVE\n" + LineGraph("W2"), "non-draft pipeline p-1 differs from server"},
      {"p.yaml", "version: \"1\"\n" + LineGraph("W"), "cannot change p-1 status from ACTIVE to DRAFT"},
      {"p.yaml",
       "pipelines:\n  p:\n    \"1\":\n      status: ACTIVE\n      nodes: []\n"
       "    \"2\":\n      status: ACTIVE\n      nodes: []\n",
       "pipeline p has multiple active versions (which is not possible): 1 and 2"},
  };
  for (const auto& c : refused) {
    Mkdir("one");
    Write("one/" + c.file, c.text);
    // Names the file itself and not its folder, so the way through loadFile is covered too. With
    // --yes no question could hold back a save, which leaves the refusal as the reason that
    // nothing is saved.
    r = Ctl({"pipeline", "set-all", "--yes", "one/" + c.file});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    EXPECT_FALSE(Has(r.out, "Saving")) << r.out;
  }
  // Same state as before the three refusals.
  EXPECT_EQ(Pipelines(), (std::map<std::string, std::string>{{"p-1", "ACTIVE"}, {"p-2", "DRAFT"}, {"q-1", "DRAFT"}}));
  r = Ctl({"pipeline", "set-all", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "stat nope: No such file or directory")) << r.err;

  // A failing save leaves the others saved, and only its status change out.
  Mkdir("mixed");
  Write("mixed/a.yaml", "version: \"1\"\nstatus: ACTIVE\n" + LineGraph("W"));
  // The edge leads to a node that does not exist, so this save is refused by validation. It sits
  // between two good files, which shows that the loop goes on after it.
  Write("mixed/b.yaml",
        "version: \"1\"\nstatus: INACTIVE\nnodes:\n  - id: e\n "
        "   type: emitter\n    actors: [E]\n"
        "    outputs: [default]\nedges:\n  - e -> nowhere\n");
  Write("mixed/c.yaml", "version: \"1\"\nstatus: ACTIVE\n" + LineGraph("W2"));
  // set-all itself defines no short form, so -y is the root's flag and covers the lookup through
  // the parents.
  r = Ctl({"pipeline", "set-all", "-y", "mixed"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // An error and validation messages come for the same save, and both must be printed.
  EXPECT_TRUE(Has(r.out,
                  "Saving b-1 (from mixed/b.yaml)\n  error: Invalid "
                  "graph\n  Validation messages:\n    - "))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Saving c-1 (from mixed/c.yaml)\n")) << r.out;
  // The order a, b, c holds here too: b is passed over, not a reason to stop, and c is still
  // activated.
  EXPECT_TRUE(Has(r.out,
                  "Changing a-1 state from DRAFT to ACTIVE\n"
                  "SKIP b-1 status change because it had errors during save\n"
                  "Changing c-1 state from DRAFT to ACTIVE\n"))
      << r.out;
  auto now = Pipelines();
  EXPECT_EQ(now["a-1"], "ACTIVE");
  EXPECT_EQ(now["c-1"], "ACTIVE");
  EXPECT_EQ(now["b-1"], "DRAFT");  // stored as a draft, not validated
}

}  // namespace
}  // namespace vesk::veskctl
