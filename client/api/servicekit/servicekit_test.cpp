/*
 * Checks the helpers that generated service code builds on: composing call and publication
 * subjects, screening subscription subjects, the RecordChan hand-off between a writer and a
 * reader, and durations as seconds. The subject and duration cases are plain calls on one thread.
 * The channel cases run Put through std::async, because Put blocks until its record is taken or
 * the channel is closed.
 */
#include "client/api/servicekit/servicekit.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vesk::servicekit {
namespace {

using namespace std::chrono_literals;

TEST(CallSubject, JoinsTokensAndRefusesParametersThatAreNotOneToken) {
  auto s = CallSubject("vesk.default", "broker", {"A"}, "output", {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "vesk.default.broker.A.output");
  s = CallSubject("", "core.events", {}, "m", {"x", "y"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "core.events.m.x.y");
  for (std::string bad : {"a.b", "*", ">", "", "a\tb"}) {
    auto r = CallSubject("p", "s", {}, "m", {bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("invalid subject parameter: ", 0), 0u);
    EXPECT_FALSE(CallSubject("p", "s", {bad}, "m", {}).ok()) << bad;
  }
}

TEST(PublicationSubject, EncodingTokenAndWildcards) {
  EXPECT_EQ(PublicationSubject("vesk.default", "core.events", "actor", {}, "protobuf"), "vesk.default.core.events.actor");
  EXPECT_EQ(PublicationSubject("vesk.default", "processstate", "envelopestates", {"*", "V"}, "json"),
            "vesk.default.processstate.envelopestates.*.V.json");
  // The result converts to true when the subject is refused: a "*" in the middle passes, a
  // trailing ">" or an empty token does not.
  EXPECT_FALSE(CheckSubscriptionSubject("a.*.b"));
  EXPECT_TRUE(CheckSubscriptionSubject("a.>"));
  EXPECT_TRUE(CheckSubscriptionSubject("a..b"));
}

TEST(RecordChan, PutWaitsForTheReader) {
  RecordChan<int> ch;
  auto put = std::async(std::launch::async, [&] { return ch.Put(7); });
  // The time-out shows that Put is still blocked while nobody reads; the TakeFor below is what
  // lets it return true.
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
  auto v = ch.TakeFor(1s);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(put.get());
  EXPECT_FALSE(ch.TakeFor(10ms).has_value());
}

TEST(RecordChan, CloseReleasesAWaitingPutAndReader) {
  RecordChan<int> ch;
  auto put = std::async(std::launch::async, [&] { return ch.Put(1); });
  auto put2 = std::async(std::launch::async, [&] { return ch.Put(2); });
  // Gives both Puts time to block, so that Close meets waiting writers and not just later ones.
  std::this_thread::sleep_for(30ms);
  ch.Close();
  EXPECT_FALSE(put.get());
  EXPECT_FALSE(put2.get());
  EXPECT_FALSE(ch.Take().has_value());
  EXPECT_FALSE(ch.Put(3));
}

TEST(Seconds, WholeAndFraction) {
  EXPECT_DOUBLE_EQ(Seconds(1500ms), 1.5);
  EXPECT_DOUBLE_EQ(Seconds(std::chrono::nanoseconds(3)), 3e-9);
}

}  // namespace
}  // namespace vesk::servicekit
