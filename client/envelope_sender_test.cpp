// The sender against a scripted broker served on the embedded NATS server:
// the too-busy retries and their delays, the close request of an envelope
// without items, cancellation, the keep-alive, a failed send that stops
// everything after it, and writers held to the intake bound.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/api/fragments_builder.h"
#include "client/api/vesk.services.h"
#include "client/envelope/fragments.h"
#include "client/envelope/message.h"
#include "client/envelope_sender.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using vesk::utils::Context;
using vesk::utils::Error;
using vesk::utils::Result;

// Answers each OutputRequest with the next scripted answer (the last one
// repeats) and keeps what it received.
class ScriptedBroker : public api::BrokerServer {
 public:
  using Answer = std::function<Result<vesk::EnvelopeAck>(const vesk::OutputRequest&)>;

  Result<vesk::EnvelopeAck> Output(const Context&, const vesk::OutputRequest& request) override {
    Answer a;
    {
      std::lock_guard lk(mu_);
      received_.push_back(request);
      a = answers_.empty() ? Accept() : answers_.front();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      cv_.notify_all();
    }
    return a(request);
  }

  void Script(std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    answers_ = std::move(answers);
  }
  std::vector<vesk::OutputRequest> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Waits until a received request satisfies pred; false after 10 s.
  bool WaitFor(const std::function<bool(const vesk::OutputRequest&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return std::any_of(received_.begin(), received_.end(), pred); });
  }

  static Answer Status(vesk::EnvelopeAck_ReceptionStatus s, std::string reason = "") {
    return [s, reason](const vesk::OutputRequest&) -> Result<vesk::EnvelopeAck> {
      vesk::EnvelopeAck ack;
      ack.set_status(s);
      ack.set_reason(reason);
      return ack;
    };
  }
  // RECEIVING until the last fragment, ACCEPTED for it.
  static Answer Accept() {
    return [](const vesk::OutputRequest& r) -> Result<vesk::EnvelopeAck> {
      vesk::EnvelopeAck ack;
      ack.set_status(r.envelope().last() ? vesk::EnvelopeAck::ACCEPTED : vesk::EnvelopeAck::RECEIVING);
      return ack;
    };
  }
  static Answer Refuse(::busrpc::Error::Type type, std::string text) {
    return [type, text](const vesk::OutputRequest&) -> Result<vesk::EnvelopeAck> {
      return busrpc::NewRPCError(type, text);
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::vector<vesk::OutputRequest> received_;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nc = busrpc::testing::Connect();
    broker = std::make_shared<ScriptedBroker>();
    handler = std::make_unique<api::BrokerHandler>(Context::Background(), nc, broker);
    auto s = nc->QueueSubscribe(handler->Subject(), "broker", [h = handler.get()](busrpc::Msg m) { h->Handler(m); });
    ASSERT_TRUE(s.ok()) << s.error().message();
    sub = std::move(s).value();
    ASSERT_FALSE(nc->Flush());
    stub.nc = nc;
    stub.SvcParamactorID = api::UUIDV4()->String();
  }
  void TearDown() override { sub.reset(); }

  // The send function of an emitter, through the retry.
  SendEnvelopeFunc Send(SleepFunc sleep = SleepWithContext) {
    return [this, sleep](const Context& ctx, FragmentPtr f) {
      FragmentAck a = OutputWithRetry(ctx, stub, nullptr, "default", std::move(f), logger::Logger(), sleep);
      SendResult r;
      if (a.ack) r.status = a.ack->status();
      r.err = a.err;
      return r;
    };
  }

  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<ScriptedBroker> broker;
  std::unique_ptr<api::BrokerHandler> handler;
  std::unique_ptr<busrpc::Subscription> sub;
  api::BrokerClient stub;
};

TEST(TooBusyDelay, GrowsByHalfUntilTenSecondsThenStays) {
  std::vector<std::chrono::nanoseconds> delays = {FirstTooBusyDelay};
  while (delays.size() < 20) delays.push_back(NextTooBusyDelay(delays.back()));
  EXPECT_EQ(delays[0], 50ms);
  EXPECT_EQ(delays[1], 75ms);
  EXPECT_EQ(delays[2], 112500us);
  EXPECT_LT(delays[13], 10s);
  EXPECT_GE(delays[14], 10s);
  EXPECT_GT(delays[14], 14s);
  EXPECT_LT(delays[14], 15s);
  for (size_t i = 15; i < delays.size(); ++i) EXPECT_EQ(delays[i], delays[14]);
}

