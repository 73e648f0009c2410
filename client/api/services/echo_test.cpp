// The generated service code of a small test schema, served and called over
// a real NATS server: dispatch rules, log texts, every method kind,
// publications, subscriptions and the server-side counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "client/api/busrpc/testing_helpers.h"
#include "client/api/services/testdata/echo.services.h"
#include "metrics/text.h"
#include "utils/text.h"

namespace vesk::echotest {
namespace {

using namespace std::chrono_literals;
using busrpc::Msg;
using busrpc::testing::LogCapture;
using utils::Error;

// The service under test. The request text picks the behaviour: for Say, "fail" returns an error,
// "raise" throws and "slow" blocks until the test lets go; other texts are echoed. Its methods run
// on threads other than the test's, so what the test reads back is atomic or guarded by mu.
class Impl : public EchoServer {
 public:
  utils::Result<EchoReply> Say(const utils::Context& ctx, const EchoRequest& request) override {
    if (request.text() == "fail") return Error::New("x");
    if (request.text() == "raise") throw utils::Exception("boom");
    // After the hold the call goes on to the normal reply, so a slow call ends as a success with
    // the text "slow".
    if (request.text() == "slow") HoldSlow();
    EchoReply r;
    r.set_text(request.text());
    // Room and tenant come from the subject and not from the body: "test.pkg.t1.echo.r1.Say" gives
    // tenant "t1" and room "r1".
    r.set_room(busrpc::ServiceParameter(ctx, "room"));
    r.set_tenant(busrpc::PackageParameter(ctx, "tenant"));
    return r;
  }
  utils::Result<EchoReply> Shout(const utils::Context&, const std::string& who, const EchoRequest& request) override {
    EchoReply r;
    r.set_text(request.text());
    r.set_param(who);
    return r;
  }
  utils::Error Watch(const utils::Context&, const EchoRequest& request,
                     const std::function<void(const EchoReply&)>& send) override {
    // Both records go out before the text is checked, so "fail" produces "fail0" and "fail1" and
    // then the error.
    for (int i = 0; i < 2; ++i) {
      EchoReply r;
      r.set_text(request.text() + std::to_string(i));
      send(r);
    }
    if (request.text() == "fail") return Error::New("after two");
    return Error();
  }
  utils::Error Forget(const utils::Context&) override {
    forgets.fetch_add(1);
    return Error();
  }
  void Notify(const utils::Context&, const std::string& who, const EchoRequest& request) override {
    std::lock_guard lk(mu);
    notified.push_back(who + ":" + request.text());
  }

  // "slow" holds its worker from the moment it starts until OpenSlow.
  void HoldSlow() {
    std::unique_lock lk(mu);
    slow_started = true;
    slow_cv.notify_all();
    // Waiting gives up mu, which WaitSlowStarted and OpenSlow need. The condition is checked
    // first, so an OpenSlow that came earlier is not lost and the call passes straight through.
    slow_cv.wait(lk, [&] { return slow_open; });
  }
  // Returns false after 10 s, so a call that never reaches the service fails the test instead of
  // hanging it.
  bool WaitSlowStarted() {
    std::unique_lock lk(mu);
    return slow_cv.wait_for(lk, 10s, [&] { return slow_started; });
  }
  // The gate stays open for the rest of this Impl's life, and a second call changes nothing; the
  // busy pool test opens it once itself and once more on leaving.
  void OpenSlow() {
    std::lock_guard lk(mu);
    slow_open = true;
    slow_cv.notify_all();
  }

