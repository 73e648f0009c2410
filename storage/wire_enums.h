#pragma once
// Names of the wire enumerations as the storage forms write them: the
// upper-case name of the value, empty for a value without a name. Only for
// .cpp files: it pulls in the generated schema.
#include <google/protobuf/generated_enum_reflection.h>

#include <optional>
#include <string>
#include <string_view>

#include "client/api/vesk.pb.h"
#include "utils/text.h"

namespace vesk::storage::detail {

template <class E>
std::string WireName(E v) {
  const auto* d = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(static_cast<int>(v));
  return d == nullptr ? std::string() : d->name();
}

// The name without regard to case, as the wire text parse takes it.
template <class E>
std::optional<E> ParseWireName(std::string_view text) {
  const auto* d = google::protobuf::GetEnumDescriptor<E>()->FindValueByName(utils::ToUpperASCII(text));
  if (d == nullptr) return std::nullopt;
  return static_cast<E>(d->number());
}

}  // namespace vesk::storage::detail
