/*
 * Turns a date or a signed count into a local midnight. The last character picks the path: d, m or
 * y means a count added to the calendar fields of now, and anything else must be a ten-character
 * date. Both paths end in LocalMidnight, where mktime normalises the fields, so counts may
 * overflow them while explicit dates are checked beforehand.
 */
#include "utils/expire.h"

#include <charconv>
#include <ctime>

#include "utils/text.h"

namespace vesk::utils {

namespace {

Result<Time> LocalMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // A negative value makes mktime decide whether summer time applies on that date; the zero left
  // by tm{} would claim standard time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    return Error::New("date out of range");
  }
  return Time::FromUnix(t, 0, static_cast<int32_t>(tm.tm_gmtoff));
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

Result<Time> ParseDateOrDuration(std::string_view text) { return ParseDateOrDuration(text, Time::Now()); }

Result<Time> ParseDateOrDuration(std::string_view text, const Time& now) {
  if (text.empty()) return Error::New("empty string");
  char unit = text.back();
  if (unit == 'd' || unit == 'm' || unit == 'y') {
    std::string_view num = text.substr(0, text.size() - 1);
    std::string_view digits = num;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // One sign is already removed, so "--5d" fails here. So does a bare "d", which keeps
    // num.front() below from reading an empty view.
    if (!Digits(digits)) return Error::New("parsing " + Quote(num) + ": invalid syntax");
    long long n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || n > 1000000) return Error::New("parsing " + Quote(num) + ": value out of range");
    if (num.front() == '-') n = -n;
    std::time_t t = now.Unix();
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900, month = tm.tm_mon + 1, day = tm.tm_mday;
    // On 10 June, "30d" gives day 40 of June, which mktime turns into 10 July.
    if (unit == 'd') day += static_cast<int>(n);
    if (unit == 'm') month += static_cast<int>(n);
    if (unit == 'y') year += static_cast<int>(n);
    return LocalMidnight(year, month, day);
  }
  auto bad = [&] { return Error::New("parsing time " + Quote(text) + " as \"YYYY-MM-DD\": not a date"); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
  std::string_view ys = text.substr(0, 4), ms = text.substr(5, 2), ds = text.substr(8, 2);
  if (!Digits(ys) || !Digits(ms) || !Digits(ds)) return bad();
  int y = std::stoi(std::string(ys)), m = std::stoi(std::string(ms)), d = std::stoi(std::string(ds));
  // The month check must come first, since DaysIn indexes its table with month - 1.
  if (m < 1 || m > 12) return Error::New("parsing time " + Quote(text) + ": month out of range");
  if (d < 1 || d > DaysIn(y, m)) return Error::New("parsing time " + Quote(text) + ": day out of range");
  return LocalMidnight(y, m, d);
}

}  // namespace vesk::utils
