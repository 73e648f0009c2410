// Envelopes sent and read back through the built veskd serve: an actor
// account whose emitter "em" feeds a consumer, and a user account that
// reads envelopes back from the envelope storage.
#include <gtest/gtest.h>

#include <future>

#include "client/api/fragments_builder.h"
#include "client/api/records.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/envelope_receiver.h"
#include "client/envelope_sender.h"
#include "services/testing/client.h"
#include "services/testing/fragments.h"
#include "services/testing/generated_message.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"
#include "services/testing/wait.h"
#include "storage/envelope_storage.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using vesk::utils::Context;
using vesk::utils::Error;
namespace st = services::testing;

constexpr const char* kType = "transfer.test";
// The three event types of the larger envelopes.
const std::vector<std::string> kTypes = {"transfer.a", "transfer.b", "transfer.c"};

// Prepares the storage first, then serves it, then connects: the accounts and both pipelines exist
// before Serve() runs, and the two clients dial the address that At() gives once the daemon is up.
// Tests send through emitter as the actor em and read back through reader as the user account, so
// each round trip crosses from one account to another.
class TransferTest : public st::ServeFixture {
 protected:
  TransferTest() : ServeFixture("/tmp/vesk-transfer.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    // A fatal assertion or a skip inside the base SetUp only returns from that function, so it has
    // to be looked for here before its storages are used.
    if (IsSkipped() || HasFatalFailure()) return;
    actors = NewAccount("em-account", vesk::Account::ACTOR,
                        {{"em", vesk::Actor::EMITTER}, {"consumer", vesk::Actor::CONSUMER}});
    user = NewAccount("user-account", vesk::Account::USER);
    // The tests dereference both pointers without looking, so a missing account has to end the
    // set-up here.
    ASSERT_TRUE(actors && user);
    auto p = st::ActivatePipeline(*storages_, "one", st::EmitterConsumerPipeline("em", "consumer", {kType}));
    ASSERT_TRUE(p.ok()) << p.error().message();
    p = st::ActivatePipeline(*storages_, "three", st::EmitterConsumerPipeline("em", "consumer", kTypes));
    ASSERT_TRUE(p.ok()) << p.error().message();
    Serve();
    auto e = st::ConnectClient(At(), *actors, dir_);
    ASSERT_TRUE(e.ok()) << e.error().message();
    emitter = *e;
    auto u = st::ConnectClient(At(), *user, dir_);
    ASSERT_TRUE(u.ok()) << u.error().message();
    reader = *u;
  }

  // The send function of an emission by em.
  SendEnvelopeFunc SendAsEm() {
    // Captures its own copies of the client pointer and the actor ID, so the function keeps the
    // client alive and needs nothing of the fixture when a sending thread calls it.
    return [c = emitter, actor = actors->ActorID("em")](const Context& ctx, FragmentPtr f) {
      return c->SendEnvelopeFragment(ctx, actor, nullptr, "default", std::move(f));
    };
  }
  Error Send(const envelope::EnvelopePtr& env, const Context& ctx = Context::Background()) {
    return SendEnvelope(ctx, env, api::EnvelopeMaxSize, EnvelopeSenderDefaultDelay, DefaultMaxChunksByFragment,
                        SendAsEm());
  }

  std::unique_ptr<st::TestAccount> actors, user;
  std::shared_ptr<Client> emitter, reader;
};

