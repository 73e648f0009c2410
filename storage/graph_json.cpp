// The JSON display forms of pipelines and graphs, both ways, and the
// information-record side of Pipeline.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>

#include "client/utils/json_stream_helpers.h"
#include "storage/errors.h"
#include "storage/graph.h"
#include "storage/json_display.h"
#include "storage/wire_enums.h"
#include "utils/text.h"

namespace vesk::storage {

namespace {

using client::utils::JSONStream;
using client::utils::JSONStreamArray;
using client::utils::JSONStreamObject;
using Json = nlohmann::json;

// Leaves the key out for an empty list. The readers start from empty lists, so a missing key reads
// back as the same value.
template <class Range>
void StringListOE(JSONStreamObject& o, std::string_view key, const Range& list) {
  if (!list.empty()) o.StringList(key, list);
}

// Shared by Graph and Pipeline, so a pipeline carries its nodes and edges directly beside its name
// and status. Both arrays are written even when empty, and an edge goes out in the text form that
// EdgeFromString reads back.
void WriteGraphMembers(JSONStreamObject& o, const Graph& g) {
  o.Field("nodes");
  JSONStreamArray nodes(o.stream());
  for (const auto& n : g.Nodes) nodes.Val(n);
  nodes.End();
  o.Field("edges");
  JSONStreamArray edges(o.stream());
  for (const auto& e : g.Edges) edges.String(e.String());
  edges.End();
}

// ---- reading ----

struct ReadFailure {
  utils::Error err;
};
// Throwing lets the first error leave nested callbacks without being passed up by hand.
// ReadDocument turns it back into a Result, so whatever can reach Fail must run inside
// ReadDocument.
[[noreturn]] void Fail(utils::Error err) { throw ReadFailure{std::move(err)}; }
[[noreturn]] void Fail(std::string text) { Fail(utils::Error::New(std::move(text))); }

// Unwraps a Result or throws its error unchanged. Sentinels such as ErrInvalidMatchPriority
// therefore reach the caller still comparable by equality.
template <class T>
T Must(utils::Result<T> r) {
  if (!r) Fail(r.error());
  return std::move(*r);
}

// Calls f(lower-cased key, value) for each member that is not null.
template <class F>
void Members(const Json& j, std::string_view what, F&& f) {
  // Null counts as an object without members, so a null document gives an empty graph and a null
  // entry in the nodes array gives a default node.
  if (j.is_null()) return;
  if (!j.is_object()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  for (const auto& [k, v] : j.items()) {
    // Keys match whatever their ASCII case, so ActorIDs and actorids are the same. Skipping null
    // keeps the default of that member, and a key the callback does not know is passed over.
    if (!v.is_null()) f(utils::ToLowerASCII(k), v);
  }
}

// Nothing is converted: a number where a name belongs is refused, and the message names the key
// and the type found.
std::string JText(const Json& j, std::string_view what) {
  if (!j.is_string()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  return j.get<std::string>();
}

bool Bool(const Json& j, std::string_view what) {
  if (!j.is_boolean()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  return j.get<bool>();
}

std::vector<std::string> TextList(const Json& j, std::string_view what) {
  if (!j.is_array()) Fail(fmt::format("json: cannot read {} from {}", what, j.type_name()));
  std::vector<std::string> out;
  out.reserve(j.size());
  // A null inside a list is an error, unlike a null member of an object, because JText accepts
  // strings alone.
  for (const auto& e : j) out.push_back(JText(e, what));
  return out;
}

SourceMatch ReadSourceMatch(const Json& j) {
  SourceMatch m;
  Members(j, "sourcematch", [&](const std::string& k, const Json& v) {
    if (k == "eventtypes") {
      m.EventTypes = TextList(v, k);
    } else if (k == "byactor") {
      m.ByActor = Bool(v, k);
    } else if (k == "priority") {
      // Dumping the value back to JSON text lets the public reader handle both forms: "high"
      // arrives with its quotes, 3 as a bare number.
      m.Priority = Must(UnmarshalMatchPriorityJSON(v.dump()));
    }
  });
  return m;
}

Node ReadNode(const Json& j) {
  Node n;
  Members(j, "a node", [&](const std::string& k, const Json& v) {
    if (k == "id") {
      n.ID = JText(v, k);
    } else if (k == "type") {
      n.Type = Must(ParseNodeType(JText(v, k)));
    } else if (k == "actorids") {
      // IDs are parsed one by one and appended, so the first malformed one refuses the whole
      // document.
      for (const auto& s : TextList(v, k)) n.ActorIDs.push_back(Must(api::UUIDFromString(s)));
    } else if (k == "actors") {
      n.Actors = TextList(v, k);
    } else if (k == "roles") {
      n.Roles = TextList(v, k);
    } else if (k == "rolebroadcast") {
      n.RoleBroadcast = Bool(v, k);
    } else if (k == "sourcematch") {
      // An empty object still sets the optional, with default values inside; null or a missing key
      // leaves it unset.
      n.SourceMatch = ReadSourceMatch(v);
    } else if (k == "inputs") {
      n.Inputs = TextList(v, k);
    } else if (k == "outputs") {
      n.Outputs = TextList(v, k);
    }
  });
  return n;
}

// Reads the graph members of an object; true for keys it took.
bool ReadGraphMember(const std::string& k, const Json& v, Graph& g) {
  if (k == "nodes") {
    if (!v.is_array()) Fail(fmt::format("json: cannot read nodes from {}", v.type_name()));
    for (const auto& n : v) g.Nodes.push_back(ReadNode(n));
    return true;
  }
  if (k == "edges") {
    for (const auto& s : TextList(v, k)) g.Edges.push_back(Must(EdgeFromString(s)));
    return true;
  }
  return false;
}

// Runs the parse and the reading under one try, so syntax errors and refused values both come back
// as an error. What was read before the failure is discarded: a caller gets the complete value or
// the first error.
template <class T, class F>
utils::Result<T> ReadDocument(std::string_view json, F&& read) {
  try {
    return read(Json::parse(json.begin(), json.end()));
  } catch (const ReadFailure& f) {
    return f.err;
  } catch (const Json::exception& ex) {
    return utils::Error::New(std::string("json: ") + ex.what());
  }
}

}  // namespace

// ---- MatchPriority JSON ----

utils::Result<MatchPriority> UnmarshalMatchPriorityJSON(std::string_view json) {
  // Parsing without exceptions turns bad syntax into a discarded value, which matches none of the
  // kinds below and ends as the sentinel.
  Json j = Json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_string()) return MatchPriorityFromString(j.get<std::string>());
  // A number beyond 64 signed bits is refused, not wrapped.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return ErrInvalidMatchPriority;
  // This test is also true for unsigned numbers, so the range check must come first. A fraction
  // such as 1.5 is a float and falls through to the refusal.
  if (j.is_number_integer()) return static_cast<MatchPriority>(j.get<int64_t>());
  return ErrInvalidMatchPriority;
}

// ---- writers ----

void SourceMatch::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  StringListOE(o, "eventtypes", EventTypes);
  o.OEBool("byactor", ByActor);
  o.Field("priority");
  // Written even for priority 0, as "none", so an otherwise empty source match still has one
  // member. A value without a name goes out as quoted digits, for example "12", which the string
  // branch of the reader accepts.
  s.WriteString(String(Priority));
  o.End();
}

void Node::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  if (!ID.empty()) o.String("id", ID);
  o.String("type", Text(Type));
  if (!ActorIDs.empty()) {
    o.Field("actorids");
    JSONStreamArray a(s);
    for (const auto& id : ActorIDs) a.String(id.String());
    a.End();
  }
  StringListOE(o, "actors", Actors);
  StringListOE(o, "roles", Roles);
  o.OEBool("rolebroadcast", RoleBroadcast);
  // Tests presence, not content: an empty source match is written too, which keeps it distinct
  // from none after reading back.
  if (SourceMatch) o.Val("sourcematch", *SourceMatch);
  StringListOE(o, "inputs", Inputs);
  StringListOE(o, "outputs", Outputs);
  o.End();
}

void Graph::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  WriteGraphMembers(o, *this);
  o.End();
}

