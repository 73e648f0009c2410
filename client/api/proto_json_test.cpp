/*
 * Checks the canonical JSON writer and reader on generated records. Most writer tests compare
 * whole texts, so member order, spacing and left-out zero values are all fixed at once. One test
 * reads the written text back and compares serialized bytes; others feed the reader hand-written
 * JSON. The reader returns an error that tests true on failure, so EXPECT_TRUE around a read means
 * a refusal and ASSERT_FALSE a success.
 */
#include "client/api/proto_json.h"

#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"

namespace vesk::api {
namespace {

// A failed conversion is reported here and gives an empty text, which differs from even the empty
// record's "{}", so the caller's comparison fails too.
std::string JSON(const google::protobuf::Message& m) {
  auto r = MarshalCanonicalJSON(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(CanonicalJSON, GoldenForms) {
  vesk::Event event;
  event.set_index(3);
  EXPECT_EQ(JSON(event), R"({"index":"3"})");

  vesk::LogMessage msg;
  msg.set_text("hello");
  msg.set_level(vesk::WARNING);
  msg.mutable_time()->set_seconds(1700000000);
  EXPECT_EQ(JSON(msg), R"({"time":"2023-11-14T22:13:20Z","level":"WARNING","Text":"hello"})");

  vesk::ActorProcessingState state;
  state.set_actorleaving(true);
  state.set_status(vesk::ActorProcessingState_Status_ERROR);
  EXPECT_EQ(JSON(state), R"({"status":"ERROR","ActorLeaving":true})");

  vesk::ActorLogRequest log;
  log.mutable_context()->set_nodeid("n1");
  EXPECT_EQ(JSON(log), R"({"Context":{"nodeID":"n1"}})");

  vesk::Event full;
  // Sixteen 0xff bytes are 128 bits: 21 full base64 digits "/", then two bits left over giving
  // "w", then two padding signs.
  full.set_id(std::string(16, '\xff'));
  full.set_type("t");
  // The 64-bit count is written as a quoted string, while the 32-bit checksum stays a bare number
  // even at its largest value.
  full.set_itemcount(12345678901234ULL);
  full.set_checksum(4294967295u);
  full.add_items("abc");
  full.add_items("");
  EXPECT_EQ(JSON(full),
            R"({"id":"/////////////////////w==","type":"t","itemCount":"12345678901234",)"
            R"("checksum":4294967295,"items":["YWJj",""]})");

  vesk::Envelope env;
  env.add_eventids(std::string(16, '\0'));
  env.set_last(true);
  EXPECT_EQ(JSON(env), R"({"eventIDs":["AAAAAAAAAAAAAAAAAAAAAA=="],"last":true})");
}

TEST(CanonicalJSON, ZeroValuesAreLeftOut) {
  vesk::Event event;
  EXPECT_EQ(JSON(event), "{}");
  EXPECT_TRUE(event.SerializeAsString().empty());

  vesk::Actor actor;
  // CONSUMER is the enum's zero value, so setting it leaves no trace in the JSON, just like the
  // false flag.
  actor.set_kind(vesk::Actor_Kind_CONSUMER);
  actor.set_online(false);
  EXPECT_EQ(JSON(actor), "{}");
}

TEST(CanonicalJSON, ReadsWhatItWrites) {
  vesk::Process p;
  p.set_id(std::string(16, '\x01'));
  p.set_status(vesk::Process_Status_PAUSED);
  p.set_state(R"({"x":1})");
  p.mutable_createdat()->set_seconds(1);
  p.mutable_createdat()->set_nanos(500000000);
  auto text = JSON(p);
  EXPECT_EQ(text, R"({"id":"AQEBAQEBAQEBAQEBAQEBAQ==","status":"PAUSED","state":"{\"x\":1}",)"
                  R"("createdAt":"1970-01-01T00:00:01.500Z"})");
  vesk::Process back;
  ASSERT_FALSE(UnmarshalCanonicalJSON(text, &back));
  EXPECT_EQ(back.SerializeAsString(), p.SerializeAsString());
}

TEST(CanonicalJSON, ReaderAcceptsNumbersAndEnumNumbers) {
  vesk::Event e;
  ASSERT_FALSE(UnmarshalCanonicalJSON(R"({"index":3,"itemCount":"4"})", &e));
  EXPECT_EQ(e.index(), 3u);
  EXPECT_EQ(e.itemcount(), 4u);

  vesk::LogMessage m;
  ASSERT_FALSE(UnmarshalCanonicalJSON(R"({"level":2,"Text":"x"})", &m));
  EXPECT_EQ(m.level(), vesk::ERROR);
  EXPECT_EQ(m.text(), "x");
}

TEST(CanonicalJSON, ReaderRefusesUnknownFieldsAndEmptyPayload) {
  vesk::LogMessage m;
  m.set_text("keep?");
  // "text" in lower case is not the declared name "Text".
  EXPECT_TRUE(UnmarshalCanonicalJSON(R"({"text":"x"})", &m));
  EXPECT_TRUE(UnmarshalCanonicalJSON(R"({"bogus":1})", &m));
  EXPECT_TRUE(UnmarshalCanonicalJSON("", &m));
  EXPECT_TRUE(UnmarshalCanonicalJSON("{", &m));
  EXPECT_TRUE(UnmarshalCanonicalJSON(R"({"level":"LOUD"})", &m));

  vesk::Event e;
  // A negative number does not fit the unsigned index. The next line shows that an object without
  // members is valid, unlike an empty payload.
  EXPECT_TRUE(UnmarshalCanonicalJSON(R"({"index":"-1"})", &e));
  EXPECT_FALSE(UnmarshalCanonicalJSON("{}", &e));
}

TEST(CanonicalJSON, ReaderClearsTheRecord) {
  vesk::Event e;
  e.set_type("old");
  ASSERT_FALSE(UnmarshalCanonicalJSON(R"({"index":"1"})", &e));
  // The type is missing from the JSON, so it must come back empty rather than keep "old".
  EXPECT_EQ(e.type(), "");
  EXPECT_EQ(e.index(), 1u);
}

TEST(RecordString, IsTheShortDebugForm) {
  vesk::Event e;
  EXPECT_EQ(String(e), "");
  e.set_type("a");
  e.set_index(3);
  EXPECT_EQ(String(e), R"(type: "a" index: 3)");
  vesk::OutputRequest r;
  r.mutable_context()->set_nodeid("n");
  r.set_close(true);
  EXPECT_EQ(String(r), R"(context { nodeID: "n" } close: true)");
}

}  // namespace
}  // namespace vesk::api
