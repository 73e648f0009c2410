#pragma once
// ItemEncoding: how the JSON forms of envelopes show an event's items.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::api {

class ItemEncoding {
 public:
  constexpr ItemEncoding() = default;
  constexpr explicit ItemEncoding(int32_t v) : v_(v) {}
  // Usable in switch statements and comparisons with the constants.
  constexpr operator int32_t() const { return v_; }  // NOLINT: implicit by design

  // "ItemBinary", "ItemText", "ItemJSON"; "ItemEncoding(<n>)" otherwise.
  std::string String() const;
  // String without its first four characters, in lower case: "binary".
  std::string MarshalText() const;
  // Case-insensitive match of the whole input with "Binary", "Text",
  // "JSON"; no match fails with "Invalid ItemEncoding: '<input>'" and
  // leaves the value unchanged.
  utils::Error UnmarshalText(std::string_view text);

 private:
  int32_t v_ = 0;
};

inline constexpr ItemEncoding ItemBinary{0};  // standard base64
inline constexpr ItemEncoding ItemText{1};    // the UTF-8 text
inline constexpr ItemEncoding ItemJSON{2};    // the item inserted as raw JSON

}  // namespace vesk::api
