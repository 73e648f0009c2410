// The pipeline helpers shared by the pipeline commands.
#include "cmd/veskctl/pipeline.h"

#include <algorithm>

#include "client/api/uuid.h"
#include "client/client.h"

namespace vesk::veskctl {

vesk::PipelineInfo pipelineInfo(const std::string& nameOrID, const std::string& version) {
  vesk::PipelineInfo info;
  auto id = api::UUIDFromString(nameOrID);
  if (!id.ok()) {
    info.set_name(nameOrID);
    info.set_version(version);
  } else if (!id->IsZero()) {
    info.set_id(id->ToBytes());
  }
  return info;
}

utils::Result<storage::Graph> pipelineGetGraph(const client::Client& c, const vesk::PipelineInfo& info) {
  auto text = c.PipelineGet(info);
  if (!text.ok()) return text.error();
  auto g = storage::UnmarshalGraphYAML(*text);
  if (!g.ok()) return g.error();
  // std::string compares its bytes as unsigned: ascending byte order.
  std::stable_sort(g->Nodes.begin(), g->Nodes.end(),
                   [](const storage::Node& a, const storage::Node& b) { return a.ID < b.ID; });
  std::stable_sort(g->Edges.begin(), g->Edges.end(),
                   [](const storage::Edge& a, const storage::Edge& b) { return a.String() < b.String(); });
  return g;
}

utils::Error pipelineGet(const client::Client& c, const std::string& nameOrID, const std::string& version,
                         utils::Writer& out) {
  auto g = pipelineGetGraph(c, pipelineInfo(nameOrID, version));
  if (!g.ok()) return g.error();
  return out.Write(storage::MarshalYAML(*g)).err;
}

}  // namespace vesk::veskctl
