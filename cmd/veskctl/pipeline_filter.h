#pragma once
// The pipeline filter of the commands that work on many pipeline versions
// at once (list, get-all): by status, name, version, and by what a graph
// holds (an actor, a role, an account's actors, an event type).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/api/vesk.pb.h"
#include "storage/graph.h"
#include "utils/error.h"

namespace re2 {
class RE2;
}
namespace vesk::client {
class Client;
}
namespace vesk::config {
class Command;
}

namespace vesk::veskctl {

struct pipelineFilterFlags {
  bool StatusDraft = false;
  bool StatusInactive = false;  // ACTIVE versions always pass
  std::shared_ptr<const re2::RE2> Name;  // searched in the name, unanchored
  std::string Version;
  std::string Actor;  // name or UUID text
  std::string ActorRole;
  std::string Account;  // name or UUID text
  std::string MsgType;
};

// The filter's flags on cmd; draftDefault is the default of
// --status-draft.
void addPipelineFilterFlags(config::Command& cmd, bool draftDefault);
// The error is the regular-expression compiler's.
utils::Result<pipelineFilterFlags> parsePipelineFilterFlags(const config::Command& cmd);

// The versions that pass, in the daemon's order, and beside each the graph
// the filter fetched to test it (none when it did not need it).
struct pipelineFilterResult {
  std::vector<vesk::PipelineInfo> Pipelines;
  std::vector<std::optional<storage::Graph>> Graphs;
};

// filter: none lets every version through.
utils::Result<pipelineFilterResult> filterPipelineList(const client::Client& c, const pipelineFilterFlags* filter);

struct pipelineFilterMatchResult {
  bool Match = false;
  std::optional<storage::Graph> Graph;
};
utils::Result<pipelineFilterMatchResult> pipelineFilterMatch(const client::Client& c,
                                                             const std::vector<vesk::Account>& accounts,
                                                             const std::vector<vesk::Actor>& actors,
                                                             const pipelineFilterFlags* filter,
                                                             const vesk::PipelineInfo& info);

// Whether a node designates the actor: by name or UUID text in its actor
// names, by its single role, or as an open source node for an emitter.
bool pipelineFilterMatchActor(const std::vector<storage::Node>& nodes, const vesk::Actor& actor);

// The sorted graph of a version by its name and version (a name that reads
// as a UUID is still a name here).
utils::Result<storage::Graph> pipelineGraphOf(const client::Client& c, const vesk::PipelineInfo& info);

// The UUID text of an identifier received from the daemon (16 bytes or
// empty; anything else shows as the nil UUID).
std::string pipelineIDText(const std::string& bytes);

}  // namespace vesk::veskctl
