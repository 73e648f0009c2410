#pragma once
// The free-form settings of an actor's service, as its configuration file
// gives them, read by the service factory through typed accessors that
// accept the loose forms a file allows (a "1", a true, a 1 for a bool).
//
//   auto interval = settings.MustIntD("interval", 10);   // raises on a bad value
//   auto tags = settings.StringSlice("tags");            // Result, tests as ErrSettings
//
// Every error tests as ErrSettings; a missing key also as ErrNoSuchKey, a
// badly typed value as ErrInvalidType (an InvalidTypeError). The Must forms
// throw the error as a vesk::utils::Exception.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/errors.h"
#include "config/config.h"
#include "utils/error.h"

namespace vesk::client {

// One setting value. A file scalar is typed by the YAML core rules (a
// quoted scalar is always a text); null and nested maps are kept so that
// an accessor can name what it found.
struct SettingValue {
  using List = std::vector<SettingValue>;
  using Map = std::vector<std::pair<std::string, SettingValue>>;  // file order
  std::variant<std::monostate, std::string, bool, int64_t, double, float, std::vector<std::string>, List, Map> v;

  SettingValue() = default;
  SettingValue(std::string s) : v(std::move(s)) {}     // NOLINT: implicit by design
  SettingValue(const char* s) : v(std::string(s)) {}   // NOLINT
  SettingValue(bool b) : v(b) {}                       // NOLINT
  SettingValue(int i) : v(int64_t{i}) {}               // NOLINT
  SettingValue(int64_t i) : v(i) {}                    // NOLINT
  SettingValue(double d) : v(d) {}                     // NOLINT
  SettingValue(float f) : v(f) {}                      // NOLINT
  SettingValue(std::vector<std::string> s) : v(std::move(s)) {}  // NOLINT
  SettingValue(List l) : v(std::move(l)) {}            // NOLINT

  // The value of one configuration node.
  static SettingValue FromConfig(const config::Value& value);

  // The name of the value's type in error texts: "string", "bool",
  // "int64", "float64", "float32", "[]string", "[]any", "map", "nil".
  std::string TypeName() const;
  // The default text form: a text as is, a list as "[a b]", null as "<nil>".
  std::string Text() const;
};

// A badly typed or unparsable setting: "invalid type/value for key '%s'.
// Expected a %s, got a %T: %v"; it tests as ErrInvalidType and ErrSettings.
struct InvalidTypeError : vesk::utils::ErrorNode {
  std::string Key;
  std::string ExpectedType;
  SettingValue Value;
};
vesk::utils::Error NewInvalidTypeError(std::string key, std::string expected_type, SettingValue value);

class Settings {
 public:
  Settings() = default;
  explicit Settings(std::map<std::string, SettingValue> values) : values_(std::move(values)) {}
  // The settings of a service from its configuration (a map; anything
  // else gives no settings).
  static Settings FromConfig(const config::Value& settings);

  // The stored value and whether the key is present.
  std::pair<SettingValue, bool> Get(const std::string& key) const;
  const std::map<std::string, SettingValue>& Values() const { return values_; }

  vesk::utils::Result<std::string> String(const std::string& key) const;
  vesk::utils::Result<bool> Bool(const std::string& key) const;
  vesk::utils::Result<int64_t> Int(const std::string& key) const;
  vesk::utils::Result<double> Float(const std::string& key) const;
  vesk::utils::Result<std::vector<std::string>> StringSlice(const std::string& key) const;

  // The default when the key is missing; a bad value stays an error.
  vesk::utils::Result<std::string> StringD(const std::string& key, std::string def) const;
  vesk::utils::Result<bool> BoolD(const std::string& key, bool def) const;
  vesk::utils::Result<int64_t> IntD(const std::string& key, int64_t def) const;
  vesk::utils::Result<double> FloatD(const std::string& key, double def) const;
  vesk::utils::Result<std::vector<std::string>> StringSliceD(const std::string& key,
                                                             std::vector<std::string> def) const;

  std::string MustString(const std::string& key) const;
  bool MustBool(const std::string& key) const;
  int64_t MustInt(const std::string& key) const;
  double MustFloat(const std::string& key) const;
  std::vector<std::string> MustStringSlice(const std::string& key) const;

  std::string MustStringD(const std::string& key, std::string def) const;
  bool MustBoolD(const std::string& key, bool def) const;
  int64_t MustIntD(const std::string& key, int64_t def) const;
  double MustFloatD(const std::string& key, double def) const;
  std::vector<std::string> MustStringSliceD(const std::string& key, std::vector<std::string> def) const;

 private:
  std::map<std::string, SettingValue> values_;
};

}  // namespace vesk::client
