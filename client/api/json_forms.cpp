/*
 * Converts envelope, position, log and request records to JSON and back. Writers put fields on a
 * JSONStream and readers fill a record key by key from a JSONReader; failures in the data are left
 * on the stream or reader, so callers check Err() there. Event items need the most care: the
 * writer tries the accepted encodings in order until one suits all items of the event, and the
 * reader has to know the encoding before it can decode them. The accepted list travels as an
 * attachment of the stream, which MarshalContextAttachment sets for a scope.
 */
#include "client/api/json_forms.h"

#include <fmt/format.h>

#include "client/api/enum_text.h"
#include "client/utils/base64.h"
#include "utils/text.h"
#include "utils/time.h"

namespace vesk::api {

using client::utils::JSONStreamArray;
using client::utils::JSONStreamObject;
using client::utils::JSONStreamReadArray;
using client::utils::JSONStreamReadPointer;
using client::utils::JSONStreamWriteArray;

// ---------------------------------------------------------------------------
// Marshal context

const std::vector<ItemEncoding>& DefaultAcceptEncodings() {
  // The order is the order of preference, from the strictest to the one that can hold any bytes.
  // An item {"a":1} goes out as JSON, hello only as text, and a lone byte 0xFF only as base64.
  static const std::vector<ItemEncoding> list = {ItemJSON, ItemText, ItemBinary};
  return list;
}

// The result refers into the attached context, so that context must stay alive while the list is
// in use.
const std::vector<ItemEncoding>& AcceptedEncodings(const JSONStream& s) {
  const std::any& a = s.Attachment();
  // any_cast matches the exact type, so const and non-const pointers need a test each. A null
  // pointer or another kind of attachment falls through to the default list.
  if (auto* p = std::any_cast<const JSONMarshalContext*>(&a); p != nullptr && *p != nullptr) {
    return (*p)->acceptEncodings;
  }
  if (auto* p = std::any_cast<JSONMarshalContext*>(&a); p != nullptr && *p != nullptr) {
    return (*p)->acceptEncodings;
  }
  return DefaultAcceptEncodings();
}

// Keeps the earlier attachment and puts it back on destruction, so nested scopes restore each
// other in reverse order. Only the pointer is attached, so ctx must outlive this object.
MarshalContextAttachment::MarshalContextAttachment(JSONStream& s, const JSONMarshalContext* ctx)
    : s_(s), previous_(s.Attachment()) {
  s_.SetAttachment(ctx);
}

MarshalContextAttachment::~MarshalContextAttachment() { s_.SetAttachment(std::move(previous_)); }

// ---------------------------------------------------------------------------
// Value writers

namespace {

// The UUID of a bytes field; false (and "Invalid UUID" on the stream) for a
// wrong length.
bool TakeUUID(JSONStream& s, std::string_view bytes, UUID& out) {
  auto u = UUIDFromBytes(bytes);
  if (!u.ok()) {
    s.SetError(ErrInvalidUUID);
    return false;
  }
  out = *u;
  return true;
}

// Writes key and UUID text unless the identifier is the nil UUID.
void UUIDField(JSONStreamObject& o, std::string_view key, std::string_view bytes) {
  UUID u;
  // A wrong length leaves an error on the stream, while the nil UUID is simply left out.
  if (!TakeUUID(o.stream(), bytes, u) || u.IsZero()) return;
  o.String(key, u.String());
}

// Appends straight to the buffer between quotes: no character of the standard base64 alphabet
// needs JSON escaping.
void WriteBinaryItem(JSONStream& s, std::string_view item) {
  std::string& b = s.MutableBuffer();
  b.push_back('"');
  client::utils::AppendBase64(b, item);
  b.push_back('"');
}

void WriteTextItem(JSONStream& s, std::string_view item) {
  if (!utils::ValidUTF8(item)) {
    // While an event is being written, this error is what makes the writer move on to the next
    // encoding.
    s.SetError(utils::Error::New("Not a valid UTF-8 string"));
    return;
  }
  s.WriteString(item);
}

// Exactly one JSON value, white space around it allowed; the item's own
// bytes are appended, not a re-formatted copy.
void WriteJSONItem(JSONStream& s, std::string_view item) {
  JSONReader check(item);
  check.Skip();
  // AtEnd rules out trailing data: "1 2" starts with a valid value but is two of them, and
  // inserted raw it would break the surrounding array.
  if (check.Err() || !check.AtEnd() || !utils::ValidUTF8(item)) {
    s.SetError(utils::Error::New("Not a valid JSON item"));
    return;
  }
  s.WriteRaw(item);
}

}  // namespace

// Unlike UUIDField this writes the nil UUID too, since an array element or a field whose key is
// already out needs a value.
void JSONStreamWriteUUID(JSONStream& s, std::string_view bytes) {
  UUID u;
  if (!TakeUUID(s, bytes, u)) return;
  s.WriteString(u.String());
}

void JSONStreamWriteTimestamp(JSONStream& s, const google::protobuf::Timestamp& t) {
  // Only whole seconds are written; JSONStreamReadTimestamp, in contrast, keeps the nanoseconds it
  // parses.
  s.WriteString(utils::Time::FromUnix(t.seconds(), 0, 0).FormatRFC3339());
}

JSONStreamItemWriterFunc JSONStreamItemWriter(ItemEncoding enc) {
  switch (static_cast<int32_t>(enc)) {
    case ItemBinary: return WriteBinaryItem;
    case ItemText: return WriteTextItem;
    case ItemJSON: return WriteJSONItem;
    // An unknown value here comes from the list of accepted encodings, not from the data, so it
    // throws. The reader's counterpart returns an error instead.
    default: throw utils::Exception("invalid ItemEncoding: " + enc.String());
  }
}

// ---------------------------------------------------------------------------
// Value readers

UUID JSONStreamReadUUID(JSONReader& r) {
  std::string text = r.ReadString();
  // A failed read gives the nil UUID, which is also a valid value, so callers tell the two apart
  // by r.Err().
  if (r.Err()) return UUID();
  auto u = UUIDFromString(text);
  if (!u.ok()) {
    r.ReportError("decode UUID", u.error().message());
    return UUID();
  }
  return *u;
}

std::optional<google::protobuf::Timestamp> JSONStreamReadTimestamp(JSONReader& r) {
  std::string text = r.ReadString();
  if (r.Err()) return std::nullopt;
  auto t = utils::ParseRFC3339(text);
  if (!t.ok()) {
    r.ReportError("parse time", fmt::format("could not parse the time: {}.", t.error().message()));
    return std::nullopt;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(t->Unix());
  // Fractions of a second in the text are kept here.
  ts.set_nanos(t->Nanosecond());
  return ts;
}

ItemEncoding JSONStreamReadItemEncoding(JSONReader& r) {
  std::string text = r.ReadString();
  ItemEncoding enc;
  if (r.Err()) return enc;
  // On a failed match enc keeps its initial value, ItemBinary. Callers must look at r.Err() before
  // using the result.
  if (auto err = enc.UnmarshalText(text)) r.ReportError("parse encoding", err.message());
  return enc;
}

namespace {

std::string ReadBinaryItem(JSONReader& r) {
  std::string text = r.ReadString();
  if (r.Err()) return {};
  auto d = client::utils::DecodeBase64(text);
  if (!d.ok()) {
    r.ReportError("decode item", "could not decode base64 item: " + d.error().message());
    return {};
  }
  return std::move(*d);
}

std::string ReadTextItem(JSONReader& r) { return r.ReadString(); }

// Takes the bytes of the value as they stand in the input, without re-formatting, and copies them
// so the item does not depend on the reader's buffer.
std::string ReadJSONItem(JSONReader& r) { return std::string(r.SkipAndReturnBytes()); }

// Shared loop behind JSONStreamReadItems and AppendItems. It stops at the first item that fails;
// items passed to add before that stay added, so the caller has to check r.Err().
template <class Add>
void ReadItemsInto(JSONReader& r, ItemEncoding enc, Add&& add) {
  auto reader = JSONStreamItemReader(enc);
  if (!reader.ok()) {
    r.ReportError("decode items", reader.error().message());
    return;
  }
  JSONStreamItemReaderFunc read = *reader;
  r.ReadArrayCB([&](JSONReader& rr) {
    std::string item = read(rr);
    if (rr.Err()) return false;
    add(std::move(item));
    return true;
  });
}

}  // namespace

utils::Result<JSONStreamItemReaderFunc> JSONStreamItemReader(ItemEncoding enc) {
  switch (static_cast<int32_t>(enc)) {
    case ItemBinary: return &ReadBinaryItem;
    case ItemText: return &ReadTextItem;
    case ItemJSON: return &ReadJSONItem;
    default: return utils::Error::New("Unsupported encoding: " + enc.String());
  }
}

std::vector<std::string> JSONStreamReadItems(JSONReader& r, ItemEncoding enc) {
  std::vector<std::string> out;
  // After an error the result holds the items read so far.
  ReadItemsInto(r, enc, [&](std::string&& item) { out.push_back(std::move(item)); });
  return out;
}

// ---------------------------------------------------------------------------
// Record writers

void MarshalJSONStream(const vesk::Event& e, JSONStream& s) {
  JSONStreamObject o(s);
  UUID id;
  if (!TakeUUID(s, e.id(), id)) return;
  // Fields with a zero or empty value are left out, but "encoding" and "items" are part of each
  // event that is written.
  if (!id.IsZero()) o.String("id", id.String());
  if (!e.type().empty()) o.String("type", e.type());
  if (e.index() != 0) o.Uint64("index", e.index());
  if (e.itemcount() != 0) o.Uint64("item_count", e.itemcount());
  if (e.checksum() != 0) o.Uint32("checksum", e.checksum());
  o.Field("encoding");
  // A failure already on the stream would be taken for an unsuitable item.
  if (s.Err()) return;
  // Taken just after the "encoding" key. A failed attempt is cut back to this point, so the next
  // encoding name takes the place of the old one.
  const size_t mark = s.Len();
  const auto& encodings = AcceptedEncodings(s);
  // One encoding has to suit all items of the event. With the default list, items 1 and hello fail
  // as JSON at the second item and are both rewritten as text, "1" and "hello". An event without
  // items takes the first encoding.
  for (ItemEncoding enc : encodings) {
    JSONStreamItemWriterFunc write = JSONStreamItemWriter(enc);
    s.WriteString(enc.MarshalText());
    o.Field("items");
    JSONStreamArray a(s);
    bool fits = true;
    for (const std::string& item : e.items()) {
      a.Add();
      write(s, item);
      if (s.Err()) {
        fits = false;
        break;
      }
    }
    // Closed either way so the indentation level stays balanced.
    a.End();
    if (fits) {
      o.End();
      return;
    }
    // The error must go before the next attempt, which would otherwise see it after its first item
    // and give up as well.
    s.ClearError();
    s.Truncate(mark);
  }
  std::vector<std::string> names;
  names.reserve(encodings.size());
  for (ItemEncoding enc : encodings) names.push_back(enc.String());
  // Reached when no accepted encoding suits, or when the list is empty.
  s.SetError(utils::Error::New(
      fmt::format("No suitable encoding for event {} in {}", id.String(), utils::FormatList(names))));
}

void MarshalJSONStream(const vesk::Envelope& e, JSONStream& s) {
  JSONStreamObject o(s);
  UUIDField(o, "id", e.id());
  o.OEBool("last", e.last());
  // Both arrays are written even when empty, unlike "event_positions" and "messages" in the
  // records below.
  o.Field("event_ids");
  JSONStreamArray ids(s);
  for (const std::string& b : e.eventids()) {
    ids.Add();
    JSONStreamWriteUUID(s, b);
  }
  ids.End();
  o.Field("events");
  JSONStreamWriteArray(s, e.events());
  o.End();
}

void MarshalJSONStream(const vesk::EventPosition& p, JSONStream& s) {
  JSONStreamObject o(s);
  UUIDField(o, "event_id", p.eventid());
  // Index and item count are written even at 0, where the event writer leaves them out.
  o.Uint64("index", p.index());
  o.Uint64("item_count", p.itemcount());
  o.End();
}

void MarshalJSONStream(const vesk::EnvelopePosition& p, JSONStream& s) {
  JSONStreamObject o(s);
  UUIDField(o, "envelope_id", p.envelopeid());
  o.OEBool("start", p.start());
  o.OEBool("complete", p.complete());
  // An empty list leaves the key out altogether.
  if (p.eventpositions_size() > 0) {
    o.Field("event_positions");
    JSONStreamWriteArray(s, p.eventpositions());
  }
  o.End();
}

void MarshalJSONStream(const vesk::ProcessingContext& c, JSONStream& s) {
  JSONStreamObject o(s);
  UUIDField(o, "process_id", c.processid());
  if (!c.nodeid().empty()) o.String("node_id", c.nodeid());
  o.End();
}

void MarshalJSONStream(const vesk::ProcessingContext* c, JSONStream& s) {
  // A null context is written like a context with no field set, so the caller always gets an
  // object.
  MarshalJSONStream(c != nullptr ? *c : vesk::ProcessingContext::default_instance(), s);
}

void MarshalJSONStream(const vesk::ActorProcessRequest_Input& in, JSONStream& s) {
  JSONStreamObject o(s);
  o.String("name", in.name());
  // Name and close are written whatever their value; envelope and position only when present.
  o.Bool("close", in.close());
  if (in.has_envelope()) o.Val("envelope", in.envelope());
  if (in.has_position()) o.Val("position", in.position());
  o.End();
}

void MarshalJSONStream(const vesk::ActorProcessRequest& req, JSONStream& s) {
  JSONStreamObject o(s);
  o.Field("context");
  // The key is written even without a context, by way of the pointer overload.
  // ActorProcessingState below leaves an absent context out.
  MarshalJSONStream(req.has_context() ? &req.context() : nullptr, s);
  o.Field("inputs");
  JSONStreamWriteArray(s, req.inputs());
  o.End();
}

void MarshalJSONStream(const vesk::LogMessage& m, JSONStream& s) {
  JSONStreamObject o(s);
  if (m.has_time()) {
    o.Field("time");
    JSONStreamWriteTimestamp(s, m.time());
  }
  // NOTICE is the one level that is implied by a missing key.
  if (m.level() != vesk::NOTICE) o.String("level", String(m.level()));
  if (!m.text().empty()) o.String("text", m.text());
  o.End();
}

void MarshalJSONStream(const vesk::ActorProcessingState& st, JSONStream& s) {
  JSONStreamObject o(s);
  if (st.has_context()) o.Val("context", st.context());
  // Written for each state, with no value treated as the default.
  o.String("status", String(st.status()));
  o.OEBool("actor_leaving", st.actorleaving());
  if (st.messages_size() > 0) {
    o.Field("messages");
    JSONStreamWriteArray(s, st.messages());
  }
  o.End();
}

void MarshalJSONStream(const vesk::LogEntry& e, JSONStream& s) {
  JSONStreamObject o(s);
  UUIDField(o, "envelope_id", e.envelopeid());
  UUIDField(o, "actor_id", e.actorid());
  UUIDField(o, "process_id", e.processid());
  if (!e.nodeid().empty()) o.String("node_id", e.nodeid());
  if (e.has_message()) o.Val("message", e.message());
  o.End();
}

// ---------------------------------------------------------------------------
// Record readers

namespace {

// Exact comparison with the listed spellings: with "ID", "Id" and "id" listed, "iD" does not
// match.
bool Is(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (key == n) return true;
  }
  return false;
}

// Reads a nested record; kept (moved into *target) only when read without
// error.
template <class T, class Field>
void ReadRecordInto(JSONReader& r, Field field) {
  // The target comes as a callable because a mutable_ accessor creates the submessage. Calling it
  // only after a successful read keeps has_envelope() and the like false on failure. Swap replaces
  // the whole record, so a repeated key overwrites the earlier one.
  if (auto v = JSONStreamReadPointer<T>(r)) field()->Swap(v.get());
}

// Appends the records of a JSON array to a repeated field; a record whose
// read fails is dropped.
template <class T>
void AppendRecords(JSONReader& r, google::protobuf::RepeatedPtrField<T>* list) {
  r.ReadArrayCB([&](JSONReader& rr) {
    // The record is added first and filled in place, which saves a copy, so a failed one has to be
    // removed again. Records read before it stay in the list.
    T* v = list->Add();
    UnmarshalJSONStream(v, rr);
    if (rr.Err()) {
      list->RemoveLast();
      return false;
    }
    return true;
  });
}

// Level and status names are matched exactly; a name that names nothing
// gives value 0 without error.
template <class E, class Parse>
E ReadEnumName(JSONReader& r, Parse parse) {
  std::string name = r.ReadString();
  E v{};
  // A failed read and an unknown name both give value 0, but only the failed read leaves an error
  // on r.
  if (r.Err() || !parse(name, &v)) return E{};
  return v;
}

void AppendItems(JSONReader& r, ItemEncoding enc, vesk::Event* e) {
  ReadItemsInto(r, enc, [&](std::string&& item) { e->add_items(std::move(item)); });
}

// Decodes an items text saved before the encoding was known.
void DecodeSavedItems(JSONReader& r, std::string_view saved, ItemEncoding enc, vesk::Event* e) {
  JSONReader fresh(saved);
  // Collected in full before anything is added, so a failure leaves the event without any of the
  // saved items. The error is carried over to r because the fresh reader ends with this function.
  std::vector<std::string> items = JSONStreamReadItems(fresh, enc);
  if (fresh.Err()) {
    r.ReportError("parsing items", fresh.Err().message());
    return;
  }
  for (auto& item : items) e->add_items(std::move(item));
}

}  // namespace

void UnmarshalJSONStream(vesk::Event* e, JSONReader& r) {
  if (e == nullptr) {
    r.SetError(utils::Error::New("cannot unmarshall to nil *Event"));
    return;
  }
  std::optional<ItemEncoding> encoding;
  // A view of raw text from the reader's input, used when "items" comes before "encoding". In
  // {"items":["aGk="],"encoding":"binary"} the array is kept unread until the encoding is known
  // and then decoded to "hi".
  std::optional<std::string_view> saved_items;
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"ID", "Id", "id"})) {
      e->set_id(JSONStreamReadUUID(rr).ToBytes());
    } else if (Is(key, {"Type", "type"})) {
      e->set_type(rr.ReadString());
    } else if (Is(key, {"Index", "index"})) {
      e->set_index(rr.ReadUint64());
    } else if (Is(key, {"ItemCount", "itemCount", "item_count"})) {
      e->set_itemcount(rr.ReadUint64());
    } else if (Is(key, {"Checksum", "checksum"})) {
      e->set_checksum(rr.ReadUint32());
    } else if (Is(key, {"Encoding", "encoding"})) {
      ItemEncoding enc = JSONStreamReadItemEncoding(rr);
      // Leaves before the encoding is stored: on failure enc is ItemBinary, and saved items would
      // be decoded with it.
      if (rr.Err()) return false;
      encoding = enc;
      if (saved_items) {
        DecodeSavedItems(rr, *saved_items, enc, e);
        // Cleared so the same items are not added a second time.
        saved_items.reset();
      }
    } else if (Is(key, {"Items", "items"})) {
      if (encoding) {
        AppendItems(rr, *encoding, e);
      } else {
        saved_items = rr.SkipAndReturnBytes();
      }
    }
    // Any other key stays unread and so fails the object.
    return !rr.Err();
  });
  // Without an "encoding" key the items are taken as base64. This can only be decided once the
  // whole object has been read.
  if (!r.Err() && !encoding && saved_items) DecodeSavedItems(r, *saved_items, ItemBinary, e);
}

