#pragma once
// The compact display JSON of the storage records and of pipeline graphs
// (snake_case keys for records, empty values left out), written onto a
// JSON stream. These overloads let the stream's general value writer
// (JSONStreamObject::Val and friends) find each record's own writer.
#include "client/utils/json_stream.h"
#include "storage/graph.h"
#include "storage/records.h"

namespace vesk::storage {

inline void JSONStreamWriteValue(client::utils::JSONStream& s, const EventReadPos& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const EnvelopeReadPos& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const Job& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const PostMortemState& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const ProcessState& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const ProcessNodeStateMap& v) {
  v.MarshalJSONStream(s);
}
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const ProcessNodeState& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const ProcessLogEntry& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const Emission& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const SourceMatch& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const Node& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const Graph& v) { v.MarshalJSONStream(s); }
inline void JSONStreamWriteValue(client::utils::JSONStream& s, const Pipeline& v) { v.MarshalJSONStream(s); }

}  // namespace vesk::storage
