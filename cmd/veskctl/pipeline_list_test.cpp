// pipeline list and get-all of the built veskctl against veskd serve, with
// pipelines saved by veskctl itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "cmd/veskctl/serve_fixture_test.h"
#include "storage/graph.h"
#include "cmd/veskctl/text_test.h"

namespace vesk::veskctl {
namespace {

using services::testing::ActorSpec;

// The (pipeline, version, status) words of the rows of a bare table.
std::set<std::string> Rows(const std::string& out) {
  std::set<std::string> rows;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, name, version, status;
    words >> id >> name >> version >> status;
    rows.insert(name + " " + version + " " + status);
  }
  return rows;
}

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// myfoobar: E (types T, U) -> worker of role r -> C.
constexpr const char* kLine =
    "nodes:\n"
    "  - {id: e, type: emitter, actors: [E], sourcematch: {eventtypes: [T, U]}, outputs: [default]}\n"
    "  - {id: w, type: worker, roles: [r], rolebroadcast: true, inputs: [default], outputs: [default]}\n"
    "  - {id: c, type: consumer, actors: [C], inputs: [default]}\n"
    "edges: [e -> w, w -> c]\n";
// other (a draft: two roles on a node do not validate): an open emitter with a pattern, a worker of roles r and s.
constexpr const char* kOpen =
    "nodes:\n"
    "  - {id: e, type: emitter, sourcematch: {eventtypes: [\"match:regexp\", \"^T$\"]}, outputs: [default]}\n"
    "  - {id: w, type: worker, roles: [r, s], inputs: [default], outputs: [default]}\n"
    "  - {id: c, type: consumer, actors: [C], inputs: [default]}\n"
    "edges: [e -> w, w -> c]\n";
// rr: a request loop.
constexpr const char* kRequest =
    "nodes:\n"
    "  - {id: r, type: requestor, actors: [R], sourcematch: {eventtypes: [Q]}, outputs: [request],"
    " inputs: [response]}\n"
    "  - {id: w, type: worker, actors: [W], inputs: [default], outputs: [default]}\n"
    "edges: [r.request -> w, w -> r.response]\n";

TEST_F(CtlServeTest, PipelineListAndGetAll) {
  ServeWithCtl();
  if (HasFatalFailure()) return;
  auto acc = NewAccount("acc", vesk::Account::ACTOR,
                        {ActorSpec("E", vesk::Actor::EMITTER), ActorSpec("W", vesk::Actor::WORKER, {"r"}),
                         ActorSpec("C", vesk::Actor::CONSUMER), ActorSpec("R", vesk::Actor::EMITTER)});
  ASSERT_NE(acc, nullptr);
  std::ofstream(dir_ + "/line.yaml") << kLine;
  std::ofstream(dir_ + "/open.yaml") << kOpen;
  std::ofstream(dir_ + "/request.yaml") << kRequest;
  struct {
    std::string name, version, file, status;
  } saves[] = {
      {"myfoobar", "1", "line.yaml", "--active"}, {"myfoobar", "2", "line.yaml", ""},
      {"myfoobar", "3", "line.yaml", "--inactive"}, {"other", "1", "open.yaml", ""},
      {"rr", "1", "request.yaml", "--active"},
  };
  for (const auto& s : saves) {
    auto r = Ctl({"pipeline", "save", s.name, s.version, s.file});
    ASSERT_EQ(r.status, s.name == "other" ? 1 : 0) << s.name << ": " << r.out << r.err;
    if (s.status.empty()) continue;
    r = Ctl({"pipeline", "status", s.name, s.version, s.status});
    ASSERT_EQ(r.status, 0) << s.name << ": " << r.err;
  }

  {
    SCOPED_TRACE("list and its filter");
    const std::set<std::string> active = {"myfoobar 1 ACTIVE", "rr 1 ACTIVE"};
    const std::set<std::string> all = {"myfoobar 1 ACTIVE", "myfoobar 2 DRAFT", "myfoobar 3 INACTIVE",
                                       "other 1 DRAFT", "rr 1 ACTIVE"};
    const std::string foo12[] = {"myfoobar 1 ACTIVE", "myfoobar 2 DRAFT"};
    struct {
      std::vector<std::string> flags;
      std::set<std::string> rows;
    } cases[] = {
        {{}, active},
        {{"--all"}, all},
        {{"--status-draft"}, {"myfoobar 1 ACTIVE", "myfoobar 2 DRAFT", "other 1 DRAFT", "rr 1 ACTIVE"}},
        {{"--status-inactive", "--name", "foo"}, {"myfoobar 1 ACTIVE", "myfoobar 3 INACTIVE"}},
        {{"--name", "^foo"}, {}},
        {{"--all", "--version", "2"}, {"myfoobar 2 DRAFT"}},
        // Exactly one role r: not the node of roles r and s.
        {{"--status-draft", "--actor-role", "r"}, {foo12[0], foo12[1]}},
        // A listed type, not a pattern that would match it.
        {{"--status-draft", "--msgtype", "T"}, {foo12[0], foo12[1]}},
        // By name, and the open source node for an emitter.
        {{"--status-draft", "--actor", "E"}, {foo12[0], foo12[1], "other 1 DRAFT"}},
        {{"--status-draft", "--actor", acc->ActorID("R").String()}, {"other 1 DRAFT", "rr 1 ACTIVE"}},
        // By name, and by its single role.
        {{"--actor", "W"}, active},
        {{"--actor", "nobody"}, {}},
        {{"--account", "acc"}, active},
        {{"--account", "ctl"}, {}},  // no actor
    };
    for (const auto& c : cases) {
      std::vector<std::string> args = {"pipeline", "list"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      auto r = Ctl(args);
      std::string what = c.flags.empty() ? "no flag" : c.flags[0] + " " + c.flags.back();
      ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
      std::istringstream header(r.out.substr(0, r.out.find('\n')));
      std::vector<std::string> words{std::istream_iterator<std::string>(header), {}};
      EXPECT_EQ(words, (std::vector<std::string>{"ID", "PIPELINE", "VERSION", "STATUS"})) << what << "\n" << r.out;
      EXPECT_EQ(Rows(r.out), c.rows) << what << "\n" << r.out;
    }

    auto r = Ctl({"pipeline", "list", "--name", "foo("});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "missing )")) << r.err;
    EXPECT_EQ(r.out, "");
    r = Ctl({"pipeline", "list", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Usage:")) << r.err;

    r = Ctl({"pipeline", "list", "--extended", "--name", "rr|myfoobar"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "| TYPE ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "| request/reply |")) << r.out;
    EXPECT_TRUE(Contains(r.out, "| one way       |")) << r.out;
    // rr's requestor is in the emitter cell, its worker in the next.
    EXPECT_TRUE(Contains(r.out, "| Q           | R          | W          |")) << r.out;
    // myfoobar's two source types, one per line, and the role.
    EXPECT_TRUE(Contains(r.out, "| T           | E          | role:r     | C           |")) << r.out;
    EXPECT_TRUE(Contains(r.out, "| U           |            |            |             |")) << r.out;
  }

  // As the daemon gives it back: nodes by ID.
  storage::Graph line = *storage::UnmarshalGraphYAML(kLine);
  std::sort(line.Nodes.begin(), line.Nodes.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  const std::string lineYAML = storage::MarshalYAML(line);
  {
    SCOPED_TRACE("get-all to one file");
    auto r = Ctl({"pipeline", "get-all", "-o", "all.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string text = Slurp(dir_ + "/all.yaml");
    ASSERT_EQ(text.rfind("pipelines:\n  ", 0), 0u) << text;
    // Two versions of one name under one key: the file stays a mapping.
    EXPECT_TRUE(Contains(text, "  myfoobar:\n    1:\n      status: ACTIVE\n      nodes:\n")) << text;
    EXPECT_TRUE(Contains(text, "\n    2:\n      status: DRAFT\n      nodes:\n")) << text;
    YAML::Node doc = YAML::Load(text);
    ASSERT_TRUE(doc["pipelines"].IsMap());
    EXPECT_EQ(doc["pipelines"].size(), 3u);
    YAML::Node foo = doc["pipelines"]["myfoobar"];
    ASSERT_TRUE(foo.IsMap()) << text;
    EXPECT_EQ(foo.size(), 2u);  // the INACTIVE 3 left out
    EXPECT_EQ(foo["2"]["status"].as<std::string>(), "DRAFT");
    YAML::Node graph = YAML::Clone(foo["1"]);
    graph.remove("status");
    YAML::Emitter em;
    em << graph;
    auto back = storage::UnmarshalGraphYAML(em.c_str());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(storage::MarshalYAML(*back), lineYAML);

    r = Ctl({"pipeline", "get-all", "--all", "--name", "^rr$"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("pipelines:\n  rr:\n    1:\n      status: ACTIVE\n      nodes:\n        - id: r\n", 0), 0u)
        << r.out;

    r = Ctl({"pipeline", "get-all", "extra"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Usage:")) << r.err;
    r = Ctl({"pipeline", "get-all", "-o", dir_ + "/no/such/dir/all.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Error opening output file: ")) << r.err;
    r = Ctl({"pipeline", "get-all", "--name", "("});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }

  {
    SCOPED_TRACE("get-all to many files");
    ::mkdir((dir_ + "/many").c_str(), 0700);
    auto r = Ctl({"pipeline", "get-all", "--multiple-files", "-o", "many"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(dir_ + "/many"),
              (std::set<std::string>{"myfoobar-1.yaml", "myfoobar-2.yaml", "other-1.yaml", "rr-1.yaml"}));
    EXPECT_TRUE(Contains(r.err, "Wrote many/myfoobar-2.yaml")) << r.err;
    EXPECT_EQ(Slurp(dir_ + "/many/myfoobar-1.yaml"),
              "name: \"myfoobar\"\nversion: \"1\"\nstatus: ACTIVE\n" + lineYAML);

    // One version per name: the draft wins over the active one.
    ::mkdir((dir_ + "/one").c_str(), 0700);
    r = Ctl({"pipeline", "get-all", "--all", "--multiple-files", "--multiple-files-no-version", "-o", "one/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(dir_ + "/one"), (std::set<std::string>{"myfoobar.yaml", "other.yaml", "rr.yaml"}));
    EXPECT_EQ(Slurp(dir_ + "/one/myfoobar.yaml"), "name: \"myfoobar\"\nversion: \"2\"\nstatus: DRAFT\n" + lineYAML);

    // What get-all wrote, set-all takes back as the same pipelines, in
    // each form; so do the files of older get-all that carry no name.
    ::mkdir((dir_ + "/old").c_str(), 0700);
    std::ofstream(dir_ + "/old/myfoobar-1.yaml") << "version: \"1\"\nstatus: ACTIVE\n" << lineYAML;
    const std::string rr = Slurp(dir_ + "/many/rr-1.yaml");
    ASSERT_EQ(rr.rfind("name: \"rr\"\n", 0), 0u) << rr;
    std::ofstream(dir_ + "/old/rr.yaml") << rr.substr(rr.find('\n') + 1);
    // A name that ends like a version.
    r = Ctl({"pipeline", "save", "line-1", "1", "line.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    ::mkdir((dir_ + "/tricky").c_str(), 0700);
    r = Ctl({"pipeline", "get-all", "--multiple-files", "--multiple-files-no-version", "--name", "^line-1$", "-o",
             "tricky"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(dir_ + "/tricky"), std::set<std::string>{"line-1.yaml"});
    r = Ctl({"pipeline", "get-all", "--name", "^line-1$", "--multiple-files", "-o", "tricky"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(dir_ + "/tricky"), (std::set<std::string>{"line-1.yaml", "line-1-1.yaml"}));
    for (const std::string form : {"all.yaml", "many", "one", "old", "tricky/line-1.yaml", "tricky/line-1-1.yaml"}) {
      r = Ctl({"pipeline", "set-all", "--dry-run", form});
      EXPECT_EQ(r.status, 0) << form << "\n" << r.err;
      EXPECT_EQ(r.out, "Nothing to do\n") << form;
    }
    r = Ctl({"pipeline", "list", "--all"});
    EXPECT_EQ(Rows(r.out), (std::set<std::string>{"myfoobar 1 ACTIVE", "myfoobar 2 DRAFT", "myfoobar 3 INACTIVE",
                                                  "other 1 DRAFT", "rr 1 ACTIVE", "line-1 1 DRAFT"}))
        << r.out;

    // A name from the daemon never leads outside the chosen folder.
    r = Ctl({"pipeline", "save", "../x", "1", "line.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    ::mkdir((dir_ + "/safe").c_str(), 0700);
    ::mkdir((dir_ + "/safe/in").c_str(), 0700);
    r = Ctl({"pipeline", "get-all", "--multiple-files", "-o", "safe/in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Cannot write pipeline \\\"../x\\\" version \\\"1\\\" to a file")) << r.err;
    EXPECT_EQ(Files(dir_ + "/safe"), std::set<std::string>{"in"});
    EXPECT_TRUE(Files(dir_ + "/safe/in").empty());
    // In one file it is only a key.
    r = Ctl({"pipeline", "get-all", "--name", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("pipelines:\n  ../x:\n    1:\n      status: DRAFT\n", 0), 0u) << r.out;
  }
}

}  // namespace
}  // namespace vesk::veskctl
