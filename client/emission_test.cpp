/*
 * Checks the error that gathers failed messages, and how an actor's sends end when they cannot
 * succeed. The emission tests build actors with a null client, so no connection is needed and each
 * failure comes from the actor's kind, the absent client or the context. Emit and Request hand an
 * error back directly, while CustomEmission returns an object whose Wait gives the error.
 */
#include "client/emission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/actor.h"
#include "client/client.h"
#include "client/errors.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"

namespace vesk::client {
namespace {

vesk::LogMessage Message(const std::string& text) {
  vesk::LogMessage m;
  m.set_level(vesk::ERROR);
  m.set_text(text);
  return m;
}

TEST(ErrProcessFailedTest, TextJoinsTheMessages) {
  struct Row {
    std::vector<std::string> texts;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {{"A", "B"}, "Process failed: A; B"},
           {{}, "Process failed: "},
           {{"only one"}, "Process failed: only one"},
       }) {
    // Built in the order of the row's texts, because both the joined text and the stored errors
    // are compared in that order.
    std::vector<vesk::LogMessage> messages;
    for (const auto& t : row.texts) messages.push_back(Message(t));
    vesk::utils::Error err = NewErrProcessFailed(messages);
    EXPECT_EQ(err.message(), row.want);
    const auto* failed = err.As<ErrProcessFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->msg, row.want);
    // The size has to match before the loop below indexes failed->errors; an assert stops the test
    // here instead of reading past the end.
    ASSERT_EQ(failed->errors.size(), row.texts.size());
    for (size_t i = 0; i < row.texts.size(); ++i) EXPECT_EQ(failed->errors[i].text(), row.texts[i]);
    // Still recognised once wrapped.
    EXPECT_NE(vesk::utils::Error::Wrap("request", err).As<ErrProcessFailed>(), nullptr);
  }
}

// An actor whose client is gone: the send fails, nothing is followed, and
// there is no response to ask for.
TEST(EmissionTest, WithoutAClientNothingIsSentNorFollowed) {
  vesk::Actor record;
  record.set_name("em");
  record.set_kind(vesk::Actor::EMITTER);
  auto actor = NewActor(nullptr, record, "", config::Value());
  auto msg = envelope::NewBytesMessage("vesk.test", "hi");
  ASSERT_TRUE(msg.ok());
  auto env = envelope::NewEnvelope({*msg});
  ASSERT_TRUE(env.ok());

  auto emitted = actor->Emit(vesk::utils::Context::Background(), *env);
  ASSERT_FALSE(emitted.ok());
  EXPECT_TRUE(emitted.error().Is(ErrNotConnected)) << emitted.error().message();

  // The failure is not returned by this call: the emission object exists anyway and carries the
  // error. Passing true selects the "request" output, while the last test passes false and gets
  // "default".
  auto e = actor->CustomEmission(vesk::utils::Context::Background(), *env, true);
  EXPECT_EQ(e->Output(), "request");
  EXPECT_TRUE(e->Wait().Is(ErrNotConnected));
  // The result stays.
  EXPECT_TRUE(e->Done().get().Is(ErrNotConnected));
  EXPECT_TRUE(e->WaitCompletion().Is(ErrNotConnected));
  auto response = e->GetResponse();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "Process is not terminated");
  // Closing twice must be harmless, also after a failed send.
  e->Close();
  e->Close();
}

// A consumer or a worker does not emit: both calls say so before any send.
TEST(EmissionTest, OnlyAnEmitterEmits) {
  auto msg = envelope::NewBytesMessage("vesk.test", "hi");
  ASSERT_TRUE(msg.ok());
  auto env = envelope::NewEnvelope({*msg});
  ASSERT_TRUE(env.ok());
  // With CONSUMER the wanted text reads: the actor "printer" is not an emitter (its kind is
  // CONSUMER): only an emitter emits envelopes. The client is null here too, so getting
  // ErrNotAnEmitter shows that the kind is checked before the connection.
  for (auto [kind, text] : {std::pair{vesk::Actor::CONSUMER, "CONSUMER"}, std::pair{vesk::Actor::WORKER, "WORKER"}}) {
    vesk::Actor record;
    record.set_name("printer");
    record.set_kind(kind);
    auto actor = NewActor(nullptr, record, "", config::Value());
    const std::string want = std::string("the actor \"printer\" is not an emitter (its kind is ") + text +
                             "): only an emitter emits envelopes";
    auto emitted = actor->Emit(vesk::utils::Context::Background(), *env);
    ASSERT_FALSE(emitted.ok());
    EXPECT_TRUE(emitted.error().Is(ErrNotAnEmitter));
    EXPECT_EQ(emitted.error().message(), want);
    auto requested = actor->Request(vesk::utils::Context::Background(), *env);
    ASSERT_FALSE(requested.ok());
    EXPECT_EQ(requested.error().message(), want);
  }
}

// The caller's context ended before the send finished: the result is the
// context's error.
TEST(EmissionTest, AnEndedContextIsTheSendResult) {
  vesk::Actor record;
  record.set_name("em");
  record.set_kind(vesk::Actor::EMITTER);
  auto actor = NewActor(nullptr, record, "", config::Value());
  auto opened = envelope::NewOpenedEnvelope();
  ASSERT_TRUE(opened.ok());
  // Cancelled before the emission starts, so the outcome does not depend on timing. The actor has
  // no client either, yet ErrCanceled is expected rather than ErrNotConnected.
  auto [ctx, cancel] = vesk::utils::Context::WithCancel(vesk::utils::Context::Background());
  cancel();
  // The envelope is never closed: only the context ends the send.
  auto e = actor->CustomEmission(ctx, *opened, false);
  EXPECT_EQ(e->Output(), "default");
  EXPECT_TRUE(e->Wait().Is(vesk::utils::ErrCanceled)) << e->Wait().message();
  e->Close();
}

}  // namespace
}  // namespace vesk::client
