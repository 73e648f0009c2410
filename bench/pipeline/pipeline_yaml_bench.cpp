// A 1000-node pipeline written as a YAML pipeline file and read back, per
// round trip, beside a plain yaml-cpp load and dump of the same text as the
// reference. Goal: under 50 ms per round trip.
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/graph.h"

namespace {

using namespace vesk::storage;
using Clock = std::chrono::steady_clock;

// Builds one chain of a source, n - 2 workers and a sink: n = 1000 gives workers 1 to 998 and 999
// edges. Below n = 2 the source and sink are still added, but no edge joins them.
Graph BigGraph(int n) {
  Graph g;
  Node src;
  src.ID = "source";
  src.Type = EmitterNode;
  src.SourceMatch = SourceMatch{{"vesk.bench.event"}, false, MatchPriorityHigh};
  src.Outputs = {"default"};
  g.Nodes.push_back(src);
  for (int i = 1; i < n - 1; ++i) {
    Node w;
    w.ID = "worker-" + std::to_string(i);
    w.Type = WorkerNode;
    // Even workers carry a role with broadcast and odd ones an actor ID and name, so the text
    // holds both forms: worker 10 gets role-3, worker 9 gets actor-9.
    if (i % 2 == 0) {
      w.Roles = {"role-" + std::to_string(i % 7)};
      w.RoleBroadcast = true;
    } else {
      w.ActorIDs = {vesk::api::MustUUIDFromString("0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d")};
      w.Actors = {"actor-" + std::to_string(i)};
    }
    w.Inputs = {"in"};
    w.Outputs = {"out", "errors"};
    g.Nodes.push_back(w);
  }
  Node sink;
  sink.ID = "sink";
  sink.Type = ConsumerNode;
  sink.Inputs = {"in"};
  g.Nodes.push_back(sink);
  // An edge leaves by the first output, "default" for the source and "out" for a worker, so
  // "errors" stays unconnected. The sink has no outputs, and front() on it would be undefined, but
  // being last it is never the start of an edge.
  for (int i = 0; i + 1 < n; ++i) {
    const Node& from = g.Nodes[i];
    const Node& to = g.Nodes[i + 1];
    g.Edges.push_back(Edge{{from.ID, from.Outputs.front()}, {to.ID, "in"}});
  }
  return g;
}

// The time is checked between rounds, so the last one may overrun the limit. Rounds of 30 ms stop
// after 67, rounds of 5 ms after 200.
template <class F>
double MeanMillis(F&& f) {
  // Bounded: at most 2 s or 200 rounds, after one warm-up round.
  f();
  int rounds = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  // Elapsed starts at zero, so at least one round is counted and the division below never has a
  // zero divisor.
  while (rounds < 200 && elapsed < std::chrono::seconds(2)) {
    f();
    ++rounds;
    elapsed = Clock::now() - start;
  }
  return std::chrono::duration<double, std::milli>(elapsed).count() / rounds;
}

}  // namespace

int main() {
  const Graph g = BigGraph(1000);
  const std::string text = MarshalYAML(g);
  auto back = UnmarshalGraphYAML(text);
  if (!back.ok() || !(*back == g)) {
    std::fprintf(stderr, "round trip changed the graph: %s\n", back.ok() ? "not equal" : back.error().message().c_str());
    return 1;
  }

  bool equal = true;
  double ours = MeanMillis([&] {
    auto r = UnmarshalGraphYAML(MarshalYAML(g));
    // A mismatch is remembered and reported after the timing. The comparison itself is part of the
    // measured time.
    equal = equal && r.ok() && *r == g;
  });
  double reference = MeanMillis([&] {
    YAML::Node doc = YAML::Load(text);
    std::string dumped = YAML::Dump(doc);
    if (dumped.empty()) std::abort();
  });
  if (!equal) {
    std::fprintf(stderr, "a timed round trip changed the graph\n");
    return 1;
  }
  std::printf("pipeline yaml round trip, 1000 nodes, %zu bytes: %.2f ms (goal < 50 ms)\n", text.size(), ours);
  std::printf("reference yaml-cpp load+dump of the same text: %.2f ms\n", reference);
  std::printf("ratio round trip / reference: %.2f\n", ours / reference);
  std::printf("goal met: %s\n", ours < 50.0 ? "yes" : "no");
  return 0;
}
