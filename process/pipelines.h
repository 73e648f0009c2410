#pragma once
// What the process manager needs of the pipeline manager: the best active
// pipeline for an emitted envelope, and a pipeline by ID. The daemon hands
// in its pipeline manager through NewPipelineSource; tests may hand in
// their own answers.
#include <memory>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "pipeline/manager.h"
#include "pipeline/pipeline.h"
#include "utils/context.h"

namespace vesk {
class Actor;
}

namespace vesk::process {

// Pipelines are shared by every caller that gets them and never changed.
using PipelinePtr = pipeline::PipelinePtr;
using PipelineLookup = pipeline::LookupResult;

class PipelineSource {
 public:
  virtual ~PipelineSource() = default;
  virtual PipelineLookup LookupPipeline(const utils::Context& ctx, const vesk::Actor& emitter,
                                        const std::string& output, const std::vector<std::string>& event_types) = 0;
  // None when there is no such pipeline.
  virtual PipelinePtr GetPipeline(const utils::Context& ctx, const api::UUID& id) = 0;
};

// The pipeline manager as a source.
std::shared_ptr<PipelineSource> NewPipelineSource(std::shared_ptr<pipeline::Manager> manager);

}  // namespace vesk::process
