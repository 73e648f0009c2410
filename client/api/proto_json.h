#pragma once
// The canonical protocol-buffers JSON mapping of the bus and control
// records (keys are the schema names, uint64 as decimal strings, bytes as
// base64, zero values left out) and the short text form of a record.
#include <string>
#include <string_view>

#include "utils/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vesk::api {

// Compact canonical JSON: `{"index":"3"}` for an Event with index 3.
utils::Result<std::string> MarshalCanonicalJSON(const google::protobuf::Message& record);

// Reads canonical JSON into `record` (cleared first). A key that the record
// does not declare, and an empty payload, are refused. On failure the
// record's content is unspecified.
utils::Error UnmarshalCanonicalJSON(std::string_view json, google::protobuf::Message* record);

// The one-line protocol-buffers text format (the short debug form).
std::string String(const google::protobuf::Message& record);

}  // namespace vesk::api
