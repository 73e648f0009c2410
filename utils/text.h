#pragma once
// Text helpers for the system's quoted messages: Go-style "%q" quoting,
// "%v" of lists, lower-case hexadecimal.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::utils {

// Double-quoted with Go escapes (\a \b \f \n \r \t \v \\ \", \xNN for bad
// UTF-8 and control bytes, \uNNNN/\UNNNNNNNN for unprintable runes).
std::string Quote(std::string_view s);

// "[a b c]": the elements joined by single blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& items);

// Lower-case hexadecimal of bytes, no separators.
std::string HexLower(std::span<const uint8_t> bytes);
inline std::string HexLower(std::string_view bytes) {
  return HexLower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUTF8(std::string& out, char32_t cp);
// The value of a hexadecimal digit of either case; -1 for anything else.
int HexDigitValue(char c);

// ASCII case helpers.

std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Splits on every occurrence of sep (Go strings.Split: "" gives [""]).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string_view TrimSpace(std::string_view s);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace vesk::utils