void UnmarshalJSONStream(vesk::Envelope* e, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"ID", "Id", "id"})) {
      e->set_id(JSONStreamReadUUID(rr).ToBytes());
    } else if (Is(key, {"Last", "last"})) {
      e->set_last(rr.ReadBool());
    } else if (Is(key, {"EventIDs", "event_ids"})) {
      rr.ReadArrayCB([&](JSONReader& r2) {
        UUID u = JSONStreamReadUUID(r2);
        // Checked before adding, since a failed read returns the nil UUID and would otherwise be
        // stored as an event ID.
        if (r2.Err()) return false;
        e->add_eventids(u.ToBytes());
        return true;
      });
    } else if (Is(key, {"Events", "events"})) {
      AppendRecords(rr, e->mutable_events());
    }
    // Returning false stops the object at the first error; fields set before that keep their
    // values.
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::EventPosition* p, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"EventID", "eventID", "event_id"})) {
      p->set_eventid(JSONStreamReadUUID(rr).ToBytes());
    } else if (Is(key, {"Index", "index"})) {
      p->set_index(rr.ReadUint64());
    } else if (Is(key, {"ItemCount", "itemCount", "item_count"})) {
      p->set_itemcount(rr.ReadUint64());
    }
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::EnvelopePosition* p, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"EnvelopeID", "envelopeID", "envelope_id"})) {
      p->set_envelopeid(JSONStreamReadUUID(rr).ToBytes());
    } else if (Is(key, {"Start", "start"})) {
      p->set_start(rr.ReadBool());
    } else if (Is(key, {"Complete", "complete"})) {
      p->set_complete(rr.ReadBool());
    } else if (Is(key, {"EventPositions", "eventPositions", "event_positions"})) {
      AppendRecords(rr, p->mutable_eventpositions());
    }
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::ProcessingContext* c, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"ProcessID", "processID", "process_id"})) {
      c->set_processid(JSONStreamReadUUID(rr).ToBytes());
    } else if (Is(key, {"NodeID", "nodeID", "node_id"})) {
      c->set_nodeid(rr.ReadString());
    }
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::ActorProcessRequest_Input* in, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"Name", "name"})) {
      in->set_name(rr.ReadString());
    } else if (Is(key, {"Close", "close"})) {
      in->set_close(rr.ReadBool());
    } else if (Is(key, {"Envelope", "envelope"})) {
      // The nested envelope is read on its own and swapped in only when complete.
      ReadRecordInto<vesk::Envelope>(rr, [&] { return in->mutable_envelope(); });
    } else if (Is(key, {"Position", "position"})) {
      ReadRecordInto<vesk::EnvelopePosition>(rr, [&] { return in->mutable_position(); });
    }
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::ActorProcessRequest* req, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"Context", "context"})) {
      ReadRecordInto<vesk::ProcessingContext>(rr, [&] { return req->mutable_context(); });
    } else if (Is(key, {"Inputs", "inputs"})) {
      AppendRecords(rr, req->mutable_inputs());
    }
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::OutputRequest* req, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"Context", "context"})) {
      ReadRecordInto<vesk::ProcessingContext>(rr, [&] { return req->mutable_context(); });
    } else if (Is(key, {"Output", "output"})) {
      req->set_output(rr.ReadString());
    } else if (Is(key, {"Close", "close"})) {
      req->set_close(rr.ReadBool());
    } else if (Is(key, {"Envelope", "envelope"})) {
      ReadRecordInto<vesk::Envelope>(rr, [&] { return req->mutable_envelope(); });
    }
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::LogMessage* m, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"Time", "time"})) {
      // mutable_time() is reached only with a parsed value, so a bad time leaves has_time()
      // unchanged.
      if (auto t = JSONStreamReadTimestamp(rr)) *m->mutable_time() = *t;
    } else if (Is(key, {"Level", "level"})) {
      m->set_level(ReadEnumName<vesk::LogLevel>(rr, [](const std::string& n, vesk::LogLevel* v) {
        return vesk::LogLevel_Parse(n, v);
      }));
    } else if (Is(key, {"Text", "text"})) {
      m->set_text(rr.ReadString());
    }
    return !rr.Err();
  });
}

void UnmarshalJSONStream(vesk::ActorProcessingState* st, JSONReader& r) {
  r.ReadObjectCB([&](JSONReader& rr, std::string_view key) {
    if (Is(key, {"Context", "context"})) {
      ReadRecordInto<vesk::ProcessingContext>(rr, [&] { return st->mutable_context(); });
    } else if (Is(key, {"Status", "status"})) {
      st->set_status(ReadEnumName<vesk::ActorProcessingState_Status>(
          rr, [](const std::string& n, vesk::ActorProcessingState_Status* v) {
            return vesk::ActorProcessingState_Status_Parse(n, v);
          }));
    } else if (Is(key, {"Messages", "messages"})) {
      // The array reader returns owning pointers; release() gives each one up and AddAllocated
      // makes the repeated field its new owner.
      for (auto& m : JSONStreamReadArray<vesk::LogMessage>(rr)) st->mutable_messages()->AddAllocated(m.release());
    } else if (Is(key, {"ActorLeaving", "actorLeaving", "actor_leaving"})) {
      st->set_actorleaving(rr.ReadBool());
    }
    return !rr.Err();
  });
}

}  // namespace vesk::api
