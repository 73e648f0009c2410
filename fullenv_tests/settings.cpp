#include "fullenv_tests/settings.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

const Error ErrKeyNotString = Error::New("key is not a string");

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
    case YAML::NodeType::Scalar: {
      v.scalar = n.Scalar();
      v.kind = RawValue::Kind::Text;
      // "!" marks a quoted scalar: a text whatever it reads as.
      if (n.Tag() == "!") break;
      const std::string& s = v.scalar;
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") {
        v.kind = RawValue::Kind::Null;
      } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        v.kind = RawValue::Kind::Bool;
      } else if (config::ParseInt(s).ok()) {
        v.kind = RawValue::Kind::Int;
      } else if (config::ParseFloat(s).ok() && s.find_first_of("0123456789") != std::string::npos) {
        v.kind = RawValue::Kind::Float;
      }
      break;
    }
    default:
      break;
  }
  return v;
}

Result<const RawValue*> find(const RawSettings& s, std::string_view key) {
  for (const auto& item : s.items) {
    if (!item.key.IsText()) return ErrKeyNotString;
    if (item.key.scalar == key) return &item.value;
  }
  auto dot = key.find('.');
  if (dot == std::string_view::npos) return static_cast<const RawValue*>(nullptr);
  auto head = find(s, key.substr(0, dot));
  if (!head.ok()) return head;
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
    if (root.IsNull()) return RawValue::Map();
    if (!root.IsMap()) return Error::New("the document is not a mapping");
    return FromNode(root);
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
}

Result<std::shared_ptr<const RawValue>> mapSliceGet(const RawSettings& settings, std::string_view key) {
  auto v = find(settings, key);
  if (!v.ok()) return v.error();
  if (*v == nullptr) return std::shared_ptr<const RawValue>();
  return std::make_shared<const RawValue>(**v);
}

Error mapSliceSet(RawSettings& settings, std::string_view key, RawValue value) {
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
    if (!item.value.IsMap()) return Error::New(fmt::format("{} is not a rawsettings: {}", head, item.value.TypeName()));
    return mapSliceSet(item.value, rest, std::move(value));
  }
  RawSettings nested = RawValue::Map();
  if (Error err = mapSliceSet(nested, rest, std::move(value))) return err;
  settings.items.push_back(RawItem{RawValue::Text(std::string(head)), std::move(nested)});
  return {};
}

}  // namespace vesk::fullenv
