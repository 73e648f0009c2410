/*
 * Checks a pipeline graph and gathers coded findings rather than stopping at the first one.
 * Validate fills two indexes of edges by node ID, goes through the nodes, then the edges and the
 * declared ports, and ends with the cycle search and the connectivity check, which both read those
 * indexes. The indexes point into graph_.Edges, so the graph must stay unchanged once they are
 * filled. ValidateActors needs no earlier Validate: it compares the nodes with the actor storage.
 * Findings come out in the order they are added, so moving a check changes the result.
 */
#include "pipeline/validator.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>

#include "client/api/vesk.pb.h"
#include "client/tools/validator.h"
#include "storage/actor_storage.h"
#include "utils/text.h"

namespace vesk::pipeline {

namespace {

// Compiled at the first call and kept for the life of the program, so validating many nodes does
// not compile the pattern again.
const RE2& IDRegexp() {
  static const RE2 re(kNodeIDPattern);
  return re;
}

using storage::Edge;
using storage::Node;

// Cycles are the same when they have the same edges, wherever they start.
using CycleKey = std::vector<std::string>;
// Sorting the edge texts removes the starting point: [a->b b->a] and [b->a a->b] give the same
// key. Ports are part of the text, so two loops over the same nodes through different outputs stay
// distinct.
CycleKey KeyOf(const Path& p) {
  CycleKey k;
  k.reserve(p.size());
  for (const auto& e : p) k.push_back(e.String());
  std::sort(k.begin(), k.end());
  return k;
}

}  // namespace

// For the path a->b, b->c, "c" is the To node of edge 1 and so gets number 2. The number of a node
// is also the index of the edge that leaves it, which checkForCycles uses to cut a cycle out of a
// path; for the last node it equals size().
int Path::Contains(const std::string& node_id) const {
  if (empty()) return -1;
  if ((*this)[0].From.NodeID == node_id) return 0;
  for (size_t k = 0; k < size(); ++k) {
    if ((*this)[k].To.NodeID == node_id) return static_cast<int>(k + 1);
  }
  return -1;
}

// Reserves one slot more than it copies, because the cycle search appends one edge to each clone.
Path Path::Clone() const {
  Path p;
  p.reserve(size() + 1);
  p.insert(p.end(), begin(), end());
  return p;
}

std::string Path::String() const {
  std::vector<std::string> parts;
  for (const auto& e : *this) parts.push_back(e.String());
  return "[" + utils::Join(parts, " ") + "]";
}

// The case numbers are the values of the enum in the header, so a new code needs an entry in both
// places. A finding fills just the fields its message reads; the others stay empty.
std::string ValidationError::Error() const {
  // Gives an empty string for an argument that was not supplied, so a finding built with too few
  // Args still has a message.
  auto arg = [&](size_t i) { return i < Args.size() ? Args[i] : std::string(); };
  switch (Code) {
    case 0: return "Graph must have one emitter or requestor (found none)";
    case 1: return "Graph must have at least one consumer or requestor (found none)";
    case 2: return "Graph cannot have both requestor and emitter";
    case 3: return "Graph cannot have both requestor and consumer";
    case 4: return fmt::format("Found extra emitter node: {}", NodeID);
    case 5: return fmt::format("Emitter '{}' has no sourcematch", NodeID);
    case 6: return fmt::format("Emitter '{}': invalid event type '{}'", NodeID, arg(0));
    case 7: return fmt::format("Emitter '{}': invalid regexp '{}': {}", NodeID, arg(0), arg(1));
    case 8: return fmt::format("Emitter '{}': source match cannot have both 'byactor=true' and a eventtypes list", NodeID);
    case 9: return fmt::format("Emitter '{}': source match 'byactor' needs 'actors', 'roles' or 'actorids'", NodeID);
    case 10: return fmt::format("Emitter '{}' has no output. It must have one", NodeID);
    case 11: return fmt::format("Emitter '{}' has multiple output. It must have only one", NodeID);
    case 12: return fmt::format("Emitter '{}' has some input. It must not have any", NodeID);
    case 13: return fmt::format("Requestor '{}' has invalid outputs definition. It must be [request]", NodeID);
    case 14: return fmt::format("Requestor '{}' has invalid inputs definition. It must be [response]", NodeID);
    case 15: return fmt::format("Consumer '{}' has no input. It must have one", NodeID);
    case 16: return fmt::format("Consumer '{}' has multiple input. It must have only one", NodeID);
    case 17: return fmt::format("Consumer '{}' has some output. It must not have any", NodeID);
    case 18: return fmt::format("Consumer '{}' has no 'roles' nor 'actors'", NodeID);
    case 19: return fmt::format("Consumer '{}' cannot have 'actorids' defined", NodeID);
    case 20: return fmt::format("Input {} is not connected by any edge", InputRef.String());
    case 21: return fmt::format("Output {} is not connected by any edge", OutputRef.String());
    case 22: return fmt::format("Edge {} origin does not exist", Edge.String());
    case 23: return fmt::format("Edge {} destination does not exist", Edge.String());
    case 24: return fmt::format("Cycle detected: {}", Path.String());
    case 25: return "The graph is not connected";
    case 26: return fmt::format("Source node '{}' is not an emitter", NodeID);
    case 27: return fmt::format("Sink node '{}' is not a consumer", NodeID);
    case 28: return fmt::format("Node ID '{}' is not a valid ID. It should match the regexp '{}'", NodeID, arg(0));
    case 29: return fmt::format("Two or more nodes have the same ID '{}'", NodeID);
    case 30: return fmt::format("Node {} references an unknown actor: {}", NodeID, Actor);
    case 31: return fmt::format("Node {} uses role '{}' but no actor implements it", NodeID, Role);
    case 32: return fmt::format("Node '{}' has more than 1 role", NodeID);
    case 33: return fmt::format("Node '{}' should have rolebroadcast enabled", NodeID);
    case 34: return fmt::format("Node '{}' uses the actor {}, whose kind ({}) cannot serve a {} node", NodeID, Actor,
                                arg(0), arg(1));
    default: return fmt::format("Invalid error code: {}", Code);
  }
}

std::vector<std::string> ValidationErrorList::Messages() const {
  std::vector<std::string> out;
  for (const auto& e : *this) out.push_back(e.Error());
  return out;
}

std::string ValidationErrorList::Error() const { return utils::Join(Messages(), "\n"); }

// An empty list becomes a default error, which tests as false. Otherwise the node gets the joined
// text and its own copy of the list, so the codes can be read back after this list is gone.
utils::Error ValidationErrorList::AsError() const {
  if (empty()) return {};
  auto n = std::make_shared<ValidationErrorListError>();
  n->text = Error();
  n->list = *this;
  return utils::Error(std::move(n));
}

// Serves emitters and requestors alike, which is why a requestor's source match findings also
// begin with "Emitter". The three forms (by actor, regexp, plain types) exclude one another, and
// each of the first two returns before the next is tried.
void Validator::checkSourceMatch(const Node& n, ValidationErrorList& out) const {
  if (!n.SourceMatch) {
    out.Add({.Code = ErrNoSourceMatch, .NodeID = n.ID});
    return;
  }
  const auto& sm = *n.SourceMatch;
  // Event types given next to ByActor are reported as one conflict and not checked one by one.
  if (sm.ByActor) {
    if (!sm.EventTypes.empty()) out.Add({.Code = ErrByActorAndEventTypes, .NodeID = n.ID});
    if (n.Actors.empty() && n.ActorIDs.empty() && n.Roles.empty()) out.Add({.Code = ErrByActorNeedsActors, .NodeID = n.ID});
    return;
  }
  // The marker counts only as the first entry and must be followed by exactly one pattern. With
  // "match:regexp", "a(", "b" the size is 3, so the finding says "got 2" and neither pattern is
  // compiled.
  if (!sm.EventTypes.empty() && sm.EventTypes[0] == "match:regexp") {
    if (sm.EventTypes.size() == 2) {
      // Quiet keeps RE2 from logging a bad pattern; its error text goes into the finding instead.
      RE2 re(sm.EventTypes[1], RE2::Quiet);
      if (!re.ok()) out.Add({.Code = ErrInvalidRegexp, .NodeID = n.ID, .Args = {sm.EventTypes[1], re.error()}});
    } else {
      out.Add({.Code = ErrInvalidRegexp,
               .NodeID = n.ID,
               .Args = {"expected 1 regexp", fmt::format("got {}", sm.EventTypes.size() - 1)}});
    }
    return;
  }
  for (const auto& t : sm.EventTypes) {
    if (!tools::ValidateEventType(t)) out.Add({.Code = ErrInvalidEventType, .NodeID = n.ID, .Args = {t}});
  }
}

ValidationErrorList Validator::Validate() {
  ValidationErrorList out;
  // Emptied first so that a second call does not list each edge twice.
  out_edges_.clear();
  in_edges_.clear();
  // Edges are indexed under the IDs they name, whether or not a node declares them; the cycle and
  // connectivity walks rely on this to pass through undeclared IDs.
  for (const auto& e : graph_.Edges) {
    out_edges_[e.From.NodeID].push_back(&e);
    in_edges_[e.To.NodeID].push_back(&e);
  }

  // How many nodes with an ID have been met so far, in graph order.
  std::map<std::string, int> id_count;
  bool emitter = false, consumer = false, requestor = false;
  // Declared ports in declaration order, and whether an edge uses them.
  std::vector<storage::NodeInputRef> inputs;
  std::vector<storage::NodeOutputRef> outputs;
  std::map<std::string, bool> input_used, output_used;

  for (const auto& n : graph_.Nodes) {
    // The first node with an ID has the pattern checked, the second reports the duplicate, and
    // later ones add neither. Three nodes called "x y" thus give one invalid ID and one duplicate.
    int seen = ++id_count[n.ID];
    if (seen == 1 && !RE2::FullMatch(n.ID, IDRegexp())) {
      out.Add({.Code = ErrInvalidNodeID, .NodeID = n.ID, .Args = {kNodeIDPattern}});
    } else if (seen == 2) {
      out.Add({.Code = ErrDuplicateNodeID, .NodeID = n.ID});
    }
    switch (n.Type) {
      case storage::EmitterNode:
        // Tested before the flag is set, so the first emitter passes and each later one is
        // reported.
        if (emitter) out.Add({.Code = ErrExtraEmitter, .NodeID = n.ID});
        emitter = true;
        checkSourceMatch(n, out);
        if (n.Outputs.empty()) out.Add({.Code = ErrEmitterNoOutput, .NodeID = n.ID});
        if (n.Outputs.size() > 1) out.Add({.Code = ErrEmitterMultipleOutputs, .NodeID = n.ID});
        if (!n.Inputs.empty()) out.Add({.Code = ErrEmitterHasInput, .NodeID = n.ID});
        break;
      case storage::ConsumerNode:
        consumer = true;
        if (n.Inputs.empty()) out.Add({.Code = ErrConsumerNoInput, .NodeID = n.ID});
        if (n.Inputs.size() > 1) out.Add({.Code = ErrConsumerMultipleInputs, .NodeID = n.ID});
        if (!n.Outputs.empty()) out.Add({.Code = ErrConsumerHasOutput, .NodeID = n.ID});
        if (n.Roles.empty() && n.Actors.empty()) out.Add({.Code = ErrConsumerNoRolesNorActors, .NodeID = n.ID});
        if (!n.ActorIDs.empty()) out.Add({.Code = ErrConsumerHasActorIDs, .NodeID = n.ID});
        break;
      case storage::RequestorNode:
        requestor = true;
        checkSourceMatch(n, out);
        // The whole list is compared, so [request, other] fails as well as an empty list.
        if (n.Outputs != std::vector<std::string>{"request"}) out.Add({.Code = ErrRequestorOutputs, .NodeID = n.ID});
        if (n.Inputs != std::vector<std::string>{"response"}) out.Add({.Code = ErrRequestorInputs, .NodeID = n.ID});
        break;
      default:
        break;
    }
    for (const auto& in : n.Inputs) {
      storage::NodeInputRef ref{n.ID, in};
      // emplace reports whether the port text is new, so a port declared twice on one ID enters
      // the list once and yields at most one finding. The text is taken before ref is moved.
      if (input_used.emplace(ref.String(), false).second) inputs.push_back(std::move(ref));
    }
    for (const auto& o : n.Outputs) {
      storage::NodeOutputRef ref{n.ID, o};
      if (output_used.emplace(ref.String(), false).second) outputs.push_back(std::move(ref));
    }
    if (n.Roles.size() > 1) out.Add({.Code = ErrMultipleRoles, .NodeID = n.ID});
    if (!n.Roles.empty() && !n.RoleBroadcast) out.Add({.Code = ErrNoRoleBroadcast, .NodeID = n.ID});
    // A node without edges is neither a source nor a sink here; its unused ports and the
    // connectivity check account for it. A requestor whose request leads back to its response has
    // edges both ways and passes too.
    bool has_out = out_edges_.count(n.ID) != 0, has_in = in_edges_.count(n.ID) != 0;
    if (has_out && !has_in && n.Type != storage::EmitterNode) out.Add({.Code = ErrSourceNotEmitter, .NodeID = n.ID});
    if (has_in && !has_out && n.Type != storage::ConsumerNode) out.Add({.Code = ErrSinkNotConsumer, .NodeID = n.ID});
  }

  // A requestor both starts the graph and takes its result, so an emitter or a consumer is
  // demanded only when there is none.
  if (requestor) {
    if (emitter) out.Add({.Code = ErrRequestorAndEmitter});
    if (consumer) out.Add({.Code = ErrRequestorAndConsumer});
  } else {
    if (!emitter) out.Add({.Code = ErrNoEmitterOrRequestor});
    if (!consumer) out.Add({.Code = ErrNoConsumerOrRequestor});
  }

  // The two ends are judged separately: an edge to an unknown input still marks its output as
  // used. For e -> ghost.in the destination is reported, while e.default counts as connected.
  for (const auto& e : graph_.Edges) {
    auto to = input_used.find(e.To.String());
    if (to == input_used.end()) out.Add({.Code = ErrEdgeDestinationMissing, .Edge = e});
    else to->second = true;
    auto from = output_used.find(e.From.String());
    if (from == output_used.end()) out.Add({.Code = ErrEdgeOriginMissing, .Edge = e});
    else from->second = true;
  }
  // Goes through the vector and not the map, because the map is sorted by text and would lose the
  // declaration order.
  for (const auto& ref : inputs) {
    if (!input_used[ref.String()]) out.Add({.Code = ErrInputNotConnected, .InputRef = ref});
  }
  for (const auto& ref : outputs) {
    if (!output_used[ref.String()]) out.Add({.Code = ErrOutputNotConnected, .OutputRef = ref});
  }
  for (auto& c : checkForCycles()) out.Add({.Code = ErrCycle, .Path = std::move(c)});
  if (!isConnected()) out.Add({.Code = ErrNotConnected});
  return out;
}

// The cycles are those that a depth-first enumeration of the simple paths
// from every node without incoming edges meets, in the order it meets them.
// Enumerating every path is exponential in the branching of the graph, so
// this walk skips what cannot change the result: once a path enters a
// strongly connected component at a node y, the rest of that walk depends
// only on y (the nodes before cannot be reached again), so a later path
// that enters at y again would meet only cycles already found, in the same
// order. Each such entry is walked once, and a graph without cycles is
// walked in linear time.
std::vector<Path> Validator::checkForCycles() const {
  // Strongly connected components over node IDs (edges may name IDs that no
  // node declares; they take part as plain vertices).
  std::unordered_map<std::string, int> comp, index, low;
  // The nodes visited but not yet given a component. on_stack holds the same IDs for quick lookup,
  // so the two must change together.
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  int counter = 0, comps = 0;
  // Tarjan's algorithm. index is the order of discovery, and low the smallest index found to be
  // reachable among nodes still on the stack. It is a std::function so that the lambda can call
  // itself.
  std::function<void(const std::string&)> strong = [&](const std::string& v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack.insert(v);
    auto it = out_edges_.find(v);
    if (it != out_edges_.end()) {
      for (const Edge* e : it->second) {
        const auto& w = e->To.NodeID;
        if (index.count(w) == 0) {
          strong(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.count(w) != 0) {
          // A node already taken off the stack belongs to a finished component; using its index
          // would lower low[v] wrongly and merge components that have no way back.
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    // v is the first node met of its component, and the rest lie above it on the stack. For a <->
    // b, a gets index 0 and b index 1; b's low drops to 0, so b stays until a pops both under one
    // number.
    if (low[v] == index[v]) {
      std::string w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack.erase(w);
        comp[w] = comps;
      } while (w != v);
      ++comps;
    }
  };
  auto visit = [&](const std::string& v) {
    if (index.count(v) == 0) strong(v);
  };
  for (const auto& n : graph_.Nodes) visit(n.ID);
  // Edge ends are visited too, so that comp has an entry for undeclared IDs. Otherwise the lookup
  // comp[tail] below would insert 0 and take such an ID for a member of component 0.
  for (const auto& e : graph_.Edges) {
    visit(e.From.NodeID);
    visit(e.To.NodeID);
  }

  std::vector<Path> gathered;
  std::set<CycleKey> gathered_keys;
  std::set<std::string> entered;  // component entries already walked, over all runs
  // outs returns a reference, so the empty list for a node without outgoing edges has to outlive
  // the call.
  static const std::vector<const Edge*> kNone;
  auto outs = [&](const std::string& id) -> const std::vector<const Edge*>& {
    auto it = out_edges_.find(id);
    return it == out_edges_.end() ? kNone : it->second;
  };

  for (const auto& n : graph_.Nodes) {
    // A loop that no such start reaches is not reported. That lets a request loop r -> w -> r
    // pass, since both of its nodes have an incoming edge.
    if (in_edges_.count(n.ID) != 0) continue;
    const std::string& start = n.ID;
    std::vector<Path> cycles;
    std::set<CycleKey> keys;
    auto add = [&](Path c) {
      if (keys.insert(KeyOf(c)).second) cycles.push_back(std::move(c));
    };
    std::deque<Path> work;
    for (const Edge* e : outs(start)) {
      if (e->To.NodeID == start) {
        add(Path{*e});
      } else {
        work.push_back(Path{*e});
      }
    }
    while (!work.empty()) {
      // Paths are taken from the front and extended paths go back to the front, which makes the
      // walk depth-first. The edges of the start are tried in edge order, while further down the
      // edge pushed last is tried first; the order of the findings depends on this.
      Path p = std::move(work.front());
      work.pop_front();
      const Edge& last = p.back();
      const std::string& tail = last.To.NodeID;
      // The insert runs only when the last edge crosses into another component, as && stops early.
      // With e -> p -> x and e -> q -> x, the first path enters x and goes on, and the second is
      // dropped. Steps inside a component are not filtered, because the path so far decides which
      // cycles they close.
      if (comp[last.From.NodeID] != comp[tail] && !entered.insert(tail).second) continue;
      for (const Edge* e : outs(tail)) {
        // For the path e->a, a->b and the next edge b->a, "a" is node 1, so the slice is [a->b]
        // and b->a closes it; the lead-in e->a is left out. If the tail points to itself, i equals
        // p.size(), the slice is empty and the cycle is that one edge.
        int i = p.Contains(e->To.NodeID);
        if (i >= 0) {
          Path c(p.begin() + i, p.end());
          c.push_back(*e);
          add(std::move(c));
        } else {
          Path q = p.Clone();
          q.push_back(*e);
          work.push_front(std::move(q));
        }
      }
    }
    // Two starts can reach one loop at different nodes; the form found by the earlier start is
    // kept.
    for (auto& c : cycles) {
      if (gathered_keys.insert(KeyOf(c)).second) gathered.push_back(std::move(c));
    }
  }
  return gathered;
}

// Floods from the first node along edges in both directions, since connected here means joined at
// all, not reachable from the emitter.
bool Validator::isConnected() const {
  if (graph_.Nodes.empty()) return true;
  std::set<std::string> declared;
  for (const auto& n : graph_.Nodes) declared.insert(n.ID);
  std::set<std::string> seen;
  std::vector<std::string> todo{graph_.Nodes[0].ID};
  seen.insert(graph_.Nodes[0].ID);
  auto follow = [&](const std::map<std::string, std::vector<const Edge*>>& index, const std::string& id, bool forward) {
    auto it = index.find(id);
    if (it == index.end()) return;
    for (const Edge* e : it->second) {
      const auto& next = forward ? e->To.NodeID : e->From.NodeID;
      if (seen.insert(next).second) todo.push_back(next);
    }
  };
  while (!todo.empty()) {
    std::string id = std::move(todo.back());
    todo.pop_back();
    follow(out_edges_, id, true);
    follow(in_edges_, id, false);
  }
  // Only declared nodes count: an edge to an undeclared ID is reported
  // already and must not make up for a node that was not reached.
  size_t reached = 0;
  // Adds 1 for a declared ID and 0 for another. An undeclared ID still passes the flood on: e ->
  // ghost and w -> ghost join e and w.
  for (const auto& id : seen) reached += declared.count(id);
  return reached == graph_.Nodes.size();
}

// Takes the nodes in graph order and, within a node, its actor IDs, then its named actors, then
// its roles, so one node can give several findings.
ValidationErrorList Validator::ValidateActors(const utils::Context& ctx, storage::ActorStorage& actors) {
  ValidationErrorList out;
  for (const auto& n : graph_.Nodes) {
    // Emitter and requestor nodes are served by emitters.
    vesk::Actor_Kind kind = vesk::Actor_Kind_EMITTER;
    if (n.Type == storage::WorkerNode) kind = vesk::Actor_Kind_WORKER;
    if (n.Type == storage::ConsumerNode) kind = vesk::Actor_Kind_CONSUMER;
    // An actor of another kind never takes the node's jobs: its processes
    // would wait for ever.
    auto check = [&](const std::optional<vesk::Actor>& a, const std::string& named) {
      if (!a) {
        out.Add({.Code = ErrUnknownActor, .NodeID = n.ID, .Actor = named});
      } else if (a->kind() != kind) {
        out.Add({.Code = ErrActorKind,
                 .NodeID = n.ID,
                 .Actor = named,
                 .Args = {utils::ToLowerASCII(vesk::Actor_Kind_Name(a->kind())), storage::Text(n.Type)}});
      }
    };
    for (const auto& id : n.ActorIDs) check(actors.Get(ctx, id), id.String());
    for (const auto& entry : n.Actors) {
      auto id = api::UUIDFromString(entry);
      // An entry that reads as a non-zero UUID is looked up by ID alone, without a second try by
      // name. Other entries, the zero UUID included, are taken as names.
      check(id.ok() && !id->IsZero() ? actors.Get(ctx, *id) : actors.GetByName(ctx, entry), entry);
    }
    for (const auto& role : n.Roles) {
      // The lookup is narrowed to the node's kind, so a role held just by an emitter does not
      // satisfy a worker node.
      if (actors.ListRole(ctx, kind, role).empty()) out.Add({.Code = ErrUnimplementedRole, .NodeID = n.ID, .Role = role});
    }
  }
  return out;
}

}  // namespace vesk::pipeline