// The description is left out here although UnmarshalPipelineJSON accepts one, so it does not
// survive a round trip through this form.
void Pipeline::MarshalJSONStream(JSONStream& s) const {
  JSONStreamObject o(s);
  auto id = api::UUIDFromBytes(ID());
  if (!id) {
    // The error stays in the stream while writing goes on. MarshalJSON picks it up at the end; a
    // caller that uses the stream directly has to check Err itself.
    s.SetError(id.error());
  } else if (!id->IsZero()) {
    o.String("id", id->String());
  }
  std::string name = Name(), version = Version();
  if (!name.empty()) o.String("name", name);
  if (!version.empty()) o.String("version", version);
  o.String("status", detail::WireName(static_cast<vesk::PipelineInfo_Status>(Status())));
  WriteGraphMembers(o, Graph);
  o.End();
}

utils::Result<std::string> Pipeline::MarshalJSON() const {
  JSONStream s;
  MarshalJSONStream(s);
  if (s.Err()) return s.Err();
  return s.TakeBuffer();
}

// ---- Pipeline and its information record ----

Pipeline::Pipeline() : Info(std::make_shared<vesk::PipelineInfo>()) {}
// A null record is replaced by a fresh one, so setters can be called through Info right after
// construction. A given record is shared, not copied.
Pipeline::Pipeline(std::shared_ptr<vesk::PipelineInfo> info, storage::Graph graph)
    : Info(info ? std::move(info) : std::make_shared<vesk::PipelineInfo>()), Graph(std::move(graph)) {}

