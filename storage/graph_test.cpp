/*
 * Fixes the text forms of graphs and pipelines: references, edges, enums, YAML and JSON. Tables
 * pin the accepted spellings and the exact error messages, while EveryNodeType builds one rich
 * graph that the YAML and JSON tests write, read back and compare. Key order and omitted keys are
 * checked on the written text itself, because a round trip alone would not show them. The last
 * test covers which parts of a copied Pipeline are shared.
 */
#include "storage/graph.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "client/api/vesk.pb.h"
#include "client/utils/json_stream_helpers.h"
#include "storage/errors.h"
#include "storage/json_display.h"

namespace vesk::storage {
namespace {

// Outer spaces are trimmed but tabs are not, and spaces around the dot stay in the names. Without
// a dot the port becomes "default", while a dot with nothing after it gives an empty port: "a" and
// "a." are different references.
TEST(GraphRefs, ReferenceGrammar) {
  struct Row {
    std::string text;
    bool ok;
    std::string node, port;  // or the error message in node
  };
  const Row rows[] = {
      {"a", true, "a", "default"},
      {"  a.in  ", true, "a", "in"},
      {"a.", true, "a", ""},
      {".in", true, "", "in"},
      {"a . b", true, "a ", " b"},
      {"\ta.x", true, "\ta", "x"},
      {"a.b.c", false, "invalid NodeInputRef 'a.b.c': expects at most one '.'", ""},
      {" a.b.c ", false, "invalid NodeInputRef 'a.b.c': expects at most one '.'", ""},
      {"", false, "", ""},
      {"   ", false, "", ""},
  };
  for (const auto& r : rows) {
    auto in = NodeInputRefFromString(r.text);
    auto out = NodeOutputRefFromString(r.text);
    // These must be ASSERTs, because the results are dereferenced or asked for an error below.
    ASSERT_EQ(in.ok(), r.ok) << "[" << r.text << "]";
    ASSERT_EQ(out.ok(), r.ok) << "[" << r.text << "]";
    if (r.ok) {
      EXPECT_EQ(*in, (NodeInputRef{r.node, r.port}));
      EXPECT_EQ(*out, (NodeOutputRef{r.node, r.port}));
    } else if (!r.node.empty()) {
      EXPECT_EQ(in.error().message(), r.node);
      EXPECT_EQ(out.error().message(), r.node);  // same text for outputs
    }
  }
  // The dot is written even before an empty port; "a" would read back with the port "default".
  EXPECT_EQ((NodeInputRef{"a", ""}).String(), "a.");
  EXPECT_EQ((NodeOutputRef{" a", "x "}).String(), " a.x ");
}

// An edge needs exactly one arrow, and each end follows the reference grammar, so "a->b" gains
// both default ports. A bad end is reported by side, quoting the whole edge untrimmed: " a.b.c ->
// d " keeps its outer spaces in the message.
TEST(GraphRefs, EdgeGrammar) {
  struct Row {
    std::string text;
    std::string want;  // written-back edge, or the error message
  };
  const Row rows[] = {
      {"a->b", "a.default->b.default"},
      {"a.out->b.in", "a.out->b.in"},
      {"  a.out  ->  b.in ", "a.out->b.in"},
      {"a.->b", "a.->b.default"},
      {"\ta->b", "\ta.default->b.default"},
      {"a->b->c", "invalid edge: a->b->c"},
      {"a.b", "invalid edge: a.b"},
      {"a.b.c->d", "syntax error: output 'a.b.c->d'"},
      {"a.out->d.e.f", "syntax error: input: 'a.out->d.e.f'"},
      {"a.out-> ", "syntax error: input: 'a.out-> '"},
      {"->b", "syntax error: output '->b'"},
      {" a.b.c -> d ", "syntax error: output ' a.b.c -> d '"},
  };
  for (const auto& r : rows) {
    auto e = EdgeFromString(r.text);
    if (e.ok()) {
      EXPECT_EQ(e->String(), r.want) << r.text;
      // The written form is stable: reading it again gives the same edge, with the ports now
      // spelled out.
      EXPECT_EQ(*EdgeFromString(e->String()), *e);
    } else {
      EXPECT_EQ(e.error().message(), r.want) << r.text;
    }
  }
  auto ab = *EdgeFromString("a->b");
  EXPECT_EQ(ab, (Edge{{"a", "default"}, {"b", "default"}}));
}

// String gives the name used in code and falls back to the number for unknown values; Text gives
// the lower-case word used in documents. Parsing ignores case but wants the whole word, so
// "emitters" is refused.
TEST(GraphEnums, NodeType) {
  EXPECT_EQ(String(EmitterNode), "EmitterNode");
  EXPECT_EQ(String(RequestorNode), "RequestorNode");
  EXPECT_EQ(String(NodeType(9)), "NodeType(9)");
  EXPECT_EQ(Text(WorkerNode), "worker");
  for (const char* t : {"emitter", "Emitter", "EMITTER"}) EXPECT_EQ(*ParseNodeType(t), EmitterNode) << t;
  EXPECT_EQ(*ParseNodeType("requestor"), RequestorNode);
  EXPECT_EQ(*ParseNodeType("cOnSuMeR"), ConsumerNode);
  EXPECT_EQ(ParseNodeType("emitters").error().message(), "Invalid NodeType: 'emitters'");
  EXPECT_EQ(ParseNodeType("").error().message(), "Invalid NodeType: ''");
}

// Names are case-sensitive, unlike node types, and any signed 64-bit integer is accepted as well.
// A number that has a name is written as that name: "+4" reads as 4 and comes back as "event",
// while 12 stays "12".
TEST(GraphEnums, MatchPriority) {
  struct Row {
    std::string text;
    bool ok;
    int64_t value;
    std::string written;
  };
  const Row rows[] = {
      {"none", true, 0, "none"},       {"high", true, 1, "high"},     {"event/actor", true, 2, "event/actor"},
      {"event/role", true, 3, "event/role"}, {"event", true, 4, "event"}, {"actor", true, 5, "actor"},
      {"role", true, 6, "role"},       {"low", true, 7, "low"},       {"12", true, 12, "12"},
      {"-3", true, -3, "-3"},          {"+4", true, 4, "event"},      {"9223372036854775807", true, INT64_MAX, "9223372036854775807"},
      {"HIGH", false, 0, ""},          {"", false, 0, ""},            {"1.5", false, 0, ""},
      {"9223372036854775808", false, 0, ""}, {"+-1", false, 0, ""},   {" 1", false, 0, ""},
  };
  for (const auto& r : rows) {
    auto p = MatchPriorityFromString(r.text);
    ASSERT_EQ(p.ok(), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(static_cast<int64_t>(*p), r.value) << r.text;
      EXPECT_EQ(String(*p), r.written);
    } else {
      // Is finds the sentinel although the message also carries the refused text, so callers can
      // test the kind of error without comparing strings.
      EXPECT_TRUE(p.error().Is(ErrInvalidMatchPriority));
      EXPECT_EQ(p.error().message(), "invalid match priority: " + r.text);
    }
  }

  // JSON: names and numbers read back to the same value.
  for (int64_t v : {0, 3, 7, 12, -1}) {
    // Takes named values (0, 3, 7) as well as unnamed ones (12, -1), which are written as digits.
    auto p = static_cast<MatchPriority>(v);
    EXPECT_EQ(*UnmarshalMatchPriorityJSON(MarshalJSON(p)), p) << v;
  }
  EXPECT_EQ(MarshalJSON(MatchPriorityEventRole), "\"event/role\"");
  EXPECT_EQ(*UnmarshalMatchPriorityJSON("\"event/role\""), MatchPriorityEventRole);
  EXPECT_EQ(*UnmarshalMatchPriorityJSON("5"), MatchPriorityActor);
  EXPECT_EQ(UnmarshalMatchPriorityJSON("\"HIGH\"").error().message(), "invalid match priority: HIGH");
  // The cases cover wrong types, a fraction, text that is not JSON, and one more than the largest
  // signed 64-bit number. Null is refused here, though as a member of an object it is skipped
  // before reaching this reader.
  for (const char* bad : {"true", "[1]", "{}", "null", "1.5", "nope", "9223372036854775808"}) {
    auto p = UnmarshalMatchPriorityJSON(bad);
    ASSERT_FALSE(p.ok()) << bad;
    // Equality is stricter than Is: no input text may have been added to the message.
    EXPECT_EQ(p.error(), ErrInvalidMatchPriority) << bad;  // the sentinel alone
  }

  // YAML: scalars read as text, anything else is refused with the sentinel.
  MatchPriority p = MatchPriorityNone;
  // The value goes into p and the return is the error, so false means success.
  EXPECT_FALSE(UnmarshalYAML(YAML::Load("12"), p));
  EXPECT_EQ(p, static_cast<MatchPriority>(12));
  EXPECT_FALSE(UnmarshalYAML(YAML::Load("event/actor"), p));
  EXPECT_EQ(p, MatchPriorityEventActor);
  // A sequence has no scalar text to quote, hence the bare sentinel; the scalar "Low" below is
  // named in its message.
  EXPECT_EQ(UnmarshalYAML(YAML::Load("[1]"), p), ErrInvalidMatchPriority);
  EXPECT_EQ(UnmarshalYAML(YAML::Load("Low"), p).message(), "invalid match priority: Low");
}

// Between them the nodes cover the four types and the optional members, each set in some nodes and
// left out in others, so a member lost or invented by a writer or reader breaks the round trips.
Graph EveryNodeType() {
  Graph g;
  Node em;
  em.ID = "source";
  em.Type = EmitterNode;
  em.ActorIDs = {api::MustUUIDFromString("0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d")};
  em.SourceMatch = SourceMatch{{"vesk.test", "other"}, false, MatchPriorityHigh};
  em.Outputs = {"default"};
  Node req;
  req.ID = "asker";
  req.Type = RequestorNode;
  // The second actor looks like a UUID but must stay a text in Actors and not move to ActorIDs.
  req.Actors = {"front", "2c5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d"};
  // Priority 12 has no name, so it travels as digits and must come back as the same number.
  req.SourceMatch = SourceMatch{{}, true, static_cast<MatchPriority>(12)};
  req.Inputs = {"response"};
  req.Outputs = {"request"};
  Node wk;
  wk.ID = "work";
  wk.Type = WorkerNode;
  wk.Roles = {"transformer"};
  wk.RoleBroadcast = true;
  wk.Inputs = {"in", "side"};
  wk.Outputs = {"out", "errors"};
  Node co;
  co.ID = "sink";
  co.Type = ConsumerNode;
  co.Roles = {"archive"};
  co.RoleBroadcast = true;
  co.SourceMatch = SourceMatch{};  // present though empty
  co.Inputs = {"default"};
  Node odd;  // texts that YAML would otherwise take for something else
  // Unquoted, this ID would read back as a YAML null; the last edge refers to the node by the same
  // word.
  odd.ID = "null";
  odd.Type = ConsumerNode;
  // Words and numbers YAML gives a type, an empty text, indicator characters, outer spaces, line
  // breaks and a control character: each must come back as the same string. Literals are split
  // after hex escapes because an escape takes in every hex digit that follows, such as the "de"
  // after \xb6.
  odd.Actors = {"true", "", "- x", "a: b", "#c", "12", "~", "multi\nline", "a #b", " lead", "trail ", "tab\there",
                "quote\"q", "back\\slash", "\xc3\xbc" "n\xc3\xaf" "c\xc3\xb6" "de", "yes", "1.5e3", "0x1F", ".inf", "key:", "?x", "@x",
                "`x", "%x", "!x", "&x", "*x", "|x", ">x", "'x", "a\r\nb", "\x01" "ctl", "[x]", "{x}", "a,b", "-"};
  // The pattern holds braces and a comma, which have a meaning in YAML flow style, and the
  // priority is negative.
  odd.SourceMatch = SourceMatch{{"match:regexp", "^a{1,3}$"}, false, static_cast<MatchPriority>(-1)};
  odd.Inputs = {"in"};
  g.Nodes = {em, req, wk, co, odd};
  // The results are dereferenced unchecked because the edge texts are fixed and valid. They mix
  // omitted and named ports, and work.out feeds two nodes.
  g.Edges = {*EdgeFromString("source->work.in"), *EdgeFromString("asker.request->work.side"),
             *EdgeFromString("work.out->sink"), *EdgeFromString("work.errors->asker.response"),
             *EdgeFromString("work.out->null.in")};
  return g;
}

TEST(GraphYAML, RoundTripEveryNodeType) {
  Graph g = EveryNodeType();
  std::string text = MarshalYAML(g);
  auto back = UnmarshalGraphYAML(text);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text;
  EXPECT_EQ(*back, g) << text;
  // Writing the graph that was read must give the same text, so repeated loading and saving does
  // not change a file.
  EXPECT_EQ(MarshalYAML(*back), text);
}

TEST(GraphYAML, KeyOrderAndOmissions) {
  Graph g = EveryNodeType();
  // Loads with yaml-cpp directly instead of UnmarshalGraphYAML, so that the order of the keys and
  // the missing ones can be seen.
  YAML::Node doc = YAML::Load(MarshalYAML(g));
  std::vector<std::string> top;
  for (const auto& kv : doc) top.push_back(kv.first.Scalar());
  EXPECT_EQ(top, (std::vector<std::string>{"nodes", "edges"}));

  auto keys = [](const YAML::Node& n) {
    std::vector<std::string> out;
    for (const auto& kv : n) out.push_back(kv.first.Scalar());
    return out;
  };
  // Actors, roles, rolebroadcast and inputs are empty or false on the emitter, so their keys are
  // absent.
  EXPECT_EQ(keys(doc["nodes"][0]), (std::vector<std::string>{"id", "type", "actorids", "sourcematch", "outputs"}));
  EXPECT_EQ(keys(doc["nodes"][0]["sourcematch"]), (std::vector<std::string>{"eventtypes", "priority"}));
  EXPECT_EQ(doc["nodes"][0]["sourcematch"]["priority"].Scalar(), "high");
  // The asker matches by actor with no event types, so the list is missing and byactor appears.
  EXPECT_EQ(keys(doc["nodes"][1]["sourcematch"]), (std::vector<std::string>{"byactor", "priority"}));
  EXPECT_EQ(keys(doc["nodes"][2]), (std::vector<std::string>{"id", "type", "roles", "rolebroadcast", "inputs", "outputs"}));
  EXPECT_EQ(doc["nodes"][2]["type"].Scalar(), "worker");
  EXPECT_EQ(doc["edges"][0].Scalar(), "source.default->work.in");

  // A source match with priority 0 has no priority key.
  Graph small;
  Node n;
  n.ID = "e";
  n.SourceMatch = SourceMatch{{"t"}, false, MatchPriorityNone};
  small.Nodes = {n};
  // The JSON form differs here: it writes "none" for the same priority.
  YAML::Node sm = YAML::Load(MarshalYAML(small))["nodes"][0]["sourcematch"];
  EXPECT_EQ(keys(sm), (std::vector<std::string>{"eventtypes"}));

  std::string empty = MarshalYAML(Graph{});
  // Both keys stay even without entries, so an empty graph still gives a text of its own.
  EXPECT_EQ(empty, "nodes: []\nedges: []\n");
  EXPECT_EQ(*UnmarshalGraphYAML(empty), Graph{});
}

// Input as people write it by hand: types in mixed case, priority as a number, yes for true, flow
// lists beside block lists, and spaces around the arrow.
TEST(GraphYAML, ReadsUserFiles) {
  const char* file = R"(
nodes:
  - id: emitter
    type: Emitter
    sourcematch:
      eventtypes:
        - vesk.test
      priority: 3
    outputs:
      - default
  - id: consumer
    type: CONSUMER
    roles: [archive]
    rolebroadcast: yes
    inputs: [in]
edges:
  - emitter -> consumer.in
)";
  auto g = UnmarshalGraphYAML(file);
  ASSERT_TRUE(g.ok()) << g.error().message();
  ASSERT_EQ(g->Nodes.size(), 2u);
  EXPECT_EQ(g->Nodes[0].Type, EmitterNode);
  // The number 3 in the file is the same priority as the name event/role.
  EXPECT_EQ(g->Nodes[0].SourceMatch->Priority, MatchPriorityEventRole);
  EXPECT_EQ(g->Nodes[1].Type, ConsumerNode);
  EXPECT_TRUE(g->Nodes[1].RoleBroadcast);
  EXPECT_FALSE(g->Nodes[1].SourceMatch.has_value());
  ASSERT_EQ(g->Edges.size(), 1u);
  EXPECT_EQ(g->Edges[0].String(), "emitter.default->consumer.in");

