#pragma once
// NullUUID: a UUID whose all-zero value means "no identifier" and is kept
// as SQL NULL, for optional references in database columns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/api/uuid.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::uuid {

// A value as the database layer hands it over: NULL, text, bytes, or one
// of the other column types (which a NullUUID refuses).
using DBValue = std::variant<std::monostate, std::string, std::vector<uint8_t>, int64_t, double, bool, utils::Time>;

class NullUUID {
 public:
  NullUUID() = default;
  explicit NullUUID(const api::UUID& id) : id_(id) {}

  bool IsZero() const { return id_.IsZero(); }
  bool IsNull() const { return id_.IsZero(); }
  void SetZero() { id_.SetZero(); }
  void SetNull() { id_.SetZero(); }

  // Empty for the zero value, else the 36-character text.
  std::string String() const { return IsZero() ? std::string() : id_.String(); }
  // "" and "null" give the zero value; anything else is parsed as UUID text.
  utils::Error SetString(std::string_view text);
  utils::Error ReadBytes(std::string_view bytes) { return SetString(bytes); }
  std::string MarshalText() const { return String(); }
  utils::Error UnmarshalText(std::string_view bytes) { return ReadBytes(bytes); }

  // Towards the database: none (SQL NULL) for the zero value, else the text.
  std::optional<std::string> Value() const;
  // From the database: NULL, text or bytes; any other type is refused.
  utils::Error Scan(const DBValue& v);

  const api::UUID& UUID() const { return id_; }
  bool operator==(const NullUUID&) const = default;

 private:
  api::UUID id_;
};

}  // namespace vesk::uuid
