/*
 * Checks the text forms of ItemEncoding in both directions, including values without a name and
 * input that must be refused.
 */
#include "client/api/item_encoding.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

TEST(ItemEncoding, TextForms) {
  struct Case {
    ItemEncoding e;
    std::string str, text;
  };
  const Case cases[] = {
      {ItemBinary, "ItemBinary", "binary"},
      {ItemText, "ItemText", "text"},
      {ItemJSON, "ItemJSON", "json"},
      {ItemEncoding(7), "ItemEncoding(7)", "encoding(7)"},
      {ItemEncoding(-1), "ItemEncoding(-1)", "encoding(-1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.String(), c.str);
    EXPECT_EQ(c.e.MarshalText(), c.text);
  }
}

TEST(ItemEncoding, UnmarshalText) {
  struct Case {
    std::string in;
    ItemEncoding want;
  };
  const Case good[] = {
      {"binary", ItemBinary}, {"BINARY", ItemBinary}, {"Text", ItemText}, {"tExT", ItemText},
      {"JSON", ItemJSON},     {"Json", ItemJSON},     {"json", ItemJSON},
      {"j\xc5\xbfon", ItemJSON},  // U+017F folds to s
  };
  for (const auto& c : good) {
    // Starts from 5, which no name maps to, so a match has to store its value to pass.
    ItemEncoding e(5);
    ASSERT_FALSE(e.UnmarshalText(c.in)) << c.in;
    EXPECT_EQ(e, c.want) << c.in;
  }
  // Covers surrounding spaces, empty input, a longer word, a mere prefix and a byte that is not
  // UTF-8.
  for (std::string in : {" json", "json ", "", "jsonx", "bin", "js\xffn"}) {
    ItemEncoding e = ItemText;
    auto err = e.UnmarshalText(in);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), "Invalid ItemEncoding: '" + in + "'");
    EXPECT_EQ(e, ItemText);
  }
}

}  // namespace
}  // namespace vesk::api
