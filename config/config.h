#pragma once
// The configuration layer of every program: one store per process that
// merges, by key, explicit values, command-line flags, environment
// variables, one YAML file and registered defaults. It is set up and
// written during start-up, then only read (no lock guards it).
//
// Precedence for every key: Set > a flag given on the command line >
// environment variable > configuration file > SetDefault > the bound
// flag's own default. Keys are matched without regard to case; the keys of
// nested maps of the file are joined with "." ("database: {dsn: x}" is the
// key "database.dsn").
//
//   Config cfg;
//   cfg.SetEnvPrefix("veskd");          // VESKD_<KEY IN UPPER CASE>
//   cfg.AutomaticEnv();
//   cfg.SetConfigName("veskd");         // veskd.yaml in the search paths
//   cfg.AddConfigPath("$HOME/.config/vesk/");
//   cfg.BindFlag("nats.port", FlagOf(opt));
//   utils::Error err = cfg.ReadInConfig();
//   int64_t port = cfg.GetInt("nats.port");
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace vesk::config {

// A configuration value: a text (every scalar is kept as its text and
// converted when read), a list or a map (keys in file order).
struct Value {
  enum class Kind { Null, Scalar, List, Map };
  Kind kind = Kind::Null;
  std::string scalar;
  // A file scalar written quoted (or with an explicit tag): a text by the
  // YAML core rules, whatever its letters read as ("1" is no integer).
  bool quoted = false;
  // Line of the value's key (or of the value) in the file, from 1; 0 when
  // it did not come from a file.
  int line = 0;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;

  Value() = default;
  Value(std::string s) : kind(Kind::Scalar), scalar(std::move(s)) {}  // NOLINT: implicit by design
  Value(const char* s) : Value(std::string(s)) {}                     // NOLINT
  static Value Bool(bool b) { return Value(b ? "true" : "false"); }
  static Value Int(int64_t i) { return Value(std::to_string(i)); }
  static Value List(std::vector<Value> items);
  static Value Strings(const std::vector<std::string>& items);

  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsList() const { return kind == Kind::List; }
  bool IsMap() const { return kind == Kind::Map; }
  // The member of a map, or nullptr.
  const Value* Find(std::string_view key) const;
};

// A command-line flag as the store sees it; FlagOf (config/command.h) makes
// one of a parsed CLI11 option.
class FlagSource {
 public:
  virtual ~FlagSource() = default;
  // True when the flag was given on the command line.
  virtual bool Changed() const = 0;
  // The value given (the last one when given several times).
  virtual std::string Value() const = 0;
  // The flag's default as text; none when it has no default.
  virtual std::optional<std::string> Default() const = 0;
};

// The search failed: `Config File "veskd" Not Found in "[dir1 dir2]"`.
struct ConfigFileNotFoundError : utils::ErrorNode {
  std::string name;
  std::vector<std::string> locations;
};

// A file named with SetConfigFile that does not exist ("open <path>: no
// such file or directory" is the text of the error that wraps it).
extern const utils::Error ErrConfigFileNotExist;

// Text conversions used by the typed getters; texts that do not convert
// give an error (the getters then give zero).
utils::Result<bool> ParseBool(std::string_view text);
utils::Result<int64_t> ParseInt(std::string_view text);
utils::Result<double> ParseFloat(std::string_view text);
// A duration text ("15s", "1h30m"); a bare integer counts nanoseconds.
utils::Result<std::chrono::nanoseconds> ParseDurationValue(std::string_view text);

// What a key's value must read as (see Config::SetType).
enum class Type { Text, Bool, Int, Float, Duration };

class Config {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  Config();
  ~Config();
  Config(Config&&) noexcept;
  Config& operator=(Config&&) noexcept;

  // Environment. The variable of a key is the prefix in upper case, "_",
  // and the key in upper case after the replacements (none by default, so
  // "database.dsn" is read from VESKD_DATABASE.DSN). An empty variable
  // counts as not set.
  void SetEnvPrefix(std::string prefix);
  // Pairs (from, to) applied to the key before it is upper-cased, like a
  // text replacer: {{".", "_"}, {"-", "_"}} reads http.port from
  // VESK_HTTP_HTTP_PORT.
  void SetEnvKeyReplacer(std::vector<std::pair<std::string, std::string>> replacements);
  // Look every key up in the environment.
  void AutomaticEnv();
  // The environment itself (getenv by default); tests give a map.
  void SetEnvLookup(EnvLookup lookup);
  // The variable name of a key.
  std::string EnvName(std::string_view key) const;

  // Configuration file: either one file, or a name searched with the
  // extensions ".yaml" and ".yml" in each search directory in order (the
  // first directory holding one wins). A directory beginning with "$HOME"
  // has it replaced by the user's home directory.
  void SetConfigFile(std::string path);
  void SetConfigName(std::string name);
  void AddConfigPath(std::string dir);
  const std::vector<std::string>& ConfigPaths() const;
  // Reads the file: ConfigFileNotFoundError when the search finds none,
  // ErrConfigFileNotExist (wrapped) for a missing named file, "While
  // parsing config: ..." for text that is not a YAML map.
  utils::Error ReadInConfig();
  // Reads YAML text as the file's content (no file involved).
  utils::Error ReadConfig(std::string_view yaml);
  // The path of the file that was read; empty before.
  const std::string& ConfigFileUsed() const;

  // Flags, defaults and explicit values.
  void BindFlag(std::string_view key, std::shared_ptr<FlagSource> flag);
  void SetDefault(std::string_view key, Value value);
  void Set(std::string_view key, Value value);

  // The value of the key from the first source that has it, or none.
  std::optional<Value> Get(std::string_view key) const;
  // True when any source but a flag's own default has the key.
  bool IsSet(std::string_view key) const;
  // True when the key's value comes from a flag given on the command line
  // or from the environment (both visible to other local users).
  bool FromFlagOrEnv(std::string_view key) const;
  // Getters in the usual way of configuration layers: a missing key or a
  // text that does not convert gives the zero value.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  std::chrono::nanoseconds GetDuration(std::string_view key) const;
  // A list gives its scalars; a text is split at blanks.
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // The same with the conversion error ("<key>: ...") instead of zero.
  utils::Result<int64_t> GetIntE(std::string_view key) const;
  utils::Result<double> GetFloat64E(std::string_view key) const;
  utils::Result<bool> GetBoolE(std::string_view key) const;
  utils::Result<std::chrono::nanoseconds> GetDurationE(std::string_view key) const;

  // Declares the type of a key's value. The lenient getters above still
  // give zero for a value that does not read; CheckTypes tells.
  void SetType(std::string_view key, Type type);
  // The first typed key (in key order) whose value, from whichever source,
  // does not read as its type: "<key>: invalid integer "abc" (from the
  // configuration file <path>)". Empty when every typed value reads.
  utils::Error CheckTypes() const;

  // Declares keys that the program reads without a flag, a default or a
  // type: each pattern is a key whose parts may be "*" (any one part) and
  // whose last part may be ">" (anything below).
  void AllowKeys(std::initializer_list<std::string_view> patterns);
  // The first key of the file (in file order) that is neither declared nor
  // bound, typed or defaulted: "unknown key "databse" in the configuration
  // file <path> (line 3)", with the nearest known key when one is close.
  // A mistyped key would otherwise be ignored without a word.
  utils::Error CheckKeys() const;

  // Every key known from the file (leaves of nested maps), the defaults,
  // the bound flags and the explicit values, sorted, in lower case.
  std::vector<std::string> AllKeys() const;
  // A store holding the map under key as its file content (no environment,
  // flags or defaults); an empty store when the key holds no map.
  Config Sub(std::string_view key) const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The key as the store keeps it (lower case).
std::string NormalizeKey(std::string_view key);

}  // namespace vesk::config
