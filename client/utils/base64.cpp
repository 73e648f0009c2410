/*
 * Converts bytes to padded base64 text and back. Encoding takes three bytes at a time into four
 * characters, written straight into space reserved at the end of the caller's string. Decoding
 * gathers six bits per character in an accumulator, emits three bytes per full quantum, and stops
 * with the position of the first problem it meets. Both directions draw on the same alphabet, from
 * which the decode table is built at compile time.
 */
#include "client/utils/base64.h"

#include <array>

#include <fmt/format.h>

namespace vesk::client::utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63, while bytes outside the alphabet keep -1, which
// DecodeBase64 takes as corrupt.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

vesk::utils::Error Corrupt(size_t at) {
  return vesk::utils::Error::New(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

// Appends after whatever `out` already holds. `data` must not point into `out`, as the resize may
// move its buffer.
void AppendBase64(std::string& out, std::string_view data) {
  size_t n = data.size();
  size_t base = out.size();
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters, and empty input
  // gives 0.
  out.resize(base + (n + 2) / 3 * 4);
  char* p = out.data() + base;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (size_t rem = n - i; rem > 0) {
    // The missing low bytes count as zero. A lone 'M' (77) gives sextets 19 and 16, so the output
    // is "TQ==".
    uint32_t v = uint32_t{in[i]} << 16;
    if (rem == 2) v |= uint32_t{in[i + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rem == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

vesk::utils::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;      // sextets in the current quantum
  int pad = 0;       // '=' seen in the current quantum
  size_t quantum_start = 0;
  bool done = false;  // a padded quantum ended the data
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (done) return Corrupt(i);
    // Remembers where the group began, because a group cut short is reported at its start and not
    // at the end of the text.
    if (have == 0 && pad == 0) quantum_start = i;
    if (c == '=') {
      // Padding only in the last two places of a quantum.
      if (have < 2) return Corrupt(i);
      ++pad;
      if (have + pad == 4) {
        // Two sextets hold 12 bits, so dropping 4 leaves one byte; three hold 18, giving two
        // bytes. "TQ==" has acc = 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, 'M'.
        if (have == 2) {
          out.push_back(static_cast<char>(acc >> 4));
        } else {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>(acc >> 2));
        }
        done = true;
        have = 0;
        pad = 0;
      }
      continue;
    }
    // A data character after '=' in the same group, as in "TQ=Q", is refused.
    if (pad > 0) return Corrupt(i);
    int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) return Corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(d);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0 || (pad != 0 && !done)) return Corrupt(have == 0 && pad == 0 ? text.size() : quantum_start);
  return out;
}

}  // namespace vesk::client::utils
