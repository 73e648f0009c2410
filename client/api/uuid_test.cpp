/*
 * Checks the UUID value type through every form it converts to and from: raw bytes, text, JSON and
 * lists. A single known UUID, held both as text and as bytes, is the reference for most cases, so
 * an encoder and its parser are each compared with a constant and not just with one another.
 * Failures are pinned down to the exact message, and the Must functions have to throw that same
 * message. An Error that tests true means failure, so EXPECT_FALSE on a call returning one expects
 * success.
 */
#include "client/api/uuid.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

const char* kText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const UUID::Bytes kBytes = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Passes the length explicitly because kBytes has a zero at index 10, where a C-string constructor
// would stop.
std::string Raw(const UUID::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(UUID, NilForms) {
  UUID nil;
  EXPECT_TRUE(nil.IsZero());
  EXPECT_EQ(nil.ToBytes(), "");
  EXPECT_EQ(nil.Marshal(), std::string(16, '\0'));
  EXPECT_EQ(nil.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(nil.MarshalJSON(), "\"00000000-0000-0000-0000-000000000000\"");

  auto u = UUIDFromBytes("");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->IsZero());

  UUID v(kBytes);
  // Starts from a non-nil value, so the test shows that empty input overwrites the receiver and
  // does not merely leave it alone.
  EXPECT_FALSE(v.Unmarshal(""));
  EXPECT_TRUE(v.IsZero());
}

TEST(UUID, TextAndBytesForms) {
  UUID u(kBytes);
  EXPECT_EQ(u.String(), kText);
  EXPECT_EQ(u.MarshalText(), kText);
  EXPECT_EQ(u.MarshalJSON(), std::string("\"") + kText + "\"");
  EXPECT_EQ(u.ToBytes(), Raw(kBytes));
  EXPECT_EQ(u.Marshal(), Raw(kBytes));

  // Larger than needed on purpose: the count must be the 16 bytes written, not the 20 available.
  std::array<uint8_t, 20> buf{};
  auto n = u.MarshalTo(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 16u);
  EXPECT_TRUE(std::equal(kBytes.begin(), kBytes.end(), buf.begin()));
  std::array<uint8_t, 15> small{};
  EXPECT_FALSE(u.MarshalTo(small).ok());

  UUID back;
  ASSERT_FALSE(back.UnmarshalJSON(u.MarshalJSON()));
  EXPECT_EQ(back, u);
  EXPECT_EQ(UUID::Size(), 16u);
}

TEST(UUID, LenientParserAccepts) {
  // All of these hold the same 32 digits in order. The trailing "(ok!)" passes only because none
  // of its characters is a hexadecimal digit.
  const char* inputs[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "  6ba7b810-9dad-11d1-80b4-00c04fd430c8\t",
      "6b a7 b8 10 9d ad 11 d1 80 b4 00 c0 4f d4 30 c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8 (ok!)",
  };
  for (const char* in : inputs) {
    auto u = UUIDFromString(in);
    ASSERT_TRUE(u.ok()) << in << ": " << u.error().message();
    EXPECT_EQ(u->String(), kText) << in;
  }
}

TEST(UUID, ParserErrors) {
  struct Case {
    std::string in;
    std::string err;
  };
  // The counters give the place where parsing stopped. In the "urn:uuid:" case the first
  // hexadecimal digit is the 'd' at index 7, and the ':' after it breaks the pair, hence 7 scanned
  // and 0 written. With 31 digits the last one has no partner, so 30 are scanned and 15 bytes
  // written.
  const Case cases[] = {
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "invalid UUID: uneven hexadecimal bytes (scanned characters: 7, written bytes: 0, string length: 45)"},
      {std::string(33, 'a'), "invalid UUID: too many bytes (scanned characters: 32, written bytes: 16, string length: 33)"},
      {std::string(31, 'a'), "invalid UUID: too few bytes (scanned characters: 30, written bytes: 15, string length: 31)"},
      {std::string(30, 'a'), "invalid UUID: too few bytes (scanned characters: 30, written bytes: 15, string length: 30)"},
      {"", "invalid UUID: too few bytes (scanned characters: 0, written bytes: 0, string length: 0)"},
      // a hyphen between the two digits of a byte
      {"6-ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "invalid UUID: uneven hexadecimal bytes (scanned characters: 0, written bytes: 0, string length: 37)"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8-1",
       "invalid UUID: too many bytes (scanned characters: 37, written bytes: 16, string length: 38)"},
  };
  for (const auto& c : cases) {
    auto u = UUIDFromString(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().message(), c.err) << c.in;
    EXPECT_TRUE(MaybeUUIDFromString(c.in).IsZero());
    try {
      MustUUIDFromString(c.in);
      ADD_FAILURE() << "no exception for " << c.in;
    } catch (const utils::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
  }
}

TEST(UUID, FailedParseKeepsDecodedBytes) {
  UUID u;
  // True here means the parse failed: "ffee" gives two bytes of the sixteen, and both stay in the
  // receiver.
  EXPECT_TRUE(u.SetString("ffee"));
  EXPECT_EQ(u.bytes()[0], 0xff);
  EXPECT_EQ(u.bytes()[1], 0xee);
  EXPECT_EQ(u.bytes()[2], 0x00);
}

TEST(UUID, UnmarshalJSONNeedsQuotedText) {
  // The lone quote is in the list because one character must not count as both the opening and the
  // closing quote.
  for (std::string_view in : {"null", "\"", "", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "'x'"}) {
    UUID u;
    auto err = u.UnmarshalJSON(in);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), "invalid UUID: invalid JSON string");
  }
  // Empty quoted text passes the quote check and fails in the text parser, which reports length 0
  // because the quotes are already gone.
  UUID u;
  EXPECT_EQ(u.UnmarshalJSON("\"\"").message(),
            "invalid UUID: too few bytes (scanned characters: 0, written bytes: 0, string length: 0)");
}

