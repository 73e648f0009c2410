/*
 * Checks the storage records on their own, with no database: parsing and printing of node names,
 * copying and comparing read positions, their wire form, the error texts of envelopes and the YAML
 * form of a process state. Several cases go there and back, from record to text or wire message
 * and again to a record, and compare with Equals or String. The odd rules of Equals and Error are
 * pinned here too, so a change to them shows up in these cases first.
 */
#include "storage/records.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "client/api/vesk.pb.h"

namespace vesk::storage {
namespace {

// The same actor as text and as an ID, so expected strings can be put together from the text while
// records take the ID.
const char* const kActor = "0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d";
const api::UUID kActorID = api::MustUUIDFromString(kActor);
const api::UUID kEv1 = api::MustUUIDFromString("11111111-1111-4111-8111-111111111111");
const api::UUID kEv2 = api::MustUUIDFromString("22222222-2222-4222-8222-222222222222");

// A node name needs exactly one slash. The part after it may be empty, so "<actoruuid>/" parses to
// an empty node ID, while no slash or a second one is refused with the full input quoted in the
// message.
TEST(ProcessNode, FromString) {
  struct Row {
    std::string text;
    bool ok;
    std::string node_id;  // or the error message
  };
  const std::string a = kActor;
  const Row rows[] = {
      {a + "/worker", true, "worker"},
      {a + "/", true, ""},
      {a + "/a/b", false, "invalid processnode: " + a + "/a/b. Expects '<actoruuid>/<nodeid>'"},
      {a, false, "invalid processnode: " + a + ". Expects '<actoruuid>/<nodeid>'"},
      {"", false, "invalid processnode: . Expects '<actoruuid>/<nodeid>'"},
  };
  for (const auto& r : rows) {
    auto got = ProcessNodeFromString(r.text);
    ASSERT_EQ(got.ok(), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(got->ActorID, kActorID);
      EXPECT_EQ(got->NodeID, r.node_id);
      // Printing the parsed node must give back the input, including the slash that ends a name
      // with an empty node ID.
      EXPECT_EQ(got->String(), r.text);
    } else {
      EXPECT_EQ(got.error().message(), r.node_id);
    }
  }
  // The actor part's own parse failure comes back unchanged.
  auto bad = ProcessNodeFromString("not-a-uuid/x");
  ASSERT_FALSE(bad.ok());
  // Compared with the message UUIDFromString gives for the same text, so the test holds whatever
  // the wording is.
  EXPECT_EQ(bad.error().message(), api::UUIDFromString("not-a-uuid").error().message());
}

TEST(ProcessNode, JobIDText) {
  auto proc = api::MustUUIDFromString("33333333-3333-4333-8333-333333333333");
  Job job(JobID{proc, ProcessNode{kActorID, "n1"}}, JobState{});
  // A job's text is the process ID followed by the node's own text, three parts with slashes
  // between them.
  EXPECT_EQ(job.String(), std::string("33333333-3333-4333-8333-333333333333/") + kActor + "/n1");
}

TEST(ReadPos, CloneSharesNothing) {
  EnvelopeReadPos p{{{kEv1, {1, 2}}}, false, false};
  EnvelopeReadPos c = p.Clone();
  c.Events[kEv2] = {3, 4};
  // Adding a key would not reveal entries shared between the copies, so an existing entry is
  // changed as well: the original must keep its count of 2.
  c.Events[kEv1].ItemCount = 9;
  EXPECT_EQ(p.Events.size(), 1u);
  EXPECT_EQ(p.Events[kEv1].ItemCount, 2u);
}

TEST(ReadPos, Equals) {
  EnvelopeReadPos a{{{kEv1, {1, 2}}, {kEv2, {3, 4}}}, false, false};
  // The same two events listed in the other order: insertion order must not matter.
  EnvelopeReadPos b{{{kEv2, {3, 4}}, {kEv1, {1, 2}}}, false, false};
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(EnvelopeReadPos::StartPos().Equals(EnvelopeReadPos::StartPos()));

  // An extra (0, 0) event says no more than a missing one, yet it makes the positions unequal
  // because the sizes are compared. It is tried in both directions to show that the result is
  // symmetric.
  EnvelopeReadPos zero_event{{{kEv1, {0, 0}}}, true, false};
  EXPECT_FALSE(zero_event.Equals(EnvelopeReadPos::StartPos()));  // sizes differ
  EXPECT_FALSE(EnvelopeReadPos::StartPos().Equals(zero_event));

  // Same size, other event: the missing one counts as (0, 0).
  EnvelopeReadPos other_zero{{{kEv2, {0, 0}}}, true, false};
  // Both maps hold one entry, and each missing event is read as (0, 0), which equals the value
  // stored on the other side. Different keys can therefore compare equal when their counts are
  // zero.
  EXPECT_TRUE(zero_event.Equals(other_zero));

  EnvelopeReadPos c = a;
  c.Events[kEv2].Index = 5;
  // One changed index, 5 against 3, is enough; the copy is then reset so that the Complete flag is
  // tested alone.
  EXPECT_FALSE(a.Equals(c));
  c = a;
  c.Complete = true;
  EXPECT_FALSE(a.Equals(c));
}

TEST(ReadPos, EncodeDecode) {
  vesk::EnvelopePosition start = EncodePosition(EnvelopeReadPos::StartPos(), api::UUID());
  // A zero envelope ID travels as an empty field, not as 16 zero bytes.
  EXPECT_TRUE(start.envelopeid().empty());
  EXPECT_TRUE(start.start());
  EXPECT_FALSE(start.complete());
  EXPECT_EQ(start.eventpositions_size(), 0);
  auto back = DecodePosition(start);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Equals(EnvelopeReadPos::StartPos()));

