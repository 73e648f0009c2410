#include "client/logger/logger.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <unistd.h>

#include "client/logger/console.h"

namespace vesk::logger {

namespace detail {

void AppendUint(std::string& b, uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  b.append(tmp, r.ptr);
}

void AppendInt(std::string& b, int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  b.append(tmp, r.ptr);
}

void AppendFloat(std::string& b, double v) {
  if (!std::isfinite(v)) {
    // No JSON number for these; a string keeps the line valid.
    b.append(std::isnan(v) ? "\"NaN\"" : (v > 0 ? "\"+Inf\"" : "\"-Inf\""));
    return;
  }
  char tmp[32];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  b.append(tmp, r.ptr);
}

}  // namespace detail

namespace {

// Line buffers are reused per thread, so a steady stream of lines
// allocates nothing. Several can be out at once (a writer may log).
constexpr size_t kMaxPooled = 8;
constexpr size_t kMaxPooledCapacity = 64 * 1024;

struct BufferPool {
  std::vector<std::string> free;
  BufferPool() { free.reserve(kMaxPooled); }
};

BufferPool& Pool() {
  thread_local BufferPool pool;
  return pool;
}

std::string AcquireBuffer() {
  auto& p = Pool();
  if (!p.free.empty()) {
    std::string s = std::move(p.free.back());
    p.free.pop_back();
    s.clear();
    return s;
  }
  std::string s;
  s.reserve(Event::kPooledMin);
  return s;
}

void ReleaseBuffer(std::string& s) {
  // Moved-from and small strings are not worth keeping (and a disabled
  // event must not even touch the pool).
  if (s.capacity() < Event::kPooledMin || s.capacity() > kMaxPooledCapacity) return;
  auto& p = Pool();
  if (p.free.size() < kMaxPooled) p.free.push_back(std::move(s));
}

// "time" text of the current second in the local zone, formatted once per
// second per thread.
void AppendNow(std::string& b) {
  struct Cache {
    time_t sec = -1;
    char text[40];
    size_t len = 0;
  };
  thread_local Cache c;
  time_t now = ::time(nullptr);
  if (now != c.sec) {
    struct tm tm {};
    localtime_r(&now, &tm);
    std::string t = vesk::utils::Time::FromUnix(now, 0, static_cast<int32_t>(tm.tm_gmtoff)).FormatRFC3339();
    c.len = std::min(t.size(), sizeof c.text);
    t.copy(c.text, c.len);
    c.sec = now;
  }
  b.push_back('"');
  b.append(c.text, c.len);
  b.push_back('"');
}

}  // namespace

Event::Event(const BaseLogger& l, Level level, Done done)
    : w_(l.w_.get()), level_(level), on_(l.Enabled(level)), timestamp_(l.timestamp_), done_(done) {
  if (!on_) return;
  buf_ = AcquireBuffer();
  buf_.push_back('{');
  if (level != Level::NoLevel) {
    buf_.append(levelMarker);
    buf_.append(LevelText(level));
    buf_.push_back('"');
  }
  if (!l.ctx_.empty()) {
    if (buf_.back() != '{') buf_.push_back(',');
    buf_.append(l.ctx_);
  }
}

Event::Event(Event&& o) noexcept
    : buf_(std::move(o.buf_)),
      w_(o.w_),
      level_(o.level_),
      on_(o.on_),
      timestamp_(o.timestamp_),
      done_(o.done_) {
  o.on_ = false;
  o.done_ = Done::None;
}

void Event::Release() { ReleaseBuffer(buf_); }

void Event::Finish(std::string_view msg) {
  Done done = done_;
  done_ = Done::None;
  if (on_) {
    on_ = false;
    if (timestamp_) {
      detail::AppendKey(buf_, "time");
      AppendNow(buf_);
    }
    if (!msg.empty()) {
      detail::AppendKey(buf_, "message");
      client::utils::AppendJSONString(buf_, msg);
    }
    buf_.append("}\n");
    auto r = w_->WriteLevel(level_, buf_);
    if (!r.ok()) {
      // The log cannot report its own failure; standard error is the last resort.
      std::string note = "logger: could not write event: " + r.error().message() + "\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, note.data(), note.size());
    }
    ReleaseBuffer(buf_);
  }
  if (done == Done::Exit) {
    if (w_ != nullptr) {
      if (auto* c = dynamic_cast<Closer*>(w_)) c->Close();
    }
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (done == Done::Panic) throw PanicError(std::string(msg));
}

BaseLogger::BaseLogger() : w_(AsLevelWriter(std::make_shared<DiscardWriter>())), level_(Level::Disabled) {}

BaseLogger::BaseLogger(std::shared_ptr<Writer> w)
    : w_(AsLevelWriter(w ? std::move(w) : std::make_shared<DiscardWriter>())) {}

BaseLogger BaseLogger::WithMinLevel(Level level) const {
  BaseLogger l = *this;
  l.level_ = level;
  return l;
}

BaseLogger BaseLogger::Output(std::shared_ptr<Writer> w) const {
  BaseLogger l = *this;
  l.w_ = AsLevelWriter(w ? std::move(w) : std::make_shared<DiscardWriter>());
  return l;
}

// The ending of fatal and panic lines runs even when their level is off.
Event BaseLogger::Fatal() const { return Event(*this, Level::Fatal, Event::Done::Exit); }
Event BaseLogger::Panic() const { return Event(*this, Level::Panic, Event::Done::Panic); }

Event BaseLogger::Err(const vesk::utils::Error& err) const {
  if (!err) return Info();
  Event e = Error();
  e.Err(err);
  return e;
}

Event BaseLogger::WithLevel(Level level) const {
  switch (level) {
    case Level::Fatal: return Fatal();
    case Level::Panic: return Panic();
    case Level::Disabled: return Event();
    default: return Make(level);
  }
}

Level GetLogMessageLevel(std::string_view line) {
  size_t at = line.find(levelMarker);
  if (at == std::string_view::npos || at + levelMarker.size() >= line.size()) return Level::Warn;
  switch (line[at + levelMarker.size()]) {
    case 'd': return Level::Debug;
    case 'e': return Level::Error;
    case 'f': return Level::Fatal;
    case 'i': return Level::Info;
    case 'p': return Level::Panic;
    case 't': return Level::Trace;
    case 'w': return Level::Warn;
    default: return Level::Warn;
  }
}

namespace {
bool MarkerSaysYes(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos || at + marker.size() >= line.size()) return true;
  return line[at + marker.size()] != 'f';
}
}  // namespace

bool hasVeskLog(std::string_view line) { return MarkerSaysYes(line, veskLogMarker); }
bool hasLocalLog(std::string_view line) { return MarkerSaysYes(line, localLogMarker); }

bool IsTerminal(const Writer& w) {
  const auto* fd = dynamic_cast<const FdWriter*>(&w);
  return fd != nullptr && ::isatty(fd->fd()) == 1;
}

bool autoColors() {
  const char* no = std::getenv("NO_COLOR");
  return no == nullptr || *no == 0;
}

LoggerAndOutput GetLogger(const LoggerOptions& opts) {
  std::shared_ptr<Writer> out = opts.Output ? opts.Output : StderrWriter();
  // Standard output says nothing of where the log goes: a daemon at a
  // terminal with its log sent to a file must still write JSON there.
  if (IsTerminal(*out)) out = std::make_shared<ConsoleWriter>(out, autoColors());
  if (opts.WrapOutput) out = opts.WrapOutput(out);
  if (!out) out = std::make_shared<DiscardWriter>();

  LoggerContext ctx = BaseLogger(out).With().Str("app", opts.App);
  if (opts.Timestamp) ctx.Timestamp();
  Level level = opts.Trace ? Level::Trace : (opts.Debug ? Level::Debug : Level::Info);
  return {ctx.Logger().WithMinLevel(level), out};
}

}  // namespace vesk::logger
