/*
 * Tests the record helpers and the log fields on small hand-built records. Identifiers are sixteen
 * copies of one byte, so a test can name an event by a single number and compare it with the
 * matching UUID. The merge tests build a target and fragments, merge them and inspect the target;
 * the logging tests compare complete texts, first from the encoder alone and then through the
 * logger.
 */
#include "client/api/records.h"

#include <gtest/gtest.h>

#include "client/api/log_fields.h"
#include "client/logger/logger.h"

namespace vesk::api {
namespace {

std::string Bytes16(uint8_t fill) { return std::string(16, static_cast<char>(fill)); }

UUID U(uint8_t fill) { return MustUUIDFromBytes(Bytes16(fill)); }

// Checks both the text and the error identity, so an exception with the same wording but another
// cause would not pass. Exceptions of other types are not caught here.
void ExpectInvalidUUID(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const utils::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid UUID");
    EXPECT_TRUE(e.error().Is(ErrInvalidUUID));
  }
}

TEST(UUIDAccessors, AbsentEmptyValidAndMalformed) {
  // The cast selects the overload: many record types share this accessor name, so a bare nullptr
  // would be ambiguous.
  EXPECT_TRUE(GetIDAsUUID(static_cast<const vesk::Actor*>(nullptr)).IsZero());
  EXPECT_TRUE(GetEventIDsAsUUIDSlice(static_cast<const vesk::Envelope*>(nullptr)).empty());

  vesk::Process p;
  EXPECT_TRUE(GetIDAsUUID(p).IsZero());
  p.set_replayof(Bytes16(7));
  p.set_triggeremitterid(Bytes16(8));
  EXPECT_EQ(GetReplayOfAsUUID(p), U(7));
  EXPECT_EQ(GetTriggerEmitterIDAsUUID(p), U(8));
  EXPECT_TRUE(GetGroupIDAsUUID(p).IsZero());

  // Fifteen bytes is one short of a UUID; only lengths 0 and 16 are accepted.
  p.set_pipelineid(std::string(15, 'x'));
  ExpectInvalidUUID([&] { GetPipelineIDAsUUID(p); });
}

TEST(UUIDAccessors, SliceFailsOnOneBadElement) {
  vesk::ProcessFilter f;
  f.add_groupid(Bytes16(1));
  // An empty element keeps its place in the list as the nil UUID instead of being dropped.
  f.add_groupid("");
  f.add_groupid(Bytes16(2));
  EXPECT_EQ(GetGroupIDAsUUIDSlice(f), (UUIDSlice{U(1), UUID(), U(2)}));
  // One element of 17 bytes makes the whole list fail; the valid ones before it are not returned.
  f.add_groupid(std::string(17, 'x'));
  ExpectInvalidUUID([&] { GetGroupIDAsUUIDSlice(f); });
  EXPECT_TRUE(GetReplayOfAsUUIDSlice(f).empty());
}

// Builds one part of an event. The defaults for type, count and checksum are the values that a
// merge treats as not carried. An id of 0 gives sixteen zero bytes, not an empty field.
vesk::Event Part(uint8_t id, uint64_t index, std::vector<std::string> items, std::string type = "",
                 uint64_t count = 0, uint32_t checksum = 0) {
  vesk::Event e;
  e.set_id(Bytes16(id));
  e.set_index(index);
  e.set_type(type);
  e.set_itemcount(count);
  e.set_checksum(checksum);
  for (auto& i : items) e.add_items(i);
  return e;
}

std::vector<std::string> Items(const vesk::Event& e) { return {e.items().begin(), e.items().end()}; }

TEST(Merge, AppendsItemsToTheKnownPartAndTakesCountAndChecksum) {
  vesk::Envelope target;
  target.add_eventids(Bytes16(1));
  *target.add_events() = Part(1, 4, {"a"}, "order");

  vesk::Envelope f;
  f.add_eventids(Bytes16(1));
  *f.add_events() = Part(1, 5, {"b", "c"}, "", 3, 0xDEADBEEF);

  // An error object tests false when there is no error, so EXPECT_FALSE means that the merge
  // succeeded.
  EXPECT_FALSE(Merge(&target, f));
  ASSERT_EQ(target.events_size(), 1);
  const auto& e = target.events(0);
  EXPECT_EQ(Items(e), (std::vector<std::string>{"a", "b", "c"}));
  // The fragment's index 5 is ignored and its empty type does not wipe "order", while its count of
  // 3 and its checksum replace the zeros.
  EXPECT_EQ(e.index(), 4u);
  EXPECT_EQ(e.type(), "order");
  EXPECT_EQ(e.itemcount(), 3u);
  EXPECT_EQ(e.checksum(), 0xDEADBEEFu);
  EXPECT_EQ(target.eventids_size(), 1);
}

TEST(Merge, LastIsOredAndNewPartsAppended) {
  vesk::Envelope target;
  // Neither fragment sets the flag, so the target would lose it if merging assigned the value
  // instead of or-ing it.
  target.set_last(true);
  vesk::Envelope f1;
  f1.add_eventids(Bytes16(1));
  f1.add_eventids(Bytes16(2));
  // A repeat within one fragment: 1, 2, 1 must end up as 1, 2.
  f1.add_eventids(Bytes16(1));
  *f1.add_events() = Part(1, 1, {"x"}, "t1");
  vesk::Envelope f2;
  *f2.add_events() = Part(2, 1, {"y"}, "t2");
  *f2.add_events() = Part(2, 2, {"z"}, "t3");

  EXPECT_FALSE(Merge(&target, {&f1, &f2}));
  EXPECT_TRUE(target.last());
  EXPECT_EQ(GetEventIDsAsUUIDSlice(target), (UUIDSlice{U(1), U(2)}));
  ASSERT_EQ(target.events_size(), 2);
  EXPECT_EQ(Items(target.events(1)), (std::vector<std::string>{"y", "z"}));
  // The second part of event 2 arrives in the same fragment as the first; its type replaces "t2",
  // but the index stays that of the first part.
  EXPECT_EQ(target.events(1).type(), "t3");
  EXPECT_EQ(target.events(1).index(), 1u);

  // The appended part is a copy: later merges leave the fragment alone.
  EXPECT_EQ(f2.events(0).items_size(), 1);
}

TEST(Merge, SameFragmentTwiceAppendsItemsTwiceButIDsOnce) {
  vesk::Envelope f;
  f.add_eventids(Bytes16(1));
  *f.add_events() = Part(1, 1, {"a", "b"});
  vesk::Envelope target;
  EXPECT_FALSE(Merge(&target, {&f, &f}));
  EXPECT_EQ(target.eventids_size(), 1);
  ASSERT_EQ(target.events_size(), 1);
  // Items have no identity of their own, so a fragment delivered twice doubles them; the caller
  // has to keep duplicates out.
  EXPECT_EQ(Items(target.events(0)), (std::vector<std::string>{"a", "b", "a", "b"}));

  // Into itself: reads the fragment as it was.
  EXPECT_FALSE(Merge(&target, target));
  // The four items are doubled to eight. Without a copy, the loop would append to the list it is
  // reading.
  EXPECT_EQ(target.events(0).items_size(), 8);
}

TEST(Merge, NilUUIDAsNoBytesOrZeroBytesIsOneEvent) {
  vesk::Envelope target;
  // The target writes the nil UUID as no bytes and the fragment as sixteen zero bytes; both must
  // land on one identifier and one part.
  target.add_eventids("");
  vesk::Event nilPart;
  nilPart.add_items("a");
  *target.add_events() = nilPart;

  vesk::Envelope f;
  f.add_eventids(Bytes16(0));
  *f.add_events() = Part(0, 2, {"b"});
  EXPECT_FALSE(Merge(&target, f));
  EXPECT_EQ(target.eventids_size(), 1);
  ASSERT_EQ(target.events_size(), 1);
  EXPECT_EQ(target.events(0).items_size(), 2);
}

TEST(Merge, MalformedUUIDRaises) {
  vesk::Envelope target;
  vesk::Envelope f;
  f.add_eventids("short");
  // The first fragment fails in its identifier list and the second in a part's own identifier, so
  // both conversions during a merge are covered. The target can be used again because the first
  // failure comes before anything is added.
  ExpectInvalidUUID([&] { Merge(&target, f); });

  vesk::Envelope g;
  vesk::Event bad;
  bad.set_id("bad");
  *g.add_events() = bad;
  ExpectInvalidUUID([&] { Merge(&target, g); });
}

TEST(EnvelopeAckError, CarriesReasonStatusAndID) {
  auto ack = NewEnvelopeAckError(utils::Error::Wrap("store", utils::Error::New("disk full")), U(3));
  EXPECT_EQ(ack.id(), Bytes16(3));
  EXPECT_EQ(ack.status(), vesk::EnvelopeAck_ReceptionStatus_ERROR);
  EXPECT_EQ(ack.reason(), "store: disk full");
  // The nil UUID is written as no bytes, so the field reads as unset.
  EXPECT_TRUE(NewEnvelopeAckError(utils::Error::New("x"), UUID()).id().empty());
}

TEST(ConfigEntry, FirstExactMatch) {
  vesk::Actor a;
  // Appends without looking for an existing key, which lets the test store the same key twice.
  auto add = [&](const char* k, const char* v) {
    auto* e = a.add_config();
    e->set_key(k);
    e->set_value(v);
  };
  add("vesk.director.delay.max", "1");
  add("vesk.director.delay.max", "2");
  EXPECT_EQ(GetConfigEntry(a, "vesk.director.delay.max"), "1");
  EXPECT_EQ(GetConfigEntry(a, "VESK.director.delay.max"), "");
  // An empty key is looked up like any other and matches nothing, as no entry here has an empty
  // key.
  EXPECT_EQ(GetConfigEntry(a, ""), "");
}

TEST(TimeRangeIsZero, LooksAtSecondsOnly) {
  EXPECT_TRUE(IsZero(static_cast<const vesk::TimeRange*>(nullptr)));
  vesk::TimeRange r;
  EXPECT_TRUE(IsZero(r));
  // The lower bound is present with nanoseconds only, and the upper one is present but empty;
  // neither makes the range count as set.
  r.mutable_from()->set_nanos(5);
  r.mutable_to();
  EXPECT_TRUE(IsZero(r));
  // A time before the epoch is still a bound: the test is for non-zero seconds, not positive ones.
  r.mutable_to()->set_seconds(-1);
  EXPECT_FALSE(IsZero(r));
}

TEST(Items, ShareTheRecordsBytes) {
  vesk::Event e;
  e.add_items("abc");
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // literal and give an empty item.
  e.add_items(std::string("\0\xff", 2));
  auto items = GetItemsAsItemSlice(e);
  ASSERT_EQ(items.size(), 2u);
  // Equal addresses, not just equal contents, prove that no bytes were copied.
  EXPECT_EQ(items[0].bytes().data(), e.items(0).data());
  EXPECT_EQ(items[1].MarshalYAML(), std::string("\0\xff", 2));
  EXPECT_TRUE(GetItemsAsItemSlice(static_cast<const vesk::Event*>(nullptr)).empty());
}

TEST(LogFields, ProcessingContext) {
  vesk::ProcessingContext c;
  // The quote must be escaped in the output. The process UUID is left unset and is still written,
  // in its nil form.
  c.set_nodeid("n\"1");
  std::string out;
  JSONLogObjectEncoder enc(&out);
  MarshalLogObject(c, enc);
  EXPECT_EQ(out, R"("process_id":"00000000-0000-0000-0000-000000000000","node_id":"n\"1")");
}

TEST(LogFields, Envelope) {
  vesk::Envelope env;
  env.add_eventids(Bytes16(0xab));
  auto* e = env.add_events();
  e->set_type("order.created");
  // Each byte differs, so the expected "0d0c0b0a" shows the byte order and the leading zeros of
  // each pair.
  e->set_checksum(0x0A0B0C0D);
  e->set_index(2);
  e->set_itemcount(3);
  // One item against a declared count of 3 keeps "item-count" and "items-len" apart in the output.
  e->add_items("x");

  // The text already holds a member, so the first field must be preceded by a comma. No closing
  // brace is expected, since the line's owner adds it.
  std::string out = R"({"level":"info")";
  JSONLogObjectEncoder enc(&out);
  MarshalLogObject(env, enc);
  EXPECT_EQ(out,
            R"({"level":"info","last":false,"event_ids":["abababab-abab-abab-abab-abababababab"],)"
            R"("events":[{"id":"00000000-0000-0000-0000-000000000000","eventtype":"order.created",)"
            R"("checksum":"0d0c0b0a","index":2,"item-count":3,"items-len":1}])");

  env.set_id(Bytes16(1));
  env.set_last(true);
  env.clear_eventids();
  env.clear_events();
  // The same encoder writes to the emptied text without a leading comma: it keeps only a pointer
  // to the text, so the separator cannot depend on earlier calls.
  out.clear();
  MarshalLogObject(env, enc);
  EXPECT_EQ(out, R"("id":"01010101-0101-0101-0101-010101010101","last":true,"event_ids":[],"events":[])");
}

struct CaptureWriter : logger::LevelWriter {
  std::string lines;
  utils::Result<size_t> Write(std::string_view line) override {
    lines.append(line);
    return line.size();
  }
  // Both entry points collect into the same string, so the test does not depend on which one the
  // logger calls.
  utils::Result<size_t> WriteLevel(logger::Level, std::string_view line) override { return Write(line); }
};

TEST(LogFields, ThroughTheStructuredLogger) {
  auto w = std::make_shared<CaptureWriter>();
  logger::BaseLogger log(w);
  vesk::ProcessingContext c;
  c.set_processid(Bytes16(0x11));
  c.set_nodeid("n");
  vesk::Envelope env;
  env.set_last(true);
  // Object nests the fields under its key, while Fields places them directly in the line. The
  // functions refer to the two records, which therefore have to live until Msg.
  log.Info().Object("context", LogObject(c)).Fields(LogObject(env)).Msg("m");
  EXPECT_EQ(w->lines,
            R"({"level":"info","context":{"process_id":"11111111-1111-1111-1111-111111111111",)"
            R"("node_id":"n"},"last":true,"event_ids":[],"events":[],"message":"m"})"
            "\n");
}

}  // namespace
}  // namespace vesk::api
