/*
 * Turns configuration values into typed settings and reads them back by key.
 * SettingValue::FromConfig walks the configuration tree and gives plain scalars a type, while
 * quoted ones stay strings; Settings holds the top-level entries. The typed getters return a
 * missing-key or wrong-type error. Their D forms replace just the missing-key error by a default,
 * and the Must forms throw what is left, which MakeActorService catches.
 */
#include "client/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

bool IsDigits(std::string_view s, bool (*digit)(char)) {
  // An empty text is no number; this also refuses a lone sign or a bare "0x" once the prefix is
  // cut off.
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Oct(char c) { return c >= '0' && c <= '7'; }
bool Hex(char c) { return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_start = i;
  while (i < s.size() && Dec(s[i])) ++i;
  bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < s.size() && Dec(s[i])) ++i;
    frac_digits = i > frac_start;
  }
  // A digit is needed on at least one side of the point: "5." and ".5" pass, "." and "-" do not.
  if (!int_digits && !frac_digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // The exponent must run to the end with at least one digit, so "1e5" passes while "1e" and
    // "1e5x" stay text.
    if (!IsDigits(s.substr(i), Dec)) return false;
    return true;
  }
  return i == s.size();
}

// True only if the whole text was used and the number fits: from_chars stops at the first foreign
// character, so "12ab" leaves p short of the end, and an overflow sets ec.
bool ParseWhole(std::string_view s, int64_t& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}
// from_chars also reads the words "inf" and "nan"; FromPlainScalar checks IsCoreFloat first, so a
// plain inf stays a string there.
bool ParseWhole(std::string_view s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A plain scalar typed by the YAML core schema.
SettingValue FromPlainScalar(const std::string& s) {
  // The order of the tests matters: fixed words come first, then integers, then floats, and what
  // fits none of them stays a string.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {};
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (IsDigits(body, Dec)) {
    int64_t i = 0;
    // from_chars refuses a leading '+', so it is cut off, while '-' is kept: "+7" gives 7 and "-7"
    // gives -7. Leading zeros stay decimal, so "007" is 7.
    if (ParseWhole(std::string_view(s).substr(s[0] == '+' ? 1 : 0), i)) return i;
  }
  // No sign is allowed here: "0x1F" gives 31 and "0o17" gives 15, but "-0x1F" stays a string, as
  // does a value too large for 64 signed bits.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    std::string_view digits = std::string_view(s).substr(2);
    bool hex = s[1] == 'x';
    int64_t i = 0;
    if (IsDigits(digits, hex ? Hex : Oct) && ParseWhole(digits, i, hex ? 16 : 8)) return i;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compared with the whole text, not with body, so a signed ".nan" stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (IsCoreFloat(s)) {
    // An integer too large for 64 bits lands here too, as a float.
    double d = 0;
    // 9223372036854775808, one above the int64 maximum, becomes a float here. A number out of
    // range for a double, such as "1e400", fails and stays a string.
    if (ParseWhole(std::string_view(s).substr(s[0] == '+' ? 1 : 0), d)) return d;
  }
  return s;
}

std::string FloatText(double d) {
  // Infinities and NaN are spelled out here; other values get the shortest text that reads back as
  // the same number.
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  return fmt::format("{}", d);
}

// "settings error: no such key: <key>"
Error MissingKey(const std::string& key) {
  // The cause lets OrDefault recognise a missing key with Is, whatever the text says.
  return Error::WithCause(ErrNoSuchKey.message() + ": " + key, ErrNoSuchKey);
}

// from_chars takes a leading '-' but not a '+'; "+-5" must stay refused.
std::string_view WithoutPlus(std::string_view s) {
  // "+5" becomes "5". A lone "+" is left as it is and then fails to parse, as does "++5", which
  // keeps its second sign.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  return s;
}

// Folds just A to Z, so the result does not depend on the locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bridges the two error styles: a failed Result is thrown as an Exception carrying the same error,
// so its causes can still be tested where it is caught.
template <class T>
T MustValue(Result<T> r) {
  if (!r) throw vesk::utils::Exception(r.error());
  return std::move(r).value();
}

}  // namespace

