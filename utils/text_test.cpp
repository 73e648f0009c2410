/*
 * Compares the text helpers with fixed results, mainly at their edges: empty input, bad UTF-8 and
 * unprintable runes.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

namespace vesk::utils {
namespace {

TEST(Text, QuoteLikeGo) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01", R"("\n\t\x01")"},
      {"\xff", R"("\xff")"},
      {"héllo", "\"héllo\""},
      {"\u2028", R"("\u2028")"},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Text, ListsAndHexAndSplit) {
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(HexLower(std::string("\x0a\xff", 2)), "0aff");
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(EqualFoldASCII("Json", "JSON"));
  // C3 announces a second byte that is not there.
  EXPECT_FALSE(ValidUTF8("\xc3"));
}

}  // namespace
}  // namespace vesk::utils
