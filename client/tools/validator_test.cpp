/*
 * Pins down the validators' behaviour: exact failure texts, when events and envelopes complete,
 * ordering, and the stored JSON form. The helpers Part, Fragment and Shared build messages in
 * memory, and Sum computes the checksum a correct event should announce. Most scenarios feed
 * fragments one after another and look at the public state between steps, so the order of the
 * calls inside a test matters. Several expected texts are compared in full, so rewording a message
 * in the validators breaks tests here.
 */
#include "client/tools/validator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"

namespace vesk::tools {
namespace {

using api::UUID;

// The default envelope id of Fragment; tests that need a foreign envelope pass another one.
const UUID kEnv = api::MustUUIDFromString("11111111-2222-3333-4444-555555555555");
// The three event ids differ only in their first group and ascend, which fixes the order in which
// stored events are expected in the JSON test.
const UUID kE1 = api::MustUUIDFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const UUID kE2 = api::MustUUIDFromString("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
const UUID kE3 = api::MustUUIDFromString("6ba7b812-9dad-11d1-80b4-00c04fd430c8");

// Uses the same checksum functions as the validator, so the tests check what is summed and in
// which order, not the algorithm itself.
uint32_t Sum(const UUID& id, const std::string& type, const std::vector<std::string>& items) {
  api::Checksum c = api::EventChecksum(id, type);
  for (const auto& i : items) c = c.Update(i);
  return c.AsUint32();
}

// The defaults of 0 for count and checksum mean "not announced", so a test names them only on the
// part that carries them.
vesk::Event Part(const UUID& id, const std::string& type, uint64_t index, std::vector<std::string> items,
                 uint64_t count = 0, uint32_t checksum = 0) {
  vesk::Event e;
  e.set_id(id.ToBytes());
  e.set_type(type);
  e.set_index(index);
  e.set_itemcount(count);
  e.set_checksum(checksum);
  for (auto& i : items) e.add_items(std::move(i));
  return e;
}

// Without ids the fragment lists no events, and the validator keeps the list it already has.
vesk::Envelope Fragment(std::vector<vesk::Event> parts, std::vector<UUID> ids = {}, const UUID& env = kEnv) {
  vesk::Envelope f;
  f.set_id(env.ToBytes());
  for (const auto& id : ids) f.add_eventids(id.ToBytes());
  for (auto& p : parts) *f.add_events() = std::move(p);
  return f;
}

FragmentPtr Shared(vesk::Envelope f) { return std::make_shared<const vesk::Envelope>(std::move(f)); }

// The event of three items used by the ordering scenarios: parts with 1
// item each, count and checksum on the third.
std::vector<FragmentPtr> ThreeParts() {
  // The sum covers all three items although each part carries one; only the first part names the
  // type, and only the first fragment lists the event.
  const uint32_t sum = Sum(kE1, "t", {"a", "b", "c"});
  return {
      Shared(Fragment({Part(kE1, "t", 1, {"a"})}, {kE1})),
      Shared(Fragment({Part(kE1, "", 2, {"b"})})),
      Shared(Fragment({Part(kE1, "", 3, {"c"}, 3, sum)})),
  };
}

// Every case runs against the same untouched state, which works because Update never changes its
// receiver.
TEST(EventValidator, FirstPartChecks) {
  EventValidator v;
  struct Case {
    vesk::Event part;
    std::string err;
  };
  // An id field left out and an explicit zero UUID must end in the same failure.
  vesk::Event noID = Part(kE1, "t", 1, {});
  noID.clear_id();
  const Case cases[] = {
      {Part(kE1, "t", 2, {}), "Invalid event 6ba7b810-9dad-11d1-80b4-00c04fd430c8 index. Expected 1, got 2"},
      {Part(kE1, "t", 0, {}), "Invalid event 6ba7b810-9dad-11d1-80b4-00c04fd430c8 index. Expected 1, got 0"},
      {noID, "First Event must have an ID"},
      {Part(UUID(), "t", 1, {}), "First Event must have an ID"},
      {Part(kE1, "", 1, {}), "First Event must have a Type"},
  };
  for (const auto& c : cases) {
    auto r = v.Update(c.part);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // 15 bytes are neither empty nor a whole UUID, so this raises an exception and does not come
  // back as a failed result.
  vesk::Event bad = Part(kE1, "t", 1, {});
  bad.set_id(std::string(15, 'x'));
  EXPECT_THROW(v.Update(bad), utils::Exception);
  EXPECT_EQ(v.CurrentIndex, 0u);  // the receiver is left as it was
}

// Two items come first with nothing announced, then the third brings the count and the sum, and
// the event completes on that part.
TEST(EventValidator, CountAndChecksumOnLastItemPart) {
  const uint32_t sum = Sum(kE1, "t", {"a", "b", "c"});
  EventValidator v;
  auto r1 = v.Update(Part(kE1, "t", 1, {"a", "b"}));
  ASSERT_TRUE(r1.ok());
  EXPECT_FALSE(r1->Complete);
  // The running checksum already matches a sum over just the first two items.
  EXPECT_EQ(r1->CurrentChecksum.AsUint32(), Sum(kE1, "t", {"a", "b"}));
  auto r2 = r1->Update(Part(kE1, "", 2, {"c"}, 3, sum));
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->Complete);
  EXPECT_TRUE(r2->Valid);
  EXPECT_FALSE(r2->Error);

  // A part after completion that only repeats the count and checksum is accepted and still moves
  // the index to 3.
  auto r3 = r2->Update(Part(kE1, "t", 3, {}, 3, sum));
  ASSERT_TRUE(r3.ok()) << r3.error().message();
  EXPECT_TRUE(r3->Valid);
  EXPECT_EQ(r3->CurrentIndex, 3u);

  // Built on r2 again, so index 3 is the right one and the item itself is what gets refused.
  auto late = r2->Update(Part(kE1, "", 3, {"d"}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(),
            "Event validator already complete. Next events can only contains ItemCount & Checksum, not Items");
}

TEST(EventValidator, LaterPartFailures) {
  const uint32_t sum = Sum(kE1, "t", {"a"});
  // Announces 5 items but brings 1, so the event stays open and each case below reaches the check
  // it is meant for.
  auto first = EventValidator{}.Update(Part(kE1, "t", 1, {"a"}, 5, sum));
  ASSERT_TRUE(first.ok());
  struct Case {
    vesk::Event part;
    std::string err;
  };
  const Case cases[] = {
      {Part(kE1, "u", 2, {}), "Event type changed. Previously had t, and got u at index 2"},
      {Part(kE1, "", 2, {}, 4), "Inconsistent ItemCount at index 2. Previously had 5, got 4"},
      {Part(kE1, "", 2, {}, 5, 0xabc), fmt::format("Inconsistent Checksum at index 2. Previously had 0x{:x}, got 0xabc", sum)},
      {Part(kE1, "", 3, {}), "Invalid event 6ba7b810-9dad-11d1-80b4-00c04fd430c8 index. Expected 2, got 3"},
  };
  for (const auto& c : cases) {
    auto r = first->Update(c.part);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // No type, the same type, the same count and checksum: all fine.
  EXPECT_TRUE(first->Update(Part(kE1, "", 2, {"b"})).ok());
  // The announced sum covers only "a", yet this passes: with 2 of 5 items present, checksums are
  // not compared yet.
  EXPECT_TRUE(first->Update(Part(kE1, "t", 2, {"b"}, 5, sum)).ok());
}

// With no count announced, a matching checksum alone completes the event on its first part.
TEST(EventValidator, EventWithoutItems) {
  const uint32_t sum = Sum(kE1, "t", {});
  auto ok = EventValidator{}.Update(Part(kE1, "t", 1, {}, 0, sum));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->Complete);
  EXPECT_TRUE(ok->Valid);

  // A sum that is off by one is not an error yet: a count of 0 may also mean that items are still
  // to come, so the event just stays open.
  auto wrong = EventValidator{}.Update(Part(kE1, "t", 1, {}, 0, sum + 1));
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->Complete);
  EXPECT_FALSE(wrong->Valid);
  EXPECT_FALSE(wrong->Error);
}

TEST(EnvelopeValidator, ChecksumMissingWhenCountIsReached) {
  EnvelopeValidator v = NewEnvelopeValidator();
  // Announces 3 items without a checksum and brings 2.
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "t", 1, {"a", "b"}, 3)}, {kE1})));
  // The third item reaches the count, so the comparison runs against the missing checksum, 0, and
  // fails.
  auto err = v.Add(Fragment({Part(kE1, "", 2, {"c"})}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), fmt::format("Checksum error. Expected 0x0, got 0x{:x}", Sum(kE1, "t", {"a", "b", "c"})));
  // The failing state is not kept.
  EXPECT_EQ(v.Events.at(kE1).CurrentIndex, 1u);
  EXPECT_FALSE(v.Complete);
}

