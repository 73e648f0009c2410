/*
 * Decides whether an envelope may enter a pipeline, at which node and with what priority, and
 * answers questions about its nodes and edges. Patterns are compiled once on construction and kept
 * by node index, so Find needs no compiling per envelope. Match builds on Find and adds a pointer
 * to the pipeline and the output reference. The node list must keep its order after construction,
 * or the indexes would point at the wrong patterns.
 */
#include "pipeline/pipeline.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "client/api/records.h"
#include "client/api/vesk.pb.h"

namespace vesk::pipeline {

namespace {

constexpr const char* kRegexpMarker = "match:regexp";

// The marker needs something after it: {"match:regexp"} alone is a plain list. Three or more
// elements still count as a pattern list, but one that matches nothing, as callers accept exactly
// two.
bool IsPatternList(const std::vector<std::string>& source) { return source.size() > 1 && source[0] == kRegexpMarker; }

// The pattern may match anywhere in a type, and an empty list of types passes.
bool AllContain(const re2::RE2& re, const std::vector<std::string>& event_types) {
  return std::all_of(event_types.begin(), event_types.end(),
                     [&](const std::string& t) { return re2::RE2::PartialMatch(t, re); });
}

bool MatchPlain(const std::vector<std::string>& source, const std::vector<std::string>& event_types) {
  if (source.size() != event_types.size()) return false;
  return std::all_of(source.begin(), source.end(), [&](const std::string& s) {
    return std::find(event_types.begin(), event_types.end(), s) != event_types.end();
  });
}

template <class List, class T>
bool Has(const List& l, const T& v) {
  return std::find(l.begin(), l.end(), v) != l.end();
}

}  // namespace

// Compiles the pattern on each call, and reports one that does not compile as an error. The Quiet
// option keeps RE2 from logging it.
utils::Result<bool> matchEventTypesRe(const std::string& pattern, const std::vector<std::string>& event_types) {
  re2::RE2 re(pattern, re2::RE2::Quiet);
  if (!re.ok()) return utils::Error::New(re.error());
  return AllContain(re, event_types);
}

bool MatchEventTypes(const std::vector<std::string>& source, const std::vector<std::string>& event_types) {
  if (IsPatternList(source)) {
    if (source.size() != 2) return false;  // refused by validation
    auto r = matchEventTypesRe(source[1], event_types);
    return r.ok() && *r;
  }
  return MatchPlain(source, event_types);
}

// A pattern that does not compile gets no entry in patterns_, which Find reads as a node that
// admits nothing; construction itself does not fail.
Pipeline::Pipeline(storage::Pipeline stored) : storage::Pipeline(std::move(stored)) {
  for (size_t i = 0; i < Graph.Nodes.size(); ++i) {
    const auto& sm = Graph.Nodes[i].SourceMatch;
    if (!sm || !IsPatternList(sm->EventTypes) || sm->EventTypes.size() != 2) continue;
    auto re = std::make_shared<const re2::RE2>(sm->EventTypes[1], re2::RE2::Quiet);
    if (re->ok()) patterns_.emplace(i, std::move(re));
  }
}

Pipeline::~Pipeline() = default;

PipelinePtr NewPipeline(storage::Pipeline stored) { return std::make_shared<const Pipeline>(std::move(stored)); }

std::optional<Match> Pipeline::Match(const vesk::Actor& emitter, const std::string& output,
                                     const std::vector<std::string>& event_types) const {
  auto f = Find(emitter, output, event_types);
  if (!f) return std::nullopt;
  // The lock gives a null pointer unless a shared_ptr owns this object, so pipelines are to be
  // made with NewPipeline.
  return pipeline::Match{weak_from_this().lock(), storage::NodeOutputRef{Graph.Nodes[f->Node].ID, output}, f->Priority};
}

// Returns the first node in graph order that admits the envelope, even if a later one would have a
// better priority. The result is an index and a number, cheap enough to compute for pipelines that
// then lose.
std::optional<Pipeline::Found> Pipeline::Find(const vesk::Actor& emitter, const std::string& output,
                                              const std::vector<std::string>& event_types) const {
  const api::UUID emitter_id = api::GetIDAsUUID(emitter);
  for (size_t i = 0; i < Graph.Nodes.size(); ++i) {
    const storage::Node& n = Graph.Nodes[i];
    bool starts = (n.Type == storage::EmitterNode && output == "default") ||
                  (n.Type == storage::RequestorNode && output == "request");
    if (!starts || !n.SourceMatch) continue;
    const storage::SourceMatch& sm = *n.SourceMatch;
    // With ByActor set, the event types are not looked at; the lists below decide alone.
    if (!sm.ByActor) {
      bool admitted = false;
      if (IsPatternList(sm.EventTypes)) {
        auto it = patterns_.find(i);
        admitted = it != patterns_.end() && AllContain(*it->second, event_types);
      } else {
        admitted = MatchPlain(sm.EventTypes, event_types);
      }
      if (!admitted) continue;
    }
    // An empty list sets no condition. Lists that are filled must all admit the emitter, and one
    // hit in a list is enough: actors [e] with roles [r] refuses an emitter e that lacks r.
    if (!n.ActorIDs.empty() && !Has(n.ActorIDs, emitter_id)) continue;
    if (!n.Actors.empty() && !Has(n.Actors, emitter.name())) continue;
    if (!n.Roles.empty() && std::none_of(n.Roles.begin(), n.Roles.end(), [&](const std::string& r) {
          return Has(emitter.roles(), r);
        })) {
      continue;
    }
    // A priority set in the graph is used as it is. Otherwise it follows from what the node names,
    // with actors ahead of roles: event types with both lists filled give MatchPriorityEventActor.
    storage::MatchPriority priority = sm.Priority;
    if (priority == storage::MatchPriorityNone) {
      bool by_actor_list = !n.ActorIDs.empty() || !n.Actors.empty();
      if (!sm.ByActor) {
        priority = by_actor_list       ? storage::MatchPriorityEventActor
                   : !n.Roles.empty() ? storage::MatchPriorityEventRole
                                      : storage::MatchPriorityEvent;
      } else if (by_actor_list) {
        priority = storage::MatchPriorityActor;
      } else if (!n.Roles.empty()) {
        priority = storage::MatchPriorityRole;
      } else {
        continue;  // a by-actor match naming nobody: refused by validation
      }
    }
    return Found{i, priority};
  }
  return std::nullopt;
}

// Follows the order of the edges. An unknown node or output gives an empty list, not an error.
utils::Result<std::vector<storage::NodeInputRef>> Pipeline::GetDestinations(const storage::NodeOutputRef& ref) const {
  std::vector<storage::NodeInputRef> out;
  for (const auto& e : Graph.Edges) {
    if (e.From.NodeID == ref.NodeID && e.From.Output == ref.Output) out.push_back(e.To);
  }
  return out;
}

// The pointer leads into this pipeline's own graph, so the caller must keep the pipeline alive
// while using it.
utils::Result<const storage::Node*> Pipeline::GetNode(const std::string& id) const {
  for (const auto& n : Graph.Nodes) {
    if (n.ID == id) return &n;
  }
  return utils::Error::New(fmt::format("no such node: {}", id));
}

}  // namespace vesk::pipeline