TEST(UUID, WrongByteLengths) {
  for (size_t len : {1u, 15u, 17u, 32u}) {
    std::string b(len, 'x');
    auto u = UUIDFromBytes(b);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), "Invalid UUID");
    EXPECT_TRUE(u.error().Is(ErrInvalidUUID));
    try {
      MustUUIDFromBytes(b);
      ADD_FAILURE() << "no exception";
    } catch (const utils::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid UUID");
      EXPECT_TRUE(e.error().Is(ErrInvalidUUID));
    }
    // Unlike SetString, a refused Unmarshal must leave the earlier value whole.
    UUID keep(kBytes);
    EXPECT_TRUE(keep.Unmarshal(b).Is(ErrInvalidUUID));
    EXPECT_EQ(keep, UUID(kBytes));
  }
}

TEST(UUID, SliceFromBytesList) {
  // The empty string stands for the nil UUID and must come back as an empty string, so the whole
  // list survives the round trip.
  std::vector<std::string> good = {Raw(kBytes), "", std::string(16, '\x01')};
  auto s = UUIDSliceFromBytesList(good);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->Len(), 3u);
  EXPECT_EQ((*s)[0], UUID(kBytes));
  EXPECT_TRUE((*s)[1].IsZero());
  EXPECT_EQ(s->ToBytes(), good);

  auto empty = UUIDSliceFromBytesList(std::vector<std::string>{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The valid element after the short one checks that a single bad entry fails the whole list.
  std::vector<std::string> bad = {Raw(kBytes), std::string(15, 'x'), Raw(kBytes)};
  auto r = UUIDSliceFromBytesList(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid UUID");
  EXPECT_THROW(MustUUIDSliceFromBytesList(bad), utils::Exception);
}

TEST(UUID, CompareAndSortAgreeWithText) {
  UUIDSlice s;
  for (int i = 0; i < 50; ++i) s.push_back(*UUIDV4());
  // The nil and all-0xff values are the smallest and largest possible, so after sorting they must
  // stand first and last.
  s.push_back(UUID());
  UUID::Bytes hi;
  hi.fill(0xff);
  s.push_back(UUID(hi));
  std::sort(s.begin(), s.end(), [](const UUID& a, const UUID& b) { return a.Compare(b) < 0; });
  for (size_t i = 0; i + 1 < s.Len(); ++i) {
    EXPECT_TRUE(s.Less(i, i + 1));
    EXPECT_LT(s[i].String(), s[i + 1].String());
    EXPECT_EQ(s[i].Compare(s[i + 1]), -1);
    EXPECT_EQ(s[i + 1].Compare(s[i]), 1);
  }
  EXPECT_TRUE(s.front().IsZero());
  EXPECT_EQ(s.back(), UUID(hi));
  EXPECT_EQ(s[3].Compare(s[3]), 0);
  UUID a = s[0], b = s[1];
  s.Swap(0, 1);
  EXPECT_EQ(s[0], b);
  EXPECT_EQ(s[1], a);
}

TEST(UUID, V4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = UUIDV4();
    ASSERT_TRUE(u.ok());
    // The high half of byte 6 is the version, and the top two bits of byte 8 are the variant,
    // binary 10: 0xbf >> 6 is 2.
    EXPECT_EQ(u->bytes()[6] >> 4, 4);
    EXPECT_EQ(u->bytes()[8] >> 6, 2);
    seen.insert(u->String());
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vesk::api
