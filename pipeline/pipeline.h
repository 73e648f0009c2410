#pragma once
// Pipelines as the daemon routes with them: whether an envelope sent by an
// emitter on an output starts the pipeline and where, where a node output
// leads, and the node of an ID. A Pipeline is built once from a stored one
// (its "match:regexp" patterns compiled then) and never changed after.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/graph.h"
#include "utils/error.h"

namespace re2 {
class RE2;
}

namespace vesk {
class Actor;
}

namespace vesk::pipeline {

class Pipeline;
using PipelinePtr = std::shared_ptr<const Pipeline>;

struct Match {
  PipelinePtr Pipeline;
  storage::NodeOutputRef Output;  // the matching node and the output asked for
  storage::MatchPriority Priority = storage::MatchPriorityNone;  // never 0
};

class Pipeline : public storage::Pipeline, public std::enable_shared_from_this<Pipeline> {
 public:
  explicit Pipeline(storage::Pipeline stored);
  ~Pipeline();

  // The first node that can start the pipeline for this envelope, tried in
  // graph order; none when no node admits it. The match refers to this
  // pipeline when it is held by a shared pointer.
  std::optional<pipeline::Match> Match(const vesk::Actor& emitter, const std::string& output,
                                       const std::vector<std::string>& event_types) const;
  // The To reference of every edge from exactly this output, in edge order.
  utils::Result<std::vector<storage::NodeInputRef>> GetDestinations(const storage::NodeOutputRef& ref) const;
  // The first node with that ID, or "no such node: %s".
  utils::Result<const storage::Node*> GetNode(const std::string& id) const;

  // What Match finds, without building the match: the node's index and the
  // priority (for callers that only compare, such as LookupPipeline).
  struct Found {
    size_t Node = 0;
    storage::MatchPriority Priority = storage::MatchPriorityNone;
  };
  std::optional<Found> Find(const vesk::Actor& emitter, const std::string& output,
                            const std::vector<std::string>& event_types) const;

 private:
  // Compiled patterns of the nodes whose source match is "match:regexp"
  // with one pattern, by node index; a pattern that does not compile is
  // absent, and its node never matches.
  std::map<size_t, std::shared_ptr<const re2::RE2>> patterns_;
};

PipelinePtr NewPipeline(storage::Pipeline stored);

// Whether a source match's event types admit an envelope's event types:
// "match:regexp" and one pattern, which every type must contain a match of;
// otherwise the same number of types, each source entry among the
// envelope's (order aside). The pattern is compiled at each call.
bool MatchEventTypes(const std::vector<std::string>& source, const std::vector<std::string>& event_types);

// True when every event type contains a match of the pattern (not anchored
// unless it says so); the compile failure otherwise.
utils::Result<bool> matchEventTypesRe(const std::string& pattern, const std::vector<std::string>& event_types);

}  // namespace vesk::pipeline