  std::atomic<int> forgets{0};
  std::mutex mu;
  std::vector<std::string> notified;
  std::condition_variable slow_cv;
  bool slow_started = false;
  bool slow_open = false;
};

// Serves a fresh Impl on a connection of its own for each test, and prepares a client for tenant
// "t1" and room "r1". A test that wants another handler resets subscription first.
class EchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nc = busrpc::testing::Connect();
    impl = std::make_shared<Impl>();
    handler = std::make_shared<EchoHandler>(utils::Context::Background(), nc, impl);
    // The callback keeps its own share of the handler, so the handler lives at least as long as
    // the callback does.
    auto sub = nc->Subscribe(handler->Subject(), [h = handler](Msg m) { h->Handler(m); });
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    subscription = std::move(sub).value();
    // Makes the subscription known to the NATS server before a test sends its first call.
    ASSERT_FALSE(nc->Flush());
    client.nc = nc;
    // The tenant is already part of the package subject here, in the place where the handler's
    // subject has its first wildcard.
    client.PkgSubject = "test.pkg.t1";
    client.SvcParamroom = "r1";
  }
  // A test may have reset the subscription itself; resetting it again does nothing.
  void TearDown() override { subscription.reset(); }

  // Sends a raw request and expects no answer within a short while.
  void ExpectNoAnswer(const std::string& subject, std::string_view payload = "") {
    // Waits out the full 300 ms whenever the expectation holds. Callers rely on this pause when
    // they look at logs and counts right afterwards.
    auto r = nc->Request(subject, payload, 300ms);
    ASSERT_FALSE(r.ok()) << "answered: " << r->data;
    EXPECT_TRUE(r.error().Is(busrpc::ErrTimeout)) << r.error().message();
  }

  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<Impl> impl;
  std::shared_ptr<EchoHandler> handler;
  std::unique_ptr<busrpc::Subscription> subscription;
  EchoClient client;
};

// Reads a count shared by the whole process, so tests compare it with a value taken before their
// own call.
double Requests(std::string_view method, std::string_view encoding, std::string_view result) {
  return EchoMetrics().serverRequests->WithLabelValues(method, encoding, result).Value();
}

// The server counts a request after its answer went out, so the caller may
// see the answer first: waits (up to 5 s) until the count reaches `want`.
double RequestsReaching(std::string_view method, std::string_view encoding, std::string_view result, double want) {
  // Stops at the first reading that is high enough and returns a new one, so the caller's equality
  // check also notices a count that went too far.
  for (int i = 0; i < 500 && Requests(method, encoding, result) < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Requests(method, encoding, result);
}

TEST_F(EchoTest, HandlerSubjectHasAWildcardPerParameter) {
  EXPECT_EQ(handler->Subject(), "test.pkg.*.echo.*.>");
  // No service object is needed, since only the subject is asked for and nothing is dispatched.
  BellHandler bell(utils::Context::Background(), nc, nullptr);
  EXPECT_EQ(bell.Subject(), "test.pkg.*.bell.tower.>");
  // A handler built on a context starts with protobuf as its one publication encoding; one built
  // on a worker pool starts with none.
  EXPECT_EQ(handler->Encodings(), std::vector<std::string>{"protobuf"});
}

TEST_F(EchoTest, UnaryCallInBothEncodingsCarriesTheSubjectParameters) {
  for (std::string enc : {"protobuf", "json"}) {
    client.Encoding = enc;
    EchoRequest req;
    req.set_text("hi");
    double before = Requests("Say", enc, "success");
    auto r = client.Say(req);
    ASSERT_TRUE(r.ok()) << enc << ": " << r.error().message();
    EXPECT_EQ(r->text(), "hi");
    EXPECT_EQ(r->room(), "r1");
    EXPECT_EQ(r->tenant(), "t1");
    EXPECT_EQ(RequestsReaching("Say", enc, "success", before + 1), before + 1) << enc;
    // Only a lower bound, because other tests of this process also add to the client's count for
    // Say.
    EXPECT_EQ(EchoMetrics().clientCalls->WithLabelValues("Say", enc, "success").Value() >= 1, true);
  }
}

TEST_F(EchoTest, MethodTokenFromOptionAndMethodParameter) {
  EchoRequest req;
  req.set_text("loud");
  auto r = client.Shout("bob", req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->param(), "bob");

  // The option's token is the only one: the schema name is unknown.
  LogCapture logs;
  // Shout is served under the token "yell", so its schema name in a subject is treated like any
  // unknown name.
  ExpectNoAnswer("test.pkg.t1.echo.r1.Shout.bob");
  EXPECT_TRUE(logs.Has("EchoHandler: unknown name \"Shout\""));
}

TEST_F(EchoTest, ParametersThatAreNotOneTokenAreRefusedBeforeSending) {
  double before = EchoMetrics().clientCalls->WithLabelValues("Shout", "protobuf", "call_fail").Value();
  // Each text is unusable as one subject token: a dot splits it, "*" and ">" are wildcards, one is
  // empty and one holds a space.
  for (std::string bad : {"a.b", "*", ">", "", "a b"}) {
    auto r = client.Shout(bad, EchoRequest());
    ASSERT_FALSE(r.ok()) << utils::Quote(bad);
    EXPECT_NE(r.error().message().find("invalid subject parameter"), std::string::npos) << r.error().message();
  }
  // Refused calls are still counted, as call_fail, once for each of the five texts.
  EXPECT_EQ(EchoMetrics().clientCalls->WithLabelValues("Shout", "protobuf", "call_fail").Value(), before + 5);
}

TEST_F(EchoTest, VoidRequestAndReply) {
  EXPECT_FALSE(client.Forget());
  client.Encoding = "json";
  EXPECT_FALSE(client.Forget());
  EXPECT_EQ(impl->forgets.load(), 2);

  // A body that does not decode as the empty record is refused.
  auto r = nc->Request("test.pkg.t1.echo.r1.Forget.json", "{\"x\":1}", 2s);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->data.find("bad request received: "), std::string::npos) << r->data;
  // Still 2, so the refused body never reached the service.
  EXPECT_EQ(impl->forgets.load(), 2);
}