// The item total goes from 1 straight to 3 and never equals the announced 2. No failure is raised;
// the envelope stays incomplete even though the checksum matches.
TEST(EnvelopeValidator, CountBelowItemsNeverCompletes) {
  EnvelopeValidator v = NewEnvelopeValidator();
  const uint32_t sum = Sum(kE1, "t", {"a", "b", "c"});
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "t", 1, {"a"}, 2, sum)}, {kE1})));
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "", 2, {"b", "c"})})));
  EXPECT_FALSE(v.Events.at(kE1).Complete);
  EXPECT_FALSE(v.Complete);
  EXPECT_EQ(v.Check().message(), "Incomplete error");
}

TEST(EnvelopeValidator, CompletesWhenAllListedEventsComplete) {
  EnvelopeValidator v = NewEnvelopeValidator();
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "t", 1, {"a"}, 1, Sum(kE1, "t", {"a"}))}, {kE1, kE2})));
  EXPECT_FALSE(v.Complete);
  EXPECT_FALSE(v.EventTypesKnown);
  // The count mismatch is reported ahead of the missing completion.
  EXPECT_EQ(v.Check().message(), "Expecting 2 events, got 1");
  // The second event now has its first part, so the types of both listed events are known while
  // the second still lacks its items.
  ASSERT_FALSE(v.Add(Fragment({Part(kE2, "u", 1, {})})));
  EXPECT_TRUE(v.EventTypesKnown);
  EXPECT_FALSE(v.Complete);
  EXPECT_EQ(v.Check().message(), "Incomplete error");
  // Two items meet the count and the sum, which completes the last listed event and with it the
  // envelope.
  ASSERT_FALSE(v.Add(Fragment({Part(kE2, "", 2, {"x", "y"}, 2, Sum(kE2, "u", {"x", "y"}))})));
  EXPECT_TRUE(v.Complete);
  EXPECT_TRUE(v.Valid);
  EXPECT_FALSE(v.Check());
  EXPECT_EQ(v.ExpectedEvents, (api::UUIDSlice{kE1, kE2}));
}

