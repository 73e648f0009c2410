/*
 * Checks the checksum against fixed values, then checks that splitting the input or changing the
 * code path leaves the result alone. The event test ties the identifier and type prefix to the
 * same chaining.
 */
#include "client/api/checksum.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "client/api/uuid.h"

namespace vesk::api {
namespace {

TEST(Checksum, CheckValues) {
  struct Case {
    std::string in;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xE3069283},
      {"a", 0xC1D04330},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checksum().Update(c.in).AsUint32(), c.want) << c.in;
    // Extend may pick the instruction, so the table path is checked by name as well.
    EXPECT_EQ(crc32c::ExtendTable(0, c.in.data(), c.in.size()), c.want) << c.in;
  }
}

TEST(Checksum, ChainingEqualsConcatenation) {
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over and again.";
  const Checksum whole = Checksum().Update(text);
  // The cut runs up to and including size(), so the first and last rounds have an empty piece at
  // one end.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Checksum parts = Checksum().Update(text.substr(0, cut)).Update("").Update(text.substr(cut));
    EXPECT_EQ(parts, whole) << cut;
  }
}

// The processor path and the table path agree on every length and
// alignment, so either may serve.
TEST(Checksum, HardwareAndTableAgree) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::string buf(4096 + 16, '\0');
  for (auto& c : buf) c = static_cast<char>(rng());
  // Offsets 0 to 8 meet every alignment modulo 8; the 16 spare bytes keep offset 8 with length
  // 4096 inside the buffer.
  for (size_t off = 0; off < 9; ++off) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 63u, 64u, 1000u, 4096u}) {
      uint32_t seed = rng();
      EXPECT_EQ(crc32c::Extend(seed, buf.data() + off, len), crc32c::ExtendTable(seed, buf.data() + off, len))
          << off << " " << len;
    }
  }
}

TEST(Checksum, EventChecksum) {
  UUID id = MustUUIDFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  Checksum start = EventChecksum(id, "order.created");
  EXPECT_EQ(start, Checksum().Update(id.Marshal() + "order.created"));
  EXPECT_EQ(start.Update("hello").Update("world").AsUint32(), 2901184282u);
}

}  // namespace
}  // namespace vesk::api
