#pragma once
// The snake_case JSON forms of bus records that programs write and read
// themselves (envelope files, HTTP callers, webhook actors, process
// exports). Keys come in a fixed order, zero values are left out, ids are
// UUID text, times RFC 3339, and each event's items share one of the three
// item encodings. These are not the canonical protobuf JSON mapping.
//
// Writers leave failures on the stream, readers on the reader; callers test
// the error once after the top-level record and discard the output then.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/item_encoding.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/utils/json_reader.h"
#include "client/utils/json_stream.h"
#include "client/utils/json_stream_helpers.h"

namespace vesk::api {

using client::utils::JSONReader;
using client::utils::JSONStream;

// The item encodings that the reader of one document accepts, most
// preferred first. Hung on the stream as its attachment (as a pointer) for
// the duration of one document.
struct JSONMarshalContext {
  std::vector<ItemEncoding> acceptEncodings;
};

// json, text, binary.
const std::vector<ItemEncoding>& DefaultAcceptEncodings();
// The accepted encodings of the stream's marshal context, or the default.
const std::vector<ItemEncoding>& AcceptedEncodings(const JSONStream& s);

// Attaches a marshal context for its lifetime and puts the stream's
// previous attachment back afterwards.
class MarshalContextAttachment {
 public:
  MarshalContextAttachment(JSONStream& s, const JSONMarshalContext* ctx);
  ~MarshalContextAttachment();
  MarshalContextAttachment(const MarshalContextAttachment&) = delete;
  MarshalContextAttachment& operator=(const MarshalContextAttachment&) = delete;

 private:
  JSONStream& s_;
  std::any previous_;
};

// A UUID given to Val comes out as its text.
inline void JSONStreamWriteValue(JSONStream& s, const UUID& u) { s.WriteString(u.String()); }

// Value writers.
// The UUID text of a bytes field; no bytes give the nil UUID's text, a length
// other than 0 or 16 sets "Invalid UUID" on the stream.
void JSONStreamWriteUUID(JSONStream& s, std::string_view bytes);
// RFC 3339 in UTC to the second, ending in "Z".
void JSONStreamWriteTimestamp(JSONStream& s, const google::protobuf::Timestamp& t);
using JSONStreamItemWriterFunc = void (*)(JSONStream& s, std::string_view item);
// Raises "invalid ItemEncoding: <name>" for a value outside the three.
JSONStreamItemWriterFunc JSONStreamItemWriter(ItemEncoding enc);

// Value readers (failures are left on the reader).
UUID JSONStreamReadUUID(JSONReader& r);
std::optional<google::protobuf::Timestamp> JSONStreamReadTimestamp(JSONReader& r);
ItemEncoding JSONStreamReadItemEncoding(JSONReader& r);
using JSONStreamItemReaderFunc = std::string (*)(JSONReader& r);
// "Unsupported encoding: <name>" for a value outside the three.
utils::Result<JSONStreamItemReaderFunc> JSONStreamItemReader(ItemEncoding enc);
std::vector<std::string> JSONStreamReadItems(JSONReader& r, ItemEncoding enc);

// Record writers.
void MarshalJSONStream(const vesk::Event& e, JSONStream& s);
void MarshalJSONStream(const vesk::Envelope& e, JSONStream& s);
void MarshalJSONStream(const vesk::EventPosition& p, JSONStream& s);
void MarshalJSONStream(const vesk::EnvelopePosition& p, JSONStream& s);
void MarshalJSONStream(const vesk::ProcessingContext& c, JSONStream& s);
// A missing context is written as {}.
void MarshalJSONStream(const vesk::ProcessingContext* c, JSONStream& s);
void MarshalJSONStream(const vesk::ActorProcessRequest_Input& in, JSONStream& s);
void MarshalJSONStream(const vesk::ActorProcessRequest& req, JSONStream& s);
void MarshalJSONStream(const vesk::LogMessage& m, JSONStream& s);
void MarshalJSONStream(const vesk::ActorProcessingState& st, JSONStream& s);
void MarshalJSONStream(const vesk::LogEntry& e, JSONStream& s);

// Record readers: fill the record from the next JSON value. Keys outside
// each record's accepted spellings fail the read.
void UnmarshalJSONStream(vesk::Event* e, JSONReader& r);
void UnmarshalJSONStream(vesk::Envelope* e, JSONReader& r);
void UnmarshalJSONStream(vesk::EventPosition* p, JSONReader& r);
void UnmarshalJSONStream(vesk::EnvelopePosition* p, JSONReader& r);
void UnmarshalJSONStream(vesk::ProcessingContext* c, JSONReader& r);
void UnmarshalJSONStream(vesk::ActorProcessRequest_Input* in, JSONReader& r);
void UnmarshalJSONStream(vesk::ActorProcessRequest* req, JSONReader& r);
void UnmarshalJSONStream(vesk::OutputRequest* req, JSONReader& r);
void UnmarshalJSONStream(vesk::LogMessage* m, JSONReader& r);
void UnmarshalJSONStream(vesk::ActorProcessingState* st, JSONReader& r);

}  // namespace vesk::api

// The records as values of the generic stream helpers (list writer,
// pointer and list readers, Val).
#define VESK_API_JSON_CODEC(T)                                                                 \
  template <>                                                                                  \
  struct vesk::client::utils::JSONStreamCodec<T> {                                             \
    static void Marshal(const T& v, JSONStream& s) { vesk::api::MarshalJSONStream(v, s); }     \
    static void Unmarshal(T& v, JSONReader& r) { vesk::api::UnmarshalJSONStream(&v, r); }      \
  };
#define VESK_API_JSON_WRITE_CODEC(T)                                                       \
  template <>                                                                              \
  struct vesk::client::utils::JSONStreamCodec<T> {                                         \
    static void Marshal(const T& v, JSONStream& s) { vesk::api::MarshalJSONStream(v, s); } \
  };
#define VESK_API_JSON_READ_CODEC(T)                                                         \
  template <>                                                                               \
  struct vesk::client::utils::JSONStreamCodec<T> {                                          \
    static void Unmarshal(T& v, JSONReader& r) { vesk::api::UnmarshalJSONStream(&v, r); }   \
  };
VESK_API_JSON_CODEC(vesk::Event)
VESK_API_JSON_CODEC(vesk::Envelope)
VESK_API_JSON_CODEC(vesk::EventPosition)
VESK_API_JSON_CODEC(vesk::EnvelopePosition)
VESK_API_JSON_CODEC(vesk::ProcessingContext)
VESK_API_JSON_CODEC(vesk::ActorProcessRequest_Input)
VESK_API_JSON_CODEC(vesk::ActorProcessRequest)
VESK_API_JSON_CODEC(vesk::LogMessage)
VESK_API_JSON_CODEC(vesk::ActorProcessingState)
VESK_API_JSON_WRITE_CODEC(vesk::LogEntry)
VESK_API_JSON_READ_CODEC(vesk::OutputRequest)
#undef VESK_API_JSON_CODEC
#undef VESK_API_JSON_WRITE_CODEC
#undef VESK_API_JSON_READ_CODEC
