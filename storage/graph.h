#pragma once
// The in-memory pipeline graph: nodes that stand for actors and edges that
// join an output port of one node to an input port of another, with their
// text, YAML and JSON forms. The rules a graph must obey and the matching
// of envelopes live elsewhere; here are only the records and their forms.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api/uuid.h"
#include "utils/error.h"

namespace YAML {
class Node;
}

namespace vesk {
class PipelineInfo;
}

namespace vesk::client::utils {
class JSONStream;
}

namespace vesk::storage {

// ---- References and edges -------------------------------------------------

// A node input: node ID and input port name. An absent port in the text
// form means "default".
struct NodeInputRef {
  std::string NodeID;
  std::string Input;
  bool operator==(const NodeInputRef&) const = default;
  // "<node>.<port>", joined as they stand.
  std::string String() const { return NodeID + "." + Input; }
};

struct NodeOutputRef {
  std::string NodeID;
  std::string Output;
  bool operator==(const NodeOutputRef&) const = default;
  std::string String() const { return NodeID + "." + Output; }
};

// The reference grammar shared by both kinds of reference: spaces (only)
// are trimmed at both ends, one piece gives the port "default", two pieces
// are taken unchanged ("a." gives an empty port), more than two fail with
// "invalid NodeInputRef '%s': expects at most one '.'". A blank reference
// fails too.
utils::Result<std::pair<std::string, std::string>> ParseNodeIO(std::string_view text);
utils::Result<NodeInputRef> NodeInputRefFromString(std::string_view text);
utils::Result<NodeOutputRef> NodeOutputRefFromString(std::string_view text);

struct Edge {
  NodeOutputRef From;
  NodeInputRef To;
  bool operator==(const Edge&) const = default;
  // "a.out->b.in", no blanks.
  std::string String() const;
};

// The edge grammar: exactly one "->"; failures quote the whole edge text:
// "invalid edge: %s", "syntax error: output '%s'", "syntax error: input: '%s'".
utils::Result<Edge> EdgeFromString(std::string_view text);

// ---- Enumerations ---------------------------------------------------------

enum NodeType : int {
  EmitterNode = 0,
  ConsumerNode = 1,
  WorkerNode = 2,
  RequestorNode = 3,
};

// "EmitterNode", ..., or "NodeType(%d)".
std::string String(NodeType t);
// "emitter", "consumer", "worker", "requestor" (the YAML and JSON form).
std::string Text(NodeType t);
// Case-insensitive; "Invalid NodeType: '%s'" otherwise.
utils::Result<NodeType> ParseNodeType(std::string_view text);

// A lower number wins when several pipelines match. Any integer is valid;
// the named ones are below.
enum MatchPriority : int64_t {
  MatchPriorityNone = 0,
  MatchPriorityHigh = 1,
  MatchPriorityEventActor = 2,
  MatchPriorityEventRole = 3,
  MatchPriorityEvent = 4,
  MatchPriorityActor = 5,
  MatchPriorityRole = 6,
  MatchPriorityLow = 7,
};

// The name ("event/role") or the decimal number ("12", "-1").
std::string String(MatchPriority p);
// Names compared exactly, then a decimal integer; otherwise
// "invalid match priority: <text>", recognised as ErrInvalidMatchPriority.
utils::Result<MatchPriority> MatchPriorityFromString(std::string_view text);
// JSON form: the String text as a JSON string.
std::string MarshalJSON(MatchPriority p);
// A JSON string is parsed by name or number, a bare JSON number is taken
// unchanged, anything else fails with ErrInvalidMatchPriority.
utils::Result<MatchPriority> UnmarshalMatchPriorityJSON(std::string_view json);

// ---- Records --------------------------------------------------------------

struct SourceMatch {
  std::vector<std::string> EventTypes;
  bool ByActor = false;
  MatchPriority Priority = MatchPriorityNone;
  bool operator==(const SourceMatch&) const = default;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

struct Node {
  std::string ID;
  NodeType Type = EmitterNode;
  std::vector<api::UUID> ActorIDs;
  std::vector<std::string> Actors;
  std::vector<std::string> Roles;
  bool RoleBroadcast = false;
  std::optional<storage::SourceMatch> SourceMatch;
  std::vector<std::string> Inputs;
  std::vector<std::string> Outputs;
  bool operator==(const Node&) const = default;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

struct Graph {
  std::vector<Node> Nodes;  // in written order; the order matters
  std::vector<Edge> Edges;
  bool operator==(const Graph&) const = default;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

// One stored pipeline: its information record, shared by every copy of the
// pipeline, and its graph.
struct Pipeline {
  std::shared_ptr<vesk::PipelineInfo> Info;
  storage::Graph Graph;

  Pipeline();
  Pipeline(std::shared_ptr<vesk::PipelineInfo> info, storage::Graph graph);

  // Getters of the information record (zero values without a record).
  std::string ID() const;  // the raw bytes: empty or 16
  std::string Name() const;
  std::string Description() const;
  std::string Version() const;
  int Status() const;  // PipelineInfo_Status
  // The ID as a UUID; "Invalid UUID" for a length other than 0 or 16.
  utils::Result<api::UUID> GetIDAsUUID() const;

  // Information fields and graph equal (not the identity of the record).
  bool Equal(const Pipeline& o) const;

  // Fails with "Invalid UUID" on the stream for an ID of a bad length.
  void MarshalJSONStream(client::utils::JSONStream& s) const;
  // The display JSON as bytes owned by the caller, or the stream's error.
  utils::Result<std::string> MarshalJSON() const;
};

// ---- YAML form (the pipeline file) ----------------------------------------

// "nodes" then "edges", both always written; node and source-match keys in
// their fixed order, empty values left out.
std::string MarshalYAML(const Graph& g);
// Reads a whole document; the first parse error refuses all of it.
utils::Result<Graph> UnmarshalGraphYAML(std::string_view text);
// The same from a node already parsed (a graph inside a larger document).
utils::Result<Graph> UnmarshalGraphYAML(const YAML::Node& n);

// Scalar forms of the pieces, for writers that embed them.
std::string MarshalYAML(const NodeInputRef& r);
std::string MarshalYAML(const NodeOutputRef& r);
std::string MarshalYAML(const Edge& e);
std::string MarshalYAML(MatchPriority p);
utils::Error UnmarshalYAML(const YAML::Node& n, NodeInputRef& out);
utils::Error UnmarshalYAML(const YAML::Node& n, NodeOutputRef& out);
utils::Error UnmarshalYAML(const YAML::Node& n, Edge& out);
utils::Error UnmarshalYAML(const YAML::Node& n, MatchPriority& out);

// ---- JSON display form, read back -----------------------------------------

// Reads what Graph::MarshalJSONStream and Pipeline::MarshalJSONStream write
// (keys compared without regard to case).
utils::Result<Graph> UnmarshalGraphJSON(std::string_view json);
utils::Result<Pipeline> UnmarshalPipelineJSON(std::string_view json);

}  // namespace vesk::storage
