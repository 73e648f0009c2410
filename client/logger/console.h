#pragma once
// ConsoleWriter: the human rendering of log lines for a terminal:
// "15:04:05 INF message key=value ...", coloured. A line that is not a JSON
// object is passed on as it is.
#include <memory>

#include "client/logger/writer.h"

namespace vesk::logger {

class ConsoleWriter final : public Writer, public Closer {
 public:
  explicit ConsoleWriter(std::shared_ptr<Writer> out, bool colors = true) : out_(std::move(out)), colors_(colors) {}
  vesk::utils::Result<size_t> Write(std::string_view line) override;
  vesk::utils::Error Close() override;

  // The rendering of one line, line feed included.
  std::string Render(std::string_view line) const;

 private:
  std::shared_ptr<Writer> out_;
  bool colors_;
};

}  // namespace vesk::logger
