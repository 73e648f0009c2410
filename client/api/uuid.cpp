/*
 * Converts 16-byte UUIDs to and from text, JSON strings and raw bytes, and generates random ones.
 * Text parsing goes through SetString and byte parsing through Unmarshal; the free functions
 * around them differ in reporting failure by an error result, an exception or a zero UUID.
 */
#include "client/api/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::api {

const utils::Error ErrInvalidUUID = utils::Error::New("Invalid UUID");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0-15 for a hexadecimal digit, -1 otherwise.
inline int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

utils::Error ParseFailure(const char* what, size_t scanned, size_t written, size_t length) {
  return utils::Error::New(fmt::format("invalid UUID: {} (scanned characters: {}, written bytes: {}, string length: {})",
                                       what, scanned, written, length));
}

}  // namespace

std::string UUID::String() const {
  std::string out(36, '-');
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Byte 4 arrives with o at 8, so the step to 9 leaves the prefilled hyphen in place; the
    // others stay at 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // keep the hyphen
    out[o++] = kHex[b_[i] >> 4];
    out[o++] = kHex[b_[i] & 0x0f];
  }
  return out;
}

std::string UUID::MarshalJSON() const {
  std::string out;
  out.reserve(38);
  out += '"';
  out += String();
  out += '"';
  return out;
}

// Skips non-hexadecimal characters between byte pairs, so hyphens and braces are optional, but a
// pair must not be split: "6b-a7" reads as two bytes, "6-b" fails. A failure may leave leading
// bytes already overwritten.
utils::Error UUID::SetString(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t pos = 0;
  size_t written = 0;
  while (pos < n) {
    int hi = HexValue(s[pos]);
    if (hi < 0) {
      ++pos;
      continue;
    }
    // Must come before the write below, which would otherwise run past the 16-byte array.
    if (written == 16) return ParseFailure("too many bytes", pos, written, n);
    if (pos + 1 == n) return ParseFailure("too few bytes", pos, written, n);
    int lo = HexValue(s[pos + 1]);
    if (lo < 0) return ParseFailure("uneven hexadecimal bytes", pos, written, n);
    b_[written++] = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  if (written != 16) return ParseFailure("too few bytes", pos, written, n);
  return {};
}

utils::Error UUID::UnmarshalJSON(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.front() != '"' || bytes.back() != '"') {
    return utils::Error::New("invalid UUID: invalid JSON string");
  }
  return SetString(bytes.substr(1, bytes.size() - 2));
}

std::string UUID::ToBytes() const {
  // Zero becomes an empty string, which Unmarshal turns back into zero.
  if (IsZero()) return {};
  return Marshal();
}

utils::Result<size_t> UUID::MarshalTo(std::span<uint8_t> buf) const {
  if (buf.size() < b_.size()) {
    return utils::Error::New(fmt::format("invalid UUID: buffer of {} bytes is too short", buf.size()));
  }
  std::memcpy(buf.data(), b_.data(), b_.size());
  return b_.size();
}

utils::Error UUID::Unmarshal(std::string_view bytes) {
  if (bytes.empty()) {
    SetZero();
    return {};
  }
  if (bytes.size() != b_.size()) return ErrInvalidUUID;
  std::memcpy(b_.data(), bytes.data(), b_.size());
  return {};
}

std::vector<std::string> UUIDSlice::ToBytes() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& u : *this) out.push_back(u.ToBytes());
  return out;
}

utils::Result<UUID> UUIDFromBytes(std::string_view bytes) {
  UUID u;
  if (auto err = u.Unmarshal(bytes)) return err;
  return u;
}

UUID MustUUIDFromBytes(std::string_view bytes) {
  UUID u;
  if (auto err = u.Unmarshal(bytes)) throw utils::Exception(err);
  return u;
}

utils::Result<UUID> UUIDFromString(std::string_view text) {
  UUID u;
  if (auto err = u.SetString(text)) return err;
  return u;
}

UUID MustUUIDFromString(std::string_view text) {
  UUID u;
  if (auto err = u.SetString(text)) throw utils::Exception(err);
  return u;
}

UUID MaybeUUIDFromString(std::string_view text) {
  UUID u;
  // An error converts to true; a fresh value is returned because u may be partly filled.
  if (u.SetString(text)) return UUID();
  return u;
}

utils::Result<UUID> UUIDV4() {
  UUID u;
  auto& b = u.bytes();
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the bytes already received.
    ssize_t r = getrandom(b.data() + got, b.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return utils::Error::New(fmt::format("could not read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  // Sets version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xff
  // becomes 0x4f and 0xbf respectively.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace vesk::api
