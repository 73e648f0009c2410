/*
 * Turns a JSON body into a ProcessingEndBody, checking the type of each value it uses before
 * storing it. DecodeProcessingEndBody parses the text into a tree, and Members then walks one
 * object at a time, handing its non-null members to a callback that picks a field by key and calls
 * Text, Integer, Context or Message for it. The first error ends the walk and becomes the result,
 * so a caller gets no half-filled record. The override by Result comes after the walk, when both
 * it and the status are known.
 */
#include "http/processing_end_body.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/api/enum_text.h"
#include "client/utils/base64.h"

namespace vesk::http {

using json = nlohmann::json;
using vesk::utils::Error;

namespace {

bool KeyIs(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower needs a value in unsigned char's range; a plain char above 0x7F could be negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* TypeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error Mismatch(const json& v, std::string_view field, std::string_view want) {
  return Error::New(fmt::format("cannot unmarshal {} into field {} of type {}", TypeName(v), field, want));
}

// Calls fn(key, value) for each member; null members are left out, as
// they leave a field unchanged.
template <class F>
Error Members(const json& obj, std::string_view field, F&& fn) {
  // A null passes as an object without members, so a body of just null decodes to an empty record.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Mismatch(obj, field, "object");
  // The library keeps members sorted by key, not in document order: of "STATUS" and "status", the
  // second is visited later and wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_null()) continue;
    if (auto err = fn(it.key(), it.value())) return err;
  }
  return {};
}

Error Text(const json& v, std::string_view field, std::string* out) {
  if (!v.is_string()) return Mismatch(v, field, "string");
  *out = v.get<std::string>();
  return {};
}

Error Integer(const json& v, std::string_view field, int64_t min, int64_t max, int64_t* out) {
  // A fraction is refused even when whole: 2.0 is stored as a float and is no integer here.
  if (!v.is_number_integer()) return Mismatch(v, field, "integer");
  // Non-negative literals are held unsigned and compared that way, or 2^63 would turn negative in
  // the cast. min is not tested here because both callers pass a negative one.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return Error::New(fmt::format("number {} overflows field {}", u, field));
    *out = static_cast<int64_t>(u);
    return {};
  }
  int64_t i = v.get<int64_t>();
  if (i < min || i > max) return Error::New(fmt::format("number {} overflows field {}", i, field));
  *out = i;
  return {};
}

Error Context(const json& v, vesk::ProcessingContext* ctx) {
  return Members(v, "context", [&](const std::string& key, const json& val) -> Error {
    if (KeyIs(key, "processID")) {
      std::string text;
      if (auto err = Text(val, "context.processID", &text)) return err;
      auto bytes = client::utils::DecodeBase64(text);
      if (!bytes.ok()) return bytes.error();
      ctx->set_processid(*bytes);
    } else if (KeyIs(key, "nodeID")) {
      std::string text;
      if (auto err = Text(val, "context.nodeID", &text)) return err;
      ctx->set_nodeid(text);
    }
    return {};
  });
}

Error Message(const json& v, vesk::LogMessage* m) {
  return Members(v, "messages", [&](const std::string& key, const json& val) -> Error {
    if (KeyIs(key, "time")) {
      return Members(val, "messages.time", [&](const std::string& k, const json& t) -> Error {
        int64_t n = 0;
        if (KeyIs(k, "seconds")) {
          if (auto err = Integer(t, "messages.time.seconds", INT64_MIN, INT64_MAX, &n)) return err;
          m->mutable_time()->set_seconds(n);
        } else if (KeyIs(k, "nanos")) {
          if (auto err = Integer(t, "messages.time.nanos", INT32_MIN, INT32_MAX, &n)) return err;
          // The cast loses nothing: Integer has held n to the int32 range, so 2147483648 has
          // already failed.
          m->mutable_time()->set_nanos(static_cast<int32_t>(n));
        }
        return {};
      });
    }
    if (KeyIs(key, "level")) {
      std::string text;
      if (auto err = Text(val, "messages.level", &text)) return err;
      vesk::LogLevel level{};
      if (auto err = api::UnmarshalText(text, &level)) return err;
      m->set_level(level);
    } else if (KeyIs(key, "Text")) {
      std::string text;
      if (auto err = Text(val, "messages.Text", &text)) return err;
      m->set_text(text);
    }
    return {};
  });
}

}  // namespace

vesk::utils::Result<ProcessingEndBody> DecodeProcessingEndBody(std::string_view body) {
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) {
    // Parsing runs without exceptions, so failure shows as a discarded value; a blank body gets
    // its own message.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error::New("EOF");
    return Error::New("invalid JSON");
  }
  ProcessingEndBody out;
  vesk::ActorProcessingState& st = out.State;
  Error err = Members(doc, "body", [&](const std::string& key, const json& val) -> Error {
    if (KeyIs(key, "context")) return Context(val, st.mutable_context());
    if (KeyIs(key, "status")) {
      // By name only: the numbers are not part of this body's form.
      std::string text;
      if (auto e = Text(val, "status", &text)) return e;
      vesk::ActorProcessingState_Status status{};
      if (auto e = api::UnmarshalText(text, &status)) return e;
      st.set_status(status);
      return {};
    }
    if (KeyIs(key, "messages")) {
      if (!val.is_array()) return Mismatch(val, "messages", "array");
      // When two keys that differ only in case both give a list, the later one replaces the
      // earlier.
      st.clear_messages();
      for (const auto& m : val) {
        // A null element still adds a message, left empty, since Members returns at once on null.
        if (auto e = Message(m, st.add_messages())) return e;
      }
      return {};
    }
    if (KeyIs(key, "ActorLeaving")) {
      if (!val.is_boolean()) return Mismatch(val, "ActorLeaving", "bool");
      st.set_actorleaving(val.get<bool>());
      return {};
    }
    if (KeyIs(key, "result")) return Text(val, "result", &out.Result);
    return {};
  });
  if (err) return err;
  // Must follow the walk: "result" sorts before "status", which would otherwise overwrite this.
  // The match is exact, so "Success" changes nothing.
  if (out.Result == "error") st.set_status(vesk::ActorProcessingState::ERROR);
  if (out.Result == "success") st.set_status(vesk::ActorProcessingState::SUCCESS);
  return out;
}

}  // namespace vesk::http
