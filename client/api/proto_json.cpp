#include "client/api/proto_json.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace vesk::api {

utils::Result<std::string> MarshalCanonicalJSON(const google::protobuf::Message& record) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = false;
  opts.always_print_enums_as_ints = false;
  opts.preserve_proto_field_names = false;  // the JSON names equal the schema names
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(record, &out, opts);
  if (!st.ok()) return utils::Error::New(std::string(st.message()));
  return out;
}

utils::Error UnmarshalCanonicalJSON(std::string_view json, google::protobuf::Message* record) {
  // An empty payload is no JSON document; say so rather than rely on the
  // parser's wording.
  if (json.empty()) return utils::Error::New("unexpected end of JSON input");
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  record->Clear();
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), record, opts);
  if (!st.ok()) return utils::Error::New(std::string(st.message()));
  return {};
}

std::string String(const google::protobuf::Message& record) { return record.ShortDebugString(); }

}  // namespace vesk::api
