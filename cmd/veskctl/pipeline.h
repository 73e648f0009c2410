#pragma once
// What the pipeline commands share: the reference a user's argument
// selects, the graph fetched in its sorted form, and one pipeline version
// as a pipeline file holds it.
#include <memory>
#include <string>

#include "client/api/vesk.pb.h"
#include "storage/graph.h"
#include "utils/error.h"
#include "utils/io.h"

namespace vesk::client {
class Client;
}

namespace vesk::veskctl {

// A text that reads as a UUID selects by ID (the version is then ignored;
// the nil UUID selects nothing); any other text is a name with the version.
vesk::PipelineInfo pipelineInfo(const std::string& nameOrID, const std::string& version);

// The graph of the version, nodes sorted by ID and edges by their text, so
// that two fetches of one graph read the same whatever the daemon's order.
utils::Result<storage::Graph> pipelineGetGraph(const client::Client& c, const vesk::PipelineInfo& info);

// The sorted graph as pipeline YAML, in one write.
utils::Error pipelineGet(const client::Client& c, const std::string& nameOrID, const std::string& version,
                         utils::Writer& out);

// One pipeline version as a pipeline file holds it: the identity keys
// ("id", "name", "description", "version", "status") and the graph's
// ("nodes", "edges") at the same level.
struct pipelineData {
  std::shared_ptr<vesk::PipelineInfo> PipelineInfo = std::make_shared<vesk::PipelineInfo>();
  storage::Graph Graph;
  // Not in the file: where the record was read from.
  std::string SourceFile;
  // Not in the file: set by the plan of set-all.
  bool isNewVersion = false;
  bool isNewPipeline = false;
};

// The mapping of one version: "id" (when set), "name", "description" (when
// set), "version", "status" by its name, then the graph's keys.
std::string MarshalYAML(const pipelineData& d);
// Reads that mapping; the status by its name in any case, an absent one
// DRAFT.
utils::Result<pipelineData> UnmarshalPipelineDataYAML(std::string_view text);

}  // namespace vesk::veskctl
