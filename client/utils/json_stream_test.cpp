/*
 * Compares the exact bytes the stream and its member helpers produce, compact and indented.
 * Writers hold a reference to the stream, so nested values append to one buffer and share its
 * indentation level and error. Several tests therefore also check that the level is back at 0
 * after End, since a level left raised would shift whatever is written next. The rest covers the
 * sticky error, cutting the buffer back and string escaping.
 */
#include "client/utils/json_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/utils/json_stream_helpers.h"

namespace vesk::client::utils {
namespace {

// Deriving from JSONStreamMarshaler lets WriteVal and JSONStreamWriteArray call the record
// directly, with no codec.
struct Pair : JSONStreamMarshaler {
  uint64_t a = 0;
  bool b = false;
  bool fail = false;
  void MarshalJSONStream(JSONStream& s) const override {
    JSONStreamObject o(s);
    if (a != 0) o.Uint64("a", a);
    o.OEBool("b", b);
    // Set before End, so a failing record still closes its own brace.
    if (fail) s.SetError(vesk::utils::Error::New("record failed"));
    o.End();
  }
};

TEST(JSONStreamObject, SkippedFieldsGiveEmptyObjectAlsoIndented) {
  // With every field skipped no bracket is opened and the level never rises, so both steps must
  // give the same two bytes.
  for (int step : {0, 2}) {
    JSONStream s(step);
    JSONStreamObject o(s);
    o.OEBool("x", false);
    o.TimeOE("t", vesk::utils::Time());
    o.End();
    EXPECT_EQ(s.Buffer(), "{}") << "step " << step;
    EXPECT_EQ(s.Indention(), 0);
  }
}

TEST(JSONStreamObject, CompactAndIndentedBytes) {
  auto write = [](JSONStream& s) {
    JSONStreamObject o(s);
    o.OEBool("skipped", false);  // a skipped first field leaves no comma
    o.Uint64("a", 1);
    o.Bool("b", true);
    o.End();
  };
  JSONStream compact;
  write(compact);
  EXPECT_EQ(compact.Buffer(), R"({"a":1,"b":true})");

  JSONStream indented(2);
  write(indented);
  // The members are written at level 2. The closing brace gets 2 - 2 = 0 blanks, and the blank
  // after each colon appears because the level is above 0.
  EXPECT_EQ(indented.Buffer(), "{\n  \"a\": 1,\n  \"b\": true\n}");
  EXPECT_EQ(indented.Indention(), 0);
}

TEST(JSONStreamObject, NestedValuesSitOneStepDeeper) {
  JSONStream s(2);
  JSONStreamObject o(s);
  Pair p;
  p.a = 7;
  // The outer object has raised the level to 2, so the members of p sit at 4 and its brace returns
  // to 2.
  o.Val("p", p);
  o.StringList("l", std::vector<std::string>{"x", "y"});
  o.StringList("e", std::vector<std::string>{});
  o.End();
  EXPECT_EQ(s.Buffer(),
            "{\n  \"p\": {\n    \"a\": 7\n  },\n  \"l\": [\n    \"x\",\n    \"y\"\n  ],\n  \"e\": []\n}");
  EXPECT_EQ(s.Indention(), 0);
}

TEST(JSONStreamObject, ScalarsAndGeneralEncoder) {
  JSONStream s;
  JSONStreamObject o(s);
  o.String("s", "a\"b\\c\n\x01");
  o.Uint32("u32", 4294967295u);
  o.Uint("u", 12);
  o.Val("i", -3);
  o.Val("m", std::map<std::string, int>{{"k", 1}});
  o.Val("v", std::vector<std::string>{});
  // Raw text is not reformatted, so its inner blank survives in compact output.
  o.Val("raw", RawJSON{"[1, 2]"});
  o.End();
  EXPECT_EQ(s.Buffer(),
            R"({"s":"a\"b\\c\n\u0001","u32":4294967295,"u":12,"i":-3,"m":{"k":1},"v":[],"raw":[1, 2]})");
}

TEST(JSONStreamObject, TimeInItsOwnZoneWholeSeconds) {
  struct Case {
    vesk::utils::Time t;
    std::string want;
  };
  const int64_t sec = 1700000000;  // 2023-11-14T22:13:20Z
  // The third argument is the zone offset in seconds: 7200 moves 22:13:20 to 00:13:20 on the next
  // day. The 999000000 nanoseconds are cut off, not rounded up to :21.
  std::vector<Case> cases = {
      {vesk::utils::Time::FromUnix(sec, 0, 0), "2023-11-14T22:13:20Z"},
      {vesk::utils::Time::FromUnix(sec, 0, 7200), "2023-11-15T00:13:20+02:00"},
      {vesk::utils::Time::FromUnix(sec, 999000000, 0), "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    JSONStream s;
    JSONStreamObject o(s);
    o.Time("t", c.t);
    o.End();
    EXPECT_EQ(s.Buffer(), "{\"t\":\"" + c.want + "\"}");
  }
}

TEST(JSONStreamArray, EmptyAndMembers) {
  for (int step : {0, 2}) {
    JSONStream s(step);
    JSONStreamArray a(s);
    a.End();
    EXPECT_EQ(s.Buffer(), "[]");
  }
  JSONStream s(2);
  JSONStreamArray a(s);
  a.String("x");
  a.Val(3);
  a.End();
  EXPECT_EQ(s.Buffer(), "[\n  \"x\",\n  3\n]");
}

TEST(JSONStreamWriteArray, EmptyListOpensAtOnce) {
  std::vector<Pair> none;
  JSONStream compact;
  JSONStreamWriteArray(compact, none);
  EXPECT_EQ(compact.Buffer(), "[]");
  JSONStream indented(2);
  JSONStreamWriteArray(indented, none);
  // The first line break is written at level 2 and leaves two blanks; the second gets 2 - 2 = 0
  // blanks before the bracket.
  EXPECT_EQ(indented.Buffer(), "[\n  \n]");
  EXPECT_EQ(indented.Indention(), 0);
}

TEST(JSONStreamWriteArray, Records) {
  std::vector<Pair> list(2);
  list[0].a = 1;
  list[1].b = true;
  JSONStream s;
  JSONStreamWriteArray(s, list);
  EXPECT_EQ(s.Buffer(), R"([{"a":1},{"b":true}])");
}

TEST(JSONStreamWriteArray, StopsAfterFailingRecord) {
  std::vector<Pair> list(3);
  list[0].a = 1;
  list[1].a = 2;
  list[1].fail = true;
  list[2].a = 3;
  JSONStream s;
  JSONStreamWriteArray(s, list);
  // The second record is complete, but the array stays open: no comma, third record or closing
  // bracket follows.
  EXPECT_EQ(s.Buffer(), R"([{"a":1},{"a":2})");
  EXPECT_EQ(s.Err().message(), "record failed");
}

TEST(JSONStream, StickyErrorAndCutBack) {
  JSONStream s;
  s.WriteRaw("abc");
  // A caller can note the length before a risky write and cut back to it. Truncate leaves the
  // error alone, so ClearError is a separate step.
  size_t mark = s.Len();
  s.SetError(vesk::utils::Error::New("first"));
  s.SetError(vesk::utils::Error::New("second"));
  s.WriteRaw("def");  // writes go on after an error
  EXPECT_EQ(s.Err().message(), "first");
  s.Truncate(mark);
  s.ClearError();
  EXPECT_FALSE(s.Err());
  EXPECT_EQ(s.Buffer(), "abc");
  s.SetAttachment(42);
  // any_cast needs the exact stored type, here int, and throws for another.
  EXPECT_EQ(std::any_cast<int>(s.Attachment()), 42);
}

TEST(JSONStream, StringEscapingKeepsOutputValidUTF8) {
  JSONStream s;
  // FF can never occur in UTF-8 and becomes EF BF BD, while the valid two-byte é and the
  // characters <>& pass unchanged.
  s.WriteString("é\xFF<>&\t");
  EXPECT_EQ(s.Buffer(), "\"é\xEF\xBF\xBD<>&\\t\"");
}

}  // namespace
}  // namespace vesk::client::utils
