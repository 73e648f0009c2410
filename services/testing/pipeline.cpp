/*
 * Turns pipeline YAML into stored pipelines and builds that YAML for three small graph shapes. The
 * builders are plain string concatenation, and nothing is checked until StorePipeline parses the
 * text. StorePipeline then saves a draft and moves it to the wanted status in a second manager
 * call; ActivatePipeline is the same path with version "1" and ACTIVE.
 */
#include "services/testing/pipeline.h"

#include "client/api/vesk.pb.h"
#include "pipeline/manager.h"
#include "pipeline/pipeline.h"
#include "services/testing/storages.h"
#include "storage/graph.h"

namespace vesk::services::testing {

utils::Result<api::UUID> StorePipeline(Storages& s, const std::string& name, const std::string& version,
                                       const std::string& graph_yaml, vesk::PipelineInfo_Status status) {
  const utils::Context ctx = utils::Context::Background();
  // Parsing comes before any storage call, so a malformed graph returns its error with nothing
  // saved.
  auto graph = storage::UnmarshalGraphYAML(graph_yaml);
  if (!graph.ok()) return graph.error();
  auto info = std::make_shared<vesk::PipelineInfo>();
  info->set_name(name);
  info->set_version(version);
  // The record is a draft whatever `status` asks for; the wanted status is applied after the save,
  // through SetStatus on the saved pipeline.
  info->set_status(vesk::PipelineInfo::DRAFT);
  auto saved = s.pipelineManager->Save(ctx, storage::Pipeline(info, *graph));
  if (!saved.ok()) return saved.error();
  if (status != vesk::PipelineInfo::DRAFT) {
    if (auto err = s.pipelineManager->SetStatus(ctx, **saved, status)) return err;
  }
  return api::UUIDFromBytes((*saved)->ID());
}

utils::Result<api::UUID> ActivatePipeline(Storages& s, const std::string& name, const std::string& graph_yaml) {
  return StorePipeline(s, name, "1", graph_yaml, vesk::PipelineInfo::ACTIVE);
}

std::string LinePipeline(const std::string& e, const std::string& w, const std::string& c, const std::string& type) {
  // The edges name bare nodes, and every slot here is called "default". Actor names and the type
  // go into YAML flow lists unquoted, so a comma in one would split it into two entries.
  return "nodes:\n"
         "  - id: e\n    type: emitter\n    actors: [" + e + "]\n    sourcematch: {eventtypes: [" + type + "]}\n"
         "    outputs: [default]\n"
         "  - id: w\n    type: worker\n    actors: [" + w + "]\n    inputs: [default]\n    outputs: [default]\n"
         "  - id: c\n    type: consumer\n    actors: [" + c + "]\n    inputs: [default]\n"
         "edges:\n  - e -> w\n  - w -> c\n";
}

std::string RequestPipeline(const std::string& r, const std::string& w, const std::string& type) {
  // The requestor has two slots with names of their own, so its edges must spell them out
  // (r.request, r.response), while w is named bare.
  return "nodes:\n"
         "  - id: r\n    type: requestor\n    actors: [" + r + "]\n    sourcematch: {eventtypes: [" + type + "]}\n"
         "    outputs: [request]\n    inputs: [response]\n"
         "  - id: w\n    type: worker\n    actors: [" + w + "]\n    inputs: [default]\n    outputs: [default]\n"
         "edges:\n  - r.request -> w\n  - w -> r.response\n";
}

std::string EmitterConsumerPipeline(const std::string& e, const std::string& c, const std::vector<std::string>& types) {
  std::string list;
  // The separator goes before each entry but the first: types a and b give "a, b", and no types
  // give an empty list.
  for (const auto& t : types) list += (list.empty() ? "" : ", ") + t;
  return "nodes:\n"
         "  - id: e\n    type: emitter\n    actors: [" + e + "]\n    sourcematch: {eventtypes: [" + list + "]}\n"
         "    outputs: [default]\n"
         "  - id: c\n    type: consumer\n    actors: [" + c + "]\n    inputs: [default]\n"
         "edges:\n  - e -> c\n";
}

}  // namespace vesk::services::testing