// kE3 is not in the list and never completes. Both listed events do, so the envelope counts as
// complete, yet Add reports the surplus: 3 events against 2.
TEST(EnvelopeValidator, MoreEventsThanListed) {
  EnvelopeValidator v = NewEnvelopeValidator();
  ASSERT_FALSE(v.Add(Fragment({Part(kE3, "t", 1, {"z"})}, {kE1, kE2})));
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "t", 1, {}, 0, Sum(kE1, "t", {}))})));
  auto err = v.Add(Fragment({Part(kE2, "t", 1, {}, 0, Sum(kE2, "t", {}))}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Expecting 2 events, got 3");
  // The flag was set before Check ran and stays set despite the failure.
  EXPECT_TRUE(v.Complete);
}

// The event itself is valid, but with no list the validator cannot know that nothing else is due,
// so neither flag of the envelope is set.
TEST(EnvelopeValidator, WithoutListedEventsNeverCompletes) {
  EnvelopeValidator v = NewEnvelopeValidator();
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "t", 1, {"a"}, 1, Sum(kE1, "t", {"a"}))})));
  EXPECT_TRUE(v.Events.at(kE1).Valid);
  EXPECT_FALSE(v.Complete);
  EXPECT_FALSE(v.EventTypesKnown);
  EXPECT_EQ(v.Check().message(), "Incomplete error");
}

