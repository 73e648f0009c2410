#pragma once
// Expiry dates given on the command line: a date "YYYY-MM-DD", or a count
// of days, months or years from today ("30d", "6m", "1y").
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace vesk::utils {

// Local midnight of the date, or of today plus the count; calendar overflow
// carries over (31 January plus one month is 3 March, or 2 March in a leap
// year). "empty string" for an empty text.
Result<Time> ParseDateOrDuration(std::string_view text);
// The same, with `now` standing for the current time.
Result<Time> ParseDateOrDuration(std::string_view text, const Time& now);

}  // namespace vesk::utils
