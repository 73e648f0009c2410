#pragma once
// Bound values of a statement. A `Param` is sent to the server in its own
// parameter slot ($1, $2, ...), as text or, for bytes, in binary form:
// values never become part of the SQL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/api/uuid.h"
#include "utils/time.h"

namespace vesk::sqldb {

// A bytea value: the raw bytes (not text).
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  explicit Bytes(std::string_view d) : data(d) {}
  Bytes(const uint8_t* p, size_t n) : data(reinterpret_cast<const char*>(p), n) {}
};

// A PostgreSQL array of texts (text[], uuid[], varchar[] ...): elements are
// sent quoted in the array literal, so any text is safe; nullopt is NULL.
struct TextArray {
  std::vector<std::optional<std::string>> items;
  TextArray() = default;
  explicit TextArray(const std::vector<std::string>& v) : items(v.begin(), v.end()) {}
  explicit TextArray(std::vector<std::optional<std::string>> v) : items(std::move(v)) {}
};

// A PostgreSQL bytea[]: sent in binary form (the raw bytes of each
// element, no hex text), so large values are copied once, here.
// nullopt is NULL.
class BytesArray {
 public:
  BytesArray() : BytesArray(std::vector<std::optional<std::string_view>>{}) {}
  explicit BytesArray(const std::vector<std::optional<std::string_view>>& items);
  size_t size() const { return size_; }
  // The array in the server's binary form.
  const std::string& wire() const { return wire_; }
  // The elements again (for the text form and the bindings log).
  std::vector<std::optional<std::string>> Items() const;

 private:
  std::string wire_;
  size_t size_ = 0;
};

class Param;

// Marks a parameter that carries a credential (password, session token, API
// key): it is bound as usual but the bindings log shows "[redacted]".
struct Secret;

class Param {
 public:
  using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, TextArray,
                             BytesArray, utils::Time>;

  Param() = default;  // NULL
  Param(std::nullptr_t) {}
  Param(bool v) : v_(v) {}
  Param(int v) : v_(int64_t{v}) {}
  Param(long v) : v_(int64_t{v}) {}
  Param(long long v) : v_(int64_t{v}) {}
  Param(unsigned v) : v_(int64_t{v}) {}
  Param(unsigned long v) : v_(uint64_t{v}) {}
  Param(unsigned long long v) : v_(uint64_t{v}) {}
  Param(double v) : v_(v) {}
  Param(const char* v) {  // a null pointer is NULL
    if (v) v_ = std::string(v);
  }
  Param(std::string v) : v_(std::move(v)) {}
  Param(std::string_view v) : v_(std::string(v)) {}
  Param(Bytes v) : v_(std::move(v)) {}
  Param(TextArray v) : v_(std::move(v)) {}
  Param(BytesArray v) : v_(std::move(v)) {}
  Param(const std::vector<std::string>& v) : v_(TextArray(v)) {}
  // The 36-character text form (for uuid columns).
  Param(const api::UUID& v) : v_(v.String()) {}
  // Sent as the UTC wall-clock time ("timestamp without time zone").
  Param(utils::Time v) : v_(v) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  Param(const Secret& s);

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_secret() const { return secret_; }
  const Value& value() const { return v_; }

  // The text the server receives (bytea in hex form "\x..."); nullopt for NULL.
  std::optional<std::string> Text() const;
  // The value as the bindings log shows it: "[redacted]" for secrets.
  std::string LogText() const;

 private:
  Value v_;
  bool secret_ = false;
};

struct Secret {
  Param value;
  template <class T>
  explicit Secret(T v) : value(std::move(v)) {}
};

inline Param::Param(const Secret& s) : Param(s.value) { secret_ = true; }

using Params = std::vector<Param>;

// Go-like %v of a list of bindings: "[a 1 true [redacted]]".
std::string FormatBindings(const Params& params);

// "2006-01-02 15:04:05.999999" of the time in UTC, the text form of a
// timestamp column.
std::string FormatTimestamp(const utils::Time& t);
// Reads a timestamp column's text (no zone: taken as UTC; a zone suffix is
// honoured). Fails on anything else.
utils::Result<utils::Time> ParseTimestamp(std::string_view text);

}  // namespace vesk::sqldb