TEST(EnvelopeValidator, WrongEnvelope) {
  EnvelopeValidator v = NewEnvelopeValidator();
  const UUID other = api::MustUUIDFromString("99999999-2222-3333-4444-555555555555");
  ASSERT_FALSE(v.Add(Fragment({}, {}, other)));  // a nil validator takes any envelope
  EXPECT_EQ(v.EnvelopeID, other);
  auto err = v.Add(Fragment({Part(kE1, "t", 1, {})}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrWrongEnvelope));
  EXPECT_EQ(err.message(), "Wrong envelope");
  // The refusal came before any part was applied.
  EXPECT_TRUE(v.Events.empty());
}

// Goes through the three places where ids are read: the envelope's own id, the list of events and
// the parts. Lengths of 5, 17 and 1 bytes all raise.
TEST(EnvelopeValidator, MalformedIdentifiersRaise) {
  EnvelopeValidator v = NewEnvelopeValidator();
  vesk::Envelope badEnv = Fragment({});
  badEnv.set_id("short");
  EXPECT_THROW(v.Add(badEnv), utils::Exception);

  vesk::Envelope badList = Fragment({}, {kE1});
  badList.add_eventids(std::string(17, 'x'));
  EXPECT_THROW(v.Add(badList), utils::Exception);

  vesk::Envelope badPart = Fragment({Part(kE1, "t", 1, {})});
  badPart.mutable_events(0)->set_id("x");
  EXPECT_THROW(v.IsNext(badPart), utils::Exception);
  // Caught by hand because EXPECT_THROW would not show the message; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    v.Add(badPart);
    ADD_FAILURE() << "no exception";
  } catch (const utils::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid UUID");
  }
}

// An unknown event counts as standing at 0, so its first part is next while its second is not.
TEST(EnvelopeValidator, IsNextAndClone) {
  EnvelopeValidator v = NewEnvelopeValidator();
  EXPECT_TRUE(v.IsNext(Fragment({})));
  EXPECT_TRUE(v.IsNext(Fragment({Part(kE1, "t", 1, {})})));
  EXPECT_FALSE(v.IsNext(Fragment({Part(kE1, "t", 2, {})})));
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "t", 1, {"a"})})));
  // Parts of different events are judged each against its own index; in the line after it, one
  // part out of turn is enough to hold back the fragment.
  EXPECT_TRUE(v.IsNext(Fragment({Part(kE1, "", 2, {}), Part(kE2, "u", 1, {})})));
  EXPECT_FALSE(v.IsNext(Fragment({Part(kE1, "", 2, {}), Part(kE2, "u", 2, {})})));

  // The clone moves on to index 2 while the original stays at 1, so the two share no state.
  EnvelopeValidator c = v.Clone();
  ASSERT_FALSE(c.Add(Fragment({Part(kE1, "", 2, {"b"})})));
  EXPECT_EQ(c.Events.at(kE1).CurrentIndex, 2u);
  EXPECT_EQ(v.Events.at(kE1).CurrentIndex, 1u);
}

