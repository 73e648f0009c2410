#pragma once
// The structured logger every program uses: one compact JSON object per
// line, {"level":..,"app":..,<context fields>,<event fields>,"time":..,
// "message":..}. A disabled level costs one comparison: its Event holds no
// buffer and every field call returns at once. An enabled line is built in
// one pooled buffer and handed to the writer in one call.
//
//   log.Info().Str("k", v).Int("n", 3).Msg("text");
//   auto sub = log.With().Str("component", "x").Logger();
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/logger/writer.h"
#include "client/utils/json_stream.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::logger {

// Raised by a panic-level line once it is written; what() is the message.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
inline void AppendKey(std::string& b, std::string_view key) {
  if (!b.empty() && b.back() != '{' && b.back() != '[') b.push_back(',');
  client::utils::AppendJSONString(b, key);
  b.push_back(':');
}
void AppendUint(std::string& b, uint64_t v);
void AppendInt(std::string& b, int64_t v);
void AppendFloat(std::string& b, double v);
}  // namespace detail

// Field operations shared by events, sub-logger contexts and nested
// objects. D provides on() (false: do nothing) and out() (the buffer).
template <class D>
class FieldWriter {
 public:
  D& Str(std::string_view key, std::string_view v) {
    if (on()) {
      detail::AppendKey(out(), key);
      client::utils::AppendJSONString(out(), v);
    }
    return self();
  }
  template <class Range = std::span<const std::string>>
  D& Strs(std::string_view key, const Range& list) {
    if (on()) {
      detail::AppendKey(out(), key);
      out().push_back('[');
      bool first = true;
      for (const auto& s : list) {
        if (!first) out().push_back(',');
        first = false;
        client::utils::AppendJSONString(out(), std::string_view(s));
      }
      out().push_back(']');
    }
    return self();
  }
  D& Int(std::string_view key, int64_t v) { return Int64(key, v); }
  D& Int64(std::string_view key, int64_t v) {
    if (on()) {
      detail::AppendKey(out(), key);
      detail::AppendInt(out(), v);
    }
    return self();
  }
  D& Uint(std::string_view key, uint64_t v) { return Uint64(key, v); }
  D& Uint32(std::string_view key, uint32_t v) { return Uint64(key, v); }
  D& Uint64(std::string_view key, uint64_t v) {
    if (on()) {
      detail::AppendKey(out(), key);
      detail::AppendUint(out(), v);
    }
    return self();
  }
  D& Float64(std::string_view key, double v) {
    if (on()) {
      detail::AppendKey(out(), key);
      detail::AppendFloat(out(), v);
    }
    return self();
  }
  D& Bool(std::string_view key, bool v) {
    if (on()) {
      detail::AppendKey(out(), key);
      out().append(v ? "true" : "false");
    }
    return self();
  }
  // The error's text under "error"; nothing for no error.
  D& Err(const vesk::utils::Error& err) { return AnErr("error", err); }
  D& AnErr(std::string_view key, const vesk::utils::Error& err) {
    if (err) Str(key, err.message());
    return self();
  }
  // RFC 3339 in the time's own zone, whole seconds.
  D& Time(std::string_view key, const vesk::utils::Time& t) {
    if (on()) Str(key, t.FormatRFC3339());
    return self();
  }
  // The duration's text form ("1.5s", "300ms").
  D& Dur(std::string_view key, std::chrono::nanoseconds d) {
    if (on()) Str(key, vesk::utils::FormatDuration(d));
    return self();
  }
  // Bytes that already are one JSON value.
  D& RawJSON(std::string_view key, std::string_view json) {
    if (on()) {
      detail::AppendKey(out(), key);
      out().append(json);
    }
    return self();
  }
  // A nested object: fill(buffer) appends its "key":value members (the
  // buffer's last byte is '{' when it starts, so a comma-on-demand writer
  // such as api::JSONLogObjectEncoder fits).
  template <class F>
  D& Object(std::string_view key, F&& fill) {
    if (on()) {
      detail::AppendKey(out(), key);
      out().push_back('{');
      fill(out());
      out().push_back('}');
    }
    return self();
  }
  // Members appended at this level by fill(buffer).
  template <class F>
  D& Fields(F&& fill) {
    if (on()) fill(out());
    return self();
  }

