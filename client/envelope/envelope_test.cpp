/*
 * Drives the in-memory envelope through its public calls and checks the state they leave behind.
 * The builder tests take an envelope from open to failed or closed and look at what adding,
 * reading and cloning then return. The Complete tests feed a streamed message from a second
 * thread, or cancel the context under it. The last tests cover JSON output and input of the wire
 * record. An error value converts to true when it holds a failure, so ASSERT_FALSE around a call
 * demands success.
 */
#include "client/envelope/envelope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "client/api/json_forms.h"
#include "client/api/vesk.pb.h"
#include "client/envelope/json.h"
#include "client/envelope/message.h"
#include "client/utils/decode_json.h"

namespace vesk::envelope {
namespace {

using namespace std::chrono_literals;

BuilderPtr Opened() { return NewOpenedEnvelope().value(); }

TEST(Builder, NextMessageWithoutWaitOnAnOpenEnvelope) {
  auto b = Opened();
  auto m = MustNewTextMessage("t", "x");
  ASSERT_FALSE(b->Add(m));
  EXPECT_EQ(*b->NextMessage(false), m);
  auto none = b->NextMessage(false);
  // A null message without an error means nothing yet; ok() alone does not tell it from a real
  // message, so the pointer is checked too.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(b->Close());
  EXPECT_TRUE(b->NextMessage(false).error().Is(ErrEOF));
  EXPECT_EQ(b->Add(m), ErrClosedEnvelope);
  EXPECT_EQ(b->Add(m).message(), "Envelope is closed");
}

TEST(Builder, AFailedEnvelopeHidesItsMessagesUntilClose) {
  auto b = Opened();
  auto m1 = MustNewTextMessage("t", "1");
  auto m2 = MustNewTextMessage("t", "2");
  ASSERT_FALSE(b->Add(m1));
  ASSERT_FALSE(b->Add(m2));
  auto boom = utils::Error::New("boom");
  ASSERT_FALSE(b->CloseWithError(boom));
  EXPECT_FALSE(b->Opened());
  EXPECT_EQ(b->NextMessage(true).error(), boom);
  EXPECT_EQ(b->Add(m1), boom);
  EXPECT_EQ(b->CloseWithError(utils::Error::New("later")), boom);
  // Close turns the failure into a normal end and returns it.
  EXPECT_EQ(b->Close(), boom);
  // The failure used up no message: reading starts at the first one, as if the envelope had closed
  // normally.
  EXPECT_EQ(*b->NextMessage(true), m1);
  EXPECT_EQ(*b->NextMessage(true), m2);
  EXPECT_TRUE(b->NextMessage(true).error().Is(ErrEOF));
}

TEST(Builder, CloseWithErrorFailsItsStreamMessages) {
  auto b = Opened();
  auto w = NewMessageWriterWithID("t", api::UUIDV4().value());
  ASSERT_FALSE(b->Add(w));
  auto boom = utils::Error::New("boom");
  // No chunk is ever written, so the failure is what ends this read, whether the thread gets there
  // before or after CloseWithError.
  std::thread reader([&] { EXPECT_EQ(w->ChunkReader()->ReadBytes().error(), boom); });
  ASSERT_FALSE(b->CloseWithError(boom));
  reader.join();
}

TEST(Builder, ClosedEnvelopeRefusesCloneAndCloseWithError) {
  auto b = NewEnvelope({MustNewTextMessage("t", "x")}).value();
  EXPECT_EQ(b->Clone().error(), ErrClosedEnvelope);
  EXPECT_EQ(b->CloseWithError(utils::Error::New("boom")), ErrClosedEnvelope);
  // Unchanged: the message is still handed out.
  EXPECT_TRUE(b->NextMessage(true).ok());

  auto o = Opened();
  // ErrClosedEnvelope is the answer of an envelope that was already closed, so it is not accepted
  // as a cause: a substitute error is stored and returned instead.
  auto err = o->CloseWithError(ErrClosedEnvelope);
  EXPECT_EQ(err.message(), "Attempted to CloseWithError(ErrClosedEnvelope)");
  EXPECT_EQ(o->NextMessage(true).error(), err);
}

TEST(Builder, CloneHoldsTheMessagesPresentOnly) {
  auto b = Opened();
  auto w = NewMessageWriterWithID("t", api::UUIDV4().value());
  // Three bytes stay in the writer's buffer until its Close below, so the clone is made before the
  // message has a chunk.
  ASSERT_TRUE(w->Write("abc").ok());
  ASSERT_FALSE(b->Add(w));
  ASSERT_TRUE(b->NextMessage(false).ok());  // handed out before the clone
  auto c = b->Clone();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(b->Add(MustNewTextMessage("t", "later")));
  ASSERT_FALSE(b->Close());
  EXPECT_EQ((*c)->ID(), b->ID());
  // The clone has a read position of its own and starts at the first message, although the source
  // had already handed that one out.
  auto first = (*c)->NextMessage(false);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->ID(), w->ID());
  EXPECT_EQ(*(*c)->NextMessage(false), nullptr);  // still open, nothing more
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(*(*first)->ChunkReader()->ReadString(), "abc");
}

TEST(ForEachMessage, AFailureOfTheCallbackFailsTheEnvelope) {
  auto b = Opened();
  ASSERT_FALSE(b->Add(MustNewTextMessage("t", "x")));
  auto boom = utils::Error::New("boom");
  // The envelope is still open, so without the failing callback this loop would wait for further
  // messages.
  EXPECT_EQ(ForEachMessage(*b, [&](const MessagePtr&) { return boom; }), boom);
  EXPECT_EQ(b->NextMessage(false).error(), boom);
}

TEST(Complete, GivesOneCompleteEventPerMessage) {
  auto w = NewMessageWriterWithID("big", api::UUIDV4().value());
  auto s = MustNewTextMessage("small", "hi");
  auto b = Opened();
  ASSERT_FALSE(b->Add(w));
  ASSERT_FALSE(b->Add(s));
  std::thread writer([&] {
    ASSERT_TRUE(w->Write(std::string(300000, 'z')).ok());
    ASSERT_FALSE(w->Close());
    ASSERT_FALSE(b->Close());
  });
  auto rec = Complete(b, 10s);
  writer.join();
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  const vesk::Envelope& e = **rec;
  EXPECT_EQ(e.id(), b->ID().ToBytes());
  EXPECT_TRUE(e.last());
  ASSERT_EQ(e.eventids_size(), 2);
  EXPECT_EQ(e.eventids(0), w->ID().ToBytes());
  EXPECT_EQ(e.eventids(1), s->ID().ToBytes());
  ASSERT_EQ(e.events_size(), 2);
  EXPECT_EQ(e.events(0).index(), 1u);
  EXPECT_EQ(e.events(0).type(), "big");
  // 300000 bytes pass the 256000 limit and are cut by 51200: five full chunks make 256000, the
  // remaining 44000 bytes a sixth.
  EXPECT_EQ(e.events(0).itemcount(), 6u);
  EXPECT_EQ(e.events(0).items_size(), 6);
  EXPECT_EQ(e.events(0).checksum(), w->Checksum().AsUint32());
  EXPECT_EQ(e.events(1).index(), 1u);
  EXPECT_EQ(e.events(1).itemcount(), 1u);
  EXPECT_EQ(e.events(1).items(0), "hi");
  EXPECT_EQ(e.events(1).checksum(), s->Checksum().AsUint32());
}

TEST(Complete, TheContextStopsAMessageThatNeverEnds) {
  // A closed envelope ignores CloseWithError: the message must be failed
  // itself, or its reader would wait for ever.
  auto w = NewMessageWriterWithID("t", api::UUIDV4().value());
  auto b = NewEnvelopeWithID({w}, api::UUIDV4().value());
  auto [ctx, cancel] = utils::Context::WithCancelCause(utils::Context::Background());
  auto gone = utils::Error::New("gone");
  // Before or after the reading task waits on the message: both must end.
  std::thread canceller([&, c = cancel] { c(gone); });
  auto rec = CompleteWithContext(ctx, b);
  canceller.join();
  // The cause given to cancel comes back, not the general error of a canceled context.
  EXPECT_EQ(rec.error(), gone);
}

TEST(JSONMarshalToStream, AttachesTheEncodingsForTheRecordOnly) {
  client::utils::JSONStream s;
  s.SetAttachment(std::string("previous"));
  std::vector<api::ItemEncoding> seen;
  auto err = JSONMarshalToStream({}, [&](client::utils::JSONStream& st) {
    seen = api::AcceptedEncodings(st);
    st.SetError(utils::Error::New("write failed"));
  }, s);
  EXPECT_EQ(err.message(), "write failed");
  EXPECT_EQ(seen, api::DefaultAcceptEncodings());
  // The earlier attachment is back although the callback failed. The type is asserted first
  // because any_cast throws on another type.
  ASSERT_EQ(s.Attachment().type(), typeid(std::string));
  EXPECT_EQ(std::any_cast<std::string>(s.Attachment()), "previous");

  client::utils::JSONStream t;
  std::vector<api::ItemEncoding> text{api::ItemText};
  ASSERT_FALSE(JSONMarshalToStream(text, [&](client::utils::JSONStream& st) { seen = api::AcceptedEncodings(st); }, t));
  EXPECT_EQ(seen, text);
}

TEST(JSON, EnvelopeRecordRoundTrip) {
  vesk::Envelope e;
  auto id = api::UUIDV4().value();
  e.set_id(id.ToBytes());
  auto* ev = e.add_events();
  ev->set_id(api::UUIDV4().value().ToBytes());
  ev->set_type("demo.simplemessage");
  ev->add_items("hi");
  client::utils::JSONStream s;
  ASSERT_FALSE(JSONMarshalToStream({}, e, s));
  std::istringstream in(s.Buffer());
  vesk::Envelope back;
  ASSERT_FALSE(client::utils::DecodeJSON(in, &back));
  EXPECT_EQ(back.id(), e.id());
  ASSERT_EQ(back.events_size(), 1);
  EXPECT_EQ(back.events(0).items(0), "hi");

  // Input that breaks off must be an error too, not a record with what was read so far.
  std::istringstream truncated("{\"events\": [");
  EXPECT_TRUE(client::utils::DecodeJSON(truncated, &back));
  std::istringstream notJSON("nope");
  EXPECT_TRUE(client::utils::DecodeJSON(notJSON, &back));
}

}  // namespace
}  // namespace vesk::envelope
