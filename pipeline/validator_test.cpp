/*
 * Tests the validator by comparing whole lists of messages, so both the texts and their order are
 * fixed here. Graphs come from YAML through G or are built in code when they must be large or
 * random. The cycle search is checked on small hand-made loops, on a large layered graph, and
 * against a plain walk over all simple paths. The actor checks run on the in-memory storage, and
 * the remaining tests cover the error types and the numbering of nodes in a path.
 */
#include "pipeline/validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "client/api/records.h"
#include "storage/memory/memory.h"

namespace vesk::pipeline {
namespace {

const utils::Context ctx = utils::Context::Background();

// Uses EXPECT because the ASSERT macros need a function returning void. A graph that does not
// parse becomes an empty one, so the test goes on and the parse error is shown beside its other
// failures.
storage::Graph G(const char* yaml) {
  auto g = storage::UnmarshalGraphYAML(yaml);
  EXPECT_TRUE(g.ok()) << g.error().message();
  return g.ok() ? *g : storage::Graph{};
}

std::vector<std::string> Messages(const storage::Graph& g) { return Validator(g).Validate().Messages(); }

// The edge names no ports, and both ends then stand for "default", as the expected text "Edge
// e.nope->c.default" further down also shows.
const char* kValid = R"(
nodes:
  - id: e
    type: emitter
    sourcematch: {eventtypes: [vesk.test]}
    outputs: [default]
  - id: c
    type: consumer
    roles: [archive]
    rolebroadcast: true
    inputs: [default]
edges:
  - e -> c
)";

// With no nodes the graph counts as connected and has no cycles, so the two findings about what it
// must contain are the whole list.
TEST(Validate, EmptyGraph) {
  EXPECT_EQ(Messages({}), (std::vector<std::string>{"Graph must have one emitter or requestor (found none)",
                                                    "Graph must have at least one consumer or requestor (found none)"}));
}

TEST(Validate, ValidGraphHasNoFinding) { EXPECT_TRUE(Messages(G(kValid)).empty()); }

// Each case: a graph and the exact findings, in order.
struct Case {
  // Printed on failure to tell which graph of the table went wrong.
  const char* name;
  const char* yaml;
  std::vector<std::string> want;
};

// Node findings come first in graph order, then those about emitter, consumer and requestor
// together, then edges, unused inputs, unused outputs, cycles and connectivity. An expected list
// must follow that order, whatever the order in the YAML.
TEST(Validate, FindingsInOrder) {
  // Some graphs show what is left out. In "regexps", r1 loops to itself but has an incoming edge,
  // so no walk starts there and no cycle is listed. In the case with ghost, w -> e.in names an
  // undeclared input, yet it still joins w and e, so the graph counts as connected.
  const std::vector<Case> cases = {
      {"duplicate and bad IDs", R"(
nodes:
  - {id: "x y", type: worker}
  - {id: "x y", type: worker}
  - {id: "x y", type: worker}
  - {id: e, type: emitter, sourcematch: {eventtypes: [t]}, outputs: [default]}
  - {id: c, type: consumer, actors: [a], inputs: [default]}
edges: [e -> c]
)",
       {"Node ID 'x y' is not a valid ID. It should match the regexp '^[a-zA-Z0-9_\\-]+$'",
        "Two or more nodes have the same ID 'x y'", "The graph is not connected"}},
      {"extra emitters and their ports", R"(
nodes:
  - {id: e1, type: emitter, outputs: [default], inputs: [x]}
  - {id: e2, type: emitter, sourcematch: {eventtypes: ["a b", ""]}}
  - {id: e3, type: emitter, sourcematch: {byactor: true, eventtypes: [t]}, outputs: [o1, o2]}
  - {id: c, type: consumer, actorids: ["11111111-1111-4111-8111-111111111111"], outputs: [o]}
)",
       {"Emitter 'e1' has no sourcematch", "Emitter 'e1' has some input. It must not have any",
        "Found extra emitter node: e2", "Emitter 'e2': invalid event type 'a b'", "Emitter 'e2': invalid event type ''",
        "Emitter 'e2' has no output. It must have one", "Found extra emitter node: e3",
        "Emitter 'e3': source match cannot have both 'byactor=true' and a eventtypes list",
        "Emitter 'e3': source match 'byactor' needs 'actors', 'roles' or 'actorids'",
        "Emitter 'e3' has multiple output. It must have only one", "Consumer 'c' has no input. It must have one",
        "Consumer 'c' has some output. It must not have any", "Consumer 'c' has no 'roles' nor 'actors'",
        "Consumer 'c' cannot have 'actorids' defined", "Input e1.x is not connected by any edge",
        "Output e1.default is not connected by any edge", "Output e3.o1 is not connected by any edge",
        "Output e3.o2 is not connected by any edge", "Output c.o is not connected by any edge",
        "The graph is not connected"}},
      {"regexps", R"(
nodes:
  - {id: r1, type: requestor, sourcematch: {eventtypes: ["match:regexp", "a(", "b"]}, outputs: [request, other], inputs: [response]}
  - {id: r2, type: requestor, sourcematch: {eventtypes: ["match:regexp", "(x"]}, outputs: [request], inputs: [in]}
  - {id: c, type: consumer, roles: [a, b], inputs: [i1, i2]}
edges: [r1.request -> r1.response]
)",
       {"Emitter 'r1': invalid regexp 'expected 1 regexp': got 2",
        "Requestor 'r1' has invalid outputs definition. It must be [request]",
        "Emitter 'r2': invalid regexp '(x': missing ): (x",
        "Requestor 'r2' has invalid inputs definition. It must be [response]",
        "Consumer 'c' has multiple input. It must have only one", "Node 'c' has more than 1 role",
        "Node 'c' should have rolebroadcast enabled", "Graph cannot have both requestor and consumer",
        "Input r2.in is not connected by any edge", "Input c.i1 is not connected by any edge",
        "Input c.i2 is not connected by any edge", "Output r1.other is not connected by any edge",
        "Output r2.request is not connected by any edge", "The graph is not connected"}},
      {"requestor and emitter, edges to nowhere, sources and sinks", R"(
nodes:
  - {id: r, type: requestor, sourcematch: {byactor: true}, roles: [x], rolebroadcast: true, outputs: [request], inputs: [response]}
  - {id: e, type: emitter, sourcematch: {eventtypes: [t]}, outputs: [default]}
  - {id: w, type: worker, inputs: [default], outputs: [default]}
edges: [e -> ghost.in, w -> e.in, w -> r.response]
)",
       {"Sink node 'r' is not a consumer", "Source node 'w' is not an emitter",
        "Graph cannot have both requestor and emitter", "Edge e.default->ghost.in destination does not exist",
        "Edge w.default->e.in destination does not exist", "Input w.default is not connected by any edge",
        "Output r.request is not connected by any edge"}},
      {"sink that is not a consumer", R"(
nodes:
  - {id: e, type: emitter, sourcematch: {eventtypes: [t]}, outputs: [default]}
  - {id: w, type: worker, inputs: [default]}
  - {id: c, type: consumer, actors: [a], inputs: [default]}
edges: [e -> w, e.nope -> c]
)",
       {"Sink node 'w' is not a consumer", "Edge e.nope->c.default origin does not exist"}},
  };
  // EXPECT lets the remaining cases run after one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(Messages(G(c.yaml)), c.want) << c.name;
  }
}

