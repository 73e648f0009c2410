/*
 * Reads YAML into a tree of RawValue, looks values up and changes them there, and writes the tree
 * back as YAML. FromNode copies the yaml-cpp nodes recursively and PlainKind gives unquoted
 * scalars their kind; Emit asks PlainKind again to decide which texts need quotes, so a quoted
 * "true" is still a text after a round trip. Lookup and setting follow one key rule: an exact item
 * wins over a path through the dots. Exceptions of yaml-cpp are caught in the parsing and
 * marshalling functions and come back as Error values.
 */
#include "fullenv_tests/settings.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// Shared by the lookup and the setter, so both report a non-text key with the same words.
const Error ErrKeyNotString = Error::New("key is not a string");

// The type a plain (unquoted) scalar reads as.
RawValue::Kind PlainKind(const std::string& s) {
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return RawValue::Kind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return RawValue::Kind::Bool;
  }
  if (config::ParseInt(s).ok()) return RawValue::Kind::Int;
  // Integers were tried first, so 12 is an Int and 1.5 a Float. The digit is required so that a
  // word without one, such as nan, stays a text even if ParseFloat accepts it.
  if (config::ParseFloat(s).ok() && s.find_first_of("0123456789") != std::string::npos) return RawValue::Kind::Float;
  return RawValue::Kind::Text;
}

RawValue FromNode(const YAML::Node& n) {
  RawValue v;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      v.kind = RawValue::Kind::Map;
      for (const auto& kv : n) v.items.push_back(RawItem{FromNode(kv.first), FromNode(kv.second)});
      break;
    case YAML::NodeType::Sequence:
      v.kind = RawValue::Kind::List;
      for (const auto& e : n) v.list.push_back(FromNode(e));
      break;
    case YAML::NodeType::Scalar:
      v.scalar = n.Scalar();
      // "!" marks a quoted scalar: a text whatever it reads as.
      v.kind = n.Tag() == "!" ? RawValue::Kind::Text : PlainKind(v.scalar);
      break;
    // A null node leaves the defaults: kind Null with an empty scalar, which Emit writes as
    // YAML::Null.
    default:
      break;
  }
  return v;
}

void Emit(YAML::Emitter& out, const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::Null:
      if (v.scalar.empty()) {
        out << YAML::Null;
      } else {
        out << v.scalar;
      }
      break;
    case RawValue::Kind::Text:
      // A text that would read back as another type is quoted.
      if (v.scalar.empty() || PlainKind(v.scalar) != RawValue::Kind::Text) {
        out << YAML::DoubleQuoted << v.scalar;
      } else {
        out << v.scalar;
      }
      break;
    case RawValue::Kind::Bool:
    case RawValue::Kind::Int:
    case RawValue::Kind::Float:
      // The written form goes out, not a converted number, so 1.50 does not become 1.5.
      out << v.scalar;
      break;
    case RawValue::Kind::Map:
      // Flow style writes an empty mapping as {}. The setting holds for the next group only, so
      // the mappings around it keep block style.
      if (v.items.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& item : v.items) {
        out << YAML::Key;
        Emit(out, item.key);
        out << YAML::Value;
        Emit(out, item.value);
      }
      out << YAML::EndMap;
      break;
    case RawValue::Kind::List:
      if (v.list.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& e : v.list) Emit(out, e);
      out << YAML::EndSeq;
      break;
  }
}

// The pointer leads into s and is good only while s is unchanged; null means absent. Keys are
// checked on the way, so a non-text key is an error only if it comes before the match.
Result<const RawValue*> find(const RawSettings& s, std::string_view key) {
  for (const auto& item : s.items) {
    if (!item.key.IsText()) return ErrKeyNotString;
    if (item.key.scalar == key) return &item.value;
  }
  auto dot = key.find('.');
  if (dot == std::string_view::npos) return static_cast<const RawValue*>(nullptr);
  // The head holds no dot, so this call ends in the loop or with null. For "a.c.d" it finds a, and
  // the last line then looks for "c.d" inside it.
  auto head = find(s, key.substr(0, dot));
  if (!head.ok()) return head;
  // A path through something that is no mapping counts as absent here, whereas mapSliceSet reports
  // it as an error.
  if (*head == nullptr || !(*head)->IsMap()) return static_cast<const RawValue*>(nullptr);
  return find(**head, key.substr(dot + 1));
}

}  // namespace

