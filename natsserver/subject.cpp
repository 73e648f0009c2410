/*
 * Checks, matches and quotes NATS subjects without keeping any state between calls. The two
 * validity checks share one token scanner and differ only in whether a token that is just a
 * wildcard passes. Matching walks pattern and subject side by side, one token per round, and
 * validates neither, so it relies on both having been checked before. Quoting stands apart: it
 * takes arbitrary bytes, valid subject or not.
 */
#include "natsserver/subject.h"

#include <cstdint>

namespace vesk::natsserver {
namespace {

bool ValidTokens(std::string_view subject, bool allow_wildcards) {
  if (subject.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = subject.find('.', start);
    std::string_view tok = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty token anywhere: for "a." the second round starts at 2, the end of the
    // string, and gets an empty view.
    if (tok.empty()) return false;
    for (char c : tok)
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') return false;
    // A wildcard counts only as a whole token, so "f*o" passes even as a literal subject.
    if (tok == "*" || tok == ">") {
      if (!allow_wildcards) return false;
      if (tok == ">" && dot != std::string_view::npos) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Length of the valid UTF-8 sequence at the front of `s` (0: invalid) and
// its code point.
size_t DecodeUtf8(std::string_view s, uint32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms. ASCII
  // gives 0 as well, so the caller handles it first; `s` must not be empty.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  // Keeps the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9
  // gives 3, then 3 << 6 | 0x29 = 0xE9.
  cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates, which have the right bit pattern
  // but are not valid UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Code points written as escapes: controls, spaces other than ASCII's and
// invisible format characters.
bool Unprintable(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s.substr(i), cp);
    // Only one byte is consumed, so a valid sequence right after a bad byte is still recognised.
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (Unprintable(cp)) {
      out += cp > 0xFFFF ? "\\U" : "\\u";
      for (int shift = cp > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool IsValidSubject(std::string_view subject) { return ValidTokens(subject, true); }

bool IsValidLiteralSubject(std::string_view subject) { return ValidTokens(subject, false); }

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  size_t pi = 0, si = 0;
  while (true) {
    size_t pd = pattern.find('.', pi);
    size_t sd = subject.find('.', si);
    std::string_view pt = pattern.substr(pi, pd == std::string_view::npos ? std::string_view::npos : pd - pi);
    std::string_view st = subject.substr(si, sd == std::string_view::npos ? std::string_view::npos : sd - si);
    if (pt == ">") return true;
    if (pt != "*" && pt != st) return false;
    // Both must run out together. "a.>" against "a" ends here with a token left in the pattern
    // only, so ">" never matches zero tokens.
    if (pd == std::string_view::npos || sd == std::string_view::npos) return pd == sd;
    pi = pd + 1;
    si = sd + 1;
  }
}

}  // namespace vesk::natsserver
