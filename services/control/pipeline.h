#pragma once
// The Pipeline control methods: listing pipelines, saving a graph (always
// as a draft, valid or not), activating or deactivating a pipeline, and
// reading a graph back as YAML. Every change goes through the pipeline
// manager, so that its cache of active pipelines follows.
//
// Returned failures reach the caller as CLIENT errors; failures raised by
// the storages and malformed identifiers ("Invalid UUID") as SERVER errors.
#include "client/api/control/control.services.h"
#include "services/control/service.h"

namespace vesk::control {

// A view of the control service: it works through the service's pipeline
// manager, and checks saved graphs' actors and roles against its actor
// storage.
class pipelineServer final : public PipelineServer {
 public:
  explicit pipelineServer(Service* s) : s_(s) {}

  // Every pipeline of the name, or all of them for no name; no descriptions.
  utils::Result<PipelineQueryReply> Query(const utils::Context& ctx, const PipelineQueryRequest& request) override;
  // Stores the graph as a DRAFT: by ID (keeping the stored name and
  // version), else over the one pipeline of that name and version, else as
  // a new pipeline. The reply carries every finding of the validator.
  utils::Result<PipelineSaveReply> Save(const utils::Context& ctx, const PipelineSaveRequest& request) override;
  // A graph that fails validation is a normal reply with isValid false.
  utils::Result<PipelineSetStatusReply> SetStatus(const utils::Context& ctx,
                                                  const vesk::PipelineInfo& request) override;
  // By ID, or by name: among several versions the one draft, else the
  // active one.
  utils::Result<vesk::StringReply> GetGraph(const utils::Context& ctx, const vesk::PipelineInfo& request) override;

 private:
  pipeline::Manager& manager() const { return *s_->o.PipelineManager; }

  Service* s_;
};

}  // namespace vesk::control
