/*
 * Adapts the pipeline manager to the PipelineSource interface by forwarding both calls unchanged,
 * so that the process code depends on the interface alone.
 */
#include "process/pipelines.h"

namespace vesk::process {

namespace {

class ManagerSource final : public PipelineSource {
 public:
  explicit ManagerSource(std::shared_ptr<pipeline::Manager> m) : m_(std::move(m)) {}
  PipelineLookup LookupPipeline(const utils::Context& ctx, const vesk::Actor& emitter, const std::string& output,
                                const std::vector<std::string>& event_types) override {
    return m_->LookupPipeline(ctx, emitter, output, event_types);
  }
  PipelinePtr GetPipeline(const utils::Context& ctx, const api::UUID& id) override {
    return m_->GetPipeline(ctx, id);
  }

 private:
  // Shared ownership: the pipeline manager lives at least as long as this source.
  std::shared_ptr<pipeline::Manager> m_;
};

}  // namespace

std::shared_ptr<PipelineSource> NewPipelineSource(std::shared_ptr<pipeline::Manager> manager) {
  return std::make_shared<ManagerSource>(std::move(manager));
}

}  // namespace vesk::process