TEST_F(SenderTest, ThreeTooBusyThenAcceptedSleepsFiftySeventyFiveAndAHundredTwelveAndAHalf) {
  const auto busy = ScriptedBroker::Refuse(::busrpc::Error::SERVERTOOBUSY, "busy");
  broker->Script({busy, busy, busy, ScriptedBroker::Status(vesk::EnvelopeAck::ACCEPTED)});
  std::vector<std::chrono::nanoseconds> slept;
  auto fragment = std::make_shared<vesk::Envelope>();
  fragment->set_id(api::UUIDV4()->ToBytes());
  fragment->set_last(true);
  FragmentAck a = OutputWithRetry(Context::Background(), stub, nullptr, "default", fragment, logger::Logger(),
                                  [&](const Context&, std::chrono::nanoseconds d) {
                                    slept.push_back(d);
                                    return true;
                                  });
  ASSERT_FALSE(a.err) << a.err.message();
  ASSERT_TRUE(a.ack);
  EXPECT_EQ(a.ack->status(), vesk::EnvelopeAck::ACCEPTED);
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{50ms, 75ms, 112500us}));
  const auto got = broker->Received();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    EXPECT_EQ(r.output(), "default");
    EXPECT_FALSE(r.close());
    EXPECT_EQ(r.envelope().id(), fragment->id());
  }
}

TEST_F(SenderTest, TheTooBusyWaitEndsWithTheCallersContext) {
  broker->Script({ScriptedBroker::Refuse(::busrpc::Error::SERVERTOOBUSY, "busy")});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return OutputWithRetry(ctx, stub, nullptr, "default", std::make_shared<vesk::Envelope>(), logger::Logger());
  });
  ASSERT_TRUE(broker->WaitFor([](const vesk::OutputRequest&) { return true; }));
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  FragmentAck a = done.get();
  EXPECT_FALSE(a.ack);
  EXPECT_TRUE(a.err.Is(vesk::utils::ErrCanceled)) << a.err.message();
}

TEST_F(SenderTest, RefusalsAndErrorAcknowledgements) {
  struct Case {
    ScriptedBroker::Answer answer;
    bool acked;
    std::string text;
  } cases[] = {
      {ScriptedBroker::Status(vesk::EnvelopeAck::ERROR, "invalid event type: 'x'"), true, "invalid event type: 'x'"},
      {ScriptedBroker::Refuse(::busrpc::Error::CLIENT, "Missing envelope"), false, "CLIENT error: Missing envelope"},
      {ScriptedBroker::Status(vesk::EnvelopeAck::RECEIVING), true, ""},
  };
  for (const auto& c : cases) {
    broker->Script({c.answer});
    FragmentAck a = OutputWithRetry(Context::Background(), stub, nullptr, "out", std::make_shared<vesk::Envelope>(),
                                    logger::Logger());
    EXPECT_EQ(a.ack.has_value(), c.acked) << c.text;
    EXPECT_EQ(a.err.message(), c.text);
  }
}

TEST_F(SenderTest, CloseWithoutItemsSendsOneCloseRequestOnly) {
  auto s = NewEnvelopeSender({"a", "b"}, api::EnvelopeMaxSize, Send());
  broker->Script({ScriptedBroker::Status(vesk::EnvelopeAck::ACCEPTED)});
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(s->Status(), vesk::EnvelopeAck::ACCEPTED);
  const auto got = broker->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].close());
  EXPECT_FALSE(got[0].has_envelope());
  EXPECT_EQ(got[0].output(), "default");

  // A refused close: its error, and ERROR as the status.
  auto refused = NewEnvelopeSender({}, api::EnvelopeMaxSize, Send());
  broker->Script({ScriptedBroker::Refuse(::busrpc::Error::CLIENT, "cannot close")});
  EXPECT_EQ(refused->Close().message(), "CLIENT error: cannot close");
  EXPECT_EQ(refused->Status(), vesk::EnvelopeAck::ERROR);
}

