/*
 * Forwards statement log lines to a structured logger by translating the level and leaving the
 * filtering to that logger. Disabled is answered here before the logger is asked, so no line is
 * ever sent at that level.
 */
#include "storage/sql/db/logger_sink.h"

namespace vesk::sqldb {
namespace {

logger::Level ToLogger(Level l) {
  switch (l) {
    case Level::kTrace:
      return logger::Level::Trace;
    case Level::kDebug:
      return logger::Level::Debug;
    case Level::kInfo:
      return logger::Level::Info;
    case Level::kWarn:
      return logger::Level::Warn;
    case Level::kError:
      return logger::Level::Error;
    case Level::kFatal:
      return logger::Level::Fatal;
    case Level::kPanic:
      return logger::Level::Panic;
    case Level::kDisabled:
      break;
  }
  return logger::Level::Disabled;
}

}  // namespace

bool LoggerSink::Enabled(Level level) const {
  return level != Level::kDisabled && log_.Enabled(ToLogger(level));
}

void LoggerSink::Write(Level level, std::string_view message) {
  if (level == Level::kDisabled) return;
  log_.WithLevel(ToLogger(level)).Msg(message);
}

void LoggerSink::Close() {
  // A writer that doesn't implement Closer makes the cast null and is left as it is.
  if (auto* c = dynamic_cast<logger::Closer*>(log_.GetWriter().get())) c->Close();
}

}  // namespace vesk::sqldb