// The walk starts at e and takes e->a, then a->b; b->a leads back to node 1 of that path. The
// reported cycle therefore begins at a, where the loop is entered, and leaves out the edge from e.
TEST(Validate, CycleReportedOnceFromWhereItIsEntered) {
  auto g = G(R"(
nodes:
  - {id: e, type: emitter, sourcematch: {eventtypes: [t]}, outputs: [default]}
  - {id: a, type: worker, inputs: [default], outputs: [default, done]}
  - {id: b, type: worker, inputs: [default], outputs: [default]}
  - {id: c, type: consumer, actors: [x], inputs: [default]}
edges: [e -> a, a -> b, b -> a, a.done -> c]
)");
  auto v = Validator(g).Validate();
  // ASSERT, since v[0] is read next.
  ASSERT_EQ(v.size(), 1u) << v.Error();
  EXPECT_EQ(v[0].Code, ErrCycle);
  EXPECT_EQ(v[0].Error(), "Cycle detected: [a.default->b.default b.default->a.default]");
}

// Both r and w have an incoming edge, so the cycle search has no start node. They also have
// outgoing edges, so neither is reported as a wrong source or sink.
TEST(Validate, RequestLoopHasNoStartAndNoCycleFinding) {
  auto g = G(R"(
nodes:
  - {id: r, type: requestor, sourcematch: {eventtypes: [t]}, outputs: [request], inputs: [response]}
  - {id: w, type: worker, inputs: [default], outputs: [default]}
edges: [r.request -> w, w -> r.response]
)");
  EXPECT_TRUE(Messages(g).empty());
}

