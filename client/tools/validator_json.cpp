// JSON forms of the validator state, as the daemon stores it with each
// envelope.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/tools/validator.h"
#include "utils/text.h"

namespace vesk::tools {

namespace {

using nlohmann::json;

// A JSON string; bytes that are not UTF-8 become U+FFFD so writing never
// fails.
std::string String(std::string_view s) {
  // The arguments ask for no indentation and leave non-ASCII characters unescaped; with the
  // default error handler, dump would throw on bytes that are not UTF-8.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// The kind numbers of the "Expected an object" failure.
int Kind(const json& v) {
  // The library's three number types share one kind, so 12, -12 and 1.5 are all reported as 2.
  switch (v.type()) {
    case json::value_t::string:
      return 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return 2;
    case json::value_t::null:
      return 3;
    case json::value_t::boolean:
      return 4;
    case json::value_t::array:
      return 5;
    case json::value_t::object:
      return 6;
    // Reached for the discarded value that Parse returns for empty or malformed text.
    default:
      return 0;
  }
}

utils::Error EventFailure(const std::string& what) {
  return utils::Error::New("EventValidator.UnmarshalJSON: " + what);
}

// Writes out only when the value passes both checks, so a refused number leaves the target as it
// was.
utils::Error ReadUnsigned(const json& v, std::string_view key, uint64_t max, uint64_t& out) {
  // The parser stores non-negative integers as unsigned; the second test admits a signed value
  // that is not negative. Floats fail even when whole, as 3.0 does, and so does an integer too big
  // for 64 bits, which the parser turns into a float.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    return EventFailure(fmt::format("{} is not an unsigned number", utils::Quote(key)));
  }
  uint64_t n = v.get<uint64_t>();
  // For the checksums max is 4294967295, so 4294967296 is refused here instead of being cut to 0
  // by the later cast.
  if (n > max) return EventFailure(fmt::format("{} is out of range", utils::Quote(key)));
  out = n;
  return {};
}

utils::Error ReadBool(const json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return EventFailure(fmt::format("{} is not true or false", utils::Quote(key)));
  out = v.get<bool>();
  return {};
}

// The type is tested first because get_ref throws on a value that is not a string; the UUID syntax
// is left to SetString.
utils::Error ReadUUID(const json& v, api::UUID& out) {
  if (!v.is_string()) return utils::Error::New("invalid UUID: invalid JSON string");
  return out.SetString(v.get_ref<const std::string&>());
}

// Fields are written into v as their keys are met, so a failure can leave v partly changed.
// LoadEventValidator and EnvelopeValidator::UnmarshalJSON pass a fresh object and drop it on
// failure; a direct EventValidator::UnmarshalJSON call works on the caller's own object.
utils::Error ReadEventValidator(const json& doc, EventValidator& v) {
  if (!doc.is_object()) {
    return utils::Error::New(fmt::format("EventValidator.UnmarshalJSON: Expected an object, got: {}", Kind(doc)));
  }
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  for (const auto& [key, val] : doc.items()) {
    utils::Error err;
    uint64_t n = 0;
    if (key == "EventID") {
      err = ReadUUID(val, v.EventID);
    } else if (key == "Type") {
      if (!val.is_string()) return EventFailure("\"Type\" is not a string");
      v.Type = val.get<std::string>();
    } else if (key == "ItemCount") {
      err = ReadUnsigned(val, key, kMax64, v.ItemCount);
    } else if (key == "Checksum") {
      // The assignment inside the condition keeps the failure for the shared return below and sets
      // the checksum only on success. The cast loses nothing, as kMax32 bounds n.
      if (!(err = ReadUnsigned(val, key, kMax32, n))) v.Checksum = api::Checksum(static_cast<uint32_t>(n));
    } else if (key == "CurrentIndex") {
      err = ReadUnsigned(val, key, kMax64, v.CurrentIndex);
    } else if (key == "CurrentItemCount") {
      err = ReadUnsigned(val, key, kMax64, v.CurrentItemCount);
    } else if (key == "CurrentChecksum") {
      if (!(err = ReadUnsigned(val, key, kMax32, n))) v.CurrentChecksum = api::Checksum(static_cast<uint32_t>(n));
    } else if (key == "Complete") {
      err = ReadBool(val, key, v.Complete);
    } else if (key == "Valid") {
      err = ReadBool(val, key, v.Valid);
    } else if (key == "Error") {
      if (!val.is_string()) return EventFailure("\"Error\" is not a string");
      // Only the message is stored, so the error is rebuilt from its text.
      v.Error = utils::Error::New(val.get<std::string>());
    } else {
      // Keys must match exactly, case included: "type" ends here although "Type" is known.
      return EventFailure(fmt::format("unknown key {}", utils::Quote(key)));
    }
    if (err) return err;
  }
  return {};
}

// Exceptions are switched off, so malformed text gives a discarded value that the callers must
// test for.
json Parse(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

// Written by hand because the library's default object would sort the keys. Doubled braces are
// fmt's escape for a single one, and the closing brace is added last so that "Error" can still go
// in before it.
std::string EventValidator::MarshalJSON() const {
  std::string out = fmt::format(
      "{{\"EventID\":{},\"Type\":{},\"ItemCount\":{},\"Checksum\":{},\"CurrentIndex\":{},\"CurrentItemCount\":{},"
      "\"CurrentChecksum\":{},\"Complete\":{},\"Valid\":{}",
      EventID.MarshalJSON(), String(Type), ItemCount, Checksum.AsUint32(), CurrentIndex, CurrentItemCount,
      CurrentChecksum.AsUint32(), Bool(Complete), Bool(Valid));
  if (Error) {
    out += ",\"Error\":";
    out += String(Error.message());
  }
  out += '}';
  return out;
}

utils::Error EventValidator::UnmarshalJSON(std::string_view text) {
  // An invalid text has kind 0, as if no value were found.
  return ReadEventValidator(Parse(text), *this);
}

// Starts from a default state, so keys missing from the text keep their default values.
utils::Result<EventValidator> LoadEventValidator(std::string_view text) {
  EventValidator v;
  if (auto err = v.UnmarshalJSON(text)) return err;
  return v;
}

utils::Result<std::string> DumpEventValidator(const EventValidator& v) { return v.MarshalJSON(); }

std::string EnvelopeValidator::MarshalJSON() const {
  std::string out = "{\"EnvelopeID\":" + EnvelopeID.MarshalJSON() + ",\"ExpectedEvents\":";
  // An empty list is written as null, which UnmarshalJSON reads back as an empty list.
  if (ExpectedEvents.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < ExpectedEvents.size(); ++i) {
      if (i > 0) out += ',';
      out += ExpectedEvents[i].MarshalJSON();
    }
    out += ']';
  }
  out += fmt::format(",\"EventTypesKnown\":{},\"Events\":{{", Bool(EventTypesKnown));
  // The map iterates in id order, so equal states give equal text whatever order the events
  // arrived in.
  bool first = true;
  for (const auto& [id, ev] : Events) {
    if (!first) out += ',';
    first = false;
    // MarshalJSON of a UUID already includes the quotes, so it serves as an object key as it is.
    out += id.MarshalJSON();
    out += ':';
    out += ev.MarshalJSON();
  }
  out += fmt::format("}},\"Complete\":{},\"Valid\":{}}}", Bool(Complete), Bool(Valid));
  return out;
}

// Updates this object in place and leaves fields without a key alone. The list and the map are
// built aside and moved in only when every entry was read, but scalar fields and earlier keys stay
// changed if a later key fails.
utils::Error EnvelopeValidator::UnmarshalJSON(std::string_view text) {
  auto fail = [](const std::string& what) { return utils::Error::New("EnvelopeValidator.UnmarshalJSON: " + what); };
  json doc = Parse(text);
  if (doc.is_discarded()) return fail("invalid JSON");
  // null succeeds and changes nothing, while for an event it is a failure of kind 3.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return fail("expected an object");
  for (const auto& [key, val] : doc.items()) {
    if (key == "EnvelopeID") {
      if (auto err = ReadUUID(val, EnvelopeID)) return err;
    } else if (key == "ExpectedEvents") {
      if (val.is_null()) {
        // Here null empties the field, unlike a missing key, which keeps the old list.
        ExpectedEvents.clear();
        continue;
      }
      if (!val.is_array()) return fail("\"ExpectedEvents\" is not an array");
      api::UUIDSlice ids;
      for (const auto& e : val) {
        api::UUID id;
        if (auto err = ReadUUID(e, id)) return err;
        ids.push_back(id);
      }
      ExpectedEvents = std::move(ids);
    } else if (key == "EventTypesKnown" || key == "Complete" || key == "Valid") {
      if (!val.is_boolean()) return fail(fmt::format("{} is not true or false", utils::Quote(key)));
      // The three flags share one type check; the key then selects the field that receives the
      // value.
      bool b = val.get<bool>();
      (key == "EventTypesKnown" ? EventTypesKnown : key == "Complete" ? Complete : Valid) = b;
    } else if (key == "Events") {
      if (val.is_null()) {
        Events.clear();
        continue;
      }
      if (!val.is_object()) return fail("\"Events\" is not an object");
      std::map<api::UUID, EventValidator> events;
      for (const auto& [k, ev] : val.items()) {
        auto id = api::UUIDFromString(k);
        // One malformed key, such as "zz", fails the whole reading.
        if (!id.ok()) return id.error();
        EventValidator v;
        // Events are read strictly: an unknown key inside one fails, though the same key at
        // envelope level would be ignored.
        if (auto err = ReadEventValidator(ev, v)) return err;
        events[*id] = std::move(v);
      }
      Events = std::move(events);
    }
    // Other keys are ignored, as the default JSON reading of a record does.
  }
  return {};
}

}  // namespace vesk::tools