TEST(EnvelopeValidatorWithQueue, AppliesFragmentsAsTheyBecomeNext) {
  auto f = ThreeParts();
  EnvelopeValidatorWithQueue v = NewEnvelopeValidatorWithQueue();
  // Index 3 with nothing applied yet: the fragment is held and no event is created.
  ASSERT_FALSE(v.Queue(f[2]));
  EXPECT_EQ(v.queue().size(), 1u);
  EXPECT_TRUE(v.Events.empty());

  // Part 1 is applied at once, but the waiting part 3 still has to wait for part 2.
  ASSERT_FALSE(v.Queue(f[0]));
  EXPECT_EQ(v.Events.at(kE1).CurrentIndex, 1u);
  EXPECT_EQ(v.queue().size(), 1u);

  // Part 2 is applied directly, and the pass over the queue then finds part 3 next, so one call
  // applies two fragments.
  ASSERT_FALSE(v.Queue(f[1]));
  EXPECT_TRUE(v.queue().empty());
  EXPECT_EQ(v.Events.at(kE1).CurrentIndex, 3u);
  EXPECT_TRUE(v.Complete);
  EXPECT_TRUE(v.Valid);
  EXPECT_EQ(v.queue().size(), 0u);
}

// The queued fragment carries another type, which cannot show until part 1 is applied. The failure
// therefore comes out of a Queue call whose own fragment was good.
TEST(EnvelopeValidatorWithQueue, FailureOfAQueuedFragment) {
  EnvelopeValidatorWithQueue v = NewEnvelopeValidatorWithQueue();
  auto late = Shared(Fragment({Part(kE1, "other", 2, {"b"})}));
  ASSERT_FALSE(v.Queue(late));
  auto err = v.Queue(Shared(Fragment({Part(kE1, "t", 1, {"a"})})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Event type changed. Previously had t, and got other at index 2");
  // The fragment that failed remains in the queue.
  EXPECT_EQ(v.queue().size(), 1u);
}

TEST(EnvelopeFragmentSorter, PutsPartsInOrder) {
  auto f = ThreeParts();
  EnvelopeFragmentSorter s = NewEnvelopeFragmentSorter();
  // With an empty queue Next has nothing to apply, and Get gives no fragment and no error.
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.Get().fragment, nullptr);
  // Added as 3, 1, 2. Each Next scans from the front and skips what is not next, so the parts come
  // out as 1, 2, 3.
  s.Add(f[2]);
  s.Add(f[0]);
  s.Add(f[1]);
  for (int want : {0, 1, 2}) {
    ASSERT_TRUE(s.Next()) << want;
    auto got = s.Get();
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.fragment, f[want]);  // the fragment itself, not a copy
  }
  EXPECT_FALSE(s.Next());
  EXPECT_TRUE(s.queue().empty());
  EXPECT_TRUE(s.Complete);
  EXPECT_FALSE(s.Check());
}

TEST(EnvelopeFragmentSorter, StopsAtFirstFailure) {
  EnvelopeFragmentSorter s = NewEnvelopeFragmentSorter();
  // Index 1 makes this fragment next, but without a type the validator refuses it.
  auto bad = Shared(Fragment({Part(kE1, "", 1, {"a"})}));
  // Index 5 is never next here, so Next must step over this fragment to reach the bad one.
  auto never = Shared(Fragment({Part(kE1, "t", 5, {"a"})}));
  s.Add(never);
  s.Add(bad);
  // The failing step itself returns true, so that the caller goes on to read the error.
  ASSERT_TRUE(s.Next());
  auto got = s.Get();
  EXPECT_EQ(got.fragment, nullptr);
  EXPECT_EQ(got.err.message(), "First Event must have a Type");
  // After a failure the sorter stays stopped, and both fragments are still queued.
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.queue().size(), 2u);
}

