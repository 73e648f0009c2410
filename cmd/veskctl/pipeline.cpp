// The pipeline helpers shared by the pipeline commands.
#include "cmd/veskctl/pipeline.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "client/api/uuid.h"
#include "client/client.h"
#include "client/utils/json_stream.h"
#include "utils/text.h"

namespace vesk::veskctl {

vesk::PipelineInfo pipelineInfo(const std::string& nameOrID, const std::string& version) {
  vesk::PipelineInfo info;
  auto id = api::UUIDFromString(nameOrID);
  if (!id.ok()) {
    // Reached only when the text is no UUID, so a pipeline whose name reads as a UUID cannot be
    // selected by that name here.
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

// Nothing is written unless the graph was fetched and parsed, so a returned error from those steps
// leaves out untouched.
utils::Error pipelineGet(const client::Client& c, const std::string& nameOrID, const std::string& version,
                         utils::Writer& out) {
  auto g = pipelineGetGraph(c, pipelineInfo(nameOrID, version));
  if (!g.ok()) return g.error();
  return out.Write(storage::MarshalYAML(*g)).err;
}

namespace {

// A JSON string is a YAML double-quoted scalar: no text reads back as
// another type.
void AppendKey(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  client::utils::AppendJSONString(out, value);
  out.push_back('\n');
}

}  // namespace

// d.PipelineInfo must not be null. Text values are quoted through AppendKey, so a version such as
// 1.10 reads back as that text and not as a number.
std::string MarshalYAML(const pipelineData& d) {
  std::string out;
  const vesk::PipelineInfo& info = *d.PipelineInfo;
  if (!info.id().empty()) {
    auto id = api::UUIDFromBytes(info.id());
    // Stored bytes that do not form a UUID are written as an empty id instead of failing the whole
    // output.
    AppendKey(out, "id", id.ok() ? id->String() : std::string());
  }
  AppendKey(out, "name", info.name());
  if (!info.description().empty()) AppendKey(out, "description", info.description());
  AppendKey(out, "version", info.version());
  out.append("status: ").append(vesk::PipelineInfo_Status_Name(info.status())).push_back('\n');
  // Appended without indentation or a key of its own, which puts the graph's keys beside the
  // identity keys.
  out.append(storage::MarshalYAML(d.Graph));
  return out;
}

// The text is parsed twice: once for the graph, then again for the identity keys, which are
// checked only if the graph was accepted.
utils::Result<pipelineData> UnmarshalPipelineDataYAML(std::string_view text) {
  pipelineData d;
  auto graph = storage::UnmarshalGraphYAML(text);
  if (!graph.ok()) return graph.error();
  d.Graph = std::move(graph).value();
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // An empty document is no error: the record comes back with its identity fields unset.
    if (!doc.IsDefined() || doc.IsNull()) return d;
    if (!doc.IsMap()) return utils::Error::New("a pipeline definition must be a mapping");
    vesk::PipelineInfo& info = *d.PipelineInfo;
    for (const auto& kv : doc) {
      // A key that is itself a sequence or mapping throws here and is reported by the handler
      // below.
      const std::string key = kv.first.as<std::string>();
      const YAML::Node& v = kv.second;
      // Skips the graph's keys, already read above, and also lets unknown keys pass without an
      // error.
      if (key != "id" && key != "name" && key != "description" && key != "version" && key != "status") continue;
      // A key with nothing after it, such as "name:", counts as absent.
      if (v.IsNull()) continue;
      if (!v.IsScalar()) return utils::Error::New(fmt::format("'{}' must be a text", key));
      // The scalar's text is taken as it is, without conversion, so an unquoted version 1.10 does
      // not turn into 1.1.
      const std::string& s = v.Scalar();
      if (key == "id") {
        auto id = api::UUIDFromString(s);
        if (!id.ok()) return utils::Error::New(fmt::format("invalid id {}: {}", utils::Quote(s), id.error().message()));
        // The nil UUID is accepted but leaves the id unset, as in pipelineInfo.
        if (!id->IsZero()) info.set_id(id->ToBytes());
      } else if (key == "name") {
        info.set_name(s);
      } else if (key == "description") {
        info.set_description(s);
      } else if (key == "version") {
        info.set_version(s);
      } else {
        vesk::PipelineInfo_Status st;
        if (!vesk::PipelineInfo_Status_Parse(utils::ToUpperASCII(s), &st)) {
          return utils::Error::New(fmt::format("invalid pipeline status {}", utils::Quote(s)));
        }
        info.set_status(st);
      }
    }
  } catch (const YAML::Exception& ex) {
    // yaml-cpp counts lines from zero, hence the added one.
    return utils::Error::New("yaml: " + ex.msg + fmt::format(" (line {})", ex.mark.line + 1));
  }
  return d;
}

}  // namespace vesk::veskctl