// Info can be reset from outside after construction, so the getters test it again; null reads as
// empty texts and status 0.
std::string Pipeline::ID() const { return Info ? Info->id() : std::string(); }
std::string Pipeline::Name() const { return Info ? Info->name() : std::string(); }
std::string Pipeline::Description() const { return Info ? Info->description() : std::string(); }
std::string Pipeline::Version() const { return Info ? Info->version() : std::string(); }
int Pipeline::Status() const { return Info ? static_cast<int>(Info->status()) : 0; }
utils::Result<api::UUID> Pipeline::GetIDAsUUID() const { return api::UUIDFromBytes(ID()); }

// Compares what the records hold, not the pointers, so two pipelines with separate records can be
// equal. The description counts, though the JSON form omits it.
bool Pipeline::Equal(const Pipeline& o) const {
  return ID() == o.ID() && Name() == o.Name() && Description() == o.Description() && Version() == o.Version() &&
         Status() == o.Status() && Graph == o.Graph;
}

// ---- readers ----

utils::Result<Graph> UnmarshalGraphJSON(std::string_view json) {
  return ReadDocument<storage::Graph>(json, [](const Json& j) {
    storage::Graph g;
    // The result of ReadGraphMember is ignored, so a pipeline document can be read as a graph,
    // with its id, name and the like passed over.
    Members(j, "a graph", [&](const std::string& k, const Json& v) { ReadGraphMember(k, v, g); });
    return g;
  });
}

utils::Result<Pipeline> UnmarshalPipelineJSON(std::string_view json) {
  return ReadDocument<Pipeline>(json, [](const Json& j) {
    // A default pipeline has a record of its own, so the setters below touch no other pipeline.
    Pipeline p;
    Members(j, "a pipeline", [&](const std::string& k, const Json& v) {
      if (ReadGraphMember(k, v, p.Graph)) return;
      if (k == "id") {
        // JSON holds the ID as text while the record holds its raw bytes, which MarshalJSONStream
        // turns back.
        p.Info->set_id(Must(api::UUIDFromString(JText(v, k))).ToBytes());
      } else if (k == "name") {
        p.Info->set_name(JText(v, k));
      } else if (k == "description") {
        p.Info->set_description(JText(v, k));
      } else if (k == "version") {
        p.Info->set_version(JText(v, k));
      } else if (k == "status") {
        // An integer is taken as the enum number directly; a text must be a known status name or
        // the document is refused.
        if (v.is_number_integer()) {
          p.Info->set_status(static_cast<vesk::PipelineInfo_Status>(v.get<int>()));
          return;
        }
        std::string text = JText(v, k);
        auto st = detail::ParseWireName<vesk::PipelineInfo_Status>(text);
        if (!st) Fail("Invalid PipelineInfo_Status: " + text);
        p.Info->set_status(*st);
      }
    });
    return p;
  });
}

}  // namespace vesk::storage
