// The YAML diagnostic form of a process state (Fmt).
#include <yaml-cpp/yaml.h>

#include "storage/records.h"
#include "storage/wire_enums.h"

namespace vesk::storage {

namespace {

// Writes the map as the value of a key the caller has just opened, so it must emit exactly one map
// in both branches. An empty map is put in flow style, {}, and a filled one gets a line for each
// port.
void EmitPortMap(YAML::Emitter& e, const ProcessNodeIOStatusMap& m) {
  if (m.empty()) {
    e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  e << YAML::BeginMap;
  for (const auto& [port, st] : m) e << YAML::Key << port << YAML::Value << Text(st);
  e << YAML::EndMap;
}

// Unlike the display JSON, this keeps the keys of an empty error and of empty port maps, so each
// node has the same six keys.
void EmitNodeState(YAML::Emitter& e, const ProcessNodeState& s) {
  e << YAML::BeginMap;
  e << YAML::Key << "status" << YAML::Value << Text(s.Status);
  e << YAML::Key << "error" << YAML::Value << s.Error;
  e << YAML::Key << "input" << YAML::Value << Text(s.Input);
  e << YAML::Key << "inputstatuses" << YAML::Value;
  EmitPortMap(e, s.InputStatuses);
  e << YAML::Key << "output" << YAML::Value << Text(s.Output);
  e << YAML::Key << "outputstatuses" << YAML::Value;
  EmitPortMap(e, s.OutputStatuses);
  e << YAML::EndMap;
}

}  // namespace

// Builds the document in one emitter that the helpers above share. Each of them supplies the value
// for the last key written, so a key and its helper call must stay together.
std::string ProcessState::Fmt() const {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "status" << YAML::Value << detail::WireName(Status);
  e << YAML::Key << "statuschanged" << YAML::Value << StatusChanged.FormatRFC3339Nano();
  e << YAML::Key << "statusreason" << YAML::Value << StatusReason;
  e << YAML::Key << "nodestates" << YAML::Value;
  if (NodeStates.empty()) {
    e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
  } else {
    // The map iterates in ascending ProcessNode text order.
    e << YAML::BeginMap;
    for (const auto& [node, st] : NodeStates) {
      e << YAML::Key << node.String() << YAML::Value;
      EmitNodeState(e, st);
    }
    e << YAML::EndMap;
  }
  e << YAML::Key << "nodestateschanged" << YAML::Value << NodeStatesChanged.FormatRFC3339Nano();
  e << YAML::Key << "responseenvelopeid" << YAML::Value << ResponseEnvelopeID.String();
  e << YAML::Key << "resultacked" << YAML::Value << ResultAcked;
  e << YAML::EndMap;
  // The emitter keeps its first error instead of throwing, so one check at the end covers all the
  // writes above.
  if (!e.good()) throw utils::Exception("yaml: cannot write process state: " + e.GetLastError());
  std::string out(e.c_str(), e.size());
  out.push_back('\n');
  return out;
}

}  // namespace vesk::storage