SettingValue SettingValue::FromConfig(const config::Value& value) {
  switch (value.kind) {
    case config::Value::Kind::Null:
      return {};
    case config::Value::Kind::Scalar:
      // Quotes decide the type: a plain 5 becomes an int64, a quoted "5" stays a string.
      return value.quoted ? SettingValue(value.scalar) : FromPlainScalar(value.scalar);
    case config::Value::Kind::List: {
      List items;
      items.reserve(value.list.size());
      for (const auto& e : value.list) items.push_back(FromConfig(e));
      return items;
    }
    case config::Value::Kind::Map: {
      SettingValue out;
      Map m;
      // Entries keep the order of the configuration, which is also the order Text prints them in.
      for (const auto& [k, e] : value.map) m.emplace_back(k, FromConfig(e));
      out.v = std::move(m);
      return out;
    }
  }
  return {};
}

std::string SettingValue::TypeName() const {
  // The numbers are the positions of the alternatives in v, so a change to their order must be
  // repeated here. The names appear in wrong-type errors.
  switch (v.index()) {
    case 0: return "nil";
    case 1: return "string";
    case 2: return "bool";
    case 3: return "int64";
    case 4: return "float64";
    case 5: return "float32";
    case 6: return "[]string";
    case 7: return "[]any";
    default: return "map";
  }
}

std::string SettingValue::Text() const {
  if (std::holds_alternative<std::monostate>(v)) return "<nil>";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return FloatText(*d);
  if (auto* f = std::get_if<float>(&v)) {
    if (!std::isfinite(*f)) return FloatText(*f);
    // Formatted as a float on purpose: 0.1f prints as 0.1, but widened to double first it would
    // print as 0.10000000149011612.
    return fmt::format("{}", *f);
  }
  std::string out;
  if (auto* ss = std::get_if<std::vector<std::string>>(&v)) {
    out = "[";
    for (size_t i = 0; i < ss->size(); ++i) out.append(i ? " " : "").append((*ss)[i]);
    return out + "]";
  }
  if (auto* l = std::get_if<List>(&v)) {
    out = "[";
    // Nested values are printed by recursion with a space between items: a list of 1 and a gives
    // "[1 a]", and a map with k set to 1 gives "map[k:1]".
    for (size_t i = 0; i < l->size(); ++i) out.append(i ? " " : "").append((*l)[i].Text());
    return out + "]";
  }
  // The last alternative left. std::get throws on another one, so a new alternative needs its own
  // branch above.
  const auto& m = std::get<Map>(v);
  out = "map[";
  for (size_t i = 0; i < m.size(); ++i) out.append(i ? " " : "").append(m[i].first).append(":").append(m[i].second.Text());
  return out + "]";
}

Error NewInvalidTypeError(std::string key, std::string expected_type, SettingValue value) {
  auto n = std::make_shared<InvalidTypeError>();
  // The text is built before key, expected_type and value are moved from below. For a key port
  // holding abc it reads "invalid type/value for key 'port'. Expected a int, got a string: abc".
  n->text = fmt::format("invalid type/value for key '{}'. Expected a {}, got a {}: {}", key, expected_type,
                        value.TypeName(), value.Text());
  // Lets callers test for ErrInvalidType with Is; the key, expected type and value travel along as
  // fields.
  n->cause = ErrInvalidType.node();
  n->Key = std::move(key);
  n->ExpectedType = std::move(expected_type);
  n->Value = std::move(value);
  return Error(std::move(n));
}

Settings Settings::FromConfig(const config::Value& settings) {
  Settings out;
  // Settings that are absent or not a map count as empty, so each later lookup reports a missing
  // key.
  if (!settings.IsMap()) return out;
  for (const auto& [k, v] : settings.map) out.values_.emplace(k, SettingValue::FromConfig(v));
  return out;
}

std::pair<SettingValue, bool> Settings::Get(const std::string& key) const {
  auto it = values_.find(key);
  // The flag tells a missing key from a key that is present with a null value.
  if (it == values_.end()) return {SettingValue(), false};
  return {it->second, true};
}

Result<std::string> Settings::String(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return MissingKey(key);
  // Nothing is converted: a plain 5 is an int64 and is refused, so such a value must be quoted in
  // the configuration.
  if (auto* s = std::get_if<std::string>(&it->second.v)) return *s;
  return NewInvalidTypeError(key, "string", it->second);
}

