#pragma once
// Secrets out of every line the program writes: the database password and
// the control-tool passwords are learnt once the description is read, and
// each log line and reply written afterwards shows "***" in their place.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/logger/writer.h"
#include "utils/error.h"

namespace vesk::fullenv::cmd {

class Redactor {
 public:
  // Adds a secret (an empty one is ignored), also in its JSON-escaped form
  // since log lines are JSON.
  void Add(const std::string& secret);
  std::string Apply(std::string text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
};

// A log output that writes each line with the redactor's secrets hidden.
class RedactingWriter final : public logger::Writer {
 public:
  RedactingWriter(std::shared_ptr<logger::Writer> out, std::shared_ptr<const Redactor> redactor)
      : out_(std::move(out)), redactor_(std::move(redactor)) {}
  vesk::utils::Result<size_t> Write(std::string_view line) override;

 private:
  std::shared_ptr<logger::Writer> out_;
  std::shared_ptr<const Redactor> redactor_;
};

}  // namespace vesk::fullenv::cmd