TEST_F(TransferTest, ThreeMegabytesSentAcceptedAndReadBackWhole) {
  std::vector<std::string> contents;
  std::vector<envelope::MessagePtr> messages;
  for (int i = 0; i < 3; ++i) {
    std::string content(1 << 20, '\0');
    // The bytes repeat every 251 positions and start at i: message 0 begins 0, 7, 14 and wraps at
    // j = 36, where 252 % 251 gives 1. As 251 does not divide a chunk of 51200 bytes, chunks put
    // back in the wrong order would change the content, and the shift by i tells the three
    // messages apart.
    for (size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * 7 + i) % 251);
    contents.push_back(content);
    auto m = envelope::NewBytesMessage(kTypes[i], content);
    ASSERT_TRUE(m.ok()) << m.error().message();
    messages.push_back(*m);
  }
  // Taken before the send, so that what comes back is compared with values the sending had no part
  // in.
  std::vector<uint32_t> checksums;
  for (const auto& m : messages) checksums.push_back(m->Checksum().AsUint32());
  auto env = envelope::NewEnvelope(messages);
  ASSERT_TRUE(env.ok());
  const Error sent = Send(*env);
  ASSERT_FALSE(sent) << sent.message();

  auto r = reader->RetrieveEnvelope(Context::Background(), "account", user->ID().String(), (*env)->ID());
  auto whole = r->Complete(60s);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ACCEPTED);
  EXPECT_EQ(api::GetIDAsUUID(**whole), (*env)->ID());
  ASSERT_EQ((*whole)->events_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const vesk::Event& e = (*whole)->events(i);
    EXPECT_EQ(e.id(), messages[i]->ID().ToBytes());
    EXPECT_EQ(e.type(), kTypes[i]);
    EXPECT_EQ(e.checksum(), checksums[i]);
    // How the content was cut into items is left open: the test wants the announced count to match
    // the items present, and their concatenation to be the original.
    EXPECT_EQ(e.itemcount(), static_cast<uint64_t>(e.items_size()));
    std::string joined;
    for (const auto& item : e.items()) joined += item;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte strings on a
    // mismatch; the size is enough to tell a truncation from altered bytes.
    EXPECT_TRUE(joined == contents[i]) << "event " << i << ": " << joined.size() << " bytes";
  }
}

TEST_F(TransferTest, AnInvalidEventTypeIsRefused) {
  auto env = envelope::NewEnvelope({envelope::MustNewTextMessage("bad type", "x")});
  ASSERT_TRUE(env.ok());
  // Building the envelope succeeds with the space in the type, so the refusal comes out of the
  // send, with the reason as the whole message and no prefix.
  EXPECT_EQ(Send(*env).message(), "invalid event type: 'bad type'");
}

TEST_F(TransferTest, CancellingTheSendOfAnEndlessEnvelopeReturns) {
  auto m = std::make_shared<st::GeneratedMessage>(kType, *api::UUIDV4(), envelope::DefaultChunkSize, 0);
  auto env = envelope::NewEnvelopeWithID({m}, *api::UUIDV4());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture copies ctx because a C++17 lambda cannot capture a structured binding by
  // name.
  auto sent = std::async(std::launch::async, [&, ctx = ctx] { return Send(env, ctx); });
  // Several fragments went out: the send is under way.
  for (int i = 0; i < 2000 && m->Made() < 60; ++i) {
    // The wait is both the 10 ms pause of the poll and the check that the send has not ended
    // early; 2000 rounds bound it to about 20 s. The message after << is evaluated only on
    // failure, so get() does not use up the future that is needed below.
    ASSERT_NE(sent.wait_for(10ms), std::future_status::ready) << sent.get().message();
  }
  ASSERT_GE(m->Made(), 60u);
  cancel();
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent.get().Is(vesk::utils::ErrCanceled));
}

// The incremental sender on the real broker, read back by the user.
TEST_F(TransferTest, EnvelopeSenderRoad) {
  // Types given at construction fix the event list, so kTypes[1] is sent as an event although no
  // items are ever added to it.
  auto s = NewEnvelopeSender(kTypes, api::EnvelopeMaxSize, SendAsEm());
  s->SetMaxDelay(EnvelopeSenderDefaultDelay);
  ASSERT_FALSE(s->AddItems(kTypes[0], {"one", "two"}));
  ASSERT_FALSE(s->AddItems(kTypes[2], {"three"}));
  const Error closed = s->Close();
  ASSERT_FALSE(closed) << closed.message();

  auto r = reader->RetrieveEnvelope(Context::Background(), "account", user->ID().String(), s->GetID());
  auto whole = r->Complete(60s);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_EQ((*whole)->events_size(), 3);
  ASSERT_EQ((*whole)->events(0).items_size(), 2);
  EXPECT_EQ((*whole)->events(0).items(1), "two");
  EXPECT_EQ((*whole)->events(1).items_size(), 0);
  ASSERT_EQ((*whole)->events(2).items_size(), 1);
  EXPECT_EQ((*whole)->events(2).items(0), "three");
}