  // The second event has the zero ID on purpose: it must survive the trip as an entry of its own
  // with its counts 7 and 8.
  EnvelopeReadPos p{{{kEv1, {1, 2}}, {api::UUID(), {7, 8}}}, false, true};
  vesk::EnvelopePosition wire = EncodePosition(p, kActorID);
  EXPECT_EQ(wire.envelopeid(), kActorID.ToBytes());
  ASSERT_EQ(wire.eventpositions_size(), 2);
  for (const auto& e : wire.eventpositions()) EXPECT_TRUE(e.eventid().empty() || e.eventid().size() == 16);
  auto round = DecodePosition(wire);
  ASSERT_TRUE(round.ok());
  EXPECT_TRUE(round->Equals(p));
  EXPECT_EQ(round->Events.count(api::UUID()), 1u);
}

TEST(ReadPos, DecodeLaterEntryWinsAndBadIDFails) {
  vesk::EnvelopePosition wire;
  // The decoder reads only the event IDs, so bytes that are no UUID do no harm in this field.
  wire.set_envelopeid("garbage, not looked at");
  auto* a = wire.add_eventpositions();
  a->set_eventid(kEv1.ToBytes());
  a->set_index(1);
  auto* b = wire.add_eventpositions();
  b->set_eventid(kEv1.ToBytes());
  b->set_index(5);
  b->set_itemcount(6);
  auto got = DecodePosition(wire);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Events.size(), 1u);
  // The second entry for the same event replaces the first as a whole: the result is (5, 6), in a
  // map that still has one event.
  EXPECT_EQ(got->Events.at(kEv1), (EventReadPos{5, 6}));

  // 15 bytes are neither empty nor a full ID. This one entry fails the whole decode, although the
  // two before it are valid.
  wire.add_eventpositions()->set_eventid(std::string(15, 'x'));
  auto bad = DecodePosition(wire);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid UUID");
}