  // Anchors and aliases, comments, flow style, null values and an empty file.
  auto a = UnmarshalGraphYAML("# pipeline\nnodes:\n  - {id: a, type: worker, roles: &r [x, y]}\n"
                              "  - id: b\n    roles: *r\n    sourcematch:\n    actors: ~\nedges:\n");
  // A key with nothing after it is a null, just like the tilde, and leaves the member at its
  // default. Here sourcematch stays unset instead of becoming present but empty.
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->Nodes.size(), 2u);
  EXPECT_EQ(a->Nodes[1].Roles, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(a->Nodes[1].SourceMatch.has_value());
  EXPECT_TRUE(a->Nodes[1].Actors.empty());
  EXPECT_TRUE(a->Edges.empty());
  // An empty text is accepted as an empty graph, whereas a lone scalar such as "just text" is
  // refused in the next test.
  EXPECT_EQ(*UnmarshalGraphYAML(""), Graph{});
}

// Errors in values keep the message of the parser that refused them, while errors in structure
// start with "yaml: ". The text of the bad actor ID row is left open by a bare star.
TEST(GraphYAML, FirstErrorRefusesDocument) {
  struct Row {
    std::string text;
    std::string want;  // exact message, or a prefix ending with '*'
  };
  const Row rows[] = {
      {"nodes: []\nedges: [a.b.c->d]\n", "syntax error: output 'a.b.c->d'"},
      {"edges: [\"a->b->c\"]\n", "invalid edge: a->b->c"},
      {"nodes:\n  - id: x\n    type: robot\n", "Invalid NodeType: 'robot'"},
      {"nodes:\n  - id: x\n    sourcematch:\n      priority: HIGH\n", "invalid match priority: HIGH"},
      {"nodes:\n  - id: x\n    sourcematch:\n      priority: [1]\n", "invalid match priority"},
      {"nodes:\n  - id: x\n    actorids: [nope]\n", "*"},
      {"nodes:\n  - id: x\n    rolebroadcast: maybe\n", "yaml: *"},
      {"nodes: {a: 1}\n", "yaml: *"},
      {"nodes: [\n", "yaml: *"},
      {"just text", "yaml: *"},
      // A key the format does not know is named, with its line.
      {"nodes:\n  - id: x\n    sourcematch: {eventtype: [a]}\n",
       "yaml: line 3: unknown key \"eventtype\" in sourcematch (known keys: eventtypes, byactor, priority)"},
      {"nodes:\n  - id: x\n    actor: [a]\n",
       "yaml: line 3: unknown key \"actor\" in a node (known keys: id, type, actorids, actors, roles, rolebroadcast, "
       "sourcematch, inputs, outputs)"},
      {"node:\n  - id: x\n",
       "yaml: line 1: unknown key \"node\" in a pipeline (known keys: nodes, edges, id, name, description, version, "
       "status)"},
  };
  for (const auto& r : rows) {
    auto g = UnmarshalGraphYAML(r.text);
    ASSERT_FALSE(g.ok()) << r.text;
    if (r.want.back() == '*') {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test; the star itself is cut off first.
      EXPECT_EQ(g.error().message().rfind(r.want.substr(0, r.want.size() - 1), 0), 0u) << g.error().message();
    } else {
      EXPECT_EQ(g.error().message(), r.want) << r.text;
    }
  }
}

// Graph writes into a stream, so the error has to be checked there before the buffer is taken.
std::string Display(const Graph& g) {
  client::utils::JSONStream s;
  g.MarshalJSONStream(s);
  EXPECT_FALSE(s.Err());
  return s.TakeBuffer();
}

TEST(GraphJSON, DisplayForms) {
  EXPECT_EQ(Display(Graph{}), R"({"nodes":[],"edges":[]})");

  Graph g;
  Node n;
  n.ID = "e";
  n.SourceMatch = SourceMatch{};
  n.Outputs = {"default"};
  Node anon;
  anon.Type = WorkerNode;
  g.Nodes = {n, anon};
  g.Edges = {*EdgeFromString("e->x")};
  // The present but empty source match shows its priority alone, and the second node, without an
  // ID, shows just its type. Nothing is left out of the edge: both default ports are spelled out.
  EXPECT_EQ(Display(g), R"({"nodes":[{"id":"e","type":"emitter","sourcematch":{"priority":"none"},"outputs":["default"]},)"
                        R"({"type":"worker"}],"edges":["e.default->x.default"]})");

  Pipeline p;
  p.Graph = Graph{};
  // A fresh record has status DRAFT, which is written, while the unset ID, name and version are
  // omitted.
  EXPECT_EQ(*p.MarshalJSON(), R"({"status":"DRAFT","nodes":[],"edges":[]})");
  // The record holds the raw bytes of the UUID, not its text, hence ToBytes.
  p.Info->set_id(api::MustUUIDFromString("55555555-5555-4555-8555-555555555555").ToBytes());
  p.Info->set_name("orders");
  p.Info->set_description("not shown");
  p.Info->set_version("v2");
  p.Info->set_status(vesk::PipelineInfo_Status_ACTIVE);
  EXPECT_EQ(*p.MarshalJSON(), R"({"id":"55555555-5555-4555-8555-555555555555","name":"orders","version":"v2",)"
                              R"("status":"ACTIVE","nodes":[],"edges":[]})");
  p.Info->set_id(std::string(16, '\0'));  // the nil UUID is not written
  EXPECT_EQ(*p.MarshalJSON(), R"({"name":"orders","version":"v2","status":"ACTIVE","nodes":[],"edges":[]})");
  // Five bytes cannot form a UUID, so the whole pipeline is refused instead of being written
  // without an ID.
  p.Info->set_id("short");
  auto bad = p.MarshalJSON();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid UUID");
}

TEST(GraphJSON, RoundTripEveryNodeType) {
  Graph g = EveryNodeType();
  auto back = UnmarshalGraphJSON(Display(g));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, g);

