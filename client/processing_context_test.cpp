// One job as the actor's code sees it, with the bus operations recorded.
#include "client/processing_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/actor.h"
#include "client/api/uuid.h"
#include "client/client.h"
#include "client/envelope/message.h"
#include "client/logger/writer.h"

namespace vesk::client {
namespace {

using Err = vesk::utils::Error;
using State = vesk::ActorProcessingState;
using vesk::utils::Context;

// Two envelope IDs, so that a test can tell which of two inputs of one name was taken.
const api::UUID kProcess = api::MustUUIDFromString("20000000-0000-4000-8000-000000000002");
const api::UUID kEnvA = api::MustUUIDFromString("30000000-0000-4000-8000-00000000000a");
const api::UUID kEnvB = api::MustUUIDFromString("30000000-0000-4000-8000-00000000000b");

// One recorded output operation. Closed outputs use it too, with a null fragment.
struct Sent {
  vesk::ProcessingContext pctx;
  std::string output;
  FragmentPtr fragment;
};
struct Ended {
  vesk::ProcessingContext pctx;
  State::Status status;
  std::vector<vesk::LogMessage> messages;
};
// One recorded receive call. Of the position only its presence is kept, not its content.
struct Received {
  std::string kind, id;
  FragmentPtr head;
  bool hasPosition = false;
  api::UUID envelope;
};

// Builds contexts whose operations write into the vectors below instead of reaching a broker. The
// vectors belong to the fixture, not to a context: a test that makes two contexts finds the calls
// of both in them. The callbacks capture the fixture, so a context must not be used after its
// test.
class ProcessingContextTest : public ::testing::Test {
 protected:
  // The actor gets no client, so whatever needs a connection must come from the recorded
  // operations or fail.
  std::shared_ptr<Actor> MakeActor(vesk::Actor_Kind kind) {
    vesk::Actor record;
    record.set_id(api::MustUUIDFromString("10000000-0000-4000-8000-000000000001").ToBytes());
    record.set_name("w");
    record.set_kind(kind);
    return NewActor(nullptr, record, "", config::Value());
  }

  vesk::ActorProcessRequest Request() {
    vesk::ActorProcessRequest r;
    r.mutable_context()->set_processid(kProcess.ToBytes());
    r.mutable_context()->set_nodeid("w");
    // "default" appears twice with different envelopes to pin the choice of the first, and "Other"
    // has a capital so that a lookup of "other" shows whether case counts. Each position names the
    // same envelope as its head.
    for (auto [name, env] : {std::pair{"default", kEnvA}, std::pair{"default", kEnvB}, std::pair{"Other", kEnvB}}) {
      auto* in = r.add_inputs();
      in->set_name(name);
      in->mutable_envelope()->set_id(env.ToBytes());
      in->mutable_position()->set_envelopeid(env.ToBytes());
    }
    return r;
  }

  // A context whose operations are recorded here.
  std::shared_ptr<ActorProcessingContext> Make(const Context& request_ctx = Context::Background(),
                                               vesk::Actor_Kind kind = vesk::Actor_Kind_WORKER) {
    ActorProcessingContext::Operations ops;
    ops.receiveEnvelope = [this](const Context&, const std::string& kind, const std::string& id, FragmentPtr head,
                                 const vesk::EnvelopePosition* position,
                                 const api::UUID& envelope) -> vesk::utils::Result<ReceptionPtr> {
      received.push_back({kind, id, head, position != nullptr, envelope});
      // An empty rebuilder with just the envelope's ID: enough to check what was asked for, but no
      // fragment ever fills it.
      return std::make_shared<Reception>(envelope);
    };
    ops.closeOutput = [this](const vesk::ProcessingContext& pctx, const std::string& output) {
      closed.push_back({pctx, output, nullptr});
      return Err();
    };
    ops.sendFragment = [this](const Context&, const vesk::ProcessingContext& pctx, const std::string& output,
                              FragmentPtr fragment) {
      sent.push_back({pctx, output, fragment});
      // Only the last fragment gets the status a test chose in ackLast; those before it are
      // answered RECEIVING, as an envelope still under way. The error stays empty, so a failing
      // Send can only come from the status.
      return SendResult{fragment->last() ? ackLast : vesk::EnvelopeAck::RECEIVING, Err()};
    };
    ops.processingEnd = [this](const vesk::ProcessingContext& pctx, State::Status status,
                               const std::vector<vesk::LogMessage>& messages) {
      ended.push_back({pctx, status, messages});
      // Read at the time of the call, so a test may set endErr after Make but must do so before it
      // ends the job.
      return endErr;
    };
    return std::make_shared<ActorProcessingContext>(
        Request(), request_ctx, MakeActor(kind), logger::Logger(logger::BaseLogger(logs)),
        [this](const State& s) { pushed.push_back(s); }, ops);
  }

