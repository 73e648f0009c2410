#pragma once
// UUID: the 16-byte identifier of accounts, actors, envelopes, events,
// processes and pipelines, with every form it travels in: bytes fields
// (the nil UUID as no bytes), 36-character text, JSON strings.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vesk::api {

// "Invalid UUID": a bytes field of a length other than 0 or 16.
extern const utils::Error ErrInvalidUUID;

class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& b) : b_(b) {}

  // The 36-character text form, lower-case 8-4-4-4-12.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // The text form inside double quotes (38 bytes).
  std::string MarshalJSON() const;

  // Lenient text parser: skips every byte that is not a hexadecimal digit
  // and needs exactly 16 digit pairs. On failure the receiver holds the
  // bytes decoded so far.
  utils::Error SetString(std::string_view text);
  utils::Error ReadBytes(std::string_view bytes) { return SetString(bytes); }
  utils::Error UnmarshalText(std::string_view bytes) { return SetString(bytes); }
  // Needs a double-quoted text; a JSON null is refused too.
  utils::Error UnmarshalJSON(std::string_view bytes);

  // The value of a bytes field: no bytes for the nil UUID.
  std::string ToBytes() const;
  // Always the 16 bytes, the nil UUID included.
  std::string Marshal() const { return std::string(reinterpret_cast<const char*>(b_.data()), b_.size()); }
  // Copies the 16 bytes to the front of buf; a shorter buffer is refused.
  utils::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  // No bytes: nil; 16 bytes: those; otherwise ErrInvalidUUID and the
  // receiver keeps its value.
  utils::Error Unmarshal(std::string_view bytes);

  static constexpr size_t Size() { return 16; }
  bool IsZero() const { return b_ == Bytes{}; }
  void SetZero() { b_ = Bytes{}; }
  bool Equal(const UUID& o) const { return b_ == o.b_; }
  // Unsigned byte-by-byte comparison: -1, 0 or 1.
  int Compare(const UUID& o) const {
    int c = std::memcmp(b_.data(), o.b_.data(), b_.size());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  const Bytes& bytes() const { return b_; }
  Bytes& bytes() { return b_; }

  friend bool operator==(const UUID& a, const UUID& b) { return a.b_ == b.b_; }
  friend std::strong_ordering operator<=>(const UUID& a, const UUID& b) { return a.Compare(b) <=> 0; }

 private:
  Bytes b_{};
};

// An ordered, sortable list of UUIDs.
class UUIDSlice : public std::vector<UUID> {
 public:
  using std::vector<UUID>::vector;
  size_t Len() const { return size(); }
  // Text order, which is byte order.
  bool Less(size_t i, size_t j) const { return (*this)[i].Compare((*this)[j]) < 0; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Each element's ToBytes, in order.
  std::vector<std::string> ToBytes() const;
};

utils::Result<UUID> UUIDFromBytes(std::string_view bytes);
// Raises "Invalid UUID" (a utils::Exception carrying ErrInvalidUUID).
UUID MustUUIDFromBytes(std::string_view bytes);

// Any range of byte strings (a repeated bytes field, a vector); the first
// element of a wrong length ends the conversion with "Invalid UUID".
template <class Range>
utils::Result<UUIDSlice> UUIDSliceFromBytesList(const Range& list) {
  UUIDSlice out;
  for (const auto& b : list) {
    auto u = UUIDFromBytes(std::string_view(b));
    if (!u.ok()) return u.error();
    out.push_back(*u);
  }
  return out;
}
template <class Range>
UUIDSlice MustUUIDSliceFromBytesList(const Range& list) {
  UUIDSlice out;
  for (const auto& b : list) out.push_back(MustUUIDFromBytes(std::string_view(b)));
  return out;
}

utils::Result<UUID> UUIDFromString(std::string_view text);
// Raises the parser's error.
UUID MustUUIDFromString(std::string_view text);
// The nil UUID when the text does not parse.
UUID MaybeUUIDFromString(std::string_view text);

// A random version-4 UUID from the system's secure random source.
utils::Result<UUID> UUIDV4();

}  // namespace vesk::api

template <>
struct std::hash<vesk::api::UUID> {
  size_t operator()(const vesk::api::UUID& u) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, u.bytes().data(), 8);
    std::memcpy(&b, u.bytes().data() + 8, 8);
    return std::hash<uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};
