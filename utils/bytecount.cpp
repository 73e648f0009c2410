/*
 * Formats a byte count as short text with a binary unit.
 */
#include "utils/bytecount.h"

#include <fmt/format.h>

namespace vesk::utils {

std::string ByteCountBinaryUInt64(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  uint64_t div = 1024;
  int exp = 0;
  // The largest uint64_t stops at exp 5, the last of the six letters.
  for (uint64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace vesk::utils
