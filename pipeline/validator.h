#pragma once
// Validation of pipeline graphs before they are published or activated: a
// structural pass over the graph alone and a pass against the actor
// storage. Neither stops at the first finding; both give every finding, in
// a fixed order, as coded errors whose texts are shown to users.
#include <map>
#include <string>
#include <vector>

#include "storage/graph.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::storage {
class ActorStorage;
}

namespace vesk::pipeline {

using ValidationErrorCode = int;

enum : ValidationErrorCode {
  ErrNoEmitterOrRequestor = 0,
  ErrNoConsumerOrRequestor = 1,
  ErrRequestorAndEmitter = 2,
  ErrRequestorAndConsumer = 3,
  ErrExtraEmitter = 4,
  ErrNoSourceMatch = 5,
  ErrInvalidEventType = 6,
  ErrInvalidRegexp = 7,
  ErrByActorAndEventTypes = 8,
  ErrByActorNeedsActors = 9,
  ErrEmitterNoOutput = 10,
  ErrEmitterMultipleOutputs = 11,
  ErrEmitterHasInput = 12,
  ErrRequestorOutputs = 13,
  ErrRequestorInputs = 14,
  ErrConsumerNoInput = 15,
  ErrConsumerMultipleInputs = 16,
  ErrConsumerHasOutput = 17,
  ErrConsumerNoRolesNorActors = 18,
  ErrConsumerHasActorIDs = 19,
  ErrInputNotConnected = 20,
  ErrOutputNotConnected = 21,
  ErrEdgeOriginMissing = 22,
  ErrEdgeDestinationMissing = 23,
  ErrCycle = 24,
  ErrNotConnected = 25,
  ErrSourceNotEmitter = 26,
  ErrSinkNotConsumer = 27,
  ErrInvalidNodeID = 28,
  ErrDuplicateNodeID = 29,
  ErrUnknownActor = 30,
  ErrUnimplementedRole = 31,
  ErrMultipleRoles = 32,
  ErrNoRoleBroadcast = 33,
  ErrActorKind = 34,
};

// The pattern a node ID must match in full.
inline constexpr const char* kNodeIDPattern = "^[a-zA-Z0-9_\\-]+$";

// A list of edges, each starting where the previous one ends. Node k+1 is
// the To node of edge k; node 0 the From node of edge 0.
struct Path : std::vector<storage::Edge> {
  using std::vector<storage::Edge>::vector;
  // The number of the first node with that ID, or -1.
  int Contains(const std::string& node_id) const;
  Path Clone() const;
  // "[e1 e2 ...]" with the edges' text forms.
  std::string String() const;
};

struct ValidationError {
  ValidationErrorCode Code = 0;
  std::string NodeID{};
  storage::NodeInputRef InputRef{};
  storage::NodeOutputRef OutputRef{};
  storage::Edge Edge{};
  pipeline::Path Path{};
  std::string Actor{};
  std::string Role{};
  std::vector<std::string> Args{};

  // The message of the code with its arguments; "Invalid error code: %d"
  // for a code outside 0..34.
  std::string Error() const;
};

struct ValidationErrorList : std::vector<ValidationError> {
  void Add(ValidationError e) { push_back(std::move(e)); }
  std::vector<std::string> Messages() const;
  // The messages joined by "\n".
  std::string Error() const;
  // As an error value (none when empty); As<ValidationErrorListError>()
  // gives the list back.
  utils::Error AsError() const;
};

struct ValidationErrorListError : utils::ErrorNode {
  ValidationErrorList list;
};

class Validator {
 public:
  explicit Validator(storage::Graph graph) : graph_(std::move(graph)) {}

  // The structural findings, empty for a valid graph.
  ValidationErrorList Validate();
  // Named actors must exist and be of the kind that serves the node's type,
  // and each role be served by an actor of that kind.
  ValidationErrorList ValidateActors(const utils::Context& ctx, storage::ActorStorage& actors);

 private:
  void checkSourceMatch(const storage::Node& n, ValidationErrorList& out) const;
  std::vector<Path> checkForCycles() const;
  bool isConnected() const;

  storage::Graph graph_;
  std::map<std::string, std::vector<const storage::Edge*>> out_edges_;
  std::map<std::string, std::vector<const storage::Edge*>> in_edges_;
};

}  // namespace vesk::pipeline