Result<bool> Settings::Bool(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return MissingKey(key);
  const auto& v = it->second.v;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  // Just 1 and 0 count as booleans. Other integers, and strings such as "yes", fall through to the
  // wrong-type error.
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i == 1) return true;
    if (*i == 0) return false;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "1" || EqualFoldASCII(*s, "true") || EqualFoldASCII(*s, "t")) return true;
    if (*s == "0" || EqualFoldASCII(*s, "false") || EqualFoldASCII(*s, "f")) return false;
  }
  return NewInvalidTypeError(key, "bool", it->second);
}

Result<int64_t> Settings::Int(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return MissingKey(key);
  const auto& v = it->second.v;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  // Quoted numbers are accepted if the whole text is an integer in range: "+5" gives 5, "5 "
  // fails. A float is refused even when whole, so a plain 5.0 is an error.
  if (auto* s = std::get_if<std::string>(&v)) {
    int64_t i = 0;
    if (ParseWhole(WithoutPlus(*s), i)) return i;
  }
  return NewInvalidTypeError(key, "int", it->second);
}

Result<double> Settings::Float(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return MissingKey(key);
  const auto& v = it->second.v;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* f = std::get_if<float>(&v)) return static_cast<double>(*f);
  // An integer beyond 2^53 may be rounded to the nearest double.
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) {
    double d = 0;
    if (ParseWhole(WithoutPlus(*s), d)) return d;
  }
  return NewInvalidTypeError(key, "float", it->second);
}

Result<std::vector<std::string>> Settings::StringSlice(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return MissingKey(key);
  const auto& v = it->second.v;
  if (auto* ss = std::get_if<std::vector<std::string>>(&v)) return *ss;
  if (auto* l = std::get_if<SettingValue::List>(&v)) {
    std::vector<std::string> out;
    out.reserve(l->size());
    for (size_t i = 0; i < l->size(); ++i) {
      auto* s = std::get_if<std::string>(&(*l)[i].v);
      // One item of another type fails the whole list, so a plain 5 among names is an error. The
      // error's key is the key with the index appended: item 2 of hosts is reported as "hosts2".
      if (s == nullptr) return NewInvalidTypeError(key + std::to_string(i), "string", (*l)[i]);
      out.push_back(*s);
    }
    return out;
  }
  return NewInvalidTypeError(key, "[string]", it->second);
}

namespace {
template <class T>
Result<T> OrDefault(Result<T> r, T def) {
  // Just a missing key gives the default. A value of the wrong type is still an error, and so is a
  // key present with null.
  if (!r && r.error().Is(ErrNoSuchKey)) return def;
  return r;
}
}  // namespace

Result<std::string> Settings::StringD(const std::string& key, std::string def) const {
  return OrDefault(String(key), std::move(def));
}
Result<bool> Settings::BoolD(const std::string& key, bool def) const { return OrDefault(Bool(key), def); }
Result<int64_t> Settings::IntD(const std::string& key, int64_t def) const { return OrDefault(Int(key), def); }
Result<double> Settings::FloatD(const std::string& key, double def) const { return OrDefault(Float(key), def); }
Result<std::vector<std::string>> Settings::StringSliceD(const std::string& key, std::vector<std::string> def) const {
  return OrDefault(StringSlice(key), std::move(def));
}

// These throw for a missing key as well as for a wrong type; they are meant for factories, which
// MakeActorService runs inside its guard.
std::string Settings::MustString(const std::string& key) const { return MustValue(String(key)); }
bool Settings::MustBool(const std::string& key) const { return MustValue(Bool(key)); }
int64_t Settings::MustInt(const std::string& key) const { return MustValue(Int(key)); }
double Settings::MustFloat(const std::string& key) const { return MustValue(Float(key)); }
std::vector<std::string> Settings::MustStringSlice(const std::string& key) const {
  return MustValue(StringSlice(key));
}

// With a default given, a missing key no longer throws, but a value of the wrong type still does.
std::string Settings::MustStringD(const std::string& key, std::string def) const {
  return MustValue(StringD(key, std::move(def)));
}
bool Settings::MustBoolD(const std::string& key, bool def) const { return MustValue(BoolD(key, def)); }
int64_t Settings::MustIntD(const std::string& key, int64_t def) const { return MustValue(IntD(key, def)); }
double Settings::MustFloatD(const std::string& key, double def) const { return MustValue(FloatD(key, def)); }
std::vector<std::string> Settings::MustStringSliceD(const std::string& key, std::vector<std::string> def) const {
  return MustValue(StringSliceD(key, std::move(def)));
}

}  // namespace vesk::client