TEST_F(SenderTest, ProgrammingFaultsAndAFrozenList) {
  auto s = NewEnvelopeSender({"a"}, api::EnvelopeMaxSize, Send());
  EXPECT_THROW(s->AddItems("nope", {"x"}), std::logic_error);
  EXPECT_THROW(s->AddEventItems(*api::UUIDV4(), {"x"}), std::logic_error);
  EXPECT_THROW(s->CloseEvent(*api::UUIDV4(), api::Checksum()), std::logic_error);
  auto added = s->AddEvent("b");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "Envelope is closed");
  EXPECT_THROW(s->AddItems("b", {"x"}), std::logic_error);
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(broker->Received().size(), 1u);
}

// The whole road: the broker gets fragments that rebuild the same events.
TEST_F(SenderTest, ItemsAddedOneCallAtATimeReachTheBrokerWhole) {
  auto s = NewEnvelopeSender({}, 120000, Send());
  auto a = s->AddEvent("t.a");
  auto b = s->AddEvent("t.b");
  ASSERT_TRUE(a.ok() && b.ok());
  s->FreezeEventList();
  std::vector<std::string> itemsA, itemsB;
  for (int i = 0; i < 6; ++i) {
    itemsA.push_back(std::string(30000, static_cast<char>('a' + i)));
    itemsB.push_back("b" + std::to_string(i));
    ASSERT_FALSE(s->AddItems("t.a", {itemsA.back()}));
    ASSERT_FALSE(s->AddEventItems(*b, {itemsB.back()}));
  }
  ASSERT_FALSE(s->CloseEvent(*a, api::Checksum()));
  ASSERT_FALSE(s->CloseEvent(*b, api::Checksum()));
  EXPECT_EQ(s->AddItems("t.a", {"late"}).message(), "Event is closed: " + a->String());
  ASSERT_FALSE(s->Close());

  envelope::BuilderFromFragment rebuilt(s->GetID());
  const auto got = broker->Received();
  EXPECT_GT(got.size(), 1u);
  for (const auto& r : got) ASSERT_FALSE(rebuilt.Add(std::make_shared<vesk::Envelope>(r.envelope())));
  ASSERT_TRUE(rebuilt.Complete());
  std::vector<std::vector<std::string>> want = {itemsA, itemsB};
  std::vector<std::string> types = {"t.a", "t.b"};
  for (size_t i = 0; i < 2; ++i) {
    auto m = rebuilt.Envelope()->NextMessage(false);
    ASSERT_TRUE(m.ok() && *m);
    EXPECT_EQ((*m)->MsgType(), types[i]);
    std::vector<std::string> items;
    ASSERT_FALSE(envelope::ForEachChunkString(**m, [&](std::string c) {
      items.push_back(std::move(c));
      return Error();
    }));
    EXPECT_EQ(items, want[i]);
  }
}

TEST_F(SenderTest, CancelAfterFreezeEventListReturns) {
  auto s = NewEnvelopeSender({"a", "b"}, api::EnvelopeMaxSize, Send());
  ASSERT_FALSE(s->AddItems("a", {"one"}));
  auto cancelled = std::async(std::launch::async, [&] { s->Cancel(); });
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  // Nothing of the cancelled envelope ends it at the broker.
  for (const auto& r : broker->Received()) EXPECT_FALSE(r.envelope().last());
}

// An open message that a test writes to and ends.
struct Writing {
  envelope::BuilderPtr env;
  std::shared_ptr<envelope::MessageWriter> writer;
};
Writing OpenEnvelope(const std::string& type) {
  Writing w;
  w.writer = envelope::NewMessageWriterWithID(type, *api::UUIDV4());
  w.env = envelope::NewEnvelopeWithID({w.writer}, *api::UUIDV4());
  return w;
}

TEST_F(SenderTest, KeepAliveFragmentsFillTheGapsOfASlowWriter) {
  Writing w = OpenEnvelope("t");
  ASSERT_FALSE(w.writer->WriteChunk("first"));
  auto sent = std::async(std::launch::async, [&] { return SendEnvelope(Context::Background(), w.env, 1000, 20ms, 0, Send()); });
  // An empty fragment with only the envelope's ID, while the message is open.
  const std::string id = w.env->ID().ToBytes();
  ASSERT_TRUE(broker->WaitFor([&](const vesk::OutputRequest& r) {
    return r.envelope().id() == id && r.envelope().events_size() == 0 && r.envelope().eventids_size() == 0 &&
           !r.envelope().last();
  }));
  ASSERT_FALSE(w.writer->Close());
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
}