TEST(Validate, CyclesReachedThroughManyPathsAreFoundOnceInOrder) {
  // e fans out to two branches that meet in a loop x <-> y; a second loop
  // z <-> y is entered from y.
  auto g = G(R"(
nodes:
  - {id: e, type: emitter, sourcematch: {eventtypes: [t]}, outputs: [default]}
  - {id: p, type: worker, inputs: [default], outputs: [default]}
  - {id: q, type: worker, inputs: [default], outputs: [default]}
  - {id: x, type: worker, inputs: [default], outputs: [default]}
  - {id: y, type: worker, inputs: [default], outputs: [default, z, out]}
  - {id: z, type: worker, inputs: [default], outputs: [default]}
  - {id: c, type: consumer, actors: [k], inputs: [default]}
edges: [e -> p, e -> q, p -> x, q -> x, x -> y, y -> x, y.z -> z, z -> y, y.out -> c]
)");
  // The walk reaches x through p first. From y it closes y->x, then follows y.z and closes z->y,
  // which gives this order. The later path through q enters the same component at x again and is
  // dropped, so nothing appears twice.
  EXPECT_EQ(Messages(g), (std::vector<std::string>{
                             "Cycle detected: [x.default->y.default y.default->x.default]",
                             "Cycle detected: [y.z->z.default z.default->y.default]",
                         }));
}

// A layered graph where every node of a layer feeds every node of the next:
// the simple paths are exponential in the depth, the cycles few.
storage::Graph Layered(int layers, int width, bool loop_at_bottom) {
  storage::Graph g;
  // Type is not set on this node, so the expected single finding holds only if a default Node is
  // an emitter.
  storage::Node e;
  e.ID = "e";
  e.SourceMatch = storage::SourceMatch{{"t"}, false, storage::MatchPriorityNone};
  e.Outputs = {"default"};
  g.Nodes.push_back(e);
  // The layer comes first and the position second: n99_1 is position 1 in layer 99.
  auto id = [](int l, int w) { return "n" + std::to_string(l) + "_" + std::to_string(w); };
  for (int l = 0; l < layers; ++l) {
    for (int w = 0; w < width; ++w) {
      storage::Node n;
      n.ID = id(l, w);
      n.Type = storage::WorkerNode;
      n.Inputs = {"default"};
      n.Outputs = {"default"};
      g.Nodes.push_back(n);
      // The first layer is fed by e alone. For each later layer this adds width * width edges, so
      // a width of 10 gives 100 edges between two layers.
      if (l == 0) {
        g.Edges.push_back({{"e", "default"}, {n.ID, "default"}});
      } else {
        for (int p = 0; p < width; ++p) g.Edges.push_back({{id(l - 1, p), "default"}, {n.ID, "default"}});
      }
    }
  }
  storage::Node c;
  c.ID = "c";
  c.Type = storage::ConsumerNode;
  c.Actors = {"k"};
  c.Inputs = {"default"};
  g.Nodes.push_back(c);
  for (int w = 0; w < width; ++w) g.Edges.push_back({{id(layers - 1, w), "default"}, {"c", "default"}});
  // Two edges, one each way, make a loop between positions 0 and 1 of the last layer, so width
  // must be at least 2. They are added after the edges to c, and their place in the edge list
  // affects the order of the walk.
  if (loop_at_bottom) g.Edges.push_back({{id(layers - 1, 0), "default"}, {id(layers - 1, 1), "default"}});
  if (loop_at_bottom) g.Edges.push_back({{id(layers - 1, 1), "default"}, {id(layers - 1, 0), "default"}});
  return g;
}

