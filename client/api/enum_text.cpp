#include "client/api/enum_text.h"

#include <string>

#include "utils/text.h"

namespace vesk::api {

namespace {

// "Account_Status" for the nested vesk.Account.Status, "LogLevel" for a
// file-level enumeration: the name the enumeration has in code.
std::string CodeName(const google::protobuf::EnumDescriptor* desc) {
  if (desc->containing_type() == nullptr) return desc->name();
  return desc->containing_type()->name() + "_" + desc->name();
}

template <class E>
utils::Result<std::string> MarshalTextOf(E value) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  const auto* v = desc->FindValueByNumber(static_cast<int>(value));
  if (v == nullptr) {
    return utils::Error::New("Invalid " + CodeName(desc) + " value: " +
                             std::to_string(static_cast<int>(value)));
  }
  return v->name();
}

template <class E>
utils::Error UnmarshalTextOf(std::string_view text, E* out) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  const auto* v = desc->FindValueByName(utils::ToUpperASCII(text));
  if (v == nullptr) return utils::Error::New("Invalid " + CodeName(desc) + ": " + std::string(text));
  *out = static_cast<E>(v->number());
  return {};
}

}  // namespace

std::string EnumString(const google::protobuf::EnumDescriptor* desc, int number) {
  const auto* v = desc->FindValueByNumber(number);
  if (v == nullptr) return std::to_string(number);
  return v->name();
}

#define VESK_API_ENUM_TEXT(E)                                                                \
  utils::Result<std::string> MarshalText(E value) { return MarshalTextOf(value); }          \
  utils::Error UnmarshalText(std::string_view text, E* out) { return UnmarshalTextOf(text, out); }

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
