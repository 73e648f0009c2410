/*
 * Computes CRC-32C over byte ranges, with the processor's crc32 instruction where SSE4.2 is
 * present and with lookup tables otherwise. Both raw loops work on the inverted register, and
 * Extend and ExtendTable invert on the way in and out, so a finished value can be passed back in
 * to continue. Checksum wraps that value, and each Update returns a new one.
 */
#include "client/api/checksum.h"

#include <array>
#include <cstring>

#include "client/api/uuid.h"

namespace vesk::api {

namespace crc32c {
namespace {

constexpr uint32_t kPoly = 0x82f63b78;  // Castagnoli, reflected

// crcTable[0] is the byte-at-a-time table; rows 1-7 extend it for slicing
// by 8. Built once, at compile time.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTable() {
  // Row 0 holds the register after one byte: entry 128 shifts down to 1 in seven steps, and the
  // eighth leaves exactly kPoly.
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  // Needs row 0 complete, because any of its entries may be looked up here. Each row advances the
  // one before it by one zero byte.
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
  return t;
}

constexpr auto crcTable = MakeTable();

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host assumed by the slicing below
}

uint32_t TableRaw(uint32_t c, const uint8_t* p, size_t n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = crcTable[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    --n;
  }
  // The register is folded into the first four bytes. The lowest byte still has seven bytes after
  // it and so uses row 7, while the last one uses row 0.
  while (n >= 8) {
    uint64_t v = Load64(p) ^ c;
    c = crcTable[7][v & 0xff] ^ crcTable[6][(v >> 8) & 0xff] ^ crcTable[5][(v >> 16) & 0xff] ^
        crcTable[4][(v >> 24) & 0xff] ^ crcTable[3][(v >> 32) & 0xff] ^ crcTable[2][(v >> 40) & 0xff] ^
        crcTable[1][(v >> 48) & 0xff] ^ crcTable[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = crcTable[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Compiled for SSE4.2 on its own so the rest of the program keeps the
// baseline instruction set; only called after the run-time check.
__attribute__((target("sse4.2"))) uint32_t HardwareRaw(uint32_t c, const uint8_t* p, size_t n) {
  // Single bytes up to an 8-byte boundary, so the wide loop reads aligned words; the split does
  // not change the result.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = __builtin_ia32_crc32qi(c, *p++);
    --n;
  }
  uint64_t c64 = c;
  while (n >= 8) {
    c64 = __builtin_ia32_crc32di(c64, Load64(p));
    p += 8;
    n -= 8;
  }
  c = static_cast<uint32_t>(c64);
  while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#endif

}  // namespace

bool HardwareAvailable() {
#if defined(__x86_64__)
  static const bool available = DetectHardware();
  return available;
#else
  return false;
#endif
}

uint32_t Extend(uint32_t crc, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
#if defined(__x86_64__)
  // For crc 0 the register starts as all ones; for n 0 the two inversions cancel and crc comes
  // back unchanged.
  if (HardwareAvailable()) return ~HardwareRaw(~crc, b, n);
#endif
  return ~TableRaw(~crc, b, n);
}

uint32_t ExtendTable(uint32_t crc, const void* p, size_t n) {
  return ~TableRaw(~crc, static_cast<const uint8_t*>(p), n);
}

}  // namespace crc32c

Checksum Checksum::Update(std::string_view bytes) const {
  return Checksum(crc32c::Extend(v_, bytes.data(), bytes.size()));
}

Checksum Checksum::Update(std::span<const uint8_t> bytes) const {
  return Checksum(crc32c::Extend(v_, bytes.data(), bytes.size()));
}

Checksum EventChecksum(const UUID& id, std::string_view type) {
  return Checksum().Update(std::span<const uint8_t>(id.bytes())).Update(type);
}

}  // namespace vesk::api
