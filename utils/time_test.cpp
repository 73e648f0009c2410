/*
 * Checks RFC 3339 text, duration text and the arithmetic of Time through tables of cases.
 * Canonical spellings are parsed and written back, and some refusals are also matched by their
 * exact message. The last test goes to the ends of the int64 range, where a plain multiplication
 * to nanoseconds would overflow.
 */
#include "utils/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::utils {
namespace {

using namespace std::chrono_literals;

TEST(Time, RFC3339RoundTrips) {
  struct {
    std::string in, sec, nano;
  } cases[] = {
      {"2023-01-02T03:04:05Z", "2023-01-02T03:04:05Z", "2023-01-02T03:04:05Z"},
      {"2023-01-02T03:04:05.120Z", "2023-01-02T03:04:05Z", "2023-01-02T03:04:05.12Z"},
      {"1999-12-31T23:59:59+02:00", "1999-12-31T23:59:59+02:00", "1999-12-31T23:59:59+02:00"},
      {"1969-07-20T20:17:40.000000001-05:30", "1969-07-20T20:17:40-05:30", "1969-07-20T20:17:40.000000001-05:30"},
  };
  // The plain form drops the fraction and the nano form only its trailing zeros, so .120 comes
  // back as .12. An offset such as -05:30 is kept, not converted to UTC.
  for (auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->FormatRFC3339(), c.sec);
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano);
  }
  EXPECT_EQ(ParseRFC3339("2023-01-02T03:04:05Z")->Unix(), 1672628645);
  EXPECT_EQ(ParseRFC3339("1999-12-31T23:59:59+02:00")->UTC().FormatRFC3339(), "1999-12-31T21:59:59Z");
  EXPECT_EQ(Time().FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
}

TEST(Time, RFC3339Errors) {
  for (const char* bad : {"", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-01-01 00:00:00Z",
                          "2023-01-01T00:00:00", "2023-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
  // The ten date characters parse, so nothing is left where the layout wants its T, hence the
  // empty quoted piece.
  EXPECT_EQ(ParseRFC3339("2023-01-01").error().message(),
            R"(parsing time "2023-01-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")");
}

TEST(Time, DurationText) {
  struct {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {{0s, "0s"},     {64s, "1m4s"},   {30min, "30m0s"}, {1h, "1h0m0s"},  {300ms, "300ms"},
               {1500ms, "1.5s"}, {2us, "2µs"}, {7ns, "7ns"},     {-90s, "-1m30s"}};
  for (auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    EXPECT_EQ(*ParseDuration(c.text), c.d) << c.text;
  }
  // These are valid input but not what FormatDuration writes (1m30s and 1h30m0s), so they are only
  // parsed.
  EXPECT_EQ(*ParseDuration("90s"), 90s);
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(ParseDuration("bogus").error().message(), R"(time: invalid duration "bogus")");
  EXPECT_EQ(ParseDuration("10").error().message(), R"(time: missing unit in duration "10")");
  EXPECT_EQ(ParseDuration("10y").error().message(), R"(time: unknown unit "y" in duration "10y")");
}

// Nanosecond counts reach only 1677..2262: outside, they saturate instead of
// wrapping around.
TEST(Time, ConversionsHoldOverTheWholeRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct {
    const char* name;
    Time t;
    int64_t nanos, millis;
  } cases[] = {
      {"zero time", Time(), kMin, Time::kZeroUnix * 1000},
      {"zero time and a fraction", Time::FromUnix(Time::kZeroUnix, 999999999), kMin, Time::kZeroUnix * 1000 + 999},
      {"epoch", Time::FromUnix(0), 0, 0},
      {"before the epoch", Time::FromUnix(-1, 500000000), -500000000, -500},
      {"first nanosecond", Time::FromUnixNanos(kMin), kMin, kMin / 1000000 - 1},
      {"last nanosecond", Time::FromUnixNanos(kMax), kMax, kMax / 1000000},
      {"one past the last", Time::FromUnixNanos(kMax).Add(std::chrono::nanoseconds(1)), kMax, kMax / 1000000},
      {"year 9999", Time::FromUnix(253402300799, 999999999), kMax, 253402300799999},
      {"first second", Time::FromUnix(kMin), kMin, kMin},
      {"last second", Time::FromUnix(kMax, 999999999), kMax, kMax},
  };
  // Milliseconds round towards the past: -1 s plus 500000000 ns gives -500. Integer division
  // truncates kMin / 1000000 to -9223372036854, hence the extra -1 in the first nanosecond's row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.UnixNanos(), c.nanos) << c.name;
    EXPECT_EQ(c.t.UnixMilli(), c.millis) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(c.t.ToSys().time_since_epoch()).count(), c.nanos)
        << c.name;
  }
  const Time now = Time::Now();
  // Some two thousand years lie between these times, but int64 nanoseconds span only about 292
  // either way, so the result stops at the limit matching its sign.
  EXPECT_EQ(now.Sub(Time()).count(), kMax);
  EXPECT_EQ(Time().Sub(now).count(), kMin);
  // Here even the difference in whole seconds does not fit in int64.
  EXPECT_EQ(Time::FromUnix(kMax).Sub(Time::FromUnix(kMin)).count(), kMax);
  EXPECT_EQ(Time().Add(1s).Sub(Time()), 1s);
  // Truncation must stay exact for times whose nanosecond count since the epoch does not fit.
  EXPECT_EQ(Time::FromUnix(kMax, 5).Truncate(1s), Time::FromUnix(kMax));
  EXPECT_EQ(Time::FromUnix(Time::kZeroUnix, 5).Truncate(1s), Time());
}

}  // namespace
}  // namespace vesk::utils
