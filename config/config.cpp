/*
 * Looks settings up by key in several layers and verifies them. Find takes the first layer that
 * has the key, in the order override, given flag, environment, file, default, flag default; the
 * getters, IsSet and CheckTypes go through it. Keys are lower-cased both when stored and when
 * looked up. ReadInConfig picks a file and hands its text to ReadConfig, which turns the YAML into
 * a tree of Values. CheckKeys compares that tree with the keys registered so far, so flags,
 * defaults, types and allowed patterns must be declared before it is called.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "utils/text.h"
#include "utils/time.h"

namespace vesk::config {

using utils::Error;
using utils::Result;

// Attached as the cause when the file could not be opened because it does not exist, so that a
// caller can tell this from other failures to open.
const Error ErrConfigFileNotExist = Error::New("no such file or directory");

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind = Kind::List;
  v.list = std::move(items);
  return v;
}

Value Value::Strings(const std::vector<std::string>& items) {
  std::vector<Value> l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return List(std::move(l));
}

// Compares the key as it is, so callers pass it in lower case. The pointer leads into this Value
// and is valid while its map is unchanged.
const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string NormalizeKey(std::string_view key) { return utils::ToLowerASCII(key); }

// Case and surrounding blanks do not matter, so " Yes " is true. An empty text is an error, not
// false. The message quotes the text as it was given.
Result<bool> ParseBool(std::string_view text) {
  std::string t = utils::ToLowerASCII(utils::TrimSpace(text));
  if (t == "1" || t == "t" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "f" || t == "false" || t == "no" || t == "off") return false;
  return Error::New("invalid boolean " + utils::Quote(text));
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view t = utils::TrimSpace(text);
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Refuses an empty text, a number beyond 64 bits, and trailing characters: for "1.5" the parse
  // stops at the dot, before the end.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return Error::New("invalid integer " + utils::Quote(text));
  }
  return v;
}

Result<double> ParseFloat(std::string_view text) {
  std::string t(utils::TrimSpace(text));
  if (t.empty()) return Error::New("invalid number " + utils::Quote(text));
  char* end = nullptr;
  // std::strtod sets errno on a range error but does not clear it, so an older value would be
  // mistaken for a failure. "1e999" is refused this way.
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return Error::New("invalid number " + utils::Quote(text));
  return v;
}

// A bare whole number counts nanoseconds: "1500" is 1500ns. Other texts, such as those with a
// unit, go to utils::ParseDuration, whose error is the one reported.
Result<std::chrono::nanoseconds> ParseDurationValue(std::string_view text) {
  auto i = ParseInt(text);
  if (i) return std::chrono::nanoseconds(*i);
  return utils::ParseDuration(utils::TrimSpace(text));
}

namespace {

// Copies a YAML node and what lies below it into Values, with line numbers counted from 1 where
// yaml-cpp counts from 0. Scalars keep their text; they are read as numbers or booleans later, by
// the getter that asks.
Value FromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: {
      Value v(n.Scalar());
      v.line = n.Mark().line + 1;
      // yaml-cpp tags a plain scalar "?" and a quoted one "!".
      v.quoted = n.Tag() != "?";
      return v;
    }
    case YAML::NodeType::Sequence: {
      std::vector<Value> items;
      for (const auto& e : n) items.push_back(FromYAML(e));
      Value v = Value::List(std::move(items));
      v.line = n.Mark().line + 1;
      return v;
    }
    case YAML::NodeType::Map: {
      Value v;
      v.kind = Value::Kind::Map;
      v.line = n.Mark().line + 1;
      for (const auto& kv : n) {
        std::string k = NormalizeKey(kv.first.Scalar());
        // Of keys that are equal in lower case, such as "Debug" and "debug", the first in the
        // document is kept.
        if (v.Find(k) != nullptr) continue;
        Value child = FromYAML(kv.second);
        // A key's line tells where to look, whatever its value spans.
        child.line = kv.first.Mark().line + 1;
        v.map.emplace_back(std::move(k), std::move(child));
      }
      return v;
    }
    default: {
      Value v;
      // A key without a value ends here and becomes a null Value that still knows its line.
      v.line = n.Mark().line + 1;
      return v;
    }
  }
}

// Walks the nested maps along the key's parts; a map key may itself hold
// dots, so the longest joined prefix is tried first at each level.
const Value* Search(const Value& node, const std::vector<std::string>& parts, size_t i) {
  if (i == parts.size()) return &node;
  if (!node.IsMap()) return nullptr;
  // For a.b.c the keys "a.b.c", "a.b" and "a" are tried in turn.
  for (size_t j = parts.size(); j > i; --j) {
    std::string k = parts[i];
    for (size_t m = i + 1; m < j; ++m) k += "." + parts[m];
    if (const Value* v = node.Find(k)) {
      // A match that leads nowhere does not end the search: if "a.b" exists but holds no "c", the
      // shorter "a" is still tried.
      if (const Value* r = Search(*v, parts, j)) return r;
    }
  }
  return nullptr;
}

// Collects the dotted names of the values in the tree. A list counts as one key, and so does an
// empty map, except at the top where there is no name yet.
void Leaves(const Value& node, const std::string& prefix, std::set<std::string>& out) {
  if (node.IsMap() && !node.map.empty()) {
    for (const auto& [k, v] : node.map) Leaves(v, prefix.empty() ? k : prefix + "." + k, out);
  } else if (!prefix.empty()) {
    out.insert(prefix);
  }
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string Expand(const std::string& dir) {
  // "$HOME" is 5 characters long, so "$HOME/conf" keeps "/conf". It is recognized just at the
  // start of the path.
  if (dir.rfind("$HOME", 0) == 0) return HomeDir() + dir.substr(5);
  return dir;
}

bool IsRegularFile(const std::string& path) {
  // stat follows symbolic links, so a link to a file counts, while a directory with a matching
  // name does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

}  // namespace

// The maps are keyed by normalized names. Being ordered, they also fix which of several problems
// CheckTypes reports first.
struct Config::State {
  std::string env_prefix;
  std::vector<std::pair<std::string, std::string>> replacements;
  bool automatic_env = false;
  // Reads the process environment unless SetEnvLookup replaces it. No value means the variable is
  // not set.
  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  std::string config_file;
  std::string config_name;
  std::vector<std::string> paths;
  // Set after a file was read and parsed; empty while the content comes from ReadConfig alone.
  std::string used;
  Value file;  // a map, or null before reading
  // Kept as shared pointers to live views of the options, so a flag may be bound before the
  // command line is parsed.
  std::map<std::string, std::shared_ptr<FlagSource>> flags;
  std::map<std::string, Value> defaults;
  std::map<std::string, Value> overrides;
  std::map<std::string, Type> types;
  // Patterns from AllowKeys: "*" stands for one part of a key, ">" for whatever follows.
  std::vector<std::string> allowed;
};

Config::Config() : s_(std::make_unique<State>()) {}
Config::~Config() = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;

void Config::SetEnvPrefix(std::string prefix) { s_->env_prefix = std::move(prefix); }
void Config::SetEnvKeyReplacer(std::vector<std::pair<std::string, std::string>> r) { s_->replacements = std::move(r); }
void Config::AutomaticEnv() { s_->automatic_env = true; }
void Config::SetEnvLookup(EnvLookup lookup) { s_->env = std::move(lookup); }

// With the prefix "t" and "." replaced by "_", the key "tls.cert" becomes T_TLS_CERT. The
// replacements see the key in lower case, before the conversion to upper case, and the prefix is
// not subject to them.
std::string Config::EnvName(std::string_view key) const {
  std::string k = NormalizeKey(key);
  if (!s_->replacements.empty()) {
    // One pass from left to right, the first matching pair at each place.
    std::string out;
    for (size_t i = 0; i < k.size();) {
      bool hit = false;
      for (const auto& [from, to] : s_->replacements) {
        // An empty pattern would match everywhere without moving i forward, and the loop would
        // never end.
        if (!from.empty() && k.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          hit = true;
          break;
        }
      }
      if (!hit) out += k[i++];
    }
    k = std::move(out);
  }
  k = utils::ToUpperASCII(k);
  if (s_->env_prefix.empty()) return k;
  return utils::ToUpperASCII(s_->env_prefix) + "_" + k;
}

void Config::SetConfigFile(std::string path) { s_->config_file = std::move(path); }
void Config::SetConfigName(std::string name) { s_->config_name = std::move(name); }
void Config::AddConfigPath(std::string dir) {
  std::string d = Expand(dir);
  // Keeps the first occurrence of a directory, because the order of the paths is the order of the
  // search.
  if (std::find(s_->paths.begin(), s_->paths.end(), d) == s_->paths.end()) s_->paths.push_back(std::move(d));
}
const std::vector<std::string>& Config::ConfigPaths() const { return s_->paths; }
const std::string& Config::ConfigFileUsed() const { return s_->used; }

// Replaces the file layer as a whole; nothing is merged with an earlier read. If the text does not
// parse or is not a map, the earlier content stays.
Error Config::ReadConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("While parsing config: ") + e.what());
  }
  // An empty document is a valid configuration without keys, so it becomes an empty map and not an
  // error.
  if (root.IsNull()) {
    s_->file = Value();
    s_->file.kind = Value::Kind::Map;
    return {};
  }
  if (!root.IsMap()) return Error::New("While parsing config: the document is not a map");
  s_->file = FromYAML(root);
  return {};
}

Error Config::ReadInConfig() {
  std::string path = s_->config_file;
  // A file named by SetConfigFile is taken as it is, without a search. If it is missing, that
  // shows up as a failure to open, not as ConfigFileNotFoundError.
  if (path.empty()) {
    // The first directory that has the file wins, and within one directory ".yaml" comes before
    // ".yml". The inner break leaves just the loop over the endings, hence the second test below
    // it.
    for (const auto& dir : s_->paths) {
      for (const char* ext : {".yaml", ".yml"}) {
        std::string p = JoinPath(dir, s_->config_name + ext);
        if (IsRegularFile(p)) {
          path = p;
          break;
        }
      }
      if (!path.empty()) break;
    }
    if (path.empty()) {
      auto n = std::make_shared<ConfigFileNotFoundError>();
      n->name = s_->config_name;
      n->locations = s_->paths;
      n->text = "Config File " + utils::Quote(s_->config_name) + " Not Found in " +
                utils::Quote(utils::FormatList(s_->paths));
      return Error(n);
    }
  }
  // Opened as binary so that the parser gets the bytes as they are in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Error::WithCause("open " + path + ": no such file or directory", ErrConfigFileNotExist);
    return Error::New("open " + path + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  if (Error err = ReadConfig(ss.str())) return err;
  // Recorded after success, so error messages never point to a file whose content was not taken
  // over.
  s_->used = path;
  return {};
}

void Config::BindFlag(std::string_view key, std::shared_ptr<FlagSource> flag) {
  s_->flags[NormalizeKey(key)] = std::move(flag);
}
void Config::SetDefault(std::string_view key, Value value) { s_->defaults[NormalizeKey(key)] = std::move(value); }
void Config::Set(std::string_view key, Value value) { s_->overrides[NormalizeKey(key)] = std::move(value); }

namespace {
enum class Layer { Override, Flag, Env, File, Default, FlagDefault, None };
}

// Returns the layer along with a copy of the value, so that callers can tell where a setting comes
// from.
static std::pair<Layer, std::optional<Value>> Find(const Config::State& s, const Config& c, std::string_view key) {
  std::string k = NormalizeKey(key);
  if (auto it = s.overrides.find(k); it != s.overrides.end()) return {Layer::Override, it->second};
  auto fl = s.flags.find(k);
  // A flag counts here just when it was given, even with an empty value. Its default waits until
  // the end, so that the environment and the file can override it.
  if (fl != s.flags.end() && fl->second && fl->second->Changed()) return {Layer::Flag, Value(fl->second->Value())};
  if (s.automatic_env) {
    auto v = s.env(c.EnvName(k));
    // A variable that is set but empty is treated as absent, unlike an empty flag.
    if (v && !v->empty()) return {Layer::Env, Value(*v)};
  }
  if (s.file.IsMap()) {
    // A key that stands in the file without a value is found too, as a null Value, and the
    // defaults below are then not consulted.
    if (const Value* v = Search(s.file, utils::Split(k, "."), 0)) return {Layer::File, *v};
  }
  if (auto it = s.defaults.find(k); it != s.defaults.end()) return {Layer::Default, it->second};
  if (fl != s.flags.end() && fl->second) {
    if (auto d = fl->second->Default()) return {Layer::FlagDefault, Value(*d)};
  }
  return {Layer::None, std::nullopt};
}

std::optional<Value> Config::Get(std::string_view key) const { return Find(*s_, *this, key).second; }

bool Config::IsSet(std::string_view key) const {
  Layer l = Find(*s_, *this, key).first;
  // A flag's own default does not count as set, while one given through SetDefault does.
  return l != Layer::None && l != Layer::FlagDefault;
}

bool Config::FromFlagOrEnv(std::string_view key) const {
  Layer l = Find(*s_, *this, key).first;
  return l == Layer::Flag || l == Layer::Env;
}

// A missing key, a list and a map all give an empty string; use Get where the difference matters.
std::string Config::GetString(std::string_view key) const {
  auto v = Get(key);
  return v && v->IsScalar() ? v->scalar : std::string();
}

namespace {
template <class T, class F>
Result<T> Typed(const Config& c, std::string_view key, F parse) {
  auto v = c.Get(key);
  // A missing or null setting is the type's zero value and no error, so the caller cannot tell it
  // from a setting of 0 or false; IsSet helps with a missing key.
  if (!v || v->IsNull()) return T{};
  if (!v->IsScalar()) return Error::New(std::string(key) + ": not a single value");
  auto r = parse(v->scalar);
  // Tests whether the parse succeeded, not the value: for a boolean, a parsed false goes on to the
  // return below.
  if (!r) return Error::Wrap(key, r.error());
  return *r;
}
}  // namespace

Result<int64_t> Config::GetIntE(std::string_view key) const { return Typed<int64_t>(*this, key, ParseInt); }
Result<double> Config::GetFloat64E(std::string_view key) const { return Typed<double>(*this, key, ParseFloat); }
Result<bool> Config::GetBoolE(std::string_view key) const { return Typed<bool>(*this, key, ParseBool); }
Result<std::chrono::nanoseconds> Config::GetDurationE(std::string_view key) const {
  return Typed<std::chrono::nanoseconds>(*this, key, ParseDurationValue);
}

// The getters without the E swallow errors: an unreadable value gives the same result as a missing
// one. CheckTypes is the place where such a value is reported, if the key's type was declared.
bool Config::GetBool(std::string_view key) const {
  auto r = GetBoolE(key);
  return r ? *r : false;
}
int64_t Config::GetInt(std::string_view key) const {
  auto r = GetIntE(key);
  return r ? *r : 0;
}
double Config::GetFloat64(std::string_view key) const {
  auto r = GetFloat64E(key);
  return r ? *r : 0;
}
std::chrono::nanoseconds Config::GetDuration(std::string_view key) const {
  auto r = GetDurationE(key);
  return r ? *r : std::chrono::nanoseconds(0);
}

// A list yields its scalar items and drops nested lists and maps. A single text is split at white
// space, so "a b" from a flag or the environment gives two items.
std::vector<std::string> Config::GetStringSlice(std::string_view key) const {
  std::vector<std::string> out;
  auto v = Get(key);
  if (!v) return out;
  if (v->IsList()) {
    for (const auto& e : v->list) {
      if (e.IsScalar()) out.push_back(e.scalar);
    }
  } else if (v->IsScalar()) {
    std::istringstream ss(v->scalar);
    std::string w;
    while (ss >> w) out.push_back(w);
  }
  return out;
}

void Config::SetType(std::string_view key, Type type) { s_->types[NormalizeKey(key)] = type; }

// Reports the first declared key, in alphabetical order, whose effective value does not read as
// its type. A bad value hidden by a higher layer goes unnoticed, because just the value that Find
// picks is examined.
Error Config::CheckTypes() const {
  for (const auto& [key, type] : s_->types) {
    auto [layer, v] = Find(*s_, *this, key);
    if (!v || v->IsNull()) continue;
    Error err;
    // Applies to Type::Text as well: a list or a map is refused there, though any single text
    // passes.
    if (!v->IsScalar()) {
      err = Error::New("not a single value");
    } else {
      switch (type) {
        case Type::Text:
          break;
        case Type::Bool:
          err = ParseBool(v->scalar).error();
          break;
        case Type::Int:
          err = ParseInt(v->scalar).error();
          break;
        case Type::Float:
          err = ParseFloat(v->scalar).error();
          break;
        case Type::Duration:
          err = ParseDurationValue(v->scalar).error();
          break;
      }
    }
    if (!err) continue;
    std::string from;
    switch (layer) {
      case Layer::Env:
        from = " (from the environment variable " + EnvName(key) + ")";
        break;
      case Layer::File:
        from = " (from the configuration file" + (s_->used.empty() ? std::string() : " " + s_->used) + ")";
        break;
      case Layer::Flag:
        from = " (from the command line)";
        break;
      // Overrides and defaults come from the program itself, so there is no place to send the user
      // to.
      default:
        break;
    }
    return Error::New(key + ": " + err.message() + from);
  }
  return {};
}

void Config::AllowKeys(std::initializer_list<std::string_view> patterns) {
  for (std::string_view p : patterns) s_->allowed.push_back(NormalizeKey(p));
}

namespace {

using Parts = std::vector<std::string>;

// Whether the pattern matches the key's parts (whole) or something below
// them (!whole). ">" matches anything from where it stands.
bool Fits(const Parts& pat, const Parts& parts, bool whole) {
  // With the pattern a.b, the key "a" fits when whole is false, as "b" lies below it, but not when
  // whole is true. With a.> it fits both ways. A key longer than the pattern fits just if a ">"
  // was met on the way.
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    if (i >= pat.size()) return false;
    if (pat[i] == ">") return true;
    if (pat[i] != "*" && pat[i] != parts[i]) return false;
  }
  if (!whole) return true;
  return i == pat.size() || (i + 1 == pat.size() && pat[i] == ">");
}

// Levenshtein distance with a single row: before step i, row[j] is the distance between the first
// i - 1 characters of a and the first j of b. From "debg" to "debug" it is 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the value up and to the left, which is overwritten in the row before it is needed.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The known key at the same depth closest to the unknown one, when it is
// close enough to be a slip of the keyboard.
std::string Nearest(const std::vector<Parts>& known, const Parts& parts) {
  std::string key = utils::Join(parts, ".");
  std::string best;
  // An exclusive limit: keys shorter than 5 characters may differ by one edit, longer ones by two.
  // In short keys two edits would match almost anything.
  size_t best_d = key.size() < 5 ? 2 : 3;
  for (const Parts& pat : known) {
    Parts cand;
    for (size_t i = 0; i < parts.size() && i < pat.size() && pat[i] != ">"; ++i) {
      // A "*" takes the key's own part and so costs no edits: against hosts.*.port, the key
      // hosts.a.prt is compared with hosts.a.port, at distance 1.
      cand.push_back(pat[i] == "*" ? parts[i] : pat[i]);
    }
    if (cand.size() != parts.size()) continue;
    std::string c = utils::Join(cand, ".");
    size_t d = EditDistance(key, c);
    // Strictly smaller, so among equally close keys the first one registered in the list is
    // suggested.
    if (d < best_d) {
      best_d = d;
      best = c;
    }
  }
  return best;
}

struct Unknown {
  Parts parts;
  int line = 0;
  // A known section given a value: one of its keys, for the message.
  std::string section_key;
};

// Walks the file's tree in document order and stops at the first key that no pattern covers,
// describing it in out. Returns false, with out untouched, when the keys are all known.
bool FindUnknown(const std::vector<Parts>& known, const Value& node, const Parts& at, Unknown& out) {
  for (const auto& [k, v] : node.map) {
    Parts parts = at;
    // A key in the file may itself contain dots; splitting it makes "a.b: 1" equal to b nested
    // under a, as in Search.
    for (auto& p : utils::Split(k, ".")) parts.push_back(std::move(p));
    bool below = std::any_of(known.begin(), known.end(), [&](const Parts& p) { return Fits(p, parts, false); });
    bool whole = std::any_of(known.begin(), known.end(), [&](const Parts& p) { return Fits(p, parts, true); });
    bool ok = false;
    if (v.IsMap() && !v.map.empty()) {
      if (below) {
        // A known key holding a map of free-form content ends the walk.
        bool open = std::any_of(known.begin(), known.end(), [&](const Parts& p) {
          return Fits(p, parts, true) && !p.empty() && p.back() == ">";
        });
        if (open) ok = true;
        if (!ok) {
          // The section is known, but its keys still have to be judged one by one.
          if (FindUnknown(known, v, parts, out)) return true;
          ok = true;
        }
      }
    } else {
      // An empty section ("tls:") names no key but is no mistake either.
      ok = whole || (below && (v.IsNull() || v.IsMap()));
    }
    if (!ok) {
      // From here on parts is moved from, so the code below uses out.parts.
      out = {std::move(parts), v.line, {}};
      if (below && !whole) {
        // Turns the first fitting pattern into an example for the message. For "tls: yes" and the
        // known key tls.cert it is tls.cert. A "*" beyond the parts given stays as it is, so
        // "hosts: x" with hosts.*.port gives hosts.*.port.
        for (const Parts& p : known) {
          if (!Fits(p, out.parts, false)) continue;
          Parts key;
          for (size_t i = 0; i < p.size() && p[i] != ">"; ++i) {
            key.push_back(p[i] == "*" && i < out.parts.size() ? out.parts[i] : p[i]);
          }
          out.section_key = utils::Join(key, ".");
          break;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Concerns the file alone; variables in the environment are not examined. Without a file there is
// nothing to check and the result is success.
Error Config::CheckKeys() const {
  if (!s_->file.IsMap()) return {};
  std::vector<Parts> known;
  auto add = [&](const std::string& k) { known.push_back(utils::Split(k, ".")); };
  // A key is known if the program mentioned it in any of these ways. The order matters for the
  // suggestion, where the first of equally close keys wins.
  for (const auto& [k, v] : s_->flags) add(k);
  for (const auto& [k, v] : s_->defaults) add(k);
  for (const auto& [k, v] : s_->overrides) add(k);
  for (const auto& [k, v] : s_->types) add(k);
  for (const auto& k : s_->allowed) add(k);
  Unknown u;
  if (!FindUnknown(known, s_->file, {}, u)) return {};
  std::string where = " in the configuration file";
  if (!s_->used.empty()) where += " " + s_->used;
  if (u.line > 0) where += ", line " + std::to_string(u.line);
  const std::string key = utils::Quote(utils::Join(u.parts, "."));
  if (!u.section_key.empty()) {
    return Error::New(key + where + " holds a value where keys are expected, such as " + utils::Quote(u.section_key));
  }
  std::string text = "unknown key " + key + where;
  // With "debug" registered, the key "debg" gets the addition (did you mean "debug"?).
  if (std::string near = Nearest(known, u.parts); !near.empty()) text += " (did you mean " + utils::Quote(near) + "?)";
  return Error::New(text);
}

// Sorted and without duplicates. Keys known just through SetType or AllowKeys are missing, as is a
// variable in the environment that has no other registration.
std::vector<std::string> Config::AllKeys() const {
  std::set<std::string> keys;
  Leaves(s_->file, "", keys);
  for (const auto& [k, v] : s_->defaults) keys.insert(k);
  for (const auto& [k, v] : s_->flags) keys.insert(k);
  for (const auto& [k, v] : s_->overrides) keys.insert(k);
  return {keys.begin(), keys.end()};
}

// The result is a copy of the section with no flags, environment, defaults or types of its own, so
// later changes here do not reach it. A key that is missing or not a map gives an empty Config.
Config Config::Sub(std::string_view key) const {
  Config sub;
  sub.s_->file.kind = Value::Kind::Map;
  auto v = Get(key);
  if (v && v->IsMap()) sub.s_->file = *v;
  return sub;
}

}  // namespace vesk::config