TEST(Validate, ThousandNodeBranchingGraphIsQuick) {
  auto g = Layered(100, 10, true);
  // 100 layers of 10 workers make 1000 nodes, and e and c bring it to 1002. The number of paths
  // from e to the last layer is 10 to the power of 100, so a walk over them all could not finish.
  ASSERT_GE(g.Nodes.size(), 1000u);
  auto start = std::chrono::steady_clock::now();
  auto v = Validator(g).Validate();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(v.size(), 1u) << v.Error();
  // Below the first step the edge added last is tried first, so a node of layer 98 leads to n99_9
  // first and to n99_1 before n99_0. The loop is thus entered at n99_1. Entering it later at n99_0
  // finds the same two edges, whose key is already known.
  EXPECT_EQ(v[0].Error(), "Cycle detected: [n99_1.default->n99_0.default n99_0.default->n99_1.default]");
  // Not a timing goal (see the benchmark), a guard against the exponential
  // walk, which would not end in years: the bound leaves room for a
  // sanitizer's debug build (some 20 s there).
  EXPECT_LT(took, std::chrono::seconds(90));
}

// The walk over every simple path, as the cycle search is defined; the
// validator must find the same cycles in the same order.
std::vector<std::string> ReferenceCycles(const storage::Graph& g) {
  std::map<std::string, std::vector<storage::Edge>> outs;
  std::set<std::string> has_in;
  for (const auto& e : g.Edges) {
    outs[e.From.NodeID].push_back(e);
    has_in.insert(e.To.NodeID);
  }
  // Sorted edge texts, so that a loop found from another of its nodes counts as the same one.
  auto key = [](const Path& p) {
    std::vector<std::string> k;
    for (const auto& e : p) k.push_back(e.String());
    std::sort(k.begin(), k.end());
    return k;
  };
  std::vector<std::string> out;
  std::set<std::vector<std::string>> gathered;
  for (const auto& n : g.Nodes) {
    if (has_in.count(n.ID)) continue;
    std::vector<Path> cycles;
    std::set<std::vector<std::string>> keys;
    auto add = [&](Path c) {
      if (keys.insert(key(c)).second) cycles.push_back(c);
    };
    std::deque<Path> work;
    for (const auto& e : outs[n.ID]) {
      if (e.To.NodeID == n.ID) add(Path{e});
      else work.push_back(Path{e});
    }
    // Taking from the front and pushing to the front has to mirror the validator; another order
    // would find the same loops but list them differently, and the comparison would fail.
    while (!work.empty()) {
      Path p = work.front();
      work.pop_front();
      for (const auto& e : outs[p.back().To.NodeID]) {
        // The node's number in the path is also the index of the edge leaving it, so the slice
        // from there on plus the new edge is the loop.
        int i = p.Contains(e.To.NodeID);
        if (i >= 0) {
          Path c(p.begin() + i, p.end());
          c.push_back(e);
          add(c);
        } else {
          Path q = p.Clone();
          q.push_back(e);
          work.push_front(q);
        }
      }
    }
    for (const auto& c : cycles) {
      // Adds the message prefix so that the result can be compared with the validator's messages
      // directly.
      if (gathered.insert(key(c)).second) out.push_back("Cycle detected: " + c.String());
    }
  }
  return out;
}

