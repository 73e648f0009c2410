/*
 * Checks where the builder cuts fragments, what each one carries, and which operations it refuses.
 * The tests collect pushed fragments in a Pushed and compare them field by field, with small size
 * limits chosen so that the estimated sizes force a cut at a known step.
 */
#include "client/api/fragments_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api/vesk.pb.h"

namespace vesk::api {
namespace {

struct Pushed {
  std::vector<std::shared_ptr<vesk::Envelope>> fragments;
  PushFragmentFunc Func() {
    // The callback captures this, so the Pushed must outlive the builder and stay at its address.
    return [this](std::shared_ptr<vesk::Envelope> f) { fragments.push_back(std::move(f)); };
  }
};

// The estimate runs 17 for the fragment, 40 with the part header (1 + 22) and 97 with the first
// chunk (40 + 1 + 16). The second chunk would give 154, so it opens fragment two, which again
// reaches 97 and then 105 with the closing data. The ID list needs 18 more and so goes into
// fragment three.
TEST(FragmentsBuilder, MaxSize100GivesThreeFragments) {
  Pushed p;
  UUID env = UUIDV4().value();
  UUID m = UUIDV4().value();
  auto b = NewFragmentsBuilder(p.Func(), {FragmentsBuilderMaxSize(100)}, env);
  std::string c1(40, '1'), c2(40, '2');
  ASSERT_FALSE(b.AddMessage("t", m));
  ASSERT_FALSE(b.AddChunk(c1, m));
  ASSERT_FALSE(b.AddChunk(c2, m));
  // The running checksum starts from the ID and type and then takes the chunks in order, so the
  // expected value is built the same way.
  Checksum sum = EventChecksum(m, "t").Update(c1).Update(c2);
  ASSERT_FALSE(b.CloseMessage(sum, m));
  b.LastMessage();

  ASSERT_EQ(p.fragments.size(), 3u);
  const auto& f1 = *p.fragments[0];
  const auto& f2 = *p.fragments[1];
  const auto& f3 = *p.fragments[2];
  for (const auto* f : {&f1, &f2, &f3}) EXPECT_EQ(f->id(), env.ToBytes());

  ASSERT_EQ(f1.events_size(), 1);
  EXPECT_EQ(f1.events(0).id(), m.ToBytes());
  EXPECT_EQ(f1.events(0).type(), "t");
  EXPECT_EQ(f1.events(0).index(), 1u);
  ASSERT_EQ(f1.events(0).items_size(), 1);
  EXPECT_EQ(f1.events(0).items(0), c1);
  // Item count and checksum are set only in the part where the message is closed, here the second.
  EXPECT_EQ(f1.events(0).itemcount(), 0u);
  EXPECT_EQ(f1.events(0).checksum(), 0u);
  EXPECT_EQ(f1.eventids_size(), 0);
  EXPECT_FALSE(f1.last());

  ASSERT_EQ(f2.events_size(), 1);
  EXPECT_EQ(f2.events(0).type(), "t");
  EXPECT_EQ(f2.events(0).index(), 2u);
  ASSERT_EQ(f2.events(0).items_size(), 1);
  EXPECT_EQ(f2.events(0).items(0), c2);
  EXPECT_EQ(f2.events(0).itemcount(), 2u);
  EXPECT_EQ(f2.events(0).checksum(), sum.AsUint32());
  EXPECT_EQ(f2.eventids_size(), 0);
  EXPECT_FALSE(f2.last());

  EXPECT_EQ(f3.events_size(), 0);
  ASSERT_EQ(f3.eventids_size(), 1);
  EXPECT_EQ(f3.eventids(0), m.ToBytes());
  EXPECT_TRUE(f3.last());
}

// Two headers bring the estimate to 17 + 23 + 23 = 63. The large chunk adds 517, yet nothing is
// pushed because the fragment holds only headers.
TEST(FragmentsBuilder, AChunkOverTheLimitGoesAloneWithItsHeader) {
  Pushed p;
  UUID a = UUIDV4().value(), b = UUIDV4().value();
  auto fb = NewFragmentsBuilder(p.Func(), {FragmentsBuilderMaxSize(100)}, UUIDV4().value());
  ASSERT_FALSE(fb.AddMessage("t", a));
  ASSERT_FALSE(fb.AddMessage("t", b));
  ASSERT_FALSE(fb.AddChunk(std::string(500, 'x'), a));
  EXPECT_EQ(p.fragments.size(), 0u);  // the headers-only fragment took it
  // The fragment now has content and stands at 580, so even this small chunk pushes it first.
  ASSERT_FALSE(fb.AddChunk("y", b));
  ASSERT_EQ(p.fragments.size(), 1u);
  const auto& f = *p.fragments[0];
  ASSERT_EQ(f.events_size(), 2);
  EXPECT_EQ(f.events(0).items_size(), 1);
  EXPECT_EQ(f.events(1).items_size(), 0);
}

// With no messages there is nothing left to close, so LastMessage pushes at once.
TEST(FragmentsBuilder, LastMessageWithoutMessages) {
  Pushed p;
  UUID env = UUIDV4().value();
  auto b = NewFragmentsBuilder(p.Func(), {}, env);
  EXPECT_EQ(b.MaxSize(), EnvelopeMaxSize);
  b.LastMessage();
  ASSERT_EQ(p.fragments.size(), 1u);
  EXPECT_EQ(p.fragments[0]->id(), env.ToBytes());
  EXPECT_EQ(p.fragments[0]->events_size(), 0);
  EXPECT_EQ(p.fragments[0]->eventids_size(), 0);
  EXPECT_TRUE(p.fragments[0]->last());
}

TEST(FragmentsBuilder, RefusedOperations) {
  Pushed p;
  UUID m = UUIDV4().value(), other = UUIDV4().value();
  auto b = NewFragmentsBuilder(p.Func(), {}, UUIDV4().value());
  ASSERT_FALSE(b.AddMessage("t", m));

  auto dup = b.AddMessage("t", m);
  EXPECT_TRUE(dup.Is(ErrDuplicateID));
  EXPECT_EQ(dup.message(), "duplicate id: " + m.String());
  auto none = b.AddChunk("x", other);
  EXPECT_TRUE(none.Is(ErrNoSuchMessage));
  EXPECT_EQ(none.message(), "no such message: " + other.String());

  ASSERT_FALSE(b.AddChunk("x", m));
  Checksum running = EventChecksum(m, "t").Update("x");
  // Has to be nonzero, since 0 would skip the comparison.
  auto bad = b.CloseMessage(Checksum(0xabc), m);
  EXPECT_TRUE(bad.Is(ErrChecksum));
  EXPECT_EQ(bad.message(), fmt::format("checksum error: expected 0x{:x}, got 0xabc", running.AsUint32()));
  // Still open: 0 takes the running checksum without a check.
  ASSERT_FALSE(b.CloseMessage(Checksum(), m));
  // This sentinel is returned without an ID, so plain equality works where the cases above need
  // Is.
  EXPECT_EQ(b.AddChunk("y", m), ErrClosedMessage);
  EXPECT_EQ(b.CloseMessage(Checksum(), m), ErrClosedMessage);

  b.LastMessage();
  // The unused ID shows that the refusal comes from LastMessage and not from a duplicate.
  EXPECT_EQ(b.AddMessage("t", other), ErrLastMessage);
  EXPECT_EQ(ErrLastMessage.message(), "last message");
  EXPECT_EQ(ErrClosedMessage.message(), "message closed");
  ASSERT_FALSE(p.fragments.empty());
  EXPECT_TRUE(p.fragments.back()->last());
  // Under the default limit everything fits into one fragment, so the closed part is in the last
  // one.
  EXPECT_EQ(p.fragments.back()->events(0).checksum(), running.AsUint32());
}

}  // namespace
}  // namespace vesk::api
