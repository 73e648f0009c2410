/*
 * Pins the exact JSON text that the record writers produce, the spellings and values that the
 * readers take, and the messages left when either refuses its input. Records go through Write or
 * WriteError, which open a fresh stream with an optional marshal context, and texts go through
 * Read, which opens a fresh reader, so no error carries over from one check to the next. Some
 * tests feed written text back through Read and compare the records. Since the expected strings
 * are literals, a change of key order, spacing or omission rules shows up here.
 */
#include "client/api/json_forms.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client/api/checksum.h"

namespace vesk::api {
namespace {

// The checksum 2901184282 expected below is computed from this id, so a new id needs new literals
// too.
const char* kEventID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Records hold ids as 16 raw bytes while the JSON holds text, so the setters are handed this form.
std::string Bytes(const char* uuid_text) { return MustUUIDFromString(uuid_text).ToBytes(); }

// Step 0 gives the compact form, step 2 indents by two spaces a level, and a null context leaves
// the choice to the default encodings. A stream error fails the test without stopping it, so the
// caller's text comparison still runs.
template <class T>
std::string Write(const T& record, int step = 0, const JSONMarshalContext* ctx = nullptr) {
  JSONStream s(step);
  MarshalContextAttachment attach(s, ctx);
  MarshalJSONStream(record, s);
  EXPECT_FALSE(s.Err()) << s.Err().message();
  return s.Buffer();
}

// The buffer is ignored here, because output is not meaningful once the stream holds an error.
template <class T>
utils::Error WriteError(const T& record, const JSONMarshalContext* ctx = nullptr) {
  JSONStream s;
  MarshalContextAttachment attach(s, ctx);
  MarshalJSONStream(record, s);
  return s.Err();
}

// With err the caller judges the outcome; without it a reader error fails the test. The record
// comes back even after a failure, so tests can check what was left unset.
template <class T>
T Read(std::string_view text, utils::Error* err = nullptr) {
  T v;
  JSONReader r(text);
  UnmarshalJSONStream(&v, r);
  if (err != nullptr) {
    *err = r.Err();
  } else {
    EXPECT_FALSE(r.Err()) << r.Err().message();
  }
  return v;
}

// The checksum starts from the id and type and is then extended by each item in order, so the type
// and items must be set before it is computed. Update returns the new value, hence the
// reassignment.
vesk::Event OrderCreated() {
  vesk::Event e;
  e.set_id(Bytes(kEventID));
  e.set_type("order.created");
  e.set_index(1);
  e.set_itemcount(2);
  e.add_items("hello");
  e.add_items("world");
  Checksum c = EventChecksum(MustUUIDFromString(kEventID), e.type());
  for (const auto& item : e.items()) c = c.Update(item);
  e.set_checksum(c.AsUint32());
  return e;
}

// Shows which zero values survive: index, item_count, name, close, status and the main lists are
// written even when empty, while others vanish. NOTICE is the default level and is left out, but
// the default status PENDING is still written.
TEST(JSONForms, EmptyRecords) {
  vesk::LogMessage warning;
  warning.set_level(vesk::WARNING);
  struct Case {
    std::string name;
    std::function<std::string()> write;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Envelope", [] { return Write(vesk::Envelope()); }, R"({"event_ids":[],"events":[]})"},
      {"EventPosition", [] { return Write(vesk::EventPosition()); }, R"({"index":0,"item_count":0})"},
      {"EnvelopePosition", [] { return Write(vesk::EnvelopePosition()); }, "{}"},
      {"ActorProcessRequest", [] { return Write(vesk::ActorProcessRequest()); }, R"({"context":{},"inputs":[]})"},
      {"ProcessingContext", [] { return Write(vesk::ProcessingContext()); }, "{}"},
      {"missing ProcessingContext",
       [] {
         JSONStream s;
         MarshalJSONStream(static_cast<const vesk::ProcessingContext*>(nullptr), s);
         return s.Buffer();
       },
       "{}"},
      {"ActorProcessRequest_Input", [] { return Write(vesk::ActorProcessRequest_Input()); },
       R"({"name":"","close":false})"},
      {"LogMessage NOTICE", [] { return Write(vesk::LogMessage()); }, "{}"},
      {"LogMessage WARNING", [&] { return Write(warning); }, R"({"level":"WARNING"})"},
      {"ActorProcessingState", [] { return Write(vesk::ActorProcessingState()); }, R"({"status":"PENDING"})"},
      {"LogEntry", [] { return Write(vesk::LogEntry()); }, "{}"},
      {"Event", [] { return Write(vesk::Event()); }, R"({"encoding":"json","items":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

TEST(JSONForms, IndentedEnvelopeUsesTheOpenListForm) {
  // With indentation an empty events list still opens a line of its own, which leaves four bare
  // spaces, whereas an empty event_ids stays "[]".
  EXPECT_EQ(Write(vesk::Envelope(), 2), "{\n  \"event_ids\": [],\n  \"events\": [\n    \n  ]\n}");
  vesk::Envelope env;
  env.set_last(true);
  *env.add_events() = OrderCreated();
  env.add_eventids(Bytes(kEventID));
  EXPECT_EQ(Write(env, 2),
            "{\n"
            "  \"last\": true,\n"
            "  \"event_ids\": [\n    \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n  ],\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"id\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\n"
            "      \"type\": \"order.created\",\n"
            "      \"index\": 1,\n"
            "      \"item_count\": 2,\n"
            "      \"checksum\": 2901184282,\n"
            "      \"encoding\": \"text\",\n"
            "      \"items\": [\n        \"hello\",\n        \"world\"\n      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JSONForms, OrderCreatedEvent) {
  vesk::Event e = OrderCreated();
  // Checked apart from the JSON, so that a changed checksum algorithm can be told from a changed
  // writer.
  EXPECT_EQ(e.checksum(), 2901184282u);
  EXPECT_EQ(Write(e),
            R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","type":"order.created","index":1,"item_count":2,)"
            R"("checksum":2901184282,"encoding":"text","items":["hello","world"]})");
  // And back.
  vesk::Event back = Read<vesk::Event>(Write(e));
  // Comparing serialized bytes covers all fields at once, including items that were written as
  // text and decoded again.
  EXPECT_EQ(back.SerializeAsString(), e.SerializeAsString());
}

// The first accepted encoding that suits all items of the event wins. With the default order,
// "123" and "abc" together become text, since "abc" is not JSON. With binary listed first, "123"
// comes out as "MTIz" although it is valid JSON. An event without items takes the first encoding,
// as nothing rules it out.
TEST(JSONForms, EncodingChoicePerEvent) {
  struct Case {
    std::vector<std::string> items;
    std::vector<ItemEncoding> accept;  // empty: no marshal context
    std::string want;
  };
  // The byte 0xFF is neither JSON nor valid UTF-8, which leaves base64 "/w==". An empty item is no
  // JSON value and so falls to text. JSON items are copied as they stand, including their outer
  // spaces.
  std::vector<Case> cases = {
      {{"123"}, {}, R"({"encoding":"json","items":[123]})"},
      {{"abc"}, {}, R"({"encoding":"text","items":["abc"]})"},
      {{"\xFF"}, {}, R"({"encoding":"binary","items":["/w=="]})"},
      // One unsuitable item moves the whole event on.
      {{"123", "abc"}, {}, R"({"encoding":"text","items":["123","abc"]})"},
      {{" {\"a\": [1, 2]} "}, {}, R"({"encoding":"json","items":[ {"a": [1, 2]} ]})"},
      {{""}, {}, R"({"encoding":"text","items":[""]})"},
      {{"123"}, {ItemBinary, ItemJSON}, R"({"encoding":"binary","items":["MTIz"]})"},
      {{}, {ItemText}, R"({"encoding":"text","items":[]})"},
  };
  for (const auto& c : cases) {
    vesk::Event e;
    for (const auto& i : c.items) e.add_items(i);
    JSONMarshalContext ctx{c.accept};
    // An empty accept list stands for no context at all, so null is passed rather than a context
    // that accepts nothing.
    EXPECT_EQ(Write(e, 0, c.accept.empty() ? nullptr : &ctx), c.want) << c.want;
  }
}

TEST(JSONForms, NoSuitableEncoding) {
  vesk::Event e;
  e.set_id(Bytes(kEventID));
  e.add_items("abc");
  // Binary can carry any bytes, so a failure can only be provoked with a list that lacks it.
  JSONMarshalContext json_only{{ItemJSON}};
  EXPECT_EQ(WriteError(e, &json_only).message(),
            "No suitable encoding for event 6ba7b810-9dad-11d1-80b4-00c04fd430c8 in [ItemJSON]");
  JSONMarshalContext two{{ItemJSON, ItemText}};
  // Now the item suits neither JSON nor text, and the message must list both encodings in their
  // accepted order.
  e.set_items(0, "\xFF");
  EXPECT_EQ(WriteError(e, &two).message(),
            "No suitable encoding for event 6ba7b810-9dad-11d1-80b4-00c04fd430c8 in [ItemJSON ItemText]");
}

TEST(JSONForms, ChecksumBoundsAndBadIdentifiers) {
  vesk::Event e;
  // The largest 32-bit value would come out as -1 if it passed through a signed type on the way.
  e.set_checksum(4294967295u);
  EXPECT_EQ(Write(e), R"({"checksum":4294967295,"encoding":"json","items":[]})");

  vesk::Event bad;
  // Lengths 15 and 17 sit on either side of the valid 16. The check is made for a record's own id,
  // for a list entry and for a log entry.
  bad.set_id(std::string(15, 'x'));
  EXPECT_EQ(WriteError(bad).message(), "Invalid UUID");
  vesk::Envelope env;
  env.add_eventids(std::string(17, 'x'));
  EXPECT_EQ(WriteError(env).message(), "Invalid UUID");
  vesk::LogEntry le;
  le.set_actorid(std::string(15, 'x'));
  EXPECT_EQ(WriteError(le).message(), "Invalid UUID");

  // An empty entry of the id list is the nil UUID's text.
  vesk::Envelope nil_entry;
  nil_entry.add_eventids("");
  // The empty entry keeps its place in the list; dropping it would change the number of ids a
  // reader sees.
  EXPECT_EQ(Write(nil_entry), R"({"event_ids":["00000000-0000-0000-0000-000000000000"],"events":[]})");
}

TEST(JSONForms, RecordsWithEveryField) {
  vesk::ActorProcessRequest req;
  req.mutable_context()->set_processid(Bytes(kEventID));
  req.mutable_context()->set_nodeid("n1");
  auto* in = req.add_inputs();
  in->set_name("default");
  in->mutable_envelope()->set_id(Bytes(kEventID));
  auto* pos = in->mutable_position();
  pos->set_envelopeid(Bytes(kEventID));
  pos->set_start(true);
  pos->add_eventpositions()->set_index(2);
  EXPECT_EQ(Write(req),
            R"({"context":{"process_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","node_id":"n1"},"inputs":[)"
            R"({"name":"default","close":false,"envelope":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
            R"("event_ids":[],"events":[]},"position":{"envelope_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
            R"("start":true,"event_positions":[{"index":2,"item_count":0}]}}]})");
  // A byte comparison works here because this record holds no time, whose fraction would be lost.
  EXPECT_EQ(Read<vesk::ActorProcessRequest>(Write(req)).SerializeAsString(), req.SerializeAsString());

  vesk::ActorProcessingState st;
  *st.mutable_context() = req.context();
  st.set_status(vesk::ActorProcessingState_Status_ERROR);
  st.set_actorleaving(true);
  auto* m = st.add_messages();
  m->mutable_time()->set_seconds(1700000000);
  // A non-zero fraction makes the loss visible, which is why the state is compared field by field
  // after reading it back.
  m->mutable_time()->set_nanos(5);
  m->set_level(vesk::ERROR);
  m->set_text("failed");
  EXPECT_EQ(Write(st),
            R"({"context":{"process_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","node_id":"n1"},"status":"ERROR",)"
            R"("actor_leaving":true,"messages":[{"time":"2023-11-14T22:13:20Z","level":"ERROR","text":"failed"}]})");
  vesk::ActorProcessingState back = Read<vesk::ActorProcessingState>(Write(st));
  EXPECT_EQ(back.messages(0).time().nanos(), 0);  // fractions are dropped on writing
  EXPECT_EQ(back.status(), vesk::ActorProcessingState_Status_ERROR);
  EXPECT_TRUE(back.actorleaving());

  vesk::LogEntry le;
  le.set_envelopeid(Bytes(kEventID));
  le.set_nodeid("n");
  le.mutable_message()->set_text("t");
  EXPECT_EQ(Write(le), R"({"envelope_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","node_id":"n","message":{"text":"t"}})");

  // A status number without a name is written as its digits.
  vesk::ActorProcessingState odd;
  odd.set_status(static_cast<vesk::ActorProcessingState_Status>(9));
  EXPECT_EQ(Write(odd), R"({"status":"9"})");
}

TEST(JSONForms, ItemsBeforeEncoding) {
  // The items come before the key that says how to decode them, so the reader has to hold them
  // back until the encoding is known. If the object names none, they are taken as base64:
  // "aGVsbG8=" gives "hello".
  auto text = Read<vesk::Event>(R"({"items":["hello","world"],"encoding":"text"})");
  ASSERT_EQ(text.items_size(), 2);
  EXPECT_EQ(text.items(0), "hello");
  auto b64 = Read<vesk::Event>(R"({"items":["aGVsbG8="]})");
  ASSERT_EQ(b64.items_size(), 1);
  EXPECT_EQ(b64.items(0), "hello");
  // A JSON item is the raw text after the comma, so the space before {"a":2} becomes part of the
  // item. In the tight list below, the second item is just "2".
  auto after = Read<vesk::Event>(R"({"Encoding":"JSON","Items":[1, {"a":2}]})");
  ASSERT_EQ(after.items_size(), 2);
  EXPECT_EQ(after.items(0), "1");
  EXPECT_EQ(after.items(1), R"( {"a":2})");
  auto tight = Read<vesk::Event>(R"({"encoding":"json","items":[1,2]})");
  EXPECT_EQ(tight.items(1), "2");

  utils::Error err;
  auto unknown = Read<vesk::Event>(R"({"items":["hello"],"encoding":"base32"})", &err);
  // rfind with position 0 can match only at the front, which makes this a prefix test; the input
  // excerpt after "error found in" is not pinned.
  EXPECT_EQ(err.message().rfind("parse encoding: Invalid ItemEncoding: 'base32', error found in", 0), 0)
      << err.message();
  EXPECT_EQ(unknown.items_size(), 0);

  Read<vesk::Event>(R"({"items":[1],"encoding":"text"})", &err);
  EXPECT_EQ(err.message().rfind("parsing items: ReadString: expects \" or n, but found 1, error found in", 0), 0)
      << err.message();
  Read<vesk::Event>(R"({"items":["***"]})", &err);
  EXPECT_EQ(err.message().rfind("parsing items: decode item: could not decode base64 item: illegal base64 data at "
                                "input byte 0",
                                0),
            0)
      << err.message();
}

TEST(JSONForms, ReaderKeysAndValues) {
  struct Case {
    std::string in;
    bool ok;
  };
  // Only the listed spellings are read; anything else fails the object.
  std::vector<Case> envelopes = {
      {R"({"EventIDs":["6ba7b810-9dad-11d1-80b4-00c04fd430c8"]})", true},
      {R"({"event_ids":["6ba7b810-9dad-11d1-80b4-00c04fd430c8"]})", true},
      {R"({"eventIDs":["6ba7b810-9dad-11d1-80b4-00c04fd430c8"]})", false},
      {R"({"ID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Last":true,"Events":null})", true},
      {R"({"id":"not a uuid"})", false},
      {R"({"last":null})", false},
      {R"({"events":[{"index":"1"}]})", false},
      {"null", true},
  };
  // Null is accepted for the list and for the whole record but refused for the boolean, and a
  // quoted number is not converted. An error in a nested event fails the envelope too.
  for (const auto& c : envelopes) {
    utils::Error err;
    Read<vesk::Envelope>(c.in, &err);
    EXPECT_EQ(!err, c.ok) << c.in << " " << err.message();
  }

  // Upper-case hex digits give the same bytes as the lower-case id.
  auto env = Read<vesk::Envelope>(R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","event_ids":["00000000-0000-0000-0000-000000000000"]})");
  EXPECT_EQ(env.id(), Bytes(kEventID));
  ASSERT_EQ(env.eventids_size(), 1);
  EXPECT_EQ(env.eventids(0), "");  // the nil UUID is stored as no bytes

  utils::Error err;
  // "12" makes one byte and "3" has no partner, hence 2 characters scanned, 1 byte written and a
  // length of 3.
  Read<vesk::Envelope>(R"({"id":"123"})", &err);
  EXPECT_EQ(err.message().rfind("decode UUID: invalid UUID: too few bytes (scanned characters: 2, written bytes: 1, "
                                "string length: 3)",
                                0),
            0)
      << err.message();

  // Level names match by exact case. "warning" is not an error but leaves the level at NOTICE, and
  // Read without err confirms that nothing was reported.
  auto msg = Read<vesk::LogMessage>(R"({"level":"warning","Text":"x"})");
  EXPECT_EQ(msg.level(), vesk::NOTICE);
  EXPECT_EQ(msg.text(), "x");
  EXPECT_EQ(Read<vesk::LogMessage>(R"({"Level":"ERROR"})").level(), vesk::ERROR);
  EXPECT_EQ(Read<vesk::ActorProcessingState>(R"({"status":"SUCCESS"})").status(),
            vesk::ActorProcessingState_Status_SUCCESS);

  auto out = Read<vesk::OutputRequest>(
      R"({"Context":{"NodeID":"n"},"output":"default","close":true,"envelope":{"last":true}})");
  EXPECT_EQ(out.context().nodeid(), "n");
  EXPECT_EQ(out.output(), "default");
  EXPECT_TRUE(out.close());
  EXPECT_TRUE(out.envelope().last());

  // A null record value gives an empty record; a null string the empty text.
  auto in = Read<vesk::ActorProcessRequest_Input>(R"({"name":null,"envelope":null})");
  EXPECT_TRUE(in.has_envelope());
  EXPECT_EQ(in.name(), "");
  // A nested record that fails to read is not attached to its parent, while the null above counts
  // as a successful read and sets the field.
  auto bad_in = Read<vesk::ActorProcessRequest_Input>(R"({"envelope":{"last":1}})", &err);
  EXPECT_TRUE(err);
  EXPECT_FALSE(bad_in.has_envelope());

  auto pos = Read<vesk::EnvelopePosition>(
      R"({"envelopeID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","start":true,"complete":false,)"
      R"("eventPositions":[{"eventID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Index":3,"itemCount":4}]})");
  ASSERT_EQ(pos.eventpositions_size(), 1);
  EXPECT_EQ(pos.eventpositions(0).itemcount(), 4u);
  EXPECT_EQ(pos.eventpositions(0).index(), 3u);

  // The typed pointer selects the overload, as a bare nullptr would fit them all. A null target
  // becomes an error on the reader instead of a crash.
  vesk::Event* none = nullptr;
  JSONReader r("{}");
  UnmarshalJSONStream(none, r);
  EXPECT_EQ(r.Err().message(), "cannot unmarshall to nil *Event");
}

TEST(JSONForms, TimeWithOffsetIsStoredAsTheSameInstant) {
  // 00:13:20.5 at +02:00 is 22:13:20.5 UTC on the day before, which gives 1700000000 seconds and
  // 500000000 nanoseconds. Writing it again yields the UTC form without the half second.
  auto m = Read<vesk::LogMessage>(R"({"time":"2023-11-15T00:13:20.5+02:00"})");
  EXPECT_EQ(m.time().seconds(), 1700000000);
  EXPECT_EQ(m.time().nanos(), 500000000);
  EXPECT_EQ(Write(m), R"({"time":"2023-11-14T22:13:20Z"})");

  utils::Error err;
  auto bad = Read<vesk::LogMessage>(R"({"time":"yesterday"})", &err);
  EXPECT_EQ(err.message().rfind("parse time: could not parse the time: parsing time", 0), 0) << err.message();
  // A time that cannot be parsed leaves the field unset, so it cannot be mistaken for the epoch.
  EXPECT_FALSE(bad.has_time());
}

TEST(JSONForms, ItemCodecs) {
  // Looking up a writer for an unknown encoding throws, while the reader lookup returns the error
  // and JSONStreamReadItems leaves it on the reader with a prefix.
  EXPECT_THROW(JSONStreamItemWriter(ItemEncoding(7)), utils::Exception);
  // EXPECT_THROW checks only the type, so the call is repeated to see the message.
  try {
    JSONStreamItemWriter(ItemEncoding(7));
  } catch (const utils::Exception& e) {
    EXPECT_STREQ(e.what(), "invalid ItemEncoding: ItemEncoding(7)");
  }
  EXPECT_EQ(JSONStreamItemReader(ItemEncoding(7)).error().message(), "Unsupported encoding: ItemEncoding(7)");
  JSONReader r("[1]");
  JSONStreamReadItems(r, ItemEncoding(7));
  EXPECT_EQ(r.Err().message().rfind("decode items: Unsupported encoding: ItemEncoding(7)", 0), 0);

  // Each refusal gets its own stream, because an error stays on the stream that met it.
  JSONStream s;
  JSONStreamItemWriter(ItemJSON)(s, "");
  EXPECT_EQ(s.Err().message(), "Not a valid JSON item");
  JSONStream t;
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent.
  JSONStreamItemWriter(ItemText)(t, "\xC3");
  EXPECT_EQ(t.Err().message(), "Not a valid UTF-8 string");
  JSONStream j;
  // Two values in a row are each valid JSON, but an item must be exactly one.
  JSONStreamItemWriter(ItemJSON)(j, "1 2");
  EXPECT_EQ(j.Err().message(), "Not a valid JSON item");
}

// Every proper prefix of a document is refused, and damaged documents are
// refused or read, never read out of bounds.
TEST(JSONForms, TruncatedAndDamagedInputFailsCleanly) {
  vesk::ActorProcessRequest req;
  req.mutable_context()->set_nodeid("n");
  auto* in = req.add_inputs();
  in->set_name("default");
  *in->mutable_envelope()->add_events() = OrderCreated();
  in->mutable_envelope()->add_eventids(Bytes(kEventID));
  // The indented form lets cuts and damage fall inside whitespace as well.
  const std::string text = Write(req, 2);
  // The cuts run from the empty text to the one that lacks only the last brace.
  for (size_t n = 0; n < text.size(); ++n) {
    utils::Error err;
    Read<vesk::ActorProcessRequest>(std::string_view(text).substr(0, n), &err);
    EXPECT_TRUE(err) << n;
  }
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,0123456789-.eEtfnul \\\"ab\xFF";
  for (int i = 0; i < 3000; ++i) {
    std::string damaged = text;
    // Overwriting keeps the length, and the alphabet favours structural characters, digits and
    // letters from the JSON literals, so that many texts stay close to valid.
    for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] = alphabet[rng() % alphabet.size()];
    utils::Error err;
    // No outcome is asserted, since a damaged text may still be readable; passing err keeps a
    // refusal from failing the test.
    Read<vesk::ActorProcessRequest>(damaged, &err);
  }
}

// Val reaches the UUID through its JSONStreamWriteValue overload and the position through its
// JSONStreamCodec specialization, so this breaks if either is no longer found.
TEST(JSONForms, ValWritesRecordsAndIdentifiersInTheirOwnForms) {
  JSONStream s;
  client::utils::JSONStreamObject o(s);
  o.Val("id", MustUUIDFromString(kEventID));
  o.Val("pos", vesk::EventPosition());
  o.End();
  EXPECT_EQ(s.Buffer(), R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","pos":{"index":0,"item_count":0}})");
}

TEST(JSONForms, MarshalContextAttachmentRestoresThePrevious) {
  JSONStream s;
  // A string is no marshal context, so it also shows that AcceptedEncodings falls back to the
  // default for a foreign attachment.
  s.SetAttachment(std::string("mine"));
  JSONMarshalContext ctx{{ItemBinary}};
  {
    MarshalContextAttachment a(s, &ctx);
    EXPECT_EQ(AcceptedEncodings(s), ctx.acceptEncodings);
  }
  EXPECT_EQ(std::any_cast<std::string>(s.Attachment()), "mine");
  EXPECT_EQ(AcceptedEncodings(s), DefaultAcceptEncodings());
}

}  // namespace
}  // namespace vesk::api
