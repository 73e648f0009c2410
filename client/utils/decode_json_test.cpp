/*
 * Checks DecodeJSON with callbacks that drive the reader by hand, once on a complete object and
 * once on a truncated one.
 */
#include "client/utils/decode_json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vesk::client::utils {
namespace {

TEST(DecodeJSON, TheRecordReadsItselfFromTheWholeInput) {
  std::istringstream in(R"({"name": "x", "n": 3})");
  std::string name;
  uint64_t n = 0;
  auto err = DecodeJSON(in, [&](JSONReader& r) {
    r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
      if (key == "name") {
        name = rr.ReadString();
      } else {
        n = rr.ReadUint64();
      }
      return true;
    });
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(name, "x");
  EXPECT_EQ(n, 3u);
}

// The input ends after the colon, so Skip finds no value there and the error it records must come
// back.
TEST(DecodeJSON, ReturnsTheReadersError) {
  std::istringstream in(R"({"name": )");
  auto err = DecodeJSON(in, [&](JSONReader& r) { r.Skip(); });
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace vesk::client::utils
