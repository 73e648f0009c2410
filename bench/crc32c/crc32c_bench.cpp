// CRC-32C throughput: the checksum path the validators use (processor
// instruction where present) beside a plain byte-at-a-time table measured
// in the same run. Goal: the checksum path at least 5x the plain table.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "client/api/checksum.h"

namespace {

// The Castagnoli polynomial in bit-reversed form, so the code that uses it shifts right and tests
// the low bit.
constexpr uint32_t kPoly = 0x82f63b78;

std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // For i = 128, seven plain shifts bring the set bit down to 1 and the eighth step XORs the
    // polynomial into 0, so t[128] equals kPoly.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

const std::array<uint32_t, 256> kTable = MakeTable();

uint32_t PlainTable(uint32_t crc, const char* p, size_t n) {
  // Inverting on entry and on return lets a result be passed back in as crc to continue over the
  // next piece; empty input returns crc unchanged.
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ static_cast<uint8_t>(p[i])) & 0xff] ^ (c >> 8);
  return ~c;
}

// Feeds the buffer in pieces of `piece` bytes for about `seconds`; GB/s.
template <class F>
double Measure(const std::string& buf, size_t piece, double seconds, F&& f, uint32_t& sink) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  uint64_t bytes = 0;
  double elapsed = 0;
  uint32_t c = 0;
  do {
    // The checksum carries over from piece to piece and pass to pass, so each call depends on the
    // one before. A tail shorter than piece is skipped and not counted below; piece must not be
    // zero.
    for (size_t off = 0; off + piece <= buf.size(); off += piece) c = f(c, buf.data() + off, piece);
    bytes += buf.size() / piece * piece;
    // The clock is read once per pass over the buffer, so short pieces do not pay for it and at
    // least one pass runs.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  // Keeps the results in use, so that the compiler cannot drop the measured work.
  sink ^= c;
  return static_cast<double>(bytes) / elapsed / 1e9;
}

}  // namespace

int main() {
  std::string buf(1 << 20, '\0');
  std::mt19937 rng(1);
  for (auto& ch : buf) ch = static_cast<char>(rng());

  auto checksum = [](uint32_t c, const char* p, size_t n) {
    return vesk::api::Checksum(c).Update(std::string_view(p, n)).AsUint32();
  };
  auto sliced = [](uint32_t c, const char* p, size_t n) { return vesk::api::crc32c::ExtendTable(c, p, n); };

  // 0xE3069283 is the standard CRC-32C check value for these nine digits.
  if (checksum(0, "123456789", 9) != 0xE3069283u || PlainTable(0, "123456789", 9) != 0xE3069283u) {
    std::printf("crc32c check value mismatch\n");
    return 1;
  }

  uint32_t sink = 0;
  std::printf("crc32c hardware instruction: %s\n", vesk::api::crc32c::HardwareAvailable() ? "yes" : "no");
  for (size_t piece : {size_t(1) << 20, size_t(4096), size_t(64)}) {
    double plain = Measure(buf, piece, 0.3, PlainTable, sink);
    double slice8 = Measure(buf, piece, 0.3, sliced, sink);
    double fast = Measure(buf, piece, 0.3, checksum, sink);
    std::printf("crc32c piece=%zu plain_table=%.2f GB/s slicing8_table=%.2f GB/s checksum=%.2f GB/s ratio=%.1fx\n",
                piece, plain, slice8, fast, fast / plain);
  }
  // The ratio does not affect the exit status.
  std::printf("crc32c goal: checksum >= 5x plain_table (sink %u)\n", sink & 1);
  return 0;
}
