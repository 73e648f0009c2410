#pragma once
// Checksum: the CRC-32C (Castagnoli) that protects an event. Update chains
// finished values, so feeding pieces one after another equals feeding their
// concatenation once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::api {

class UUID;

class Checksum {
 public:
  constexpr Checksum() = default;
  constexpr explicit Checksum(uint32_t v) : v_(v) {}

  // The CRC-32C of everything fed so far followed by these bytes.
  Checksum Update(std::string_view bytes) const;
  Checksum Update(std::span<const uint8_t> bytes) const;
  constexpr uint32_t AsUint32() const { return v_; }

  friend constexpr bool operator==(Checksum a, Checksum b) { return a.v_ == b.v_; }

 private:
  uint32_t v_ = 0;
};

// The start of an event's checksum: its 16 UUID bytes followed by its type
// text; the items are fed after it in order.
Checksum EventChecksum(const UUID& id, std::string_view type);

namespace crc32c {

// Finished CRC-32C of `crc`'s data followed by n bytes at p (0 to start),
// on the fastest path the processor offers.
uint32_t Extend(uint32_t crc, const void* p, size_t n);
// The same on the table path only (slicing by 8).
uint32_t ExtendTable(uint32_t crc, const void* p, size_t n);
// True when Extend uses the processor's crc32 instruction.
bool HardwareAvailable();

}  // namespace crc32c

}  // namespace vesk::api
