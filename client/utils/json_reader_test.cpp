/*
 * Checks the pull reader, the record helpers built on it and the base64 codec against short
 * literal texts. A test usually builds a reader over one text, makes a top-level read and then
 * looks at Err(), because a failed read itself gives only a zero value. Nested values go through
 * callbacks that receive the same reader, so position and error are shared at every depth. Point
 * and its codec give the record helpers something to read.
 */
#include "client/utils/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/utils/base64.h"
#include "client/utils/json_stream_helpers.h"

namespace vesk::client::utils {

// A small record with a reader, for the generic helpers.
struct Point {
  uint64_t x = 0;
  std::string name;
};

// Must come before the tests that instantiate the helpers with Point. Only Unmarshal is given
// because nothing here writes a Point.
template <>
struct JSONStreamCodec<Point> {
  // The result of ReadObjectCB can be dropped: the error stays in the reader, where the helpers
  // test it. Members absent from the text keep their defaults.
  static void Unmarshal(Point& p, JSONReader& r) {
    r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
      if (key == "x") {
        p.x = rr.ReadUint64();
      } else if (key == "name") {
        p.name = rr.ReadString();
      }
      // Other keys stay unread, which fails the object.
      return true;
    });
  }
};

namespace {

TEST(JSONReader, ObjectCallbacksAndEscapes) {
  JSONReader r(R"( {"a" : "x\"\u00e9\ud83d\ude00\n", "b\u0041": [1, 2 ,3], "c": null, "d": true} )");
  std::vector<std::string> keys;
  std::string a;
  std::vector<uint64_t> b;
  bool d = false;
  EXPECT_TRUE(r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    // Copied because the view may point into the scratch string that ReadObjectCB reuses for the
    // next key.
    keys.emplace_back(key);
    if (key == "a") a = rr.ReadString();
    if (key == "bA") rr.ReadArrayCB([&](JSONReader& r2) {
        b.push_back(r2.ReadUint64());
        return true;
      });
    if (key == "c") {
      // Reading null as a string also consumes it, so the object can go on to "d".
      EXPECT_EQ(rr.ReadString(), "");
    }
    if (key == "d") d = rr.ReadBool();
    return true;
  }));
  EXPECT_FALSE(r.Err()) << r.Err().message();
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "bA", "c", "d"}));
  EXPECT_EQ(a, "x\"é\xF0\x9F\x98\x80\n");
  EXPECT_EQ(b, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(d);
}

TEST(JSONReader, RawTextOfArrayElementsKeepsBlanksAfterComma) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Blanks after the opening bracket and before a comma belong to no element. In the third case
  // the blank before { and the one before the comma vanish, while the line feed after the comma
  // stays with "x".
  std::vector<Case> cases = {
      {"[1, 2]", {"1", " 2"}},
      {"[1,2]", {"1", "2"}},
      {"[ {\"a\": [1]} ,\n\"x\"]", {"{\"a\": [1]}", "\n\"x\""}},
  };
  for (const auto& c : cases) {
    JSONReader r(c.in);
    std::vector<std::string> got;
    r.ReadArrayCB([&](JSONReader& rr) {
      got.emplace_back(rr.SkipAndReturnBytes());
      return true;
    });
    EXPECT_FALSE(r.Err()) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(JSONReader, FirstErrorWinsAndNamesTheOperation) {
  JSONReader r(R"({"x": "str"})");
  r.ReadObjectCB([&](JSONReader& rr, std::string_view) {
    rr.ReadUint64();
    // The callback carries on after the failure and still returns true, yet the error of the first
    // read is the one kept.
    rr.ReadBool();  // a second failure is dropped
    return true;
  });
  ASSERT_TRUE(r.Err());
  // rfind with position 0 tests for a prefix, so the position report after the # is left open.
  EXPECT_EQ(r.Err().message().rfind("ReadUint64: unexpected character: \", error found in #", 0), 0)
      << r.Err().message();
  r.ReportError("later", "dropped");
  EXPECT_EQ(r.Err().message().find("later"), std::string::npos);
}

TEST(JSONReader, UnreadValueFailsTheObject) {
  JSONReader r(R"({"x": 1})");
  // The value 1 is still unread when the callback returns, so the reader meets it where a comma or
  // } is due.
  r.ReadObjectCB([](JSONReader&, std::string_view) { return true; });
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err().message().rfind("ReadObjectCB: object not ended with }", 0), 0) << r.Err().message();
}

