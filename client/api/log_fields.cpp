/*
 * Turns processing contexts and envelopes into structured log fields. The MarshalLogObject
 * functions name the fields on an abstract encoder, and JSONLogObjectEncoder appends them as JSON
 * text to one string that nested encoders share. Separators depend on what that string ends with,
 * so fields must be appended strictly in order.
 */
#include "client/api/log_fields.h"

#include "client/api/records.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/utils/json_stream.h"

namespace vesk::api {

namespace {

// The same string form as the structured logger's own fields.
void AppendJSONString(std::string* out, std::string_view s) { client::utils::AppendJSONString(*out, s); }

// Checksum bytes least significant first: 0x0A0B0C0D gives "0d0c0b0a".
std::string ChecksumText(uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 0; i < 4; ++i) {
    // For 0x0A0B0C0D the first round takes 0x0D and fills positions 0 and 1 with "0d".
    uint8_t b = (v >> (8 * i)) & 0xff;
    s[2 * i] = kHex[b >> 4];
    s[2 * i + 1] = kHex[b & 0xf];
  }
  return s;
}

}  // namespace

// The last character tells whether a field came before: after {"a":1 a comma is due, after an
// opening bracket or in an empty string it is not. A finished string value ends in a quote, so its
// content cannot mislead the test.
void JSONLogObjectEncoder::Key(std::string_view key) {
  if (!out_->empty() && out_->back() != '{' && out_->back() != '[') out_->push_back(',');
  AppendJSONString(out_, key);
  out_->push_back(':');
}

void JSONLogObjectEncoder::AddString(std::string_view key, std::string_view value) {
  Key(key);
  AppendJSONString(out_, value);
}

void JSONLogObjectEncoder::AddBool(std::string_view key, bool value) {
  Key(key);
  *out_ += value ? "true" : "false";
}

void JSONLogObjectEncoder::AddUint64(std::string_view key, uint64_t value) {
  Key(key);
  *out_ += std::to_string(value);
}

void JSONLogObjectEncoder::AddStrings(std::string_view key, std::span<const std::string> values) {
  Key(key);
  out_->push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_->push_back(',');
    AppendJSONString(out_, values[i]);
  }
  out_->push_back(']');
}

void JSONLogObjectEncoder::AddObjects(std::string_view key, size_t count,
                                      const std::function<void(size_t, LogObjectEncoder&)>& fill) {
  Key(key);
  out_->push_back('[');
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out_->push_back(',');
    out_->push_back('{');
    // The inner encoder needs no state of its own, as the brace just written keeps its first key
    // free of a comma.
    JSONLogObjectEncoder inner(out_);
    fill(i, inner);
    out_->push_back('}');
  }
  out_->push_back(']');
}

void MarshalLogObject(const vesk::ProcessingContext& context, LogObjectEncoder& enc) {
  enc.AddString("process_id", GetProcessIDAsUUID(context).String());
  enc.AddString("node_id", context.nodeid());
}

void MarshalLogObject(const vesk::Envelope& envelope, LogObjectEncoder& enc) {
  UUID id = GetIDAsUUID(envelope);
  // A zero envelope id is left out, while event ids below are logged without such a check.
  if (!id.IsZero()) enc.AddString("id", id.String());
  enc.AddBool("last", envelope.last());
  std::vector<std::string> ids;
  ids.reserve(envelope.eventids_size());
  for (const auto& u : GetEventIDsAsUUIDSlice(envelope)) ids.push_back(u.String());
  enc.AddStrings("event_ids", ids);
  enc.AddObjects("events", envelope.events_size(), [&](size_t i, LogObjectEncoder& ev) {
    const vesk::Event& e = envelope.events(static_cast<int>(i));
    ev.AddString("id", GetIDAsUUID(e).String());
    ev.AddString("eventtype", e.type());
    ev.AddString("checksum", ChecksumText(e.checksum()));
    ev.AddUint64("index", e.index());
    ev.AddUint64("item-count", e.itemcount());
    // Only the number of items is logged, not their content; it stands beside itemcount, so a
    // difference between the two is visible.
    ev.AddUint64("items-len", static_cast<uint64_t>(e.items_size()));
  });
}

}  // namespace vesk::api
