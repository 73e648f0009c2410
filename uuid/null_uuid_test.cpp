/*
 * Checks that the zero UUID, empty text, "null" and a database NULL all mean the same, and that
 * text and bytes read alike. An Error tests true when it holds a failure, so ASSERT_FALSE around a
 * call expects success.
 */
#include "uuid/null_uuid.h"

#include <gtest/gtest.h>

namespace vesk::uuid {
namespace {

const char* const kText = "0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d";

TEST(NullUUID, ZeroIsNull) {
  NullUUID n;
  EXPECT_TRUE(n.IsZero());
  EXPECT_TRUE(n.IsNull());
  EXPECT_EQ(n.String(), "");
  EXPECT_EQ(n.MarshalText(), "");
  EXPECT_FALSE(n.Value().has_value());
}

TEST(NullUUID, TextAndBytes) {
  struct Row {
    std::string in;
    bool ok;
    std::string out;
  };
  // Upper case without dashes is accepted and written back in lower case with dashes, while "null"
  // is matched exactly, so "NULL" is refused.
  const Row rows[] = {
      {"", true, ""},
      {"null", true, ""},
      {kText, true, kText},
      {"0B5D7C3E9A314F5E8D6C1E2F3A4B5C6D", true, kText},
      {"NULL", false, ""},
      {"nope", false, ""},
  };
  for (const auto& r : rows) {
    // Starting from a set identifier shows that "" and "null" really clear it.
    NullUUID n(api::MustUUIDFromString(kText));
    utils::Error err = n.SetString(r.in);
    EXPECT_EQ(!err, r.ok) << r.in;
    if (r.ok) { EXPECT_EQ(n.String(), r.out) << r.in; }
    NullUUID b;
    EXPECT_EQ(!b.UnmarshalText(r.in), r.ok) << r.in;
  }
  NullUUID n;
  ASSERT_FALSE(n.SetString(kText));
  EXPECT_EQ(n.Value(), std::optional<std::string>(kText));
  n.SetNull();
  EXPECT_TRUE(n.IsZero());
}

TEST(NullUUID, Scan) {
  NullUUID n(api::MustUUIDFromString(kText));
  // A default DBValue holds std::monostate, its first alternative, which stands for NULL.
  ASSERT_FALSE(n.Scan(DBValue{}));
  EXPECT_TRUE(n.IsNull());
  ASSERT_FALSE(n.Scan(DBValue{std::string(kText)}));
  EXPECT_EQ(n.String(), kText);
  std::string t = kText;
  ASSERT_FALSE(n.Scan(DBValue{std::vector<uint8_t>(t.begin(), t.end())}));
  EXPECT_EQ(n.String(), kText);
  ASSERT_FALSE(n.Scan(DBValue{std::vector<uint8_t>{'n', 'u', 'l', 'l'}}));
  EXPECT_TRUE(n.IsZero());
  utils::Error err = n.Scan(DBValue{int64_t{7}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("int64"), std::string::npos);
}

}  // namespace
}  // namespace vesk::uuid