TEST(JSONReader, NullRules) {
  JSONReader strs("null");
  EXPECT_EQ(strs.ReadString(), "");
  EXPECT_FALSE(strs.Err());
  JSONReader b("null");
  b.ReadBool();
  EXPECT_TRUE(b.Err());
  JSONReader n("null");
  n.ReadUint64();
  EXPECT_TRUE(n.Err());
  int calls = 0;
  JSONReader o("null");
  // The comma expression counts the call and returns true; a count of 0 shows that null never
  // enters a callback.
  EXPECT_TRUE(o.ReadObjectCB([&](JSONReader&, std::string_view) { return ++calls, true; }));
  JSONReader a("null");
  EXPECT_TRUE(a.ReadArrayCB([&](JSONReader&) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
}

TEST(JSONReader, Numbers) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, and the next number must fail
  // instead of wrapping to 0. "1.5" must fail as a whole, not read as 1 with ".5" left over.
  std::vector<Case> cases = {
      {"0", true, 0},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"1.5", false, 0},
      {"01", false, 0},
  };
  for (const auto& c : cases) {
    JSONReader r(c.in);
    uint64_t v = r.ReadUint64();
    EXPECT_EQ(!r.Err(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  // 4294967296 is 2^32, one more than a uint32_t holds.
  JSONReader u32("4294967296");
  u32.ReadUint32();
  EXPECT_TRUE(u32.Err());
  JSONReader i64("-9223372036854775808");
  // The magnitude 2^63 does not fit in int64_t, though the negative value does.
  EXPECT_EQ(i64.ReadInt64(), INT64_MIN);
  JSONReader f("-1.25e2");
  EXPECT_DOUBLE_EQ(f.ReadFloat64(), -125.0);
}

// Skip must accept exactly the texts that are one JSON value. (A lone
// surrogate escape is left out: the grammar allows it and the reader turns it
// into U+FFFD, where that parser refuses it.)
TEST(JSONReader, SkipAgreesWithAFullParser) {
  std::vector<std::string> inputs = {
      "1",         "-0.5e+3", "\"x\"",       "[]",        "{}",           "[1,[2,{\"a\":null}]]",
      " true ",    "01",      "1.",          "-",         "[1,]",         "{\"a\":1,}",
      "{\"a\"}",   "[1 2]",   "\"\\q\"",     "\"\\u12\"", "nul",          "{\"a\":1}}",
      "",          "  ",      "1 2",         "[\"a\"",    "{\"a\":[1,2]}", "\"\x01\"",
      "tru",   "1e5",         "[{}]",
  };
  for (const auto& in : inputs) {
    JSONReader r(in);
    r.Skip();
    // Skip reads a single value, so the second number in "1 2" shows up only through AtEnd.
    bool ours = !r.Err() && r.AtEnd();
    EXPECT_EQ(ours, nlohmann::json::accept(in)) << in;
  }
}

TEST(JSONReader, DeepNestingIsRefused) {
  std::string deep(20000, '[');
  JSONReader r(deep);
  r.Skip();
  EXPECT_TRUE(r.Err());
}

TEST(JSONStreamReadPointer, NullMalformedAndGood) {
  JSONReader nul("null");
  // A null text still yields a record with default fields; nullptr is kept for errors.
  auto p = JSONStreamReadPointer<Point>(nul);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->x, 0u);

  // The codec leaves "y" unread, which fails the object, and the record is dropped although x was
  // already read.
  JSONReader bad(R"({"x": 1, "y": 2})");
  EXPECT_EQ(JSONStreamReadPointer<Point>(bad), nullptr);
  EXPECT_TRUE(bad.Err());

  JSONReader good(R"({"x": 4, "name": "n"})");
  auto g = JSONStreamReadPointer<Point>(good);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->x, 4u);
  EXPECT_EQ(g->name, "n");
}

TEST(JSONStreamReadArray, StopsAtFirstFailure) {
  // The string in the second element sets the error, so the callback returns false before
  // push_back and the third element is never reached.
  JSONReader r(R"([{"x":1},{"x":"no"},{"x":3}])");
  auto list = JSONStreamReadArray<Point>(r);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->x, 1u);
  EXPECT_TRUE(r.Err());

  JSONReader nul("null");
  EXPECT_TRUE(JSONStreamReadArray<Point>(nul).empty());
  EXPECT_FALSE(nul.Err());
}

TEST(Base64, RoundTripAndStrictPadding) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // The length 2 is explicit because a plain C string would end at the zero byte. FF 00 splits
  // into the six-bit groups 63, 48 and 0, which are "/", "w" and "A", plus one padding sign.
  std::vector<Case> cases = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xFF\x00", 2), "/wA="}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.raw), c.text);
    auto d = DecodeBase64(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.raw);
  }
  EXPECT_EQ(*DecodeBase64("Zm\n9v"), "foo");
  // An incomplete group is reported at its first byte, 0 here; a stray character, or data after
  // the padding, at its own offset, 4 in the next two checks.
  EXPECT_EQ(DecodeBase64("Zg").error().message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(DecodeBase64("Zm9v!").error().message(), "illegal base64 data at input byte 4");
  EXPECT_EQ(DecodeBase64("Zg==Zg==").error().message(), "illegal base64 data at input byte 4");
  EXPECT_FALSE(DecodeBase64("Z===").ok());
}

}  // namespace
}  // namespace vesk::client::utils