// A keep-alive still retried against a too-busy broker when the last
// fragment is accepted is given up: the envelope was sent, and the end of
// that wait is no failure of it.
TEST_F(SenderTest, AKeepAliveHeldByATooBusyBrokerDoesNotFailAnAcceptedEnvelope) {
  broker->Script({[](const vesk::OutputRequest& r) -> Result<vesk::EnvelopeAck> {
    if (r.envelope().events_size() == 0 && !r.envelope().last()) {
      return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "busy");
    }
    return ScriptedBroker::Accept()(r);
  }});
  Writing w = OpenEnvelope("t");
  ASSERT_FALSE(w.writer->WriteChunk("first"));
  auto sent = std::async(std::launch::async,
                         [&] { return SendEnvelope(Context::Background(), w.env, 1000, 20ms, 0, Send()); });
  const std::string id = w.env->ID().ToBytes();
  ASSERT_TRUE(broker->WaitFor([&](const vesk::OutputRequest& r) {
    return r.envelope().id() == id && r.envelope().events_size() == 0 && !r.envelope().last();
  }));
  ASSERT_FALSE(w.writer->Close());
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  const Error err = sent.get();
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(broker->WaitFor([](const vesk::OutputRequest& r) { return r.envelope().last(); }));
}

TEST_F(SenderTest, ReceivingAsTheLastAnswerFails) {
  broker->Script({ScriptedBroker::Status(vesk::EnvelopeAck::RECEIVING)});
  auto env = envelope::NewEnvelopeWithID({envelope::MustNewTextMessage("t", "hello")}, *api::UUIDV4());
  EXPECT_EQ(SendEnvelope(Context::Background(), env, api::EnvelopeMaxSize, 0ns, 0, Send()).message(),
            "invalid reception status: RECEIVING");
}

// The first failed send stops the conversion: the message being written
// fails, nothing more reaches the broker, and that failure is the result.
TEST_F(SenderTest, AFailedSendStopsEverythingAfterIt) {
  Writing w = OpenEnvelope("t");
  broker->Script({ScriptedBroker::Accept(), ScriptedBroker::Refuse(::busrpc::Error::CLIENT, "refused")});
  auto sent = std::async(std::launch::async,
                         [&] { return SendEnvelope(Context::Background(), w.env, 60000, 0ns, 0, Send()); });
  // Chunks of 51200 bytes go one a fragment: the send of the second fails
  // while the third is being added.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.writer->Write(std::string(51200, 'x')).ok());
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get().message(), "CLIENT error: refused");
  // The message being written failed with it.
  EXPECT_EQ(w.writer->WriteChunk("more").message(), "could not send frament: CLIENT error: refused");
  EXPECT_EQ(broker->Received().size(), 2u);
}

// Waits until pred holds, looking again as soon as the thread gets the core.
void Until(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::yield();
}

