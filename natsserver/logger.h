#pragma once
// The server reports through this interface; the embedding program decides
// where the lines go. Debug and trace lines are only produced when switched on.
#include <string_view>

namespace vesk::natsserver {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Notice(std::string_view line) = 0;
  virtual void Warn(std::string_view line) = 0;
  virtual void Error(std::string_view line) = 0;
  // The standard server ends the process after a fatal line; the embedding
  // program decides that here.
  virtual void Fatal(std::string_view line) = 0;
  virtual void Debug(std::string_view line) = 0;
  virtual void Trace(std::string_view line) = 0;
};

}  // namespace vesk::natsserver
