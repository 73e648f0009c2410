/*
 * Converts points in time and durations to and from text, and does the arithmetic on them. A Time
 * is whole seconds since 1970, a nanosecond part kept from 0 to 999999999 by FromUnix, and an
 * offset that shifts the printed clock but not the instant. Parsing checks the fields and goes
 * through DaysFromCivil; formatting goes back through CivilFromDays. Sums that may leave 64 bits
 * are done in 128 and clamped by Saturate.
 */
#include "utils/time.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "utils/text.h"

namespace vesk::utils {

namespace {

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last,
  // where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years as well, so that the year within the 400-year era stays from 0
  // to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1, which is 0; January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the terms are 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, by the same March-based year. Day 0 gives era 4, year 369 of the
// era and day 306, which is January 1; the last line then moves 1969 on to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += (m <= 2);
}

std::string FormatBase(const Time& t, bool nano) {
  int64_t local = t.Unix() + t.Offset();
  // Floor division keeps the time of day positive before 1970: second -1 is day -1 and second
  // 86399, printed as 1969-12-31T23:59:59.
  int64_t days = Time::FloorDiv(local, 86400);
  int64_t secs = Time::FloorMod(local, 86400);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600, (secs / 60) % 60,
                                secs % 60);
  // A fraction loses its trailing zeros, so 120000000 prints as ".12"; a zero one is left out
  // together with its dot.
  if (nano && t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.Offset() == 0) {
    out += "Z";
  } else {
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, so that -19800 splits into 5 hours and 30 minutes and prints as
    // "-05:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Clamps a wide count into int64, the range of every nanosecond value here.
int64_t Saturate(__int128 v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

}  // namespace

// Nanoseconds in 64 bits reach about 292 years either side of 1970; times further away give the
// nearest limit.
int64_t Time::UnixNanos() const { return Saturate(static_cast<__int128>(sec_) * 1000000000 + nsec_); }

int64_t Time::UnixMilli() const { return Saturate(static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000); }

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Time t;
  // Carries whole seconds out of nsec in either direction: 0 s and -1 ns become -1 s and 999999999
  // ns.
  sec += FloorDiv(nsec, 1000000000);
  nsec = FloorMod(nsec, 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNanos(ns);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using Period = std::chrono::system_clock::duration::period;
  static_assert(Period::num == 1 && Period::den <= 1000000000);
  // Scales to the clock's own tick. With microsecond ticks, nsec is divided by 1000 and the rest
  // is dropped.
  const __int128 ticks = static_cast<__int128>(sec_) * Period::den + nsec_ / (1000000000 / Period::den);
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(Saturate(ticks)));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Go truncates relative to the zero time; for divisors of a day that is
  // the same as relative to the Unix epoch.
  __int128 total = (static_cast<__int128>(sec_) - kZeroUnix) * 1000000000 + nsec_;
  // With d of one hour, 10:47:12.5 becomes 10:00:00. The count starts at the zero time, which
  // matters for steps that do not divide a day, such as a week.
  total -= total % d.count();
  int64_t s = static_cast<int64_t>(total / 1000000000 + kZeroUnix);
  int32_t n = static_cast<int32_t>(total % 1000000000);
  return FromUnix(s, n, offset_);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t s = sec_ + d.count() / 1000000000;
  // The remainder has the sign of d, so n may be negative or above a second; the floor functions
  // settle both. Adding -1 ns to a whole second gives n = -1, that is one second less and
  // 999999999 ns.
  int64_t n = nsec_ + d.count() % 1000000000;
  return FromUnix(s + FloorDiv(n, 1000000000), FloorMod(n, 1000000000), offset_);
}

// Compares instants; the offsets play no part.
std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds(
      Saturate((static_cast<__int128>(sec_) - o.sec_) * 1000000000 + (nsec_ - o.nsec_)));
}

std::string Time::FormatRFC3339() const { return FormatBase(*this, false); }
std::string Time::FormatRFC3339Nano() const { return FormatBase(*this, true); }