  // No description is set, because the JSON form drops it and Equal would then find a difference.
  Pipeline p(std::make_shared<vesk::PipelineInfo>(), g);
  p.Info->set_id(api::MustUUIDFromString("55555555-5555-4555-8555-555555555555").ToBytes());
  p.Info->set_name("orders");
  p.Info->set_version("3");
  // Differs from the status of a fresh record, so a reader that ignored the key would be noticed.
  p.Info->set_status(vesk::PipelineInfo_Status_INACTIVE);
  auto text = p.MarshalJSON();
  ASSERT_TRUE(text.ok());
  auto pb = UnmarshalPipelineJSON(*text);
  ASSERT_TRUE(pb.ok()) << pb.error().message();
  EXPECT_TRUE(pb->Equal(p));

  // Indented output reads back the same.
  client::utils::JSONStream s(2);
  p.MarshalJSONStream(s);
  auto indented = UnmarshalPipelineJSON(s.Buffer());
  ASSERT_TRUE(indented.ok());
  EXPECT_TRUE(indented->Equal(p));

  EXPECT_EQ(UnmarshalGraphJSON(R"({"edges":["a.b.c->d"]})").error().message(), "syntax error: output 'a.b.c->d'");
  // The sentinel passes through the nested node and source match readers without added text, so
  // equality holds.
  EXPECT_EQ(UnmarshalGraphJSON(R"({"nodes":[{"sourcematch":{"priority":true}}]})").error(), ErrInvalidMatchPriority);
}

TEST(Pipeline, CopiesShareTheInformationRecord) {
  Pipeline a;
  // Copying a Pipeline copies the pointer to the record but the whole graph, so a rename through b
  // shows in a while an added node does not.
  Pipeline b = a;
  b.Info->set_name("renamed");
  EXPECT_EQ(a.Name(), "renamed");
  b.Graph.Nodes.push_back(Node{});
  EXPECT_TRUE(a.Graph.Nodes.empty());  // the graph is a value
  // The constructor replaces the null record with an empty one. Its empty ID reads as the zero
  // UUID and not as an error, unlike the five-byte ID in the display test.
  Pipeline none(nullptr, Graph{});
  EXPECT_EQ(none.Status(), 0);
  EXPECT_TRUE(none.GetIDAsUUID()->IsZero());
}

}  // namespace
}  // namespace vesk::storage
