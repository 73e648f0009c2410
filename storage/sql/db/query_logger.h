#pragma once
// The statement log of a database handle. Lines go to a `LogSink`, a
// minimal logger interface: the daemon plugs its structured logger in with
// an adapter (a sub-logger per pool, message-only lines at the given level).
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vesk::sqldb {

// kDisabled, as a minimum level, lets nothing through.
enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kDisabled };

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether a line at `level` would be written.
  virtual bool Enabled(Level level) const = 0;
  // Writes one message-only line.
  virtual void Write(Level level, std::string_view message) = 0;
  // Closes the output before a fatal exit, when it can be closed.
  virtual void Close() {}
};

// A sink over a function, passing lines at `min_level` and above.
class FuncSink : public LogSink {
 public:
  using Fn = std::function<void(Level, std::string_view)>;
  explicit FuncSink(Fn fn, Level min_level = Level::kTrace) : fn_(std::move(fn)), min_(min_level) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Write(Level level, std::string_view message) override { fn_(level, message); }

 private:
  Fn fn_;
  Level min_;
};

// Flag bits of the statement log.
inline constexpr uint32_t kLogSQL = 2;       // "SQL: <statement>"
inline constexpr uint32_t kLogBindings = 4;  // "Bindings: [<values>]"

namespace detail {
// One operand of the print forms: its text and whether it is a string
// (strings get no automatic blanks between them in the print form).
struct LogArg {
  std::string text;
  bool is_string;
};
template <class T>
LogArg MakeLogArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return {std::string(v), true};
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    return {std::string(v), true};
  } else if constexpr (std::is_same_v<D, bool>) {
    return {v ? "true" : "false", false};
  } else {
    return {fmt::format("{}", v), false};
  }
}
// Print form: blank between two neighbours only when neither is a string.
std::string PrintForm(const LogArg* args, size_t n);
// Line form: every operand joined by one blank, then a line end.
std::string LineForm(const LogArg* args, size_t n);
}  // namespace detail

// The logger the query layer writes to. Copies share the sink; flags are
// set once, before statements run.
class QueryBuilderLogger {
 public:
  QueryBuilderLogger() = default;
  explicit QueryBuilderLogger(std::shared_ptr<LogSink> sink, uint32_t flags = 0)
      : sink_(std::move(sink)), flags_(flags) {}

  uint32_t LogFlags() const { return flags_; }
  void SetLogFlags(uint32_t flags) { flags_ = flags; }
  const std::shared_ptr<LogSink>& sink() const { return sink_; }

  template <class... A>
  void Print(const A&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, Print_(a...));
  }
  // The formatted forms take fmt placeholders ("{}").
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Println(const A&... a) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, Line_(a...));
  }

  // Write at fatal level (when enabled), close the output, exit with status 1.
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    FatalExit(Enabled(Level::kFatal) ? Print_(a...) : std::string(), Enabled(Level::kFatal));
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    bool on = Enabled(Level::kFatal);
    FatalExit(on ? fmt::format(f, std::forward<A>(a)...) : std::string(), on);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    FatalExit(Enabled(Level::kFatal) ? Line_(a...) : std::string(), Enabled(Level::kFatal));
  }

  // Write at panic level (when enabled) and raise the message (the empty
  // text when the level is filtered out) as a utils::Exception.
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const {
    bool on = Enabled(Level::kPanic);
    PanicRaise(on ? Print_(a...) : std::string(), on);
  }
  template <class... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) const {
    bool on = Enabled(Level::kPanic);
    PanicRaise(on ? fmt::format(f, std::forward<A>(a)...) : std::string(), on);
  }
  // Print form, like Panic (not the line form).
  template <class... A>
  [[noreturn]] void Panicln(const A&... a) const {
    Panic(a...);
  }

  // The statement log: "SQL:" and "Bindings:" lines as the flags ask.
  void LogStatement(std::string_view sql, const std::string& bindings) const;

 private:
  bool Enabled(Level l) const { return sink_ && sink_->Enabled(l); }
  void Write(Level l, const std::string& msg) const { sink_->Write(l, msg); }
  template <class... A>
  static std::string Print_(const A&... a) {
    detail::LogArg args[] = {detail::MakeLogArg(a)..., {"", true}};
    return detail::PrintForm(args, sizeof...(A));
  }
  template <class... A>
  static std::string Line_(const A&... a) {
    detail::LogArg args[] = {detail::MakeLogArg(a)..., {"", true}};
    return detail::LineForm(args, sizeof...(A));
  }
  [[noreturn]] void FatalExit(const std::string& msg, bool write) const;
  [[noreturn]] void PanicRaise(const std::string& msg, bool write) const;

  std::shared_ptr<LogSink> sink_;
  uint32_t flags_ = 0;
};

}  // namespace vesk::sqldb
