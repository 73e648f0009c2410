#pragma once
// What the process manager needs of the pipeline manager: the best active
// pipeline for an emitted envelope, and a pipeline by ID. The daemon's
// pipeline manager is handed in through this interface so that processes do
// not depend on how pipelines are cached and matched.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "storage/graph.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Actor;
}

namespace vesk::process {

// Pipelines are shared by every caller that gets them and never changed.
using PipelinePtr = std::shared_ptr<const storage::Pipeline>;

struct PipelineLookup {
  PipelinePtr Pipeline;            // none when nothing matched
  storage::NodeOutputRef Output;   // where the envelope enters it
  bool Found = false;
};

class PipelineSource {
 public:
  virtual ~PipelineSource() = default;
  virtual PipelineLookup LookupPipeline(const utils::Context& ctx, const vesk::Actor& emitter,
                                        const std::string& output, const std::vector<std::string>& event_types) = 0;
  virtual std::optional<PipelinePtr> GetPipeline(const utils::Context& ctx, const api::UUID& id) = 0;
};

// The first node of the graph with that ID, or "no such node: %s".
utils::Result<const storage::Node*> FindNode(const storage::Graph& graph, const std::string& id);

}  // namespace vesk::process