TEST(EventValidatorJSON, ExactFormAndRoundTrip) {
  // The fields are filled by hand, so the JSON form is tested apart from Update.
  EventValidator v;
  v.EventID = kE1;
  v.Type = "order.created";
  v.ItemCount = 3;
  // Too large for a signed 32-bit number, so a signed conversion on the way out or back would
  // show.
  v.Checksum = api::Checksum(4000000000u);
  v.CurrentIndex = 2;
  v.CurrentItemCount = 3;
  v.CurrentChecksum = api::Checksum(17);
  v.Complete = true;
  const std::string base =
      "{\"EventID\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"Type\":\"order.created\",\"ItemCount\":3,"
      "\"Checksum\":4000000000,\"CurrentIndex\":2,\"CurrentItemCount\":3,\"CurrentChecksum\":17,"
      "\"Complete\":true,\"Valid\":false";
  EXPECT_EQ(v.MarshalJSON(), base + "}");

  // The numbers in the text are the two checksums above in hex: 4000000000 is 0xee6b2800 and 17 is
  // 0x11.
  v.Error = utils::Error::New("Checksum error. Expected 0xee6b2800, got 0x11");
  const std::string withError = base + ",\"Error\":\"Checksum error. Expected 0xee6b2800, got 0x11\"}";
  EXPECT_EQ(*DumpEventValidator(v), withError);

  auto back = LoadEventValidator(withError);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->EventID, kE1);
  EXPECT_EQ(back->Type, "order.created");
  EXPECT_EQ(back->ItemCount, 3u);
  EXPECT_EQ(back->Checksum.AsUint32(), 4000000000u);
  EXPECT_EQ(back->CurrentIndex, 2u);
  EXPECT_EQ(back->CurrentItemCount, 3u);
  EXPECT_EQ(back->CurrentChecksum.AsUint32(), 17u);
  EXPECT_TRUE(back->Complete);
  EXPECT_FALSE(back->Valid);
  EXPECT_EQ(back->Error.message(), "Checksum error. Expected 0xee6b2800, got 0x11");
  // Writing the restored state again must give the same bytes.
  EXPECT_EQ(back->MarshalJSON(), withError);

  // Without the key, Error stays unset.
  auto noError = LoadEventValidator(base + "}");
  ASSERT_TRUE(noError.ok());
  EXPECT_FALSE(noError->Error);
}

// The digits at the end of the first messages are the kind numbers; empty and cut-off text both
// give 0.
TEST(EventValidatorJSON, ReadFailures) {
  struct Case {
    std::string in;
    std::string err;
  };
  const std::string kExpected = "EventValidator.UnmarshalJSON: Expected an object, got: ";
  // In the "abc" case the pair "ab" makes one byte and a single digit is left over, hence 2
  // scanned, 1 written and length 3. The value 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {"[1,2]", kExpected + "5"},
      {"\"x\"", kExpected + "1"},
      {"12", kExpected + "2"},
      {"null", kExpected + "3"},
      {"true", kExpected + "4"},
      {"", kExpected + "0"},
      {"{\"Type\":", kExpected + "0"},
      {"{\"type\":\"t\"}", "EventValidator.UnmarshalJSON: unknown key \"type\""},
      {"{\"EventID\":5}", "invalid UUID: invalid JSON string"},
      {"{\"EventID\":\"abc\"}",
       "invalid UUID: too few bytes (scanned characters: 2, written bytes: 1, string length: 3)"},
      {"{\"ItemCount\":-1}", "EventValidator.UnmarshalJSON: \"ItemCount\" is not an unsigned number"},
      {"{\"Checksum\":4294967296}", "EventValidator.UnmarshalJSON: \"Checksum\" is out of range"},
  };
  for (const auto& c : cases) {
    EventValidator v;
    auto err = v.UnmarshalJSON(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.err) << c.in;
  }
  // Only the keys present are set.
  EventValidator v;
  // Set beforehand to show that a key missing from the text leaves the field alone.
  v.Type = "kept";
  ASSERT_FALSE(v.UnmarshalJSON("{\"ItemCount\":4}"));
  EXPECT_EQ(v.Type, "kept");
  EXPECT_EQ(v.ItemCount, 4u);
}

