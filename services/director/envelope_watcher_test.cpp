// The envelope watcher: events reach the handlers of their envelope only,
// in the order they watched; removal keeps the index clean; a handler may
// unsubscribe while its event is being delivered.
#include "services/director/envelope_watcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::services::director {
namespace {

api::UUID ID(uint8_t b) {
  api::UUID::Bytes bytes{};
  bytes[15] = b;
  return api::UUID(bytes);
}

vesk::EnvelopeEvent Event(const api::UUID& id, vesk::EnvelopeEvent_Status status = vesk::EnvelopeEvent::STALLED) {
  vesk::EnvelopeEvent ev;
  ev.set_envelopeid(id.ToBytes());
  ev.set_status(status);
  return ev;
}

TEST(EnvelopeWatcherTest, EventsReachTheWatchersOfTheirEnvelope) {
  EnvelopeWatcher w;
  std::vector<std::string> got;
  auto a = w.Watch([&](const vesk::EnvelopeEvent&) { got.push_back("a"); }, {ID(1), ID(2)});
  auto b = w.Watch([&](const vesk::EnvelopeEvent&) { got.push_back("b"); }, {ID(2)});
  auto nil = w.Watch([&](const vesk::EnvelopeEvent&) { got.push_back("nil"); }, {api::UUID()});

  w.PushEvent(Event(ID(2)));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  got.clear();
  w.PushEvent(Event(ID(1)));
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));
  got.clear();
  w.PushEvent(Event(ID(3)));
  EXPECT_TRUE(got.empty());
  // An empty identifier is the nil UUID; a malformed one is dropped.
  vesk::EnvelopeEvent empty;
  w.PushEvent(empty);
  EXPECT_EQ(got, (std::vector<std::string>{"nil"}));
  got.clear();
  vesk::EnvelopeEvent bad;
  bad.set_envelopeid("short");
  w.PushEvent(bad);
  EXPECT_TRUE(got.empty());

  a->Unsubscribe();
  w.PushEvent(Event(ID(2)));
  w.PushEvent(Event(ID(1)));
  EXPECT_EQ(got, (std::vector<std::string>{"b"}));
  EXPECT_EQ(w.SubscriptionCount(), 2u);
  EXPECT_EQ(w.IndexedEnvelopes(), 2u);  // ID(2) and nil; ID(1) left with a
  b->Unsubscribe();
  nil->Unsubscribe();
  EXPECT_EQ(w.SubscriptionCount(), 0u);
  EXPECT_EQ(w.IndexedEnvelopes(), 0u);
  // Removing again is harmless.
  b->Unsubscribe();
}

TEST(EnvelopeWatcherTest, AnEnvelopeListedTwiceIsDeliveredOnce) {
  EnvelopeWatcher w;
  int n = 0;
  auto s = w.Watch([&](const vesk::EnvelopeEvent&) { ++n; }, {ID(1), ID(1)});
  w.PushEvent(Event(ID(1)));
  EXPECT_EQ(n, 1);
  s->Unsubscribe();
  EXPECT_EQ(w.IndexedEnvelopes(), 0u);
}

// A running job's handler ends the job, and the job unsubscribes while the
// delivery still goes on: nothing waits for the other.
TEST(EnvelopeWatcherTest, AHandlerMayUnsubscribeDuringDelivery) {
  EnvelopeWatcher w;
  std::shared_ptr<Subscription> self;
  std::vector<std::string> got;
  self = w.Watch(
      [&](const vesk::EnvelopeEvent&) {
        got.push_back("self");
        self->Unsubscribe();
      },
      {ID(7)});
  auto other = w.Watch([&](const vesk::EnvelopeEvent&) { got.push_back("other"); }, {ID(7)});
  w.PushEvent(Event(ID(7)));
  // The delivery used the list as it was when the event came.
  EXPECT_EQ(got, (std::vector<std::string>{"self", "other"}));
  got.clear();
  w.PushEvent(Event(ID(7)));
  EXPECT_EQ(got, (std::vector<std::string>{"other"}));
  other->Unsubscribe();
}

}  // namespace
}  // namespace vesk::services::director
