// The actor on the bus, against the test NATS server, with the test
// playing the daemon: it calls Process of the actor's ActorAgent and
// listens to the sentinel announcements.
#include "client/actor.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/api/checksum.h"
#include "client/api/vesk.services.h"
#include "client/client.h"
#include "client/processing_context.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using vesk::utils::Error;
using State = vesk::ActorProcessingState;

// A gate the handler waits at until the test opens it.
class Gate {
 public:
  // Counts the caller in, then blocks with no time limit until Open. The gate stays open
  // afterwards, so later callers pass straight through.
  void Enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    // One condition variable serves both the test waiting for entries and the handlers waiting for
    // the opening, so notify_all is needed to be sure the right one wakes.
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool AwaitEntered(int n) {
    std::unique_lock lk(mu_);
    // Gives false after 10 s instead of hanging the test. The count never drops, so an entry made
    // before this call is seen as well.
    return cv_.wait_for(lk, 10s, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// What the daemon got back from one Process call.
struct Outcome {
  // Stays empty when the job was refused or detached, or ended in an error reply.
  std::vector<State> states;
  Error err;
};

class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two separate connections: nc_ carries the actor's side and daemon_ the caller's, so requests
    // really travel through the server.
    nc_ = busrpc::testing::Connect();
    daemon_ = busrpc::testing::Connect();
    api_ = std::make_shared<api::Client>(nc_);
    logs_ = std::make_shared<logger::BufferWriter>();
    actor_ = MakeActor(vesk::Actor_Kind_WORKER);
  }
  void TearDown() override {
    // Also checks that a normal teardown reports no error. Tests that end the subscription
    // themselves reset sub_ first.
    if (sub_) { EXPECT_FALSE(sub_->Unsubscribe()); }
  }

  std::shared_ptr<Actor> MakeActor(vesk::Actor_Kind kind) {
    vesk::Actor record;
    record.set_id(NewID().ToBytes());
    record.set_name("w");
    record.set_kind(kind);
    // Made without a client, so operations that need one give ErrNotConnected. The logger is then
    // replaced by one writing to logs_, which LogHas searches.
    auto a = NewActor(nullptr, record, "", config::Value());
    a->Log = logger::Logger(logger::BaseLogger(logs_)).With().Str("actor", "w").Logger();
    return a;
  }
  // Builds IDs that differ within one test process for 256 calls, after which the one-byte counter
  // wraps. The low byte of the process ID helps keep parallel runs off each other's subjects:
  // process 4660, or 0x1234, puts 0x34 in byte 14, and the first call puts 1 in byte 15.
  static api::UUID NewID() {
    static std::atomic<uint8_t> n{0};
    api::UUID::Bytes b{};
    b[0] = 0x42;
    b[6] = 0x40;
    b[15] = ++n;
    b[14] = static_cast<uint8_t>(::getpid() & 0xff);
    return api::UUID(b);
  }

  void Subscribe(ActorProcessHandler h) {
    Connection conn{nc_, api_, nullptr, actor_->Log};
    auto sub = actor_->SubscribeOn(conn, std::move(h));
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    sub_ = std::move(sub).value();
    // Waits until the server has handled the subscriptions. Without it a request on the other
    // connection could overtake them and find nobody listening.
    ASSERT_FALSE(nc_->Flush());
  }

  // Makes one blocking Process call as the daemon would, with a new process ID each time. The node
  // name comes back in the state's context, which lets a test tell its calls apart.
  Outcome Call(const std::string& node = "n1") {
    api::ActorAgentClient c;
    c.nc = daemon_;
    c.SvcParamactorID = actor_->ID.String();
    vesk::ActorProcessRequest req;
    req.mutable_context()->set_processid(NewID().ToBytes());
    req.mutable_context()->set_nodeid(node);
    Outcome out;
    out.err = c.Process(vesk::utils::Context::Background(), req,
                        [&](const vesk::utils::Context&, const State& st) { out.states.push_back(st); });
    return out;
  }

  // Call once the one worker is free again: it answers a request before
  // it has finished with it, and meanwhile refuses the next one.
  Outcome CallWhenFree() {
    // Makes up to 201 calls with 200 pauses of 5 ms, about one second of waiting. The last outcome
    // is returned even if it is a refusal, so the test fails with that message instead of looping
    // on.
    for (int i = 0;; ++i) {
      Outcome out = Call();
      // Retries only on the pool's own wording. A SERVERTOOBUSY made by the handler, such as "busy
      // here", has another text and is returned as a result.
      if (i == 200 || !out.err || out.err.message().find("too many pending requests") == std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The error reply of a raw request on a subject of the actor.
  Error RawCall(const std::string& tail) {
    // Builds the subject by hand to reach names and tails the generated client would not send. A
    // failure of the exchange itself is returned in place of a decoded error.
    auto m = daemon_->Request("vesk.default.actoragent." + actor_->ID.String() + "." + tail, "", 5s);
    if (!m.ok()) return m.error();
    ::busrpc::Void v;
    return busrpc::DecodeReply(busrpc::kProtobuf, m->data, &v);
  }

  // Reads the current value of a counter. Counts from earlier tests may still be in it, so tests
  // note the value first and compare the difference.
  static double Requests(const std::string& method, const std::string& encoding, const std::string& result) {
    return api::ActorAgentMetrics().serverRequests->WithLabelValues(method, encoding, result).Value();
  }

  bool LogHas(const std::string& text) const { return logs_->Contents().find(text) != std::string::npos; }

  std::shared_ptr<busrpc::NatsConn> nc_, daemon_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<logger::BufferWriter> logs_;
  std::shared_ptr<Actor> actor_;
  // Declared last and therefore destroyed first, while the actor, the API and the connections are
  // still there.
  std::unique_ptr<Subscription> sub_;
};

// Gives the error record only for a SERVERTOOBUSY refusal and null for everything else, so it can
// be used directly as a condition.
const ::busrpc::Error* TooBusy(const Error& err) {
  const ::busrpc::Error* e = busrpc::AsRPCError(err);
  return e && e->type() == ::busrpc::Error::SERVERTOOBUSY ? e : nullptr;
}

TEST_F(ActorTest, OneJobRunsOneWaitsAndAThirdIsRefusedAtOnce) {
  Gate gate;
  // The gate keeps the only worker occupied for as long as the test needs, which makes the two
  // refusals below predictable.
  Subscribe([&gate](std::shared_ptr<ActorProcessingContext>) {
    gate.Enter();
    return Error();
  });
  const double success = Requests("process", "protobuf", "success");
  const double failed = Requests("process", "protobuf", "handler_fail");

  auto first = std::async(std::launch::async, [&] { return Call("one"); });
  // The first job must hold the worker before the second is sent, or the second could take its
  // place.
  ASSERT_TRUE(gate.AwaitEntered(1));
  // The second goes out before the third on the same connection, so the
  // actor sees them in that order: the second is held by the pool, the
  // third finds no room at all.
  const std::string inbox = busrpc::NewInbox();
  // The second request is published by hand with its own inbox, because a blocking call would keep
  // the third from being sent while the second waits.
  auto replies = daemon_->SubscribeSync(inbox);
  ASSERT_TRUE(replies.ok());
  vesk::ActorProcessRequest req2;
  req2.mutable_context()->set_nodeid("two");
  ASSERT_FALSE(daemon_->PublishRequest("vesk.default.actoragent." + actor_->ID.String() + ".process", inbox,
                                       req2.SerializeAsString()));
  ASSERT_FALSE(daemon_->Flush());
  Outcome third = Call("three");
  ASSERT_TRUE(TooBusy(third.err)) << third.err.message();
  EXPECT_EQ(busrpc::AsRPCError(third.err)->message(), "too many pending requests");
  EXPECT_TRUE(third.states.empty());

  // The held one is refused once its second is over (heartbeats before).
  Error second;
  for (;;) {
    auto m = (*replies)->NextMsg(10s);
    ASSERT_TRUE(m.ok()) << m.error().message();
    // A single zero byte is a heartbeat and not the reply, so the loop reads on until something
    // else arrives.
    if (m->data == std::string(1, '\0')) continue;
    ::busrpc::Void v;
    second = busrpc::DecodeReply(busrpc::kProtobuf, m->data, &v);
    break;
  }
  ASSERT_TRUE(TooBusy(second)) << second.message();
  EXPECT_EQ(busrpc::AsRPCError(second)->message(), "No worker available");

  // Opened only after both refusals were received, which shows they came while the first job was
  // still running.
  gate.Open();
  Outcome one = first.get();
  EXPECT_FALSE(one.err) << one.err.message();
  ASSERT_EQ(one.states.size(), 1u);
  EXPECT_EQ(one.states[0].status(), State::SUCCESS);
  EXPECT_EQ(one.states[0].context().nodeid(), "one");

  // Only the served request is counted; the refusals never reach the hook.
  for (int i = 0; i < 1000 && Requests("process", "protobuf", "success") < success + 1; ++i) {
    // The counter is raised after the reply goes out, so the caller can get here first. The loop
    // allows 1000 pauses of 5 ms, about 5 s, before the exact check below decides.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Requests("process", "protobuf", "success"), success + 1);
  EXPECT_EQ(Requests("process", "protobuf", "handler_fail"), failed);
}

TEST_F(ActorTest, UnknownMethodAndUnreadableTailAreAnswered) {
  Subscribe([](std::shared_ptr<ActorProcessingContext>) { return Error(); });
  // The encoding label is empty because "foo" carries no tail that names one.
  const double name_fail = Requests("ActorAgent", "", "name_fail");
  Error err = RawCall("foo");
  const ::busrpc::Error* e = busrpc::AsRPCError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->type(), ::busrpc::Error::CLIENT);
  EXPECT_EQ(e->message(), "unknown name: foo");
  EXPECT_EQ(Requests("ActorAgent", "", "name_fail"), name_fail + 1);

  // A tail with one token too many: answered, not left to time out.
  err = RawCall("process.json.extra");
  e = busrpc::AsRPCError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->type(), ::busrpc::Error::SERVER);
  EXPECT_EQ(e->message(), "invalid subject tail: Invalid subject tail length. Expects 0 or 1 parts, got 2");

  // A request that does not decode.
  auto m = daemon_->Request("vesk.default.actoragent." + actor_->ID.String() + ".process", "\xff\xff", 5s);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ::busrpc::Void v;
  err = busrpc::DecodeReply(busrpc::kProtobuf, m->data, &v);
  e = busrpc::AsRPCError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->type(), ::busrpc::Error::CLIENT);
  // Matches the beginning only; the rest of the message is left open.
  EXPECT_EQ(e->message().rfind("bad request received: ", 0), 0u) << e->message();
}

TEST_F(ActorTest, OutcomeOfTheHandler) {
  // One way a handler can finish, with what the caller and the log must show for it. An empty
  // reply demands that there is no error reply, while an empty log or message is simply not
  // checked.
  struct Case {
    std::string name;
    std::function<Error(ActorProcessingContext&)> handler;
    std::vector<State::Status> states;
    std::string reply;     // the error reply, empty for none
    std::string log;       // a line the actor's log must hold
    std::string message;   // the text of the last state's message
  };
  const Case cases[] = {
      {"returns nothing", [](ActorProcessingContext&) { return Error(); }, {State::SUCCESS}, "", "", ""},
      {"done then error",
       [](ActorProcessingContext& c) {
         // SUCCESS has gone out by the time the error is returned, so the error may only appear in
         // the log and no second state may follow.
         c.Done();
         return Error::New("late");
       },
       {State::SUCCESS},
       "",
       "the handler returned an error after calling Error() or Done(), which is a forbidden behavior. Please check "
       "the handler implementation. The state that was sent is: ",
       ""},
      {"error then error",
       [](ActorProcessingContext& c) {
         // The first error is the one reported; the returned "second" must be found in the log
         // alone.
         c.Error(Error::New("first"));
         return Error::New("second");
       },
       {State::ERROR},
       "",
       "and the returned error is 'second'",
       "first"},
      {"detached then error",
       [](ActorProcessingContext& c) {
         // Detaching leaves the outcome to later, so the returned error yields neither a state nor
         // an error reply.
         c.Detach();
         return Error::New("gone");
       },
       {},
       "",
       "the handler returned an error after calling Detached(), which is a forbidden behavior. Please check the "
       "handler implementation. The returned error is 'gone'",
       ""},
      {"detached", [](ActorProcessingContext& c) {
         c.Detach();
         return Error();
       },
       {}, "", "", ""},
      {"too busy",
       [](ActorProcessingContext&) { return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "busy here"); },
       {},
       "SERVERTOOBUSY error: busy here",
       "",
       ""},
      {"other error", [](ActorProcessingContext&) { return Error::New("boom"); }, {State::ERROR}, "", "", "boom"},
      {"raises",
       [](ActorProcessingContext&) -> Error { throw std::runtime_error("raised"); },
       {},
       "SERVER error: raised",
       "",
       ""},
      {"explicit end",
       [](ActorProcessingContext& c) {
         c.ActorLeaving();
         // Calls End directly: the one ERROR state with its message must be all the caller gets,
         // with no SUCCESS added when the handler returns.
         c.End(State::ERROR, {ErrorLogMessage("ended")});
         return Error();
       },
       {State::ERROR},
       "",
       "",
       "ended"},
  };
  const Case* current = nullptr;
  // One subscription serves all cases by way of this pointer. It is changed only between calls,
  // after the previous job has been answered.
  Subscribe([&current](std::shared_ptr<ActorProcessingContext> c) { return current->handler(*c); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // Cleared for each case, so a line logged by an earlier one cannot satisfy this check.
    logs_->Clear();
    // The previous case's worker may not be free yet although its reply has arrived, so a plain
    // Call could be refused.
    Outcome out = CallWhenFree();
    std::vector<State::Status> got;
    for (const auto& st : out.states) got.push_back(st.status());
    EXPECT_EQ(got, c.states);
    if (c.reply.empty()) {
      EXPECT_FALSE(out.err) << out.err.message();
    } else {
      // Position 0 means the message has to start with the expected text; anything may follow it.
      EXPECT_EQ(out.err.message().find(c.reply), 0u) << out.err.message();
    }
    if (!c.log.empty()) { EXPECT_TRUE(LogHas(c.log)) << logs_->Contents(); }
    if (!c.message.empty()) {
      ASSERT_FALSE(out.states.empty());
      ASSERT_EQ(out.states.back().messages_size(), 1);
      EXPECT_EQ(out.states.back().messages(0).text(), c.message);
      EXPECT_EQ(out.states.back().messages(0).level(), vesk::ERROR);
    }
  }
}

TEST_F(ActorTest, ADetachedJobEndsLaterThroughTheDelivery) {
  // Carries the context from the worker's thread to the test. A promise takes one value only, so
  // this handler is good for a single job.
  std::promise<std::shared_ptr<ActorProcessingContext>> kept;
  Subscribe([&kept](std::shared_ptr<ActorProcessingContext> c) {
    c->Detach();
    kept.set_value(c);
    return Error();
  });
  Outcome out = Call("later");
  EXPECT_FALSE(out.err);
  // No state, although the handler returned without an error: Process must not report SUCCESS for
  // a detached job.
  EXPECT_TRUE(out.states.empty());
  auto ctx = kept.get_future().get();
  // The request is over; the context still works. Without a client the
  // delivery has no connection, which is only logged.
  ctx->Error(Error::New("late failure"));
  // The context counts as done even though the delivery failed, as the log lines checked next
  // show.
  EXPECT_TRUE(ctx->IsDone());
  EXPECT_TRUE(LogHas("error calling processingEnd")) << logs_->Contents();
  EXPECT_TRUE(LogHas("not connected"));
  // The line must carry the job's context as well, since Process gives each job a logger with that
  // field.
  EXPECT_TRUE(LogHas(R"("processing_context":{"process_id":")")) << logs_->Contents();
}

TEST_F(ActorTest, AnAttachedJobEndedAfterItsRequestIsDroppedNotPushed) {
  std::promise<std::shared_ptr<ActorProcessingContext>> kept;
  Subscribe([&kept](std::shared_ptr<ActorProcessingContext> c) {
    kept.set_value(c);
    return Error();
  });
  Outcome out = Call("kept");
  // Process reported SUCCESS by itself because the handler neither ended nor detached the job.
  // That makes the later Error a second ending, unlike in the detached test above.
  ASSERT_EQ(out.states.size(), 1u);
  auto ctx = kept.get_future().get();
  // The request and its stream are gone: nothing may reach them.
  ctx->Error(Error::New("too late"));
  EXPECT_TRUE(LogHas("job ended after its request was answered, without Detach()")) << logs_->Contents();
}

TEST_F(ActorTest, ReadyOnSubscribeAndSurveyLeavingOnUnsubscribe) {
  const std::string id = actor_->ID.String();
  // Both listeners are set up and flushed before the actor subscribes, as an announcement made
  // earlier would be lost.
  auto ready = daemon_->SubscribeSync("vesk.default.sentinel.actorready." + id);
  auto leaving = daemon_->SubscribeSync("vesk.default.sentinel.actorleaving." + id);
  ASSERT_TRUE(ready.ok() && leaving.ok());
  ASSERT_FALSE(daemon_->Flush());

  Gate gate;
  Subscribe([&gate](std::shared_ptr<ActorProcessingContext>) {
    gate.Enter();
    return Error();
  });
  EXPECT_TRUE((*ready)->NextMsg(5s).ok());

  auto survey = [&](bool online) {
    vesk::SurveyRequest s;
    s.set_onlinestatus(online);
    ASSERT_FALSE(daemon_->Publish("vesk.default.sentinel.survey", s.SerializeAsString()));
  };
  // The survey without the online flag goes first. Were it answered too, a second announcement
  // would be left over for the short wait below to find.
  survey(false);
  survey(true);
  EXPECT_TRUE((*ready)->NextMsg(5s).ok());
  // Only the survey asking for the online status was answered.
  EXPECT_FALSE((*ready)->NextMsg(200ms).ok());

  // A running job is finished, not cut, by Unsubscribe.
  auto job = std::async(std::launch::async, [&] { return Call("running"); });
  ASSERT_TRUE(gate.AwaitEntered(1));
  // Runs on its own thread because it waits in ClosePool for the job, which cannot finish until
  // this thread opens the gate.
  auto unsub = std::async(std::launch::async, [&] { return sub_->Unsubscribe(); });
  // Arrives while the job is still blocked, so leaving is announced before the pool is closed.
  EXPECT_TRUE((*leaving)->NextMsg(5s).ok());
  // Has to follow promptly: Unsubscribe gives the running job only 1 s of grace.
  gate.Open();
  EXPECT_FALSE(unsub.get());
  Outcome out = job.get();
  EXPECT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.states.size(), 1u);
  EXPECT_EQ(out.states[0].status(), State::SUCCESS);
  EXPECT_TRUE(LogHas("ActorLeaving called"));
  // Leaves TearDown nothing to unsubscribe.
  sub_.reset();

  // Nobody serves the actor any more.
  Error err = RawCall("process");
  // Either error proves the point: the server may report that nobody listens, or the request may
  // run into its 5 s limit.
  EXPECT_TRUE(err.Is(busrpc::ErrNoResponders) || err.Is(busrpc::ErrTimeout)) << err.message();
}

TEST_F(ActorTest, AConsumerCannotSendButTheCheckNeedsNoBus) {
  auto consumer = MakeActor(vesk::Actor_Kind_CONSUMER);
  auto [status, err] = consumer->SendEnvelope(vesk::ProcessingContext(), "default", vesk::Envelope());
  // ERROR rather than NOSTATUS shows that the actor's kind was tested before the missing client.
  EXPECT_EQ(status, vesk::EnvelopeAck::ERROR);
  EXPECT_EQ(err.message(), "A 'Consumer' actor cannot emit to outputs");
  // Without a client the others fail plainly.
  EXPECT_TRUE(actor_->SendEnvelope(vesk::ProcessingContext(), "default", vesk::Envelope()).second.Is(ErrNotConnected));
  // Closing does not look at the kind, so even the consumer gets as far as the missing client.
  EXPECT_TRUE(consumer->CloseOutput(vesk::ProcessingContext(), "default").second.Is(ErrNotConnected));
  EXPECT_TRUE(actor_->ProcessingSuccess(vesk::ProcessingContext()).Is(ErrNotConnected));
  EXPECT_TRUE(actor_->Subscribe([](std::shared_ptr<ActorProcessingContext>) { return Error(); }).error().Is(ErrNotConnected));
}

TEST(ForgeEnvelope, OneEventWithItsChecksum) {
  // Covers an event with no items, whose checksum is just the starting value, and one with two
  // items of different length.
  for (const std::vector<std::string>& items : {std::vector<std::string>{}, std::vector<std::string>{"a", "bc"}}) {
    vesk::Envelope env = ForgeEnvelopeFromItems("demo.count", items);
    ASSERT_EQ(env.events_size(), 1);
    const vesk::Event& ev = env.events(0);
    auto id = api::UUIDFromBytes(ev.id());
    ASSERT_TRUE(id.ok());
    // The version is in the high half of byte 6, so any value from 0x40 to 0x4f gives 4.
    EXPECT_EQ(id->bytes()[6] >> 4, 4);
    EXPECT_EQ(ev.type(), "demo.count");
    EXPECT_EQ(ev.index(), 1u);
    EXPECT_EQ(ev.itemcount(), items.size());
    // Recomputed from the ID and type in the event, so the check fails if the event was summed
    // with another ID or its items in another order.
    api::Checksum sum = api::EventChecksum(*id, "demo.count");
    for (const auto& it : items) sum = sum.Update(it);
    EXPECT_EQ(ev.checksum(), sum.AsUint32());
    ASSERT_EQ(env.eventids_size(), 1);
    EXPECT_EQ(env.eventids(0), ev.id());
    EXPECT_EQ(env.id().size(), 16u);
    // The envelope needs an ID of its own; reusing the event's would make the two
    // indistinguishable.
    EXPECT_NE(env.id(), ev.id());
    EXPECT_FALSE(env.last());
  }
}

}  // namespace
}  // namespace vesk::client
