#pragma once
// Wall-clock time with a zone offset, Go-style: the zero value is
// 0001-01-01T00:00:00Z and IsZero() tells it apart. RFC 3339 writing and
// parsing, and the duration text form ("1m4s", "300ms").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::utils {

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;  // the zero time
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_seconds = 0);
  static Time FromUnixNanos(int64_t ns) { return FromUnix(FloorDiv(ns, 1000000000), FloorMod(ns, 1000000000)); }
  static Time FromSys(std::chrono::system_clock::time_point tp);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Saturate at the int64 limits when the count does not fit (nanoseconds
  // reach only 1677..2262; the zero time is far outside).
  int64_t UnixNanos() const;
  int64_t UnixMilli() const;
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::chrono::system_clock::time_point ToSys() const;  // saturates like UnixNanos

  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time InOffset(int32_t offset_seconds) const { return FromUnix(sec_, nsec_, offset_seconds); }
  Time Truncate(std::chrono::nanoseconds d) const;  // towards the past, on UTC
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& o) const;  // saturates, like Go's
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant (zone ignored), like Go's Equal.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // "2006-01-02T15:04:05Z07:00" in the time's own offset ("Z" for UTC).
  std::string FormatRFC3339() const;
  // With fractional seconds, trailing zeros dropped (Go's RFC3339Nano).
  std::string FormatRFC3339Nano() const;

  static int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
  static int32_t FloorMod(int64_t a, int64_t b) {
    const int64_t r = a % b;  // FloorDiv(a, b) * b may not fit
    return static_cast<int32_t>(r != 0 && ((r < 0) != (b < 0)) ? r + b : r);
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

inline bool operator==(const Time& a, const Time& b) { return a.Equal(b) && a.Offset() == b.Offset(); }

// Parses RFC 3339 with optional fractional seconds and "Z" or "+hh:mm".
// The error text follows Go's: `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot parse ...`.
Result<Time> ParseRFC3339(std::string_view text);

// Go's Duration.String: "0s", "1.5s", "1m4s", "1h0m0s", "300ms", "2µs".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: "90s", "1h30m", "300ms", "-1.5h", units ns us µs ms s m h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vesk::utils
