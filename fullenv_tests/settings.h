#pragma once
// RawSettings: a YAML mapping kept exactly as written, items in their
// order and scalars with their YAML type, so that a configuration written
// back from it reads as the description did.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vesk::fullenv {

struct RawItem;

struct RawValue {
  // Text is a scalar that reads as text (quoted, or plain but no other
  // type); the others keep the scalar's written form in `scalar`.
  enum class Kind { Null, Text, Bool, Int, Float, Map, List };
  Kind kind = Kind::Null;
  std::string scalar;
  std::vector<RawItem> items;  // Map
  std::vector<RawValue> list;  // List

  static RawValue Text(std::string s);
  static RawValue Map();
  bool IsMap() const { return kind == Kind::Map; }
  bool IsText() const { return kind == Kind::Text; }
  // A name for the value's type in messages ("text", "integer", ...).
  std::string TypeName() const;
};

struct RawItem {
  RawValue key;
  RawValue value;
};

using RawSettings = RawValue;  // of kind Map

// Parses YAML text whose document is a mapping (an empty document gives
// an empty mapping).
vesk::utils::Result<RawSettings> ParseRawSettings(std::string_view yaml);

// YAML text of a value: mappings keep their items' order, and a text
// that would read as another type (a quoted "true") is written quoted.
vesk::utils::Result<std::string> MarshalRawValue(const RawValue& value);

// Every text value that is "$NAME" with NAME in vars becomes that
// variable's text; keys, and texts with the "$" elsewhere, stay.
RawValue applyVars(RawValue value, const std::map<std::string, std::string>& vars);

// The value at key: an item of exactly that key first, else, through the
// dots, the rest in the mapping named by the part before the first ".".
// None (an empty result) when absent; "key is not a string" for a key of
// another type.
vesk::utils::Result<std::shared_ptr<const RawValue>> mapSliceGet(const RawSettings& settings, std::string_view key);
// Sets the value at key in place, making the nested mappings on the way.
vesk::utils::Error mapSliceSet(RawSettings& settings, std::string_view key, RawValue value);

}  // namespace vesk::fullenv