TEST(EnvelopeValidatorJSON, ExactFormAndRoundTrip) {
  EnvelopeValidator fresh = NewEnvelopeValidator();
  // An untouched validator writes its empty list as null but its empty events as {}.
  EXPECT_EQ(fresh.MarshalJSON(),
            "{\"EnvelopeID\":\"00000000-0000-0000-0000-000000000000\",\"ExpectedEvents\":null,"
            "\"EventTypesKnown\":false,\"Events\":{},\"Complete\":false,\"Valid\":false}");

  // Store half an envelope, read it back, and finish it from the restored
  // state, as the envelope storage does.
  EnvelopeValidator v = NewEnvelopeValidator();
  // Both listed events arrive with a type but without counts, so the types are known and nothing
  // is complete.
  ASSERT_FALSE(v.Add(Fragment({Part(kE1, "t", 1, {"a"}), Part(kE2, "u", 1, {"x"})}, {kE1, kE2})));
  const std::string stored = v.MarshalJSON();
  EXPECT_TRUE(stored.starts_with(
            "{\"EnvelopeID\":\"11111111-2222-3333-4444-555555555555\",\"ExpectedEvents\":[\"6ba7b810-9dad-11d1-80b4-"
            "00c04fd430c8\",\"6ba7b811-9dad-11d1-80b4-00c04fd430c8\"]"))
      << stored;
  EXPECT_NE(stored.find(",\"EventTypesKnown\":true,\"Events\":{\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\":{\"EventID\""),
            std::string::npos);

  EnvelopeValidator r;
  ASSERT_FALSE(r.UnmarshalJSON(stored));
  // Equal text shows that every stored field survived the reading.
  EXPECT_EQ(r.MarshalJSON(), stored);
  EXPECT_EQ(r.EnvelopeID, kEnv);
  EXPECT_TRUE(r.EventTypesKnown);
  ASSERT_EQ(r.Events.size(), 2u);

  // The restored state must carry the indexes, item counts and running checksums, or these second
  // parts would be refused. kE1 gets no new item: its count of 1 is already met by "a", so
  // announcing it completes the event.
  ASSERT_FALSE(r.Add(Fragment({Part(kE1, "", 2, {}, 1, Sum(kE1, "t", {"a"})),
                               Part(kE2, "", 2, {"y"}, 2, Sum(kE2, "u", {"x", "y"}))})));
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(r.Valid);

  // Covers, in order, an event key that is no UUID, an event that is an array, a listed id that is
  // a number, and cut-off text.
  EnvelopeValidator bad;
  EXPECT_TRUE(bad.UnmarshalJSON("{\"Events\":{\"zz\":{}}}"));
  EXPECT_TRUE(bad.UnmarshalJSON("{\"Events\":{\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\":[]}}"));
  EXPECT_TRUE(bad.UnmarshalJSON("{\"ExpectedEvents\":[1]}"));
  EXPECT_TRUE(bad.UnmarshalJSON("{"));
}

// The dot is the only difference between the two alphabets, which is why the first two names pass
// as event types but not as account names.
TEST(Names, Validate) {
  struct Case {
    std::string in;
    bool eventType, accountName;
  };
  // The explicit length in the last case keeps the zero byte inside the string; the literal alone
  // would end at it and leave a valid "a". The bytes above ASCII are refused both as part of a
  // UTF-8 character and standing alone.
  const Case cases[] = {
      {"order.created", true, false},
      {"a-b_c.D9", true, false},
      {"a-b_C9", true, true},
      {"", false, false},
      {" ", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"caf\xc3\xa9", false, false},
      {"a\xff", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateEventType(c.in), c.eventType) << c.in;
    EXPECT_EQ(ValidateAccountName(c.in), c.accountName) << c.in;
  }
}

}  // namespace
}  // namespace vesk::tools
