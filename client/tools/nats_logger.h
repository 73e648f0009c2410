#pragma once
// The adapter through which the embedded NATS server writes its log into
// the program's structured log.
#include <string_view>

#include "client/logger/logger.h"
#include "natsserver/logger.h"

namespace vesk::tools {

// Each server call becomes one line at the matching level (notice → info),
// carrying the wrapped logger's fields and no others; a level the logger
// does not admit writes nothing. Fatal always ends the process with status
// 1, after closing the log output when it can be closed.
class NATSLogger : public natsserver::Logger {
 public:
  explicit NATSLogger(logger::BaseLogger log) : Log(std::move(log)) {}

  logger::BaseLogger Log;

  void Trace(std::string_view line) override { Log.Trace().Msg(line); }
  void Debug(std::string_view line) override { Log.Debug().Msg(line); }
  void Notice(std::string_view line) override { Log.Info().Msg(line); }
  void Warn(std::string_view line) override { Log.Warn().Msg(line); }
  void Error(std::string_view line) override { Log.Error().Msg(line); }
  [[noreturn]] void Fatal(std::string_view line) override;
};

}  // namespace vesk::tools
