#pragma once
// Text forms of the bus schema's enumerations: String for every
// enumeration, MarshalText/UnmarshalText for the ten that are stored as
// plain text (database columns such as "DONE" or "PENDING").
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>

#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::api {

// The schema name of a declared number, else the number in decimal.
std::string EnumString(const google::protobuf::EnumDescriptor* desc, int number);

template <class E>
  requires google::protobuf::is_proto_enum<E>::value
std::string String(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// MarshalText gives the upper-case schema name; a number without a name
// fails with "Invalid <Enum> value: <n>". UnmarshalText upper-cases the text
// and needs an exact name; otherwise it fails with "Invalid <Enum>: <text>"
// and leaves *out unchanged.
#define VESK_API_ENUM_TEXT(E)                                \
  utils::Result<std::string> MarshalText(E value);           \
  utils::Error UnmarshalText(std::string_view text, E* out);

VESK_API_ENUM_TEXT(vesk::LogLevel)
VESK_API_ENUM_TEXT(vesk::Account_Status)
VESK_API_ENUM_TEXT(vesk::Account_Type)
VESK_API_ENUM_TEXT(vesk::Account_CSROrigin)
VESK_API_ENUM_TEXT(vesk::Actor_Kind)
VESK_API_ENUM_TEXT(vesk::Actor_Status)
VESK_API_ENUM_TEXT(vesk::PipelineInfo_Status)
VESK_API_ENUM_TEXT(vesk::PMProcess_Status)
VESK_API_ENUM_TEXT(vesk::Process_Status)
VESK_API_ENUM_TEXT(vesk::ActorProcessingState_Status)

#undef VESK_API_ENUM_TEXT

}  // namespace vesk::api