TEST(Validate, CyclesAsTheFullWalkFindsThem) {
  // The fixed seed gives the same sequence in every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  int with_cycles = 0;
  for (int round = 0; round < 300; ++round) {
    // Gives 3 to 8 nodes. At least 3 are needed, because the edge targets below are drawn with
    // rng() % (nodes - 2), which must not be zero.
    int nodes = 3 + static_cast<int>(rng() % 6);
    storage::Graph g;
    for (int i = 0; i < nodes; ++i) {
      storage::Node n;
      n.ID = "n" + std::to_string(i);
      n.Type = storage::WorkerNode;
      g.Nodes.push_back(n);
    }
    // From 0 up to 3 * nodes - 1 edges, so 8 nodes get at most 23. This covers graphs without
    // loops as well as dense ones, while the full walk stays affordable.
    int edges = static_cast<int>(rng() % (nodes * 3));
    for (int i = 0; i < edges; ++i) {
      // A target of 0 or 1 is replaced by one from 2 up to nodes - 1. n0 and n1 thus have no
      // incoming edge, and the search has at least two starts whose results must be merged.
      int a = static_cast<int>(rng() % nodes), b = static_cast<int>(rng() % nodes);
      // Few edges into n0 and n1, so that there are start nodes.
      if (b < 2) b = 2 + static_cast<int>(rng() % (nodes - 2));
      // About a third of the edges leave through "x", so two nodes can be joined by parallel edges
      // with different texts. Loops through them count as different cycles.
      std::string port = rng() % 3 == 0 ? "x" : "default";
      g.Edges.push_back({{"n" + std::to_string(a), port}, {"n" + std::to_string(b), "default"}});
    }
    std::vector<std::string> got;
    // These graphs have no emitter, no consumer and no declared ports, so other findings are
    // expected as well; only the cycle messages are compared.
    for (const auto& m : Messages(g)) {
      if (m.rfind("Cycle detected", 0) == 0) got.push_back(m);
    }
    // Prints the graph when the lists differ, so that the round can be turned into a test of its
    // own.
    ASSERT_EQ(got, ReferenceCycles(g)) << storage::MarshalYAML(g);
    // Counts rounds with two or more cycles, since the order of the list can be wrong only there.
    with_cycles += got.size() > 1 ? 1 : 0;
  }
  EXPECT_GT(with_cycles, 30);  // the rounds did exercise the search
}

TEST(ValidationError, UnknownCode) {
  ValidationError bad;
  // One past the last code, 34, so it reaches the default branch.
  bad.Code = 35;
  EXPECT_EQ(bad.Error(), "Invalid error code: 35");
  ValidationErrorList l;
  // An empty list must turn into an error value that tests as false, or callers would take a valid
  // graph for a failed one.
  EXPECT_FALSE(l.AsError());
  l.Add({.Code = 0});
  l.Add({.Code = 25});
  auto err = l.AsError();
  EXPECT_EQ(err.message(), "Graph must have one emitter or requestor (found none)\nThe graph is not connected");
  // ASSERT, because the pointer is dereferenced on the next line.
  ASSERT_NE(err.As<ValidationErrorListError>(), nullptr);
  EXPECT_EQ(err.As<ValidationErrorListError>()->list.size(), 2u);
}

// Expected order: node e before w, and within a node the IDs, then the named actors, then the
// roles. "em" has role r and is an emitter, so the role is served for e but not for the worker
// node w.
TEST(ValidateActors, NamesIDsAndRoles) {
  storage::memory::ActorStorage actors;
  // Stores an actor and returns the ID the storage gave it, so that nodes can refer to it by ID as
  // well as by name.
  auto add = [&](const std::string& name, vesk::Actor_Kind kind, const std::string& role) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    if (!role.empty()) a.add_roles(role);
    return api::GetIDAsUUID(actors.Create(ctx, a).value());
  };
  auto em = add("em", vesk::Actor_Kind_EMITTER, "r");
  add("wk", vesk::Actor_Kind_WORKER, "");
  auto unknown = api::UUIDV4().value();
  storage::Graph g;
  storage::Node e;
  e.ID = "e";
  e.ActorIDs = {em, unknown};
  // The same actor as ID text and as a name, both of which must be found, followed by a name that
  // nobody has.
  e.Actors = {em.String(), "em", "nobody"};
  e.Roles = {"r"};
  storage::Node w;
  w.ID = "w";
  w.Type = storage::WorkerNode;
  // A UUID text is looked up by ID: an actor named like it does not count.
  auto named_like_uuid = api::UUIDV4().value();
  add(named_like_uuid.String(), vesk::Actor_Kind_WORKER, "");
  w.Actors = {named_like_uuid.String(), "wk"};
  w.Roles = {"r"};
  g.Nodes = {e, w};
  auto msgs = Validator(g).ValidateActors(ctx, actors).Messages();
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "Node e references an unknown actor: " + unknown.String(),
                      "Node e references an unknown actor: nobody",
                      "Node w references an unknown actor: " + named_like_uuid.String(),
                      "Node w uses role 'r' but no actor implements it",
                  }));
}