 private:
  D& self() { return static_cast<D&>(*this); }
  bool on() const { return static_cast<const D&>(*this).on(); }
  std::string& out() { return static_cast<D&>(*this).out(); }
};

class BaseLogger;

// One log line being built. Returned by value from the level operations and
// finished by exactly one Msg, Msgf or Send; an event dropped unfinished
// writes nothing. Keep it within the expression that made it: it refers to
// the logger's writer.
class Event : public FieldWriter<Event> {
 public:
  // Line buffers at least this big go back to the per-thread pool.
  static constexpr size_t kPooledMin = 512;

  Event() = default;  // disabled
  Event(Event&& o) noexcept;
  Event& operator=(Event&&) = delete;
  ~Event() {
    if (buf_.capacity() >= kPooledMin) Release();
  }

  bool Enabled() const { return on_; }
  // Runs f(event) only when the line will be written (costly fields).
  template <class F>
  Event& Func(F&& f) {
    if (on_) f(*this);
    return *this;
  }

  // Adds "message" (when not empty), writes the line.
  void Msg(std::string_view msg) {
    if (on_ || done_ != Done::None) Finish(msg);
  }
  template <class... Args>
  void Msgf(fmt::format_string<Args...> f, Args&&... args) {
    if (!on_ && done_ == Done::None) return;
    fmt::memory_buffer b;
    fmt::format_to(std::back_inserter(b), f, std::forward<Args>(args)...);
    Msg(std::string_view(b.data(), b.size()));
  }
  void Send() { Msg({}); }

 private:
  friend class BaseLogger;
  friend class FieldWriter<Event>;
  enum class Done : uint8_t { None, Exit, Panic };
  Event(const BaseLogger& l, Level level, Done done);
  void Finish(std::string_view msg);
  void Release();
  bool on() const { return on_; }
  std::string& out() { return buf_; }

  std::string buf_;
  LevelWriter* w_ = nullptr;
  Level level_ = Level::NoLevel;
  bool on_ = false;
  bool timestamp_ = false;
  Done done_ = Done::None;
};

class LoggerContext;

// The structured logger: a writer, a lowest level and the context fields
// that every line carries. A value; copies share the writer.
class BaseLogger {
 public:
  // A logger that writes nothing.
  BaseLogger();
  // Lowest level trace, no context fields.
  explicit BaseLogger(std::shared_ptr<Writer> w);

  // A copy with another lowest level (Disabled writes nothing).
  BaseLogger WithMinLevel(Level level) const;
  Level GetLevel() const { return level_; }
  bool Enabled(Level level) const { return level >= level_ && level_ != Level::Disabled; }
  // A copy writing to another output.
  BaseLogger Output(std::shared_ptr<Writer> w) const;
  const std::shared_ptr<LevelWriter>& GetWriter() const { return w_; }
  // Starts a sub-logger: fields added there are written on every line.
  LoggerContext With() const;

  Event Trace() const { return Make(Level::Trace); }
  Event Debug() const { return Make(Level::Debug); }
  Event Info() const { return Make(Level::Info); }
  Event Warn() const { return Make(Level::Warn); }
  Event Error() const { return Make(Level::Error); }
  // Ends the process with status 1 once written (closing the output).
  Event Fatal() const;
  // Raises PanicError with the message once written.
  Event Panic() const;
  // Level error with "error", or level info when there is no error.
  Event Err(const vesk::utils::Error& err) const;
  // A line at the given level (Fatal and Panic keep their endings).
  Event WithLevel(Level level) const;
  // A line without "level".
  Event Log() const { return Make(Level::NoLevel); }

 private:
  friend class Event;
  friend class LoggerContext;
  Event Make(Level level) const {
    if (level < level_ || level_ == Level::Disabled) return Event();
    return Event(*this, level, Event::Done::None);
  }

  std::shared_ptr<LevelWriter> w_;
  Level level_ = Level::Trace;
  bool timestamp_ = false;
  std::string ctx_;  // "k":v members of the context fields, comma-separated
};

