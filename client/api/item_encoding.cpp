#include "client/api/item_encoding.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace vesk::api {

namespace {

// Simple case folding of one code point, as far as the three names need:
// ASCII letters, and U+017F (long s) which folds to "s".
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';  // Kelvin sign
  return r;
}

// Next code point of s at i, or U+FFFD for a byte that does not decode.
char32_t NextRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size() || !utils::ValidUTF8(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  char32_t r = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return r;
}

bool EqualFold(std::string_view input, std::string_view word) {
  size_t i = 0;
  size_t w = 0;
  while (i < input.size() && w < word.size()) {
    if (Fold(NextRune(input, i)) != Fold(static_cast<unsigned char>(word[w++]))) return false;
  }
  return i == input.size() && w == word.size();
}

}  // namespace

std::string ItemEncoding::String() const {
  switch (v_) {
    case 0:
      return "ItemBinary";
    case 1:
      return "ItemText";
    case 2:
      return "ItemJSON";
    default:
      return fmt::format("ItemEncoding({})", v_);
  }
}

std::string ItemEncoding::MarshalText() const { return utils::ToLowerASCII(String().substr(4)); }

utils::Error ItemEncoding::UnmarshalText(std::string_view text) {
  static constexpr std::pair<std::string_view, int32_t> kNames[] = {{"Binary", 0}, {"Text", 1}, {"JSON", 2}};
  for (const auto& [name, value] : kNames) {
    if (EqualFold(text, name)) {
      v_ = value;
      return {};
    }
  }
  return utils::Error::New(fmt::format("Invalid ItemEncoding: '{}'", text));
}

}  // namespace vesk::api