// A named actor serves a node only when its kind is the node's: an emitter
// given to a consumer node would leave every process waiting there.
TEST(ValidateActors, ActorKindMustServeTheNode) {
  // Tries four node types with three actors, by name and by ID, which makes 24 combinations; 8 of
  // them must give no finding.
  storage::memory::ActorStorage actors;
  const std::map<vesk::Actor_Kind, std::string> names = {
      {vesk::Actor_Kind_EMITTER, "em"}, {vesk::Actor_Kind_WORKER, "wk"}, {vesk::Actor_Kind_CONSUMER, "co"}};
  std::map<vesk::Actor_Kind, api::UUID> ids;
  for (const auto& [kind, name] : names) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    ids[kind] = api::GetIDAsUUID(actors.Create(ctx, a).value());
  }
  // The pairs are written out here, so a change of the mapping in ValidateActors shows up as a
  // failure. Requestor nodes take emitters, like emitter nodes.
  struct Case {
    storage::NodeType type;
    vesk::Actor_Kind serves;
  };
  for (const Case c : {Case{storage::EmitterNode, vesk::Actor_Kind_EMITTER},
                       Case{storage::RequestorNode, vesk::Actor_Kind_EMITTER},
                       Case{storage::WorkerNode, vesk::Actor_Kind_WORKER},
                       Case{storage::ConsumerNode, vesk::Actor_Kind_CONSUMER}}) {
    for (const auto& [kind, name] : names) {
      for (bool by_id : {false, true}) {
        // Adds the combination to failure output, which would otherwise not tell the 24 rounds
        // apart.
        SCOPED_TRACE(storage::Text(c.type) + " node, actor " + name + (by_id ? " by ID" : " by name"));
        storage::Node n;
        n.ID = "n";
        n.Type = c.type;
        if (by_id) {
          n.ActorIDs = {ids[kind]};
        } else {
          n.Actors = {name};
        }
        storage::Graph g;
        g.Nodes = {n};
        auto msgs = Validator(g).ValidateActors(ctx, actors).Messages();
        if (kind == c.serves) {
          // msgs[0] is evaluated only when the expectation fails, and then the list is not empty.
          EXPECT_TRUE(msgs.empty()) << msgs[0];
        } else {
          // Spelled out rather than taken from the enum's name, so the lower-case form in the
          // message is tested too.
          const std::string kind_text = kind == vesk::Actor_Kind_EMITTER  ? "emitter"
                                        : kind == vesk::Actor_Kind_WORKER ? "worker"
                                                                          : "consumer";
          // The message names the actor the way the node does: by its ID text or by its name.
          EXPECT_EQ(msgs, std::vector<std::string>{"Node 'n' uses the actor " + (by_id ? ids[kind].String() : name) +
                                                   ", whose kind (" + kind_text + ") cannot serve a " +
                                                   storage::Text(c.type) + " node"});
        }
      }
    }
  }
}

TEST(PathTest, ContainsNumbersNodes) {
  // Two edges make three nodes: b ends the first edge and starts the second, yet it has the single
  // number 1.
  Path p{{{"a", "o"}, {"b", "i"}}, {{"b", "o"}, {"c", "i"}}};
  EXPECT_EQ(p.Contains("a"), 0);
  EXPECT_EQ(p.Contains("b"), 1);
  EXPECT_EQ(p.Contains("c"), 2);
  EXPECT_EQ(p.Contains("d"), -1);
  EXPECT_EQ(p.String(), "[a.o->b.i b.o->c.i]");
  // The extra capacity that Clone reserves does not affect equality, which compares the edges.
  EXPECT_EQ(p.Clone(), p);
}

}  // namespace
}  // namespace vesk::pipeline