TEST_F(EchoTest, ReturnedAndRaisedFailures) {
  EchoRequest req;
  req.set_text("fail");
  // A returned error and a thrown exception fall under the same result, so the two calls below
  // must raise this one count by 2.
  double before = Requests("Say", "protobuf", "handler_fail");
  auto r = client.Say(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CLIENT error: x");
  req.set_text("raise");
  r = client.Say(req);
  ASSERT_FALSE(r.ok());
  // The prefix tells the two apart for the caller: a returned error arrives as "CLIENT error", a
  // thrown exception as "SERVER error".
  EXPECT_EQ(r.error().message(), "SERVER error: boom");
  EXPECT_EQ(RequestsReaching("Say", "protobuf", "handler_fail", before + 2), before + 2);
  // Still serving.
  req.set_text("ok");
  EXPECT_TRUE(client.Say(req).ok());
}

TEST_F(EchoTest, StreamedCallLendsOneRecordToTheCallback) {
  EchoRequest req;
  req.set_text("w");
  std::vector<std::string> texts;
  // Keeps addresses, not contents: two callbacks with one address show that the stub reuses its
  // record, so texts has to copy the string.
  std::set<const EchoReply*> records;
  auto err = client.Watch(utils::Context::Background(), req, [&](const utils::Context&, const EchoReply& r) {
    texts.push_back(r.text());
    records.insert(&r);
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(texts, (std::vector<std::string>{"w0", "w1"}));
  EXPECT_EQ(records.size(), 1u);

  // A failure after two records: the callback ran twice, the failure is the
  // result, and the call still counts as a success on the client.
  double before = EchoMetrics().clientCalls->WithLabelValues("Watch", "protobuf", "success").Value();
  texts.clear();
  req.set_text("fail");
  err = client.Watch(utils::Context::Background(), req,
                     [&](const utils::Context&, const EchoReply& r) { texts.push_back(r.text()); });
  EXPECT_EQ(err.message(), "CLIENT error: after two");
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(EchoMetrics().clientCalls->WithLabelValues("Watch", "protobuf", "success").Value(), before + 1);
}

TEST_F(EchoTest, StreamThatCannotOpenCountsAsError) {
  EchoClient lost = client;
  // Changes a copy, so the fixture's own client keeps its connection.
  lost.nc = nullptr;
  // A stream that never opened is counted as "error", apart from the "call_fail" that refused
  // parameters give.
  double before = EchoMetrics().clientCalls->WithLabelValues("Watch", "protobuf", "error").Value();
  bool called = false;
  auto err = lost.Watch(utils::Context::Background(), EchoRequest(), [&](auto&, auto&) { called = true; });
  EXPECT_TRUE(err);
  EXPECT_FALSE(called);
  EXPECT_EQ(EchoMetrics().clientCalls->WithLabelValues("Watch", "protobuf", "error").Value(), before + 1);
}

TEST_F(EchoTest, PublishedWithoutReply) {
  EchoRequest req;
  req.set_text("n");
  double before = Requests("Notify", "protobuf", "success");
  EXPECT_FALSE(client.Notify("ann", req));
  // Notify returns without waiting for the service, so the test polls for up to 1 s until the
  // server has counted the message.
  for (int i = 0; i < 100 && Requests("Notify", "protobuf", "success") == before; ++i) std::this_thread::sleep_for(10ms);
  {
    // The service appends to this list on another thread; the block ends the lock before the test
    // goes on.
    std::lock_guard lk(impl->mu);
    EXPECT_EQ(impl->notified, std::vector<std::string>{"ann:n"});
  }
  // Having no reply address is not a failed reply for this kind of method. The broken message
  // below is sent in json, apart from this protobuf count.
  EXPECT_EQ(Requests("Notify", "protobuf", "sendreply_fail"), 0);

  // A body that does not decode: its error reply has nowhere to go.
  LogCapture logs;
  ASSERT_FALSE(nc->Publish("test.pkg.t1.echo.r1.Notify.ann.json", "{nope"));
  ASSERT_FALSE(nc->Flush());
  // Waits for the line about the failed publish; the decoding failure that led to it is expected
  // to be in the log by then.
  for (int i = 0; i < 100 && !logs.Has("Echo handler failed to publish"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.Has("NotifyHandler: Notify request unmarshal failed: "));
  EXPECT_TRUE(logs.Has("EchoHandler: Echo handler failed to publish the response: "));
}

// The dispatch rules and their log texts, on messages sent by hand.
TEST_F(EchoTest, DispatchFailuresAndTheirLogTexts) {
  struct Case {
    std::string subject;
    std::string payload;
    std::vector<std::string> lines;  // exact log texts, in this order among the lines
  };
  // The tail is what follows the method token. Say takes no parameter, so it allows nothing or an
  // encoding: "json.x" has 2 parts and is refused. Shout needs one parameter and may add an
  // encoding, so it allows 1 or 2 parts and gets 0. The lower-case "say" shows that names are
  // matched by case.
  std::vector<Case> cases = {
      {"test.pkg.t1.echo.r1.say", "",
       {"EchoHandler: unknown name \"say\"",
        "EchoHandler: Echo handler failed to publish the response: Invalid encoding: "}},
      {"test.pkg.t1.echo.r1.Say.json.x", "",
       {"SayHanlder: Say subject parsing failed: Invalid subject tail length. Expects 0 or 1 parts, got 2"}},
      {"test.pkg.t1.echo.r1.yell", "",
       {"ShoutHanlder: Shout subject parsing failed: Invalid subject tail length. Expects 1 or 2 parts, got 0"}},
      {"test.pkg.t1.echo.r1.Say.xml", "", {"SayHandler: Say request unmarshal failed: Invalid encoding: xml"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    ExpectNoAnswer(c.subject, c.payload);
    std::vector<std::string> got;
    // Drops the first 20 characters of a line, which come before the text that the cases spell
    // out.
    for (const auto& l : logs.Lines()) got.push_back(l.size() > 20 ? l.substr(20) : l);
    size_t next = 0;
    for (const auto& g : got) {
      // Moves on only when the next expected text appears, so other lines may stand between them,
      // but their order must hold.
      if (next < c.lines.size() && g == c.lines[next]) ++next;
    }
    // next equals the number of expected lines only if all were found; otherwise it points at the
    // first missing one, which the message prints.
    EXPECT_EQ(next, c.lines.size()) << c.subject << ": missing " << (next < c.lines.size() ? c.lines[next] : "")
                                    << "\nin " << utils::FormatList(got);
  }
}

TEST_F(EchoTest, UnknownNameIsCountedUnderTheServiceWithNoEncoding) {
  // One unknown name raises two counts: name_fail under the service name "Echo", and handler_fail
  // under the unknown token itself, both with an empty encoding.
  double name_fail = Requests("Echo", "", "name_fail");
  double handler_fail = Requests("say", "", "handler_fail");
  ExpectNoAnswer("test.pkg.t1.echo.r1.say");
  EXPECT_EQ(Requests("Echo", "", "name_fail"), name_fail + 1);
  EXPECT_EQ(Requests("say", "", "handler_fail"), handler_fail + 1);
}

TEST_F(EchoTest, UndecodablePayloadIsAnsweredAndCountedUnderTheSchemaName) {
  double before = Requests("Say", "json", "unmarshal_fail");
  // The JSON is well formed, but it has a field that the record does not declare, and that alone
  // makes the decoding fail.
  auto r = nc->Request("test.pkg.t1.echo.r1.Say.json", R"({"text":"a","undeclared":1})", 2s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->data.find("bad request received: "), std::string::npos) << r->data;
  EXPECT_EQ(Requests("Say", "json", "unmarshal_fail"), before + 1);
}

TEST_F(EchoTest, ServiceSubjectThatDoesNotParseIsDroppedWithALogLine) {
  LogCapture logs;
  Msg m;
  // The service token is "other" where "echo" belongs. The fixture's subscription would not match
  // this subject, so the handler is called directly.
  m.subject = "test.pkg.t1.other.r1.Say";
  // A reply address is given, so the drop cannot be put down to having nowhere to answer.
  m.reply = "_INBOX.nobody";
  handler->Handler(m);
  // Repeats the parse with one package and one service parameter, tenant and room, to get the
  // reason that the log line must end with.
  auto why = busrpc::ParseMethodSubject("test.pkg", 1, "echo", 1, m.subject);
  ASSERT_FALSE(why.ok());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].substr(20), "EchoHanlder: Echo subject parsing failed: " + why.error().message());
}

TEST_F(EchoTest, OwnPublicationsReachingTheHandlerAreDroppedSilently) {
  std::string before;
  ASSERT_FALSE(metrics::GatherText(*metrics::DefaultRegistry(), before));
  LogCapture logs;
  // Ticks is a method that the service publishes, yet its subject fits the handler's own wildcard
  // subject, so such messages do arrive there.
  ExpectNoAnswer("test.pkg.t1.echo.r1.Ticks.w");
  ExpectNoAnswer("test.pkg.t1.echo.r1.Ticks.w.json");
  // The message after the check is evaluated only when the check fails, so the first line is read
  // only if there is one.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines()[0];
  std::string after;
  ASSERT_FALSE(metrics::GatherText(*metrics::DefaultRegistry(), after));
  // Even a series with the value 0 would show up here, so the handler must not have touched a
  // count for Ticks.
  EXPECT_EQ(after.find("method=\"Ticks\""), std::string::npos);
}

TEST_F(EchoTest, PublishGoesOutOnceInEachEncodingInOrder) {
  // The ">" needs at least one more token and sees both encodings, while the second subscription
  // gets only the subject without an encoding token, which is protobuf.
  auto raw = nc->SubscribeSync("test.pkg.echo.Ticks.>");
  ASSERT_TRUE(raw.ok());
  auto plain = nc->SubscribeSync("test.pkg.echo.Ticks.w");
  ASSERT_TRUE(plain.ok());
  handler->SetEncodings({"protobuf", "json"});
  EchoReply rec;
  rec.set_text("tick");
  ASSERT_FALSE(handler->TicksPublish("w", rec));
  auto first = (*plain)->NextMsg(2s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->subject, "test.pkg.echo.Ticks.w");
  EXPECT_EQ(first->data, rec.SerializeAsString());
  auto same = (*raw)->NextMsg(2s);
  ASSERT_TRUE(same.ok());
  // The same publication as seen by the wide subscription. It comes before the json one, in the
  // order given to SetEncodings.
  EXPECT_EQ(same->subject, "test.pkg.echo.Ticks.w");
  auto second = (*raw)->NextMsg(2s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->subject, "test.pkg.echo.Ticks.w.json");
  EXPECT_EQ(second->data, R"({"text":"tick"})");

  // With no encodings a publication succeeds and sends nothing. The earlier protobuf message was
  // already taken, so the next read has to time out.
  handler->SetEncodings({});
  ASSERT_FALSE(handler->TicksPublish("w", rec));
  EXPECT_FALSE((*plain)->NextMsg(200ms).ok());
}

TEST_F(EchoTest, SubscriptionsOfEachForm) {
  // Both encodings are needed, because the subscriptions below are made in one or the other.
  handler->SetEncodings({"protobuf", "json"});
  EchoClient sub_client = client;
  // The handler publishes without tenant and room, as in "test.pkg.echo.Ticks.w", so the
  // subscriber's package subject leaves out "t1".
  sub_client.PkgSubject = "test.pkg";
  EXPECT_EQ(sub_client.TicksSubject("w"), "test.pkg.echo.Ticks.w");
  sub_client.Encoding = "json";
  EXPECT_EQ(sub_client.TicksSubject("*"), "test.pkg.echo.Ticks.*.json");

  auto json_sync = sub_client.TicksSubscribeSync("*");
  ASSERT_TRUE(json_sync.ok()) << json_sync.error().message();
  sub_client.Encoding = "protobuf";
  auto pb_sync = sub_client.TicksSubscribeSync("w");
  ASSERT_TRUE(pb_sync.ok());
  std::promise<std::string> got_async;
  // A second publication follows, and setting a promise twice throws, so only the first record
  // sets it. The flag is shared because a once_flag cannot be copied, while a callback kept in a
  // std::function must be copyable.
  auto async = sub_client.TicksSubscribe("w", [&, once = std::make_shared<std::once_flag>()](EchoReply r) {
    std::call_once(*once, [&] { got_async.set_value(r.text()); });
  });
  ASSERT_TRUE(async.ok());
  auto chan = sub_client.TicksSubscribeChan("w");
  ASSERT_TRUE(chan.ok());
  // Changing the stub afterwards changes nothing for subscriptions made.
  sub_client.Encoding = "json";
  // All four subscriptions must be known to the NATS server before the single publication below,
  // or one of them could miss it.
  ASSERT_FALSE(nc->Flush());

  EchoReply rec;
  rec.set_text("t1");
  ASSERT_FALSE(handler->TicksPublish("w", rec));

  auto j = json_sync->Next(2s);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(j->text(), "t1");
  EXPECT_EQ(json_sync->encoding, "json");
  auto p = pb_sync->Next(2s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->text(), "t1");
  auto fut = got_async.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "t1");
  auto c = chan->chan->TakeFor(2s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->text(), "t1");

  // A second publication waits in the channel form until it is taken;
  // ending the subscription releases it.
  ASSERT_FALSE(handler->TicksPublish("w", rec));
  // Gives the second record time to reach the channel and block there before the subscription is
  // ended.
  std::this_thread::sleep_for(50ms);
  chan->Unsubscribe();
}

TEST_F(EchoTest, AsynchronousSubscriptionLogsWhatDoesNotDecode) {
  EchoClient sub_client = client;
  sub_client.PkgSubject = "test.pkg";
  sub_client.Encoding = "json";
  // Atomic because the callback does not run on the test's thread.
  std::atomic<int> delivered{0};
  auto async = sub_client.TicksSubscribe("w", [&](EchoReply) { delivered++; });
  ASSERT_TRUE(async.ok());
  ASSERT_FALSE(nc->Flush());
  LogCapture logs;
  ASSERT_FALSE(nc->Publish("test.pkg.echo.Ticks.w.json", "not json"));
  ASSERT_FALSE(nc->Flush());
  // Waits up to 1 s for the log line; the check after the loop decides.
  for (int i = 0; i < 100 && !logs.Has("EchoClient.TicksSubscribe: Error decoding, "); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.Has("EchoClient.TicksSubscribe: Error decoding, "));
  // The log line is already there, so the message has been handled, and the callback was not given
  // an empty or partial record.
  EXPECT_EQ(delivered.load(), 0);
}

TEST_F(EchoTest, WorkerPoolHandlerServesThroughThePool) {
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  std::shared_ptr<busrpc::RPCWorkerPool> pool = busrpc::NewRPCWorkerPool(ctx, 1, 0, 200ms);
  auto pooled = std::make_shared<EchoHandler>(pool, nc, impl);
  EXPECT_TRUE(pooled->Encodings().empty());
  // The fixture's handler listens on the same subject and would answer too, so the reply might not
  // come from the pool.
  subscription.reset();
  auto sub = nc->Subscribe(pooled->Subject(), [pooled](Msg m) { pooled->Handler(m); });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(nc->Flush());
  EchoRequest req;
  req.set_text("pooled");
  auto r = client.Say(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text(), "pooled");
  // Resets the subscription held inside the result, so that the pool gets no new messages while it
  // closes.
  sub->reset();
  pool->ClosePool(0s);
  cancel();
}

TEST_F(EchoTest, RefusalOfABusyPoolLeavesNoTraceInTheMetrics) {
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  // One worker and no pending room, so a single held call is enough to make the pool refuse the
  // next.
  std::shared_ptr<busrpc::RPCWorkerPool> pool = busrpc::NewRPCWorkerPool(ctx, 1, 0, 100ms);
  auto pooled = std::make_shared<EchoHandler>(pool, nc, impl);
  subscription.reset();
  auto sub = nc->Subscribe(pooled->Subject(), [pooled](Msg m) { pooled->Handler(m); });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(nc->Flush());
  client.Encoding = "json";  // counts of this test only
  double success = Requests("Say", "json", "success");
  double failed = Requests("Say", "json", "handler_fail");
  EchoRequest slow;
  slow.set_text("slow");
  // Say returns only when the answer is there, so the held call needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return client.Say(slow); });
  // Declared after the call, so the worker is let go before the call is waited for.
  struct OpenAtExit {
    Impl& impl;
    // A future from std::async waits for its call when it is destroyed, and locals go in reverse
    // order. If a check below leaves the test early, this opens the gate first and that wait can
    // end.
    ~OpenAtExit() { impl.OpenSlow(); }
  } open_at_exit{*impl};
  // Without this the second call could reach the free worker first, and the slow one would be
  // refused instead.
  ASSERT_TRUE(impl->WaitSlowStarted());
  auto refused = client.Say(EchoRequest());
  ASSERT_FALSE(refused.ok());
  // Gives null for an error that is not an RPC error, so the type is read only after the check.
  const auto* e = busrpc::AsRPCError(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().message();
  EXPECT_EQ(e->type(), ::busrpc::Error::SERVERTOOBUSY);
  impl->OpenSlow();
  EXPECT_TRUE(first.get().ok());
  // Once the held call has been counted, a count for the refused one would be there as well, so
  // the two checks below follow this wait.
  EXPECT_EQ(RequestsReaching("Say", "json", "success", success + 1), success + 1);
  EXPECT_EQ(Requests("Say", "json", "handler_fail"), failed);
  EXPECT_EQ(Requests("Say", "json", "sendreply_fail"), 0);
  sub->reset();
  pool->ClosePool(0s);
  cancel();
}

// Pins the order of the method table, which dispatch refers to by index: 1 is Shout with its token
// "yell", 2 Watch, 3 Forget, 4 Notify and 5 Ticks.
TEST(EchoInfo, DescribesEveryMethod) {
  const auto& info = EchoInfo();
  EXPECT_EQ(info.name, "Echo");
  EXPECT_EQ(info.package_params, std::vector<std::string>{"tenant"});
  // Stops the test if the count differs, because the entries below are read by index.
  ASSERT_EQ(info.methods.size(), 6u);
  EXPECT_EQ(info.methods[1].token, "yell");
  EXPECT_EQ(info.methods[2].kind, servicekit::MethodKind::kStreamed);
  EXPECT_TRUE(info.methods[3].void_request);
  EXPECT_TRUE(info.methods[3].void_reply);
  EXPECT_EQ(info.methods[4].kind, servicekit::MethodKind::kNoReply);
  EXPECT_EQ(info.methods[5].kind, servicekit::MethodKind::kPublish);
}

}  // namespace
}  // namespace vesk::echotest