  std::vector<Received> received;
  std::vector<Sent> sent, closed;
  std::vector<Ended> ended;
  std::vector<State> pushed;
  // Empty by default, which counts as a delivered end.
  Err endErr;
  vesk::EnvelopeAck_ReceptionStatus ackLast = vesk::EnvelopeAck::ACCEPTED;
  // Collects the log output of the contexts made here, for failures that are reported nowhere
  // else.
  std::shared_ptr<logger::BufferWriter> logs = std::make_shared<logger::BufferWriter>();
};

// Of the two "default" inputs the one added first, with kEnvA, must be returned. An empty name is
// looked up like any other and finds nothing.
TEST_F(ProcessingContextTest, GetInputTakesTheFirstOfAName) {
  auto ctx = Make();
  ASSERT_NE(ctx->GetInput("default"), nullptr);
  EXPECT_EQ(ctx->GetInput("default")->envelope().id(), kEnvA.ToBytes());
  EXPECT_EQ(ctx->GetInput("other"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(ctx->GetInput(""), nullptr);
}

TEST_F(ProcessingContextTest, AnUnknownInputIsRefusedWithoutAnyExchange) {
  auto ctx = Make();
  // Wrapped as functions returning the bare error, because the calls have different result types.
  const std::vector<std::pair<std::string, std::function<Err()>>> cases = {
      {"GetEnvelopeBuilder", [&] { return ctx->GetEnvelopeBuilder("nosuch").error(); }},
      {"GetEnvelope", [&] { return ctx->GetEnvelope("nosuch").error(); }},
      {"ReadEnvelope", [&] { return ctx->ReadEnvelope("nosuch").error(); }},
      {"CompleteEnvelope", [&] { return ctx->CompleteEnvelope("nosuch", std::chrono::seconds(1)).error(); }},
      {"ForwardInput", [&] { return ctx->ForwardInput("nosuch", "default"); }},
  };
  for (const auto& [name, call] : cases) {
    Err err = call();
    // Is() checks the identity callers test for, the message checks that the missing name was
    // added to it; both must hold for the same error.
    EXPECT_TRUE(err.Is(ErrNoSuchInput)) << name << ": " << err.message();
    EXPECT_EQ(err.message(), "No such input: nosuch") << name;
  }
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(sent.empty());
}

// ReadEnvelope must lead to exactly one receive call, made in the name of the actor (kind "actor"
// and its ID) and given both the head and the position from the request. The receiver returned
// bears the input's name and the envelope's ID.
TEST_F(ProcessingContextTest, AnInputIsReceivedFromItsHeadAndPosition) {
  auto ctx = Make();
  auto r = ctx->ReadEnvelope("Other");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Input(), "Other");
  EXPECT_EQ((*r)->ID(), kEnvB);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].kind, "actor");
  EXPECT_EQ(received[0].id, ctx->Actor->ID.String());
  EXPECT_EQ(received[0].envelope, kEnvB);
  ASSERT_TRUE(received[0].head);
  EXPECT_EQ(received[0].head->id(), kEnvB.ToBytes());
  EXPECT_TRUE(received[0].hasPosition);
}

// The input name is resolved to its envelope ID, here kEnvA as the first "default", and only that
// ID travels. Events or event IDs in the fragment would mean that content was sent again instead
// of being passed on by the broker.
TEST_F(ProcessingContextTest, ForwardInputSendsOneBareLastFragment) {
  auto ctx = Make();
  ASSERT_FALSE(ctx->ForwardInput("default", "out"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].output, "out");
  EXPECT_EQ(sent[0].pctx.processid(), kProcess.ToBytes());
  EXPECT_EQ(sent[0].pctx.nodeid(), "w");
  EXPECT_EQ(sent[0].fragment->id(), kEnvA.ToBytes());
  EXPECT_TRUE(sent[0].fragment->last());
  EXPECT_EQ(sent[0].fragment->events_size(), 0);
  EXPECT_EQ(sent[0].fragment->eventids_size(), 0);

  ASSERT_FALSE(ctx->ForwardEnvelope("out", api::UUID()));
  EXPECT_TRUE(sent[1].fragment->id().empty()) << "the nil UUID travels as no bytes";
}

// Send succeeds only if the answer to the last fragment is ACCEPTED. The same kind of envelope is
// sent twice, with just the acknowledgement changed between the two.
TEST_F(ProcessingContextTest, SendGoesInFragmentsAndWantsTheLastAccepted) {
  auto ctx = Make();
  auto env = envelope::NewEnvelope({envelope::MustNewTextMessage("t", "hi")});
  ASSERT_TRUE(env.ok());
  ASSERT_FALSE(ctx->Send("out", *env));
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().fragment->last());
  EXPECT_EQ(sent.back().output, "out");
  EXPECT_EQ(sent.back().pctx.nodeid(), "w");

