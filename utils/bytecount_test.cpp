#include "utils/bytecount.h"

#include <gtest/gtest.h>

namespace vesk::utils {
namespace {

TEST(ByteCount, BinaryUnits) {
  struct {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // the unit comes from whole division
      {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountBinaryUInt64(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace vesk::utils