TEST(EnvelopeState, ErrorTexts) {
  EnvelopeState st;
  st.ID = kActorID;
  st.Status = EnvelopeStorageReceptionError;
  EventState e1{kEv1, "t1", 0, 0, EnvelopeStorageReceptionError, utils::Error::New("bad checksum"), {}};
  EventState ok{kEv2, "t2", 1, 1, EnvelopeStorageReceptionComplete, {}, {}};
  EventState e2{kEv2, "t3", 0, 0, EnvelopeStorageReceptionError, utils::Error::New("too many items"), {}};
  // The complete event sits between the two failed ones, so the expected text shows that it is
  // skipped and that the others keep their order.
  st.Events = {e1, ok, e2};
  // The envelope has no error of its own yet, so its line ends right after "error: " with the
  // space kept.
  const std::string want = std::string("Envelope ") + kActor + " error: " +
                           "\n  Event 11111111-1111-4111-8111-111111111111 error: bad checksum" +
                           "\n  Event 22222222-2222-4222-8222-222222222222 error: too many items";
  EXPECT_EQ(st.Error(), want);
  EXPECT_EQ(st.AsError().message(), want);
  EXPECT_EQ(ok.Error(), "");

  st.Err = utils::Error::New("stalled too long");
  // rfind with position 0 can match only at the start, so this is a prefix test: the envelope's
  // own error comes before the event lines.
  EXPECT_EQ(st.Error().rfind(std::string("Envelope ") + kActor + " error: stalled too long\n  Event", 0), 0u);
  // The combined error still unwraps to the envelope's error, so callers can test for the cause
  // and need not read the text.
  EXPECT_TRUE(st.AsError().Is(st.Err));

  // The envelope's status decides: two events are still in the error state and Err is still set,
  // yet there is no text and no error.
  st.Status = EnvelopeStorageReceptionComplete;
  EXPECT_EQ(st.Error(), "");
  EXPECT_FALSE(st.AsError());
}

TEST(EnvelopeState, EventTypesOnlyWhenKnown) {
  EnvelopeState st;
  st.Events = {EventState{kEv1, "a", 0, 0, {}, {}, {}}, EventState{kEv2, "b", 0, 0, {}, {}, {}}};
  // Both events have a type, but without TypesKnown the list stays empty, so an empty list can
  // also mean that the types are not known.
  EXPECT_TRUE(st.EventTypes().empty());
  st.TypesKnown = true;
  EXPECT_EQ(st.EventTypes(), (std::vector<std::string>{"a", "b"}));
}

TEST(ProcessState, FmtIsYAMLWithSortedNodes) {
  ProcessState st;
  st.Status = vesk::Process_Status_RUNNING;
  st.StatusReason = "waiting";
  // This ID starts with 00 and kActor with 0b, so its node must come first although it is added
  // last.
  auto other = api::MustUUIDFromString("00000000-0000-4000-8000-000000000001");
  ProcessNodeState active;
  active.Status = ProcessNodeActive;
  active.InputStatuses = {{"in", ProcessNodeIODone}};
  st.NodeStates[ProcessNode{kActorID, "b"}] = active;
  st.NodeStates[ProcessNode{kActorID, "a"}] = ProcessNodeState{};
  st.NodeStates[ProcessNode{other, "z"}] = ProcessNodeState{};
  st.ResultAcked = true;

  std::string text = st.Fmt();
  // The text is parsed again instead of compared, so the test fixes keys and values but not the
  // layout.
  YAML::Node doc = YAML::Load(text);
  EXPECT_EQ(doc["status"].as<std::string>(), "RUNNING");
  EXPECT_EQ(doc["statusreason"].as<std::string>(), "waiting");
  EXPECT_EQ(doc["resultacked"].as<bool>(), true);
  EXPECT_EQ(doc["responseenvelopeid"].as<std::string>(), "00000000-0000-0000-0000-000000000000");
  std::vector<std::string> keys;
  for (const auto& kv : doc["nodestates"]) keys.push_back(kv.first.as<std::string>());
  // Added as b, a, z and expected as z, a, b: ordered by the whole node text, first the actor ID
  // and then the node ID.
  EXPECT_EQ(keys, (std::vector<std::string>{"00000000-0000-4000-8000-000000000001/z", std::string(kActor) + "/a",
                                            std::string(kActor) + "/b"}));
  YAML::Node b = doc["nodestates"][std::string(kActor) + "/b"];
  EXPECT_EQ(b["status"].as<std::string>(), "active");
  // The keys of unset fields are present with empty or default values, where the display JSON
  // would drop the empty error.
  EXPECT_EQ(b["error"].as<std::string>(), "");
  EXPECT_EQ(b["input"].as<std::string>(), "pending");
  EXPECT_EQ(b["inputstatuses"]["in"].as<std::string>(), "done");
  EXPECT_EQ(doc["nodestates"][std::string(kActor) + "/a"]["status"].as<std::string>(), "statuspending");
}

}  // namespace
}  // namespace vesk::storage