// The reader of an input whose sender stopped after its head: once the
// envelope is stalled, the handler reading its messages gets that state
// instead of waiting for ever.
TEST_F(TransferTest, AReaderOfAStalledInputGetsTheState) {
  const Context ctx = Context::Background();
  const api::UUID id = st::NewID();
  auto fragments = st::Fragments(id, kType, 2, 16);
  // Only the first fragment is stored, straight into the storage, so no sender exists that could
  // deliver the rest.
  ASSERT_FALSE(storages_->envelopes->StoreEnvelope(ctx, fragments[0]).Err);
  ASSERT_TRUE(st::Eventually([&] { return storages_->envelopes->CheckStalled(ctx, id, std::chrono::nanoseconds(0)); }));

  // Bounded, so that a reading that never ends fails the test.
  auto [readCtx, cancel] = Context::WithTimeout(ctx, 60s);
  auto rec = reader->ReceiveEnvelope(readCtx, "account", user->ID().String(), nullptr, nullptr, id);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  std::vector<std::string> items;
  // An error from the inner loop is returned by the callback and so ends the outer loop too;
  // returning an empty Error asks for the next item.
  Error err = envelope::ForEachMessage(*(*rec)->Envelope(), [&](const envelope::MessagePtr& m) {
    return envelope::ForEachChunkString(*m, [&](std::string item) {
      items.push_back(std::move(item));
      return Error();
    });
  });
  ASSERT_TRUE(err) << "the reading ended as if the envelope were whole";
  // Looking for the word also tells this outcome from the 60 s deadline of readCtx, which would
  // end the reading with an error as well.
  EXPECT_NE(err.message().find("stalled"), std::string::npos) << err.message();
  // Items of the stored head may be handed over before the error, so one item is as acceptable as
  // none.
  EXPECT_LE(items.size(), 1u);
  cancel();
}

TEST_F(TransferTest, RetrievingAnUnknownEnvelopeFails) {
  auto r = reader->RetrieveEnvelope(Context::Background(), "account", user->ID().String(), *api::UUIDV4());
  // RetrieveEnvelope itself reports no error; the failure shows in Complete(), in the status and
  // in LastError().
  auto whole = r->Complete(60s);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ERROR);
  EXPECT_TRUE(r->LastError()) << "no error recorded";
}

// Retrievals still waiting for the rest of an envelope when the program
// shuts its client down are stopped and waited for: no thread of theirs
// outlives the client (nor, at exit, the library's objects).
TEST_F(TransferTest, RetrievalsStillRunningAtShutdownAreStoppedAndJoined) {
  // This context has no deadline and is never cancelled, so Shutdown() is what has to end both
  // readings.
  const Context ctx = Context::Background();
  const api::UUID id = st::NewID();
  auto fragments = st::Fragments(id, kType, 2, 16);
  ASSERT_FALSE(storages_->envelopes->StoreEnvelope(ctx, fragments[0]).Err);
  auto r = reader->RetrieveEnvelope(ctx, "account", user->ID().String(), id);
  auto rec = reader->ReceiveEnvelope(ctx, "account", user->ID().String(), nullptr, nullptr, id);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  auto received = NewEnvelopeReceiverFromBuilder("", *rec);
  ASSERT_TRUE(received.ok()) << received.error().message();
  // Both have the head and wait for the rest.
  ASSERT_TRUE(st::Eventually([&] { return r->Status() == vesk::EnvelopeAck::RECEIVING; })) << Log();
  ASSERT_TRUE(st::Eventually([&] { return (*received)->Status() == vesk::EnvelopeAck::RECEIVING; })) << Log();
  // A zero wait only asks whether the retrieval has ended; false here proves it was still running
  // before the shutdown.
  EXPECT_FALSE(r->WaitCompletion(std::chrono::nanoseconds(0)));

  reader->Shutdown();
  // Ended when Shutdown returns, not some time later.
  EXPECT_TRUE(r->WaitCompletion(std::chrono::nanoseconds(0)));
  EXPECT_TRUE((*received)->WaitCompletion(std::chrono::nanoseconds(0)));
  EXPECT_EQ(r->Status(), vesk::EnvelopeAck::ERROR);
  // Checked in addition to the two completions, since a receiver could report its end while its
  // task is still winding down.
  EXPECT_EQ(reader->RunningTasks(), 0u);
  reader.reset();
}

}  // namespace
}  // namespace vesk::client