// A writer much faster than the broker: the broker answers its first
// fragment only once the writer has run as far ahead as it may (or ended),
// and the writer never gets further than the bound; the broker gets the
// envelope whole.
TEST_F(SenderTest, AWriterFasterThanTheBrokerStaysWithinTheBound) {
  constexpr size_t kChunks = 320;  // 16 MB
  auto mc = envelope::NewMessageChunkWriterWithID("t", api::Checksum(), *api::UUIDV4());
  auto env = envelope::NewEnvelopeWithID({mc.message}, *api::UUIDV4());
  std::atomic<bool> written{false};
  std::atomic<bool> first{true};
  broker->Script({[&](const vesk::OutputRequest& r) {
    if (first.exchange(false)) {
      Until([&] {
        return written.load() || mc.message->UnreadPeak() + envelope::DefaultChunkSize > envelope::SenderIntakeBound;
      });
    }
    return ScriptedBroker::Accept()(r);
  }});
  std::string content;
  for (size_t i = 0; i < kChunks; ++i) content += std::string(envelope::DefaultChunkSize, static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    for (size_t off = 0; off < content.size(); off += envelope::DefaultChunkSize) {
      if (mc.writer->Write(std::string_view(content).substr(off, envelope::DefaultChunkSize))) return;
      // Once the sender took the first chunk it reads the message: the
      // rest is written during the send.
      if (off == 0) Until([&] { return mc.message->Unread() == 0 || mc.message->Err(); });
    }
    (void)mc.writer->Close();
    written = true;
  });
  const Error err = SendEnvelope(Context::Background(), env, api::EnvelopeMaxSize, 0ns, 0, Send());
  writer.join();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(written.load());
  EXPECT_LE(mc.message->UnreadPeak(), envelope::SenderIntakeBound);

  envelope::BuilderFromFragment rebuilt(env->ID());
  for (const auto& r : broker->Received()) ASSERT_FALSE(rebuilt.Add(std::make_shared<vesk::Envelope>(r.envelope())));
  ASSERT_TRUE(rebuilt.Complete());
  auto m = rebuilt.Envelope()->NextMessage(false);
  ASSERT_TRUE(m.ok() && *m);
  std::string got;
  ASSERT_FALSE(envelope::ForEachChunk(**m, [&](const envelope::Chunk& c) {
    got += *c;
    return Error();
  }));
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

// Items added while the broker is too busy to take any: the call waits at
// the bound, and a Cancel from another task ends it with the emission's
// cancellation (the sender's lock, which the waiting call holds, is no
// obstacle).
TEST_F(SenderTest, CancelEndsAnAddWaitingForTheBroker) {
  broker->Script({ScriptedBroker::Refuse(::busrpc::Error::SERVERTOOBUSY, "busy")});
  auto s = NewEnvelopeSender({"a"}, api::EnvelopeMaxSize, Send());
  const std::vector<std::string> items(200, std::string(envelope::DefaultChunkSize, 'i'));  // 10 MB
  // The sending task reads the event, so that its intake is bounded: a
  // writer ahead of the read is not held (on a slow machine all 10 MB went
  // in before the task started). A fragment's worth, under the bound, goes
  // first.
  ASSERT_FALSE(s->AddItems("a", std::vector<std::string>(items.begin(), items.begin() + 20)));
  ASSERT_TRUE(broker->WaitFor([](const vesk::OutputRequest& r) { return r.envelope().events_size() > 0; }));
  auto added = std::async(std::launch::async, [&] { return s->AddItems("a", items); });
  auto cancelled = std::async(std::launch::async, [&] { s->Cancel(); });
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(added.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(added.get().message(), envelope::ErrEmissionCanceled.message());
}

// Only the broker's refusal naming this very envelope is the answer of a
// resend of an envelope stored whole.
TEST(IsAlreadyComplete, TheBrokersRefusalNamingThisEnvelope) {
  const api::UUID id = api::MustUUIDFromString("30000000-0000-4000-8000-00000000000a");
  const api::UUID other = api::MustUUIDFromString("30000000-0000-4000-8000-00000000000b");
  vesk::Envelope fragment;
  fragment.set_id(id.ToBytes());
  const std::string text = "envelope '" + id.String() + "' is already complete";
  struct Case {
    vesk::utils::Error err;
    bool complete;
  };
  const Case cases[] = {
      {busrpc::NewRPCError(::busrpc::Error::SERVER, text), true},
      {vesk::utils::Error::Wrap("sending", busrpc::NewRPCError(::busrpc::Error::SERVER, text)), true},
      {busrpc::NewRPCError(::busrpc::Error::SERVER, "envelope '" + other.String() + "' is already complete"), false},
      {busrpc::NewRPCError(::busrpc::Error::SERVER, "envelope " + id.String() + " belongs to another sender"), false},
      {vesk::utils::Error::New(text), false},  // not the broker's answer
      {vesk::utils::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAlreadyComplete(c.err, fragment), c.complete) << c.err.message();
  vesk::Envelope nil;  // a keep-alive of no envelope
  EXPECT_FALSE(IsAlreadyComplete(busrpc::NewRPCError(::busrpc::Error::SERVER, "envelope '" + api::UUID().String() +
                                                                               "' is already complete"),
                                 nil));
}

}  // namespace
}  // namespace vesk::client