// Reads the text from left to right with the cursor i, shared by the two helpers below. Both leave
// i alone on failure, so the error can quote the rest from the element that did not match, named
// by its piece of the layout.
Result<Time> ParseRFC3339(std::string_view text) {
  const std::string layout = "2006-01-02T15:04:05Z07:00";
  auto fail = [&](std::string_view elem, std::string_view rest) {
    return Error::New(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(text), Quote(layout),
                                  Quote(rest), Quote(elem)));
  };
  size_t i = 0;
  auto digits = [&](size_t n, int64_t& v) {
    if (i + n > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, s;
  if (!digits(4, y)) return fail("2006", text.substr(i));
  if (!lit('-')) return fail("-", text.substr(i));
  if (!digits(2, mo)) return fail("01", text.substr(i));
  if (!lit('-')) return fail("-", text.substr(i));
  if (!digits(2, d)) return fail("02", text.substr(i));
  if (!lit('T') && !lit('t')) return fail("T", text.substr(i));
  if (!digits(2, h)) return fail("15", text.substr(i));
  if (!lit(':')) return fail(":", text.substr(i));
  if (!digits(2, mi)) return fail("04", text.substr(i));
  if (!lit(':')) return fail(":", text.substr(i));
  if (!digits(2, s)) return fail("05", text.substr(i));
  int64_t nsec = 0;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    size_t start = i;
    // The first digit counts tenths of a second, so ".25" gives 200000000 + 50000000. After nine
    // digits scale is 0 and further digits are read but dropped.
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (scale > 0) nsec += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail("Z07:00", text.substr(start - 1));
  }
  int32_t offset = 0;
  if (lit('Z') || lit('z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return fail("Z07:00", text.substr(i - 1));
    if (oh > 23 || om > 59) return Error::New(fmt::format("parsing time {}: time zone offset out of range", Quote(text)));
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = static_cast<int32_t>(sign * (oh * 3600 + om * 60));
  } else {
    return fail("Z07:00", text.substr(i));
  }
  if (i != text.size()) {
    return Error::New(fmt::format("parsing time {}: extra text: {}", Quote(text), Quote(text.substr(i))));
  }
  // February has 29 here and the leap test below refuses that day in common years. Date and clock
  // ranges are checked once the whole text has been read, so wrong syntax is reported before them.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  auto range = [&](std::string_view what) {
    return Error::New(fmt::format("parsing time {}: {} out of range", Quote(text), what));
  };
  if (mo < 1 || mo > 12) return range("month");
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return range("day");
  if (h > 23) return range("hour");
  if (mi > 59) return range("minute");
  if (s > 59) return range("second");
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local time, so the offset is subtracted: 02:00:00+02:00 on 1970-01-01 is second
  // 0.
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + s - offset;
  return Time::FromUnix(unix, static_cast<int32_t>(nsec), offset);
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // The smallest int64 has no positive counterpart. Adding 1 before negating and again afterwards,
  // as unsigned, avoids the overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  auto frac = [](uint64_t v, int prec, std::string& out) {
    // v has `prec` fractional digits; write "int.frac" with zeros trimmed
    std::string digits;
    bool print = false;
    // Digits are taken from the right, and zeros are skipped until another digit appears: 1050
    // with prec 3 gives "1.05", and 2000 gives "2" without a dot.
    for (int i = 0; i < prec; ++i) {
      int dg = static_cast<int>(v % 10);
      print = print || dg != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + dg));
      v /= 10;
    }
    out = std::to_string(v) + (digits.empty() ? "" : "." + digits);
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    frac(u, prec, out);
    out += unit;
  } else {
    std::string secs;
    // Seconds within the minute, with nine decimals. 90.5 s leaves 30.5 here and one minute,
    // giving "1m30.5s"; smaller units stay even when zero, as in "1h0m0s".
    frac(u % 60000000000ULL, 9, secs);
    uint64_t mins = u / 60000000000ULL;
    out = secs + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is accepted without a unit; other numbers need one.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t k = 0;
    long double v = 0;
    // Demands a digit on at least one side of the dot: ".5s" and "1.s" pass, ".s" does not.
    bool any = false;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') v = v * 10 + (s[k++] - '0'), any = true;
    if (k < s.size() && s[k] == '.') {
      ++k;
      long double scale = 0.1L;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') v += (s[k++] - '0') * scale, scale /= 10, any = true;
    }
    if (!any) return invalid();
    s.remove_prefix(k);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // A unit runs up to the next digit or dot, which is how "1h30m" falls into two terms, adding
    // 3600e9 and 1800e9.
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Error::New("time: missing unit in duration " + Quote(text));
    else return Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(text));
    total += v * mult;
  }
  // A sum beyond int64 is an error here, not clamped as in the Time arithmetic.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  // Decimal fractions are inexact in binary, so the sum is rounded to the nearest nanosecond, not
  // cut off.
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace vesk::utils
