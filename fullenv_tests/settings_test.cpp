/*
 * Checks the dotted lookup and the in-place setting of raw settings, the choice of the database
 * DSN, and the finding of passwords in a DSN. The mapping tests parse small YAML texts and compare
 * scalars through the Text helper, which turns errors and missing values into marked strings. The
 * DSN test changes one FullEnv and the process environment step by step, so the order of its lines
 * matters.
 */
#include "fullenv_tests/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fullenv_tests/fullenv.h"

namespace vesk::fullenv {
namespace {

RawSettings Parse(const std::string& yaml) {
  auto s = ParseRawSettings(yaml);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : RawValue::Map();
}

std::string Text(const RawSettings& s, const std::string& key) {
  auto v = mapSliceGet(s, key);
  if (!v.ok()) return "<" + v.error().message() + ">";
  if (!*v) return "<none>";
  return (*v)->scalar;
}

TEST(MapSlice, GetByExactKeyThenThroughTheDots) {
  auto s = Parse("a.b: exact\na:\n  b: nested\n  c:\n    d: deep\nn: 3\n");
  EXPECT_EQ(Text(s, "a.b"), "exact");
  EXPECT_EQ(Text(s, "a.c.d"), "deep");
  // n is an integer, so there is nothing to descend into, and that counts as absent.
  EXPECT_EQ(Text(s, "n.x"), "<none>");
  EXPECT_EQ(Text(s, "zz"), "<none>");
  EXPECT_EQ(Text(Parse("1: x\n"), "a"), "<key is not a string>");
}

TEST(MapSlice, SetInPlaceOrAppended) {
  auto s = Parse("nats:\n  port: 4222\ndatabase:\n  dsn: old\n  max: 2\nlast: x\n");
  ASSERT_FALSE(mapSliceSet(s, "database.dsn", RawValue::Text("new")));
  EXPECT_EQ(Text(s, "database.dsn"), "new");
  ASSERT_EQ(s.items.size(), 3u);
  // The parent mapping must keep its place between nats and last, and dsn its place before max.
  EXPECT_EQ(s.items[1].value.items[0].key.scalar, "dsn");  // its place kept

  auto t = Parse("nats:\n  port: 4222\n");
  ASSERT_FALSE(mapSliceSet(t, "database.dsn", RawValue::Text("d")));
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[1].key.scalar, "database");
  EXPECT_EQ(Text(t, "database.dsn"), "d");

  auto u = Parse("database: 3\n");
  auto err = mapSliceSet(u, "database.dsn", RawValue::Text("d"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "database is not a rawsettings: integer");
}

TEST(GetDsn, TheOptionThenTheDaemonSettingsThenTheEnvironment) {
  ::setenv("VESK_TEST_POSTGRES_DSN", "Y", 1);
  FullEnv env;
  env.options.Veskd = Parse("database:\n  dsn: X\n");
  EXPECT_EQ(*env.getDsn(), "X");
  env.options.Dsn = "O";
  EXPECT_EQ(*env.getDsn(), "O");
  env.options.Dsn.clear();
  env.options.Veskd = Parse("database:\n  dsn: 5\n");
  // A dsn of the wrong type is an error; the environment variable, still set to Y, is not used
  // instead.
  EXPECT_EQ(env.getDsn().error().message(), "veskd dsn configuration type should be string");
  env.options.Veskd = Parse("database:\n  dsn: \"5\"\n");
  EXPECT_EQ(*env.getDsn(), "5");
  // Without a dsn in the option or the daemon settings, the environment variable decides.
  env.options.Veskd = RawValue::Map();
  EXPECT_EQ(*env.getDsn(), "Y");
  ::setenv("VESK_TEST_POSTGRES_DSN", "", 1);
  EXPECT_EQ(*env.getDsn(), "");
  ::unsetenv("VESK_TEST_POSTGRES_DSN");
  EXPECT_EQ(env.getDsn().error().message(), "need a VESK_TEST_POSTGRES_DSN environment variable");
}

}  // namespace
}  // namespace vesk::fullenv

namespace vesk::fullenv {
namespace {

// A percent-encoded URI password is given twice, as written and decoded: p%40ss and p@ss. Keyword
// values may have spaces around the equals sign, quotes and escaped quotes.
TEST(DsnPasswords, KeywordAndURIForms) {
  struct {
    std::string dsn;
    std::vector<std::string> want;
  } cases[] = {
      {"host=h dbname=d", {}},
      {"host=h password=s3 dbname=d", {"s3"}},
      {"host=h password = 'a b\\'c' dbname=d", {"a b'c"}},
      {"postgres://u:p%40ss@h:5432/d?sslmode=disable", {"p%40ss", "p@ss"}},
      {"postgres://u@h/d?password=q", {"q"}},
      {"postgres://h/d", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dsnPasswords(c.dsn), c.want) << c.dsn;
}

}  // namespace
}  // namespace vesk::fullenv
