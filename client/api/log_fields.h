#pragma once
// The fields that bus records add to a structured log line. The writers
// speak to a small encoder interface so that any logger can take them;
// JSONLogObjectEncoder writes the fields as compact JSON members.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vesk {
class Envelope;
class ProcessingContext;
}  // namespace vesk

namespace vesk::api {

class LogObjectEncoder {
 public:
  virtual ~LogObjectEncoder() = default;
  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddBool(std::string_view key, bool value) = 0;
  virtual void AddUint64(std::string_view key, uint64_t value) = 0;
  virtual void AddStrings(std::string_view key, std::span<const std::string> values) = 0;
  // An array of `count` objects; fill(i, enc) writes the fields of the i-th.
  virtual void AddObjects(std::string_view key, size_t count,
                          const std::function<void(size_t, LogObjectEncoder&)>& fill) = 0;
};

// Appends `"key":value` members, separated by commas and without the
// enclosing braces, to a text (the tail of a JSON log line).
class JSONLogObjectEncoder final : public LogObjectEncoder {
 public:
  explicit JSONLogObjectEncoder(std::string* out) : out_(out) {}
  void AddString(std::string_view key, std::string_view value) override;
  void AddBool(std::string_view key, bool value) override;
  void AddUint64(std::string_view key, uint64_t value) override;
  void AddStrings(std::string_view key, std::span<const std::string> values) override;
  void AddObjects(std::string_view key, size_t count,
                  const std::function<void(size_t, LogObjectEncoder&)>& fill) override;

 private:
  void Key(std::string_view key);
  std::string* out_;
};

// "process_id" (the UUID text, nil included) and "node_id". Raises
// "Invalid UUID" for a malformed process UUID.
void MarshalLogObject(const vesk::ProcessingContext& context, LogObjectEncoder& enc);

// "id" (only for a non-nil UUID), "last", "event_ids" and "events", each
// event with "id", "eventtype", "checksum" (8 hexadecimal digits, least
// significant byte first), "index", "item-count" and "items-len". Raises
// "Invalid UUID" for a malformed UUID.
void MarshalLogObject(const vesk::Envelope& envelope, LogObjectEncoder& enc);

// The fill function of the structured logger's Object and Fields for a
// record above: log.Info().Object("envelope", LogObject(env)).Msg("...").
// The record must outlive the line.
template <class Record>
auto LogObject(const Record& record) {
  return [&record](std::string& buf) {
    JSONLogObjectEncoder enc(&buf);
    MarshalLogObject(record, enc);
  };
}

}  // namespace vesk::api
