/*
 * Checks the parser under a fixed time zone, since its results depend on the TZ of the process.
 * The fixture sets TZ before each test and restores it afterwards. At builds the "now" that is
 * passed in, and Local turns a result back into calendar text, so expectations read as local dates
 * rather than Unix seconds.
 */
#include "utils/expire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vesk::utils {
namespace {

// Runs the tests in one fixed zone so that local midnight is predictable.
class ExpireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    // Tells an unset TZ from one set to an empty text, which saved_ alone cannot.
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Paris", 1);
    // The C library keeps the zone it last read, so tzset must follow the change of TZ.
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Local calendar fields of t.
  static std::string Local(const Time& t) {
    std::time_t s = t.Unix();
    std::tm tm{};
    localtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
  static Time At(const std::string& date_time) {
    std::tm tm{};
    strptime(date_time.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    return Time::FromUnix(std::mktime(&tm));
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(ExpireTest, CountsFromLocalMidnightWithCalendarOverflow) {
  struct Case {
    const char* now;
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-02-29 15:30:00", "1y", "2025-03-01 00:00:00"},
      {"2023-01-31 10:00:00", "1m", "2023-03-03 00:00:00"},
      {"2024-01-31 10:00:00", "1m", "2024-03-02 00:00:00"},
      {"2024-06-10 23:59:59", "0d", "2024-06-10 00:00:00"},
      {"2024-06-10 08:00:00", "30d", "2024-07-10 00:00:00"},
      {"2024-06-10 08:00:00", "-1d", "2024-06-09 00:00:00"},
      {"2024-06-10 08:00:00", "+2y", "2026-06-10 00:00:00"},
      // Across the change to summer time: still local midnight.
      {"2024-03-30 12:00:00", "1d", "2024-03-31 00:00:00"},
  };
  for (const auto& c : cases) {
    auto r = ParseDateOrDuration(c.text, At(c.now));
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(Local(*r), c.want) << c.now << " + " << c.text;
  }
}

TEST_F(ExpireTest, ReadsDatesAtLocalMidnight) {
  auto r = ParseDateOrDuration("2030-12-25");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Local(*r), "2030-12-25 00:00:00");
  // Paris keeps standard time in December, one hour ahead of UTC, hence 3600 seconds.
  EXPECT_EQ(r->Offset(), 3600);
}

TEST_F(ExpireTest, Refusals) {
  EXPECT_EQ(ParseDateOrDuration("").error().message(), "empty string");
  // The last character decides which path refuses a text: "xd" and "1.5m" fail the digit check of
  // a count, "1w" is taken for a date and fails on its length, and "2023-02-29" gets as far as the
  // day check.
  for (const char* bad : {"y", "xd", "1.5m", "bogus", "2024-13-01", "2023-02-29", "24-01-01", "2024-1-01", "1w",
                          "2024-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseDateOrDuration(bad).ok()) << bad;
  }
  EXPECT_NE(ParseDateOrDuration("y").error().message().find("invalid syntax"), std::string::npos);
}

}  // namespace
}  // namespace vesk::utils
