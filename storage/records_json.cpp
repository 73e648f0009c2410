// Display JSON of the storage records (process export and other output).
// Nothing reads this form back; the stored form is in stored_json.cpp.
#include "client/utils/json_stream_helpers.h"
#include "storage/json_display.h"
#include "storage/wire_enums.h"

namespace vesk::storage {

namespace {

using client::utils::JSONStream;
using client::utils::JSONStreamArray;
using client::utils::JSONStreamObject;

// A zero ID is written out as 00000000-0000-0000-0000-000000000000, so the key stays in the
// output; UUIDFieldOE drops the key instead.
void UUIDField(JSONStreamObject& o, std::string_view key, const api::UUID& id) { o.String(key, id.String()); }

void UUIDFieldOE(JSONStreamObject& o, std::string_view key, const api::UUID& id) {
  if (!id.IsZero()) UUIDField(o, key, id);
}

// Enum names pass through here as well, so a value whose WireName is empty loses its key rather
// than showing as an empty text.
void StringOE(JSONStreamObject& o, std::string_view key, std::string_view v) {
  if (!v.empty()) o.String(key, v);
}

void PortMap(JSONStreamObject& o, std::string_view key, const ProcessNodeIOStatusMap& m) {
  // The check must come before Field: once the key is written, a value has to follow it.
  if (m.empty()) return;
  o.Field(key);
  // The inner object writes to the same stream as `o`, so it must be ended before the caller adds
  // its next field.
  JSONStreamObject inner(o.stream());
  for (const auto& [port, st] : m) inner.String(port, Text(st));
  inner.End();
}

}  // namespace

void EventReadPos::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  // Both counts are written even at zero, so a default position reads {"index":0,"item_count":0}.
  o.Uint64("index", Index);
  o.Uint64("item_count", ItemCount);
  o.End();
}

void EnvelopeReadPos::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  o.Bool("start", Start);
  o.Bool("complete", Complete);
  // The two flags above are written whatever their value, but events needs at least one entry: the
  // start position gives just {"start":true,"complete":false}.
  if (!Events.empty()) {
    o.Field("events");
    JSONStreamObject ev(s);
    for (const auto& [id, pos] : Events) ev.Val(id.String(), pos);
    ev.End();
  }
  o.End();
}

void Job::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  UUIDFieldOE(o, "process_id", ProcessID);
  o.String("node", Node.String());
  o.TimeOE("created_at", CreatedAt);
  o.OEBool("detached", Detached);
  // String keeps this key even if the name is empty, unlike the status in ProcessState, which goes
  // through StringOE.
  o.String("status", detail::WireName(Status));
  if (!EnvelopeIDs.empty()) {
    o.Field("envelope_ids");
    JSONStreamArray a(s);
    for (const auto& id : EnvelopeIDs) a.String(id.String());
    a.End();
  }
  o.TimeOE("first_attempt", FirstAttempt);
  if (AttemptCount != 0) o.Uint("attempt_count", AttemptCount);
  o.End();
}

void PostMortemState::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  StringOE(o, "level", detail::WireName(Level));
  StringOE(o, "status", detail::WireName(Status));
  StringOE(o, "comment", Comment);
  o.TimeOE("changed", Changed);
  o.End();
}

void ProcessState::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  StringOE(o, "status", detail::WireName(Status));
  o.TimeOE("status_changed", StatusChanged);
  StringOE(o, "status_reason", StatusReason);
  // Written even when no response envelope is set, so a fresh state shows the zero ID while its
  // unset times and reason are left out.
  UUIDField(o, "response_envelope_id", ResponseEnvelopeID);
  o.OEBool("result_acked", ResultAcked);
  o.TimeOE("node_states_changed", NodeStatesChanged);
  // The map's own MarshalJSONStream would print {} for no nodes, so the test for emptiness has to
  // be made here.
  if (!NodeStates.empty()) o.Val("node_states", NodeStates);
  o.End();
}

void ProcessNodeStateMap::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  // The key is the node's text, such as "<actoruuid>/w", and the value is written by
  // ProcessNodeState::MarshalJSONStream.
  for (const auto& [node, st] : *this) o.Val(node.String(), st);
  o.End();
}

void ProcessNodeState::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  // The zero states have texts too, so a default record still shows "statuspending" here and
  // "pending" for input and output.
  o.String("status", Text(Status));
  StringOE(o, "error", Error);
  o.String("input", Text(Input));
  o.String("output", Text(Output));
  PortMap(o, "input_statuses", InputStatuses);
  PortMap(o, "output_statuses", OutputStatuses);
  o.End();
}

void Emission::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  UUIDFieldOE(o, "process_id", ProcessID);
  UUIDFieldOE(o, "envelope_id", EnvelopeID);
  UUIDFieldOE(o, "target_actor", TargetActor);
  // Written without a check: a reference to node w with an empty input shows as "w.".
  o.String("target_input_ref", TargetInputRef.String());
  o.End();
}

void ProcessLogEntry::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  StringOE(o, "id", ID);
  UUIDFieldOE(o, "process_id", ProcessID);
  o.TimeOE("timestamp", Timestamp);
  if (Emission) o.Val("emission", *Emission);
  if (EmissionPosition) o.Val("emission_position", *EmissionPosition);
  if (Reception) {
    // The reception keeps its plain form, with the record's field names.
    o.Field("reception");
    JSONStreamObject r(s);
    UUIDField(r, "ProcessID", Reception->ProcessID);
    UUIDField(r, "EnvelopeID", Reception->EnvelopeID);
    UUIDField(r, "SourceActor", Reception->SourceActor);
    r.Field("SourceOutputRef");
    // Opened while `r` is still open on the same stream, so the ends must run from the inside out:
    // `ref`, then `r`, and only then further fields of `o`.
    JSONStreamObject ref(s);
    ref.String("NodeID", Reception->SourceOutputRef.NodeID);
    ref.String("Output", Reception->SourceOutputRef.Output);
    ref.End();
    r.End();
  }
  // Outside the Reception check on purpose of the format: an entry without a reception still
  // reports "pending".
  o.String("reception_status", Text(ReceptionStatus));
  if (ProcessNodeEnd) {
    o.Field("process_node_end");
    JSONStreamObject e(s);
    e.String("Node", ProcessNodeEnd->Node.String());
    e.String("Status", detail::WireName(ProcessNodeEnd->Status));
    e.End();
  }
  o.OEBool("result_ack", ResultAck);
  o.End();
}

}  // namespace vesk::storage
