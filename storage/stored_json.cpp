/*
 * Turns process node states, log entries, output references and read positions into compact JSON
 * text and back. The writers build an ordered tree, whose keys come out in the order they are
 * assigned, and the public functions dump it. The readers walk a parsed tree and throw ReadFailure
 * at the first value they cannot take. ReadInto catches that, returns it as an error, and assigns
 * the caller's object only after the whole tree was read. A writer and its reader must change
 * together, or a field reads back as its default or fails.
 */
#include "storage/stored_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/api/enum_text.h"
#include "client/utils/json_stream.h"
#include "storage/wire_enums.h"

namespace vesk::storage {

namespace {

using Json = nlohmann::ordered_json;

// A failed read inside the recursive readers; caught at the top.
struct ReadFailure {
  utils::Error err;
};

// Being noreturn, both forms let a reader carry on after its check as if the value were good. This
// one builds a new message, the other passes a parser's error on unchanged.
[[noreturn]] void Fail(std::string text) { throw ReadFailure{utils::Error::New(std::move(text))}; }
[[noreturn]] void Fail(utils::Error err) { throw ReadFailure{std::move(err)}; }

// ---- writing ----

Json TimeJSON(const utils::Time& t) { return t.FormatRFC3339Nano(); }

template <class E>
Json WireJSON(E v) {
  // The JSON type tells ReadWire which form was written: a string is looked up as a name, an
  // integer is taken as the enum number.
  std::string name = detail::WireName(v);
  if (name.empty()) return static_cast<int>(v);  // no name: keep the number
  return name;
}

// An empty map becomes null, not {}. ReadNodeState skips a null member, so the map reads back
// empty either way, but the stored text would differ.
Json PortMapJSON(const ProcessNodeIOStatusMap& m) {
  if (m.empty()) return nullptr;
  Json j = Json::object();
  for (const auto& [port, st] : m) j[port] = Text(st);
  return j;
}

// All six keys are written even when they hold defaults, and the order of these assignments is the
// order in the text.
Json NodeStateJSON(const ProcessNodeState& s) {
  Json j = Json::object();
  j["Status"] = Text(s.Status);
  j["Error"] = s.Error;
  j["Input"] = Text(s.Input);
  j["InputStatuses"] = PortMapJSON(s.InputStatuses);
  j["Output"] = Text(s.Output);
  j["OutputStatuses"] = PortMapJSON(s.OutputStatuses);
  return j;
}

// The node's text form, "<actoruuid>/<nodeid>", is the key, so ReadNodeStates has to parse it
// back. An empty map gives {} here, unlike the port maps.
Json NodeStatesJSON(const ProcessNodeStateMap& m) {
  Json j = Json::object();
  for (const auto& [node, st] : m) j[node.String()] = NodeStateJSON(st);
  return j;
}

// A braced list of pairs that each start with a string becomes a JSON object, with the keys in the
// order listed.
Json InputRefJSON(const NodeInputRef& r) { return Json{{"NodeID", r.NodeID}, {"Input", r.Input}}; }
Json OutputRefJSON(const NodeOutputRef& r) { return Json{{"NodeID", r.NodeID}, {"Output", r.Output}}; }

// A position without events, such as the start position, gives
// {"Events":null,"Start":true,"Complete":false}.
Json ReadPosJSON(const EnvelopeReadPos& p) {
  Json j = Json::object();
  if (p.Events.empty()) {
    j["Events"] = nullptr;
  } else {
    Json ev = Json::object();
    for (const auto& [id, pos] : p.Events) ev[id.String()] = Json{{"Index", pos.Index}, {"ItemCount", pos.ItemCount}};
    j["Events"] = std::move(ev);
  }
  j["Start"] = p.Start;
  j["Complete"] = p.Complete;
  return j;
}

// ID, ProcessID and Timestamp are written for every entry. The other keys appear only when their
// part is set, so the keys present show what kind of entry it is.
Json LogEntryJSON(const ProcessLogEntry& e) {
  Json j = Json::object();
  j["ID"] = e.ID;
  j["ProcessID"] = e.ProcessID.String();
  j["Timestamp"] = TimeJSON(e.Timestamp);
  if (e.Emission) {
    const Emission& m = *e.Emission;
    j["Emission"] = Json{{"ProcessID", m.ProcessID.String()},
                         {"EnvelopeID", m.EnvelopeID.String()},
                         {"TargetActor", m.TargetActor.String()},
                         {"TargetInputRef", InputRefJSON(m.TargetInputRef)}};
  }
  // Tested apart from Emission, so an entry with a reception can carry a read position too.
  if (e.EmissionPosition) j["EmissionPosition"] = ReadPosJSON(*e.EmissionPosition);
  if (e.Reception) {
    const Reception& r = *e.Reception;
    j["Reception"] = Json{{"ProcessID", r.ProcessID.String()},
                          {"EnvelopeID", r.EnvelopeID.String()},
                          {"SourceActor", r.SourceActor.String()},
                          {"SourceOutputRef", OutputRefJSON(r.SourceOutputRef)}};
    // Written only when set: the entries of first calls keep their text.
    if (r.Attempt != 0) j["Reception"]["Attempt"] = r.Attempt;
  }
  // Pending is also the value a new entry starts with, so leaving the key out loses nothing when
  // the entry is read back.
  if (e.ReceptionStatus != ReceptionPending) j["ReceptionStatus"] = Text(e.ReceptionStatus);
  if (e.ProcessNodeEnd) {
    j["ProcessNodeEnd"] = Json{{"Node", e.ProcessNodeEnd->Node.String()}, {"Status", WireJSON(e.ProcessNodeEnd->Status)}};
  }
  if (e.ResultAck) j["ResultAck"] = true;
  return j;
}

// ---- reading ----

// Calls f(value) for the member `key` when present and not null.
template <class F>
void Member(const Json& obj, const char* key, F&& f) {
  // When f is not called the field keeps its default, which is how keys left out by the writers
  // are restored. Keys that no reader asks for are passed over without an error.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  f(*it);
}

// Readers call this before Member because find() on a value that is not an object just returns
// end(). Without the check, a number or a list would read as a record with all its fields left
// out. It returns j itself, so callers can iterate over the result without a copy.
const Json& Object(const Json& j, std::string_view what) {
  if (!j.is_object()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  return j;
}

std::string JText(const Json& j, std::string_view what) {
  if (!j.is_string()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  return j.get<std::string>();
}

bool Bool(const Json& j, std::string_view what) {
  if (!j.is_boolean()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  return j.get<bool>();
}

uint64_t Uint(const Json& j, std::string_view what) {
  if (!j.is_number_unsigned()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  return j.get<uint64_t>();
}

api::UUID ReadUUID(const Json& j, std::string_view what) {
  api::UUID id;
  // An error object tests true when it holds a failure, so this branch is the failing case.
  if (auto err = id.SetString(JText(j, what))) Fail(err);
  return id;
}

utils::Time ReadTime(const Json& j, std::string_view what) {
  auto t = utils::ParseRFC3339(JText(j, what));
  if (!t) Fail(t.error());
  return *t;
}

// Bridges the parsers that return a Result to the throwing style used here: the value is moved
// out, or its error ends the whole read.
template <class T>
T Must(utils::Result<T> r) {
  if (!r) Fail(r.error());
  return std::move(*r);
}

template <class E>
E ReadWire(const Json& j, std::string_view what) {
  // The number form has to be tried first, since JText refuses whatever is not a string.
  if (j.is_number_integer()) return static_cast<E>(j.get<int>());
  std::string text = JText(j, what);
  // The lookup ignores ASCII case, so "success" and "SUCCESS" give the same value. A text such as
  // "FINE", which is no name of the enum, fails the read.
  auto v = detail::ParseWireName<E>(text);
  if (!v) Fail(fmt::format("Invalid {}: {}", google::protobuf::GetEnumDescriptor<E>()->name(), text));
  return *v;
}

// One unknown status text fails the whole map and with it the record around it; no port is
// skipped.
ProcessNodeIOStatusMap ReadPortMap(const Json& j) {
  ProcessNodeIOStatusMap m;
  for (const auto& [port, st] : Object(j, "port statuses").items()) {
    m[port] = Must(ParseProcessNodeIOStatus(JText(st, "a port status")));
  }
  return m;
}

// Members are looked up by key, so their order in the text does not matter for reading, and {}
// gives a default state.
ProcessNodeState ReadNodeState(const Json& j) {
  ProcessNodeState s;
  Object(j, "a node state");
  Member(j, "Status", [&](const Json& v) { s.Status = Must(ParseProcessNodeStatus(JText(v, "Status"))); });
  Member(j, "Error", [&](const Json& v) { s.Error = JText(v, "Error"); });
  Member(j, "Input", [&](const Json& v) { s.Input = Must(ParseProcessNodeIOStatus(JText(v, "Input"))); });
  Member(j, "InputStatuses", [&](const Json& v) { s.InputStatuses = ReadPortMap(v); });
  Member(j, "Output", [&](const Json& v) { s.Output = Must(ParseProcessNodeIOStatus(JText(v, "Output"))); });
  Member(j, "OutputStatuses", [&](const Json& v) { s.OutputStatuses = ReadPortMap(v); });
  return s;
}

ProcessNodeStateMap ReadNodeStates(const Json& j) {
  ProcessNodeStateMap m;
  // Nested nulls are dropped by Member, but this value is the top of the text and has no Member
  // call around it. The text null therefore gets its own check and means no states.
  if (j.is_null()) return m;
  for (const auto& [key, st] : Object(j, "node states").items()) {
    // The key is checked as strictly as the value: "<uuid>/a/b" is refused for its second slash.
    m[Must(ProcessNodeFromString(key))] = ReadNodeState(st);
  }
  return m;
}

NodeInputRef ReadInputRef(const Json& j) {
  NodeInputRef r;
  Object(j, "a node input");
  Member(j, "NodeID", [&](const Json& v) { r.NodeID = JText(v, "NodeID"); });
  Member(j, "Input", [&](const Json& v) { r.Input = JText(v, "Input"); });
  return r;
}

NodeOutputRef ReadOutputRef(const Json& j) {
  NodeOutputRef r;
  Object(j, "a node output");
  Member(j, "NodeID", [&](const Json& v) { r.NodeID = JText(v, "NodeID"); });
  Member(j, "Output", [&](const Json& v) { r.Output = JText(v, "Output"); });
  return r;
}

EnvelopeReadPos ReadPos(const Json& j) {
  EnvelopeReadPos p;
  Object(j, "a read position");
  // Null, as ReadPosJSON writes it for a position without events, never reaches this lambda, so
  // p.Events stays empty.
  Member(j, "Events", [&](const Json& v) {
    for (const auto& [key, ev] : Object(v, "Events").items()) {
      api::UUID id;
      // Event IDs are object keys, already plain strings, so they go straight to SetString instead
      // of through ReadUUID, which takes a JSON value.
      if (auto err = id.SetString(key)) Fail(err);
      EventReadPos pos;
      Object(ev, "an event position");
      Member(ev, "Index", [&](const Json& x) { pos.Index = Uint(x, "Index"); });
      Member(ev, "ItemCount", [&](const Json& x) { pos.ItemCount = Uint(x, "ItemCount"); });
      p.Events[id] = pos;
    }
  });
  Member(j, "Start", [&](const Json& v) { p.Start = Bool(v, "Start"); });
  Member(j, "Complete", [&](const Json& v) { p.Complete = Bool(v, "Complete"); });
  return p;
}

// Each part is filled on its own, from whichever keys are present. Nested records are built in a
// local and moved into the entry at the end, which is also what marks the optional part as set.
ProcessLogEntry ReadLogEntry(const Json& j) {
  ProcessLogEntry e;
  Object(j, "a process log entry");
  Member(j, "ID", [&](const Json& v) { e.ID = JText(v, "ID"); });
  Member(j, "ProcessID", [&](const Json& v) { e.ProcessID = ReadUUID(v, "ProcessID"); });
  Member(j, "Timestamp", [&](const Json& v) { e.Timestamp = ReadTime(v, "Timestamp"); });
  // Presence decides: "Emission":{} sets an emission with default members, while null or a missing
  // key leaves the optional empty.
  Member(j, "Emission", [&](const Json& v) {
    Emission m;
    Object(v, "Emission");
    Member(v, "ProcessID", [&](const Json& x) { m.ProcessID = ReadUUID(x, "ProcessID"); });
    Member(v, "EnvelopeID", [&](const Json& x) { m.EnvelopeID = ReadUUID(x, "EnvelopeID"); });
    Member(v, "TargetActor", [&](const Json& x) { m.TargetActor = ReadUUID(x, "TargetActor"); });
    Member(v, "TargetInputRef", [&](const Json& x) { m.TargetInputRef = ReadInputRef(x); });
    e.Emission = std::move(m);
  });
  Member(j, "EmissionPosition", [&](const Json& v) { e.EmissionPosition = ReadPos(v); });
  Member(j, "Reception", [&](const Json& v) {
    Reception r;
    Object(v, "Reception");
    Member(v, "ProcessID", [&](const Json& x) { r.ProcessID = ReadUUID(x, "ProcessID"); });
    Member(v, "EnvelopeID", [&](const Json& x) { r.EnvelopeID = ReadUUID(x, "EnvelopeID"); });
    Member(v, "SourceActor", [&](const Json& x) { r.SourceActor = ReadUUID(x, "SourceActor"); });
    Member(v, "SourceOutputRef", [&](const Json& x) { r.SourceOutputRef = ReadOutputRef(x); });
    Member(v, "Attempt", [&](const Json& x) { r.Attempt = static_cast<unsigned>(Uint(x, "Attempt")); });
    e.Reception = std::move(r);
  });
  Member(j, "ReceptionStatus",
         [&](const Json& v) { e.ReceptionStatus = Must(ParseReceptionStatus(JText(v, "ReceptionStatus"))); });
  Member(j, "ProcessNodeEnd", [&](const Json& v) {
    ProcessNodeEnd end;
    Object(v, "ProcessNodeEnd");
    Member(v, "Node", [&](const Json& x) { end.Node = Must(ProcessNodeFromString(JText(x, "Node"))); });
    // The status may be a name or a number, matching the two forms WireJSON can write.
    Member(v, "Status",
           [&](const Json& x) { end.Status = ReadWire<vesk::ActorProcessingState_Status>(x, "Status"); });
    e.ProcessNodeEnd = std::move(end);
  });
  Member(j, "ResultAck", [&](const Json& v) { e.ResultAck = Bool(v, "ResultAck"); });
  return e;
}

// Runs one reader over the text and turns both kinds of exception into an error value. Other
// exceptions, such as a failed allocation, pass through to the caller.
template <class T, class F>
utils::Error ReadInto(std::string_view json, T& out, F&& read) {
  try {
    Json j = Json::parse(json.begin(), json.end());
    // Reading into a local first keeps out unchanged if the read throws halfway, say at a bad
    // status after a good ID.
    T v = read(j);
    out = std::move(v);
    return {};
  } catch (const ReadFailure& f) {
    return f.err;
  } catch (const Json::exception& ex) {
    // Covers text that is not JSON at all, such as "{" or an empty string. The prefix sets the
    // library's messages apart from those of the field parsers.
    return utils::Error::New(std::string("json: ") + ex.what());
  }
}

}  // namespace

// dump() without arguments writes no spaces or line breaks. It throws on strings that are not
// valid UTF-8, and these functions do not catch that.
std::string ToStoredJSON(const ProcessNodeStateMap& states) { return NodeStatesJSON(states).dump(); }
std::string ToStoredJSON(const ProcessNodeState& state) { return NodeStateJSON(state).dump(); }
std::string ToStoredJSON(const ProcessLogEntry& entry) { return LogEntryJSON(entry).dump(); }
std::string ToStoredJSON(const NodeOutputRef& ref) { return OutputRefJSON(ref).dump(); }
std::string ToStoredJSON(const EnvelopeReadPos& pos) { return ReadPosJSON(pos).dump(); }

utils::Error FromStoredJSON(std::string_view json, ProcessNodeStateMap& out) {
  return ReadInto(json, out, ReadNodeStates);
}
utils::Error FromStoredJSON(std::string_view json, ProcessNodeState& out) { return ReadInto(json, out, ReadNodeState); }
utils::Error FromStoredJSON(std::string_view json, ProcessLogEntry& out) { return ReadInto(json, out, ReadLogEntry); }
utils::Error FromStoredJSON(std::string_view json, NodeOutputRef& out) { return ReadInto(json, out, ReadOutputRef); }
utils::Error FromStoredJSON(std::string_view json, EnvelopeReadPos& out) { return ReadInto(json, out, ReadPos); }

// Appends text piece by piece instead of building a tree. Each literal after the first opens with
// the comma that ends the previous field, so a new field needs its own leading comma.
std::string ToStateJSON(const ProcessState& st) {
  using client::utils::AppendJSONString;
  std::string out = "{\"Status\":";
  AppendJSONString(out, api::String(st.Status));
  out += ",\"StatusChanged\":";
  AppendJSONString(out, st.StatusChanged.FormatRFC3339Nano());
  out += ",\"StatusReason\":";
  AppendJSONString(out, st.StatusReason);
  out += ",\"NodeStates\":";
  // Already finished JSON, so it goes in as it is; AppendJSONString would turn the object into a
  // quoted string.
  out += ToStoredJSON(st.NodeStates);
  out += ",\"NodeStatesChanged\":";
  AppendJSONString(out, st.NodeStatesChanged.FormatRFC3339Nano());
  out += ",\"ResponseEnvelopeID\":";
  AppendJSONString(out, st.ResponseEnvelopeID.String());
  out += ",\"ResultAcked\":";
  out += st.ResultAcked ? "true" : "false";
  out += "}";
  return out;
}

}  // namespace vesk::storage
