#pragma once
// Pipelines on the tables pipeline and graph_node. Drafts are overwritten
// in place; at most one version of a name is ACTIVE.
#include <memory>

#include "client/logger/logger.h"
#include "storage/pipeline_storage.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class PipelineStorage final : public storage::PipelineStorage {
 public:
  // The logger gets "storage"="pipeline" and "implementation"="sql".
  PipelineStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log);

  std::optional<storage::Pipeline> Load(const utils::Context& ctx, const api::UUID& id) override;
  std::vector<storage::Pipeline> LoadActivePipeline(const utils::Context& ctx) override;
  std::vector<storage::Pipeline> Query(const utils::Context& ctx, const std::string& name,
                                       const std::string& version, bool active_only) override;
  // Always stores a DRAFT. A list element (actor, role, event type, input,
  // output) or node ID holding "," is refused: the lists are stored
  // comma-joined and it would not read back.
  utils::Result<api::UUID> Save(const utils::Context& ctx, const storage::Pipeline& pipeline) override;
  // Activation holds a lock on the pipeline's name until commit, so
  // concurrent activations of one name end with one ACTIVE version. Every
  // status change locks the row, which Save also locks before it looks at
  // the status; `check` runs on the stored pipeline under that lock.
  utils::Error SetStatus(const utils::Context& ctx, const api::UUID& id, vesk::PipelineInfo_Status status,
                         const storage::PipelineCheck& check = nullptr) override;

 private:
  utils::Result<api::UUID> save(const utils::Context& ctx, const storage::Pipeline& pipeline);
  // On a ReadHelper or a RawSQLTxHelper (defined and used in the .cpp only).
  template <class On>
  std::vector<storage::Pipeline> Read(On& on, const std::string& where, const sqldb::Params& params);

  RawSQLBase base_;
};

std::shared_ptr<PipelineStorage> NewPipelineStorage(std::shared_ptr<sqlmodel::DbMap> db,
                                                    const logger::BaseLogger& log);

}  // namespace vesk::sqlstorage
