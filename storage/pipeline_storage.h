#pragma once
// Stored pipelines. Lookups give no record when absent; database failures
// are raised.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "storage/graph.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
enum PipelineInfo_Status : int;
}

namespace vesk::storage {

// Looks at the pipeline as stored, while SetStatus holds it against any
// change; an error refuses the status change and is returned by SetStatus.
using PipelineCheck = std::function<utils::Error(const Pipeline& stored)>;

class PipelineStorage {
 public:
  virtual ~PipelineStorage() = default;
  virtual std::optional<Pipeline> Load(const utils::Context& ctx, const api::UUID& id) = 0;
  // Every ACTIVE pipeline.
  virtual std::vector<Pipeline> LoadActivePipeline(const utils::Context& ctx) = 0;
  // Filtered by name and version when not empty, to ACTIVE ones when `active_only`.
  virtual std::vector<Pipeline> Query(const utils::Context& ctx, const std::string& name, const std::string& version,
                                      bool active_only) = 0;
  // Stores it with the status it carries and gives its ID. With an ID it
  // replaces that pipeline ("no such pipeline: %s" when there is none);
  // without, the one of the same name and version, or it is new. Only a
  // stored DRAFT can be replaced, else ErrInvalidPipelineStatus; a status
  // change that is being made meanwhile is waited for, so a pipeline that
  // leaves DRAFT never takes a graph written after it was checked.
  virtual utils::Result<api::UUID> Save(const utils::Context& ctx, const Pipeline& pipeline) = 0;
  // ACTIVE makes it the active version of its name (the other active ones
  // become INACTIVE), INACTIVE deactivates it; else ErrInvalidPipelineStatus.
  // `check`, when given, is called with the stored pipeline before the
  // change, with no Save of it possible until the change is made.
  virtual utils::Error SetStatus(const utils::Context& ctx, const api::UUID& id, vesk::PipelineInfo_Status status,
                                 const PipelineCheck& check = nullptr) = 0;
};

}  // namespace vesk::storage