  // From here the last fragment is answered RECEIVING as well: the broker still waits for more
  // although nothing follows, which Send must report as an error.
  ackLast = vesk::EnvelopeAck::RECEIVING;
  env = envelope::NewEnvelope({envelope::MustNewTextMessage("t", "again")});
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(ctx->Send("out", *env).message(), "invalid reception status: RECEIVING");

  ASSERT_FALSE(ctx->CloseOutput("out"));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].output, "out");
  EXPECT_EQ(closed[0].pctx.processid(), kProcess.ToBytes());
}

// The same error takes two routes. Attached, it is pushed with the plain text "boom"; detached, it
// goes to processingEnd as "Error processing: boom", while CurrentState keeps the plain text.
TEST_F(ProcessingContextTest, ErrorEndsInTheReplyOrThroughProcessingEnd) {
  auto attached = Make();
  attached->Error(Err::New("boom"));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].status(), State::ERROR);
  ASSERT_EQ(pushed[0].messages_size(), 1);
  EXPECT_EQ(pushed[0].messages(0).text(), "boom");
  EXPECT_EQ(pushed[0].messages(0).level(), vesk::ERROR);
  EXPECT_TRUE(ended.empty());
  EXPECT_TRUE(attached->IsDone());

  auto detached = Make();
  detached->Detach();
  detached->Error(Err::New("boom"));
  // The one state is still that of the attached context above, as both share the vector.
  EXPECT_EQ(pushed.size(), 1u) << "nothing pushed once detached";
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, State::ERROR);
  EXPECT_EQ(ended[0].pctx.processid(), kProcess.ToBytes());
  ASSERT_EQ(ended[0].messages.size(), 1u);
  EXPECT_EQ(ended[0].messages[0].text(), "Error processing: boom");
  EXPECT_EQ(detached->CurrentState().messages(0).text(), "boom");
}

TEST_F(ProcessingContextTest, ActorLeavingTravelsWithThePushedState) {
  auto ctx = Make();
  // Pushes nothing by itself: the flag is set on the current state and goes out with the next one,
  // so it must come before Done. The single push checked below shows this.
  ctx->ActorLeaving();
  ctx->Done();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].status(), State::SUCCESS);
  EXPECT_TRUE(pushed[0].actorleaving());
  // Nothing stops a second end.
  ctx->End(State::ERROR, {ErrorLogMessage("late")});
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1].status(), State::ERROR);
}

// Done returns nothing, so the log is the only place where a failed delivery shows. The context
// calls processingEnd once and does not repeat it.
TEST_F(ProcessingContextTest, AFailedDetachedEndIsLogged) {
  auto ctx = Make();
  ctx->Detach();
  endErr = ErrNotConnected;
  ctx->Done();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, State::SUCCESS);
  EXPECT_TRUE(ended[0].messages.empty());
  const std::string out = logs->Contents();
  EXPECT_NE(out.find("error calling processingEnd"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("error":"not connected")"), std::string::npos) << out;
}

// The request's context ends with its reply: an attached job's ends with
// it, a detached job's goes on.
TEST_F(ProcessingContextTest, ADetachedJobOutlivesItsRequest) {
  // end1 plays the end of the request.
  auto [req1, end1] = Context::WithCancel(Context::Background());
  auto attached = Make(req1);
  EXPECT_FALSE(attached->Context.Done());
  end1();
  EXPECT_TRUE(attached->Context.Done());

  // A request of its own is needed, since req1 is already cancelled. Detach has to come before
  // end2: it is what cuts the job's context loose from the request.
  auto [req2, end2] = Context::WithCancel(Context::Background());
  auto detached = Make(req2);
  detached->Detach();
  end2();
  EXPECT_FALSE(detached->Context.Done());

  // A request already gone leaves the job's context done from the start.
  auto gone = Make(req1);
  EXPECT_TRUE(gone->Context.Done());
}

TEST_F(ProcessingContextTest, AConsumerSendsNothingButMayCloseAnOutput) {
  // The actor's own operations, on an actor without a client.
  auto consumer = MakeActor(vesk::Actor_Kind_CONSUMER);
  ActorProcessingContext ctx(Request(), Context::Background(), consumer, logger::Logger(logger::BaseLogger(logs)),
                             nullptr, ActorProcessingContext::ActorOperations(consumer));
  auto env = envelope::NewEnvelope({envelope::MustNewTextMessage("t", "hi")});
  ASSERT_TRUE(env.ok());
  // The refusal must win over the missing client: if the actor's kind were checked later, the
  // error here would be "not connected".
  EXPECT_EQ(ctx.Send("out", *env).message(), "A 'Consumer' actor cannot emit to outputs");
  EXPECT_EQ(ctx.ForwardInput("default", "out").message(), "A 'Consumer' actor cannot emit to outputs");
  // Closing goes to the broker: here it finds no connection.
  EXPECT_TRUE(ctx.CloseOutput("out").Is(ErrNotConnected));
}

}  // namespace
}  // namespace vesk::client