RawValue RawValue::Text(std::string s) {
  RawValue v;
  v.kind = Kind::Text;
  v.scalar = std::move(s);
  return v;
}

RawValue RawValue::Map() {
  RawValue v;
  v.kind = Kind::Map;
  return v;
}

std::string RawValue::TypeName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Text: return "text";
    case Kind::Bool: return "flag";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::Map: return "rawsettings";
    case Kind::List: return "list";
  }
  return "unknown";
}

Result<RawSettings> ParseRawSettings(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty document has a null root, which is accepted as a mapping without items.
    if (root.IsNull()) return RawValue::Map();
    if (!root.IsMap()) return Error::New("the document is not a mapping");
    return FromNode(root);
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
}

Result<std::string> MarshalRawValue(const RawValue& value) {
  try {
    YAML::Emitter out;
    Emit(out, value);
    if (!out.good()) return Error::New(out.GetLastError());
    std::string text = out.c_str();
    // A block document ends its last line; a scalar or flow one does not.
    if (!text.empty() && text.back() != '\n' && (value.IsMap() || value.kind == RawValue::Kind::List) &&
        !(value.items.empty() && value.list.empty())) {
      text.push_back('\n');
    }
    return text;
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
}

RawValue applyVars(RawValue value, const std::map<std::string, std::string>& vars) {
  switch (value.kind) {
    case RawValue::Kind::Text:
      if (!value.scalar.empty() && value.scalar[0] == '$') {
        // Whole values only; the replacement is not looked at again.
        if (auto it = vars.find(value.scalar.substr(1)); it != vars.end()) value.scalar = it->second;
      }
      break;
    case RawValue::Kind::Map:
      for (auto& item : value.items) item.value = applyVars(std::move(item.value), vars);
      break;
    case RawValue::Kind::List:
      for (auto& e : value.list) e = applyVars(std::move(e), vars);
      break;
    default:
      break;
  }
  return value;
}

Result<std::shared_ptr<const RawValue>> mapSliceGet(const RawSettings& settings, std::string_view key) {
  auto v = find(settings, key);
  if (!v.ok()) return v.error();
  if (*v == nullptr) return std::shared_ptr<const RawValue>();
  // A copy, so the result stays valid when the settings are changed or destroyed.
  return std::make_shared<const RawValue>(**v);
}

Error mapSliceSet(RawSettings& settings, std::string_view key, RawValue value) {
  // When this loop finds no match it has checked each key, which is why the second loop compares
  // scalars without asking for their kind.
  for (auto& item : settings.items) {
    if (!item.key.IsText()) return ErrKeyNotString;
    if (item.key.scalar == key) {
      item.value = std::move(value);
      return {};
    }
  }
  auto dot = key.find('.');
  if (dot == std::string_view::npos) {
    settings.items.push_back(RawItem{RawValue::Text(std::string(key)), std::move(value)});
    return {};
  }
  std::string_view head = key.substr(0, dot), rest = key.substr(dot + 1);
  for (auto& item : settings.items) {
    if (item.key.scalar != head) continue;
    // An existing value of another kind is never replaced by a mapping; the caller gets its type
    // in the error.
    if (!item.value.IsMap()) return Error::New(fmt::format("{} is not a rawsettings: {}", head, item.value.TypeName()));
    return mapSliceSet(item.value, rest, std::move(value));
  }
  // The nested mapping is built in full before it is appended, so an error leaves the settings
  // untouched. Setting "a.b" in an empty mapping gives a with b inside it.
  RawSettings nested = RawValue::Map();
  if (Error err = mapSliceSet(nested, rest, std::move(value))) return err;
  settings.items.push_back(RawItem{RawValue::Text(std::string(head)), std::move(nested)});
  return {};
}

}  // namespace vesk::fullenv
