#pragma once
// The log output stage that reports to Sentry: every line of level warn and
// above (and every line without a level) becomes a Sentry event, and every
// line, forwarded or not, goes on to the next writer unchanged.
#include <memory>
#include <optional>
#include <string_view>

#include "client/logger/writer.h"
#include "sentry/event.h"
#include "sentry/hub.h"

namespace vesk::logsentry {

class SentryWriter final : public logger::LevelWriter, public logger::Closer {
 public:
  SentryWriter(std::shared_ptr<const sentry::Hub> hub, std::shared_ptr<logger::Writer> next);

  // Forwards lines of level warn and above; returns what next returns.
  utils::Result<size_t> WriteLevel(logger::Level level, std::string_view line) override;
  // Reads the level from the line itself (getLevel), then as WriteLevel.
  utils::Result<size_t> Write(std::string_view line) override;
  // A fatal line closes the output before the process ends: the events
  // still queued get up to one second to leave, then next is closed.
  utils::Error Close() override;

  const std::shared_ptr<const sentry::Hub>& hub() const { return hub_; }
  const std::shared_ptr<logger::LevelWriter>& next() const { return next_; }

 private:
  std::shared_ptr<const sentry::Hub> hub_;
  std::shared_ptr<logger::LevelWriter> next_;
};

// The level of a JSON log line from the byte after its first "level":"
// marker; warn when there is no marker or the byte names no level.
logger::Level getLevel(std::string_view line);

// The event of one JSON log line; none when the line is not a JSON object.
// A line that is an object but cannot be read (bad JSON, members of the
// wrong type) also gives none, and the reason is printed on standard output
// ("Error building sentry obj <reason>"): not through the logger, so that
// nothing loops back here.
std::optional<sentry::Event> buildEvent(std::string_view line);

// The output middleware of the programs' loggers (LoggerOptions::WrapOutput):
// wraps the output in a SentryWriter bound to hub.
std::function<std::shared_ptr<logger::Writer>(std::shared_ptr<logger::Writer>)> GetSentryOutputMiddleware(
    std::shared_ptr<const sentry::Hub> hub);

}  // namespace vesk::logsentry