class LoggerContext : public FieldWriter<LoggerContext> {
 public:
  explicit LoggerContext(BaseLogger l) : l_(std::move(l)) {}
  // Every line gets "time" (RFC 3339 to the second), before "message".
  LoggerContext& Timestamp() {
    l_.timestamp_ = true;
    return *this;
  }
  BaseLogger Logger() const { return l_; }

 private:
  friend class FieldWriter<LoggerContext>;
  bool on() const { return true; }
  std::string& out() { return l_.ctx_; }
  BaseLogger l_;
};

inline LoggerContext BaseLogger::With() const { return LoggerContext(*this); }

// The byte sequences that the bus log forwarding looks for in a raw line.
inline constexpr std::string_view levelMarker = "\"level\":\"";
inline constexpr std::string_view veskLogMarker = "\"vesk-log\":";
inline constexpr std::string_view localLogMarker = "\"local-log\":";

// The line's level from the byte after the first levelMarker; warn when
// there is none or the byte names no level.
Level GetLogMessageLevel(std::string_view line);
// False exactly when the marker is present and followed by "f" (false).
bool hasVeskLog(std::string_view line);
bool hasLocalLog(std::string_view line);

// An event of the actor loggers: every event operation, plus the markers
// that keep this one line off the bus or off the local output.
class LoggerEvent : public Event {
 public:
  explicit LoggerEvent(Event&& e) : Event(std::move(e)) {}
  // "vesk-log": false: never sent to the bus.
  Event& NoVeskLog() { return Bool("vesk-log", false); }
  // "local-log": false: not written locally once handed to the bus.
  Event& NoLocalLog() { return Bool("local-log", false); }
};

// The logger of actors: the structured logger plus the two markers.
class Logger : public BaseLogger {
 public:
  Logger() = default;
  Logger(BaseLogger base) : BaseLogger(std::move(base)) {}  // NOLINT: implicit by design

  BaseLogger& AsBaseLogger() { return *this; }
  const BaseLogger& AsBaseLogger() const { return *this; }
  // Copies whose context carries "vesk-log": false / "local-log": false.
  Logger NoVeskLogger() const { return Logger(With().Bool("vesk-log", false).Logger()); }
  Logger NoLocalLogger() const { return Logger(With().Bool("local-log", false).Logger()); }

  LoggerEvent Info() const { return LoggerEvent(BaseLogger::Info()); }
  LoggerEvent Warn() const { return LoggerEvent(BaseLogger::Warn()); }
  LoggerEvent Error() const { return LoggerEvent(BaseLogger::Error()); }
  LoggerEvent Err(const vesk::utils::Error& err) const { return LoggerEvent(BaseLogger::Err(err)); }
  LoggerEvent Fatal() const { return LoggerEvent(BaseLogger::Fatal()); }
  LoggerEvent Panic() const { return LoggerEvent(BaseLogger::Panic()); }
};

struct LoggerOptions {
  std::string App;          // "app" of every line
  bool Timestamp = false;   // "time" on every line
  bool Debug = false;       // lowest level debug
  bool Trace = false;       // lowest level trace; wins over Debug
  std::shared_ptr<Writer> Output = nullptr;  // none: standard error
  // Applied last to the output (a tee, a filter, an error-report forwarder).
  std::function<std::shared_ptr<Writer>(std::shared_ptr<Writer>)> WrapOutput = nullptr;
};

struct LoggerAndOutput {
  BaseLogger logger;
  std::shared_ptr<Writer> output;  // after console rendering and WrapOutput
};

// The logger factory of every program. The form follows the stream the
// lines go to: a terminal gets them rendered for humans, anything else
// (a file, a pipe, a writer of the program's own) gets JSON.
LoggerAndOutput GetLogger(const LoggerOptions& opts);

// True when the writer writes to a file descriptor that is a terminal.
bool IsTerminal(const Writer& w);
// Whether a terminal rendering is coloured: not when NO_COLOR is set to a
// non-empty value.
bool autoColors();

}  // namespace vesk::logger
