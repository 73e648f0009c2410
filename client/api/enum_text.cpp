#include "client/api/enum_text.h"

#include <string>


namespace vesk::api {

namespace {

// "Account_Status" for the nested vesk.Account.Status, "LogLevel" for a
// file-level enumeration: the name the enumeration has in code.
std::string CodeName(const google::protobuf::EnumDescriptor* desc) {
  if (desc->containing_type() == nullptr) return desc->name();
  return desc->containing_type()->name() + "_" + desc->name();
}

// Upper case as far as it can reach a schema name: ASCII letters, and the
// two non-ASCII letters whose upper case is ASCII (dotless i and long s).
// Every other letter stays non-ASCII when upper-cased and matches nothing.
std::string UpperForNames(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      out.push_back('I');  // U+0131
      ++i;
    } else if (c == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      out.push_back('S');  // U+017F
      ++i;
    } else {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    }
  }
  return out;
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
  const auto* v = desc->FindValueByName(UpperForNames(text));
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
