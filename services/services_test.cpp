/*
 * Tests the service framework in two halves. The first drives a Manager with fake services that
 * write their starts and stops to a shared Journal, so order and error handling can be checked
 * without a bus. The second runs a BaseService against a NATS server: the fixture opens a
 * connection, a log buffer and a new subject for each test, and the tests start a service,
 * subscribe handlers and publish, then watch Ctx, Tasks and the log. Handlers run on other
 * threads, so shared counters are atomic and results are polled with Eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/test_nats_server.h"
#include "services/base_service.h"
#include "services/manager.h"

namespace vesk::services {
namespace {

using namespace std::chrono_literals;
using utils::Error;

// ---- Manager, with services that only record what happens to them.

struct Journal {
  // Guards lines inside Add; the tests read lines directly, once Startup and Shutdown have
  // returned.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// Journals the call first and then returns the error given at construction, so a start or stop
// that fails still shows up in the order. Both errors default to success.
class FakeService : public Service {
 public:
  FakeService(std::string name, Journal& j, Error start_err = {}, Error stop_err = {})
      : name_(std::move(name)), j_(j), start_err_(std::move(start_err)), stop_err_(std::move(stop_err)) {}
  std::string GetName() const override { return name_; }
  Error Startup() override {
    j_.Add("start " + name_);
    return start_err_;
  }
  Error Shutdown() override {
    j_.Add("stop " + name_);
    return stop_err_;
  }

 private:
  std::string name_;
  // Borrowed, so the Journal has to outlive the service; the tests declare it before the Manager
  // that holds the services.
  Journal& j_;
  Error start_err_, stop_err_;
};

TEST(Manager, StartsInOrderAndStopsInReverse) {
  Journal j;
  auto buf = std::make_shared<logger::BufferWriter>();
  Manager m{logger::BaseLogger(buf)};
  // Two distinct errors let Is tell which one comes back. In time c fails first, because stopping
  // begins with the service started last.
  const Error e1 = Error::New("first failure"), e3 = Error::New("third failure");
  m.Add(std::make_shared<FakeService>("a", j, Error(), e1));
  m.Add(std::make_shared<FakeService>("b", j));
  m.Add(std::make_shared<FakeService>("c", j, Error(), e3));
  ASSERT_TRUE(m.Startup().ok());
  // The list of running services begins with the latest started, the same end from which Shutdown
  // begins.
  EXPECT_EQ(m.Running().front()->GetName(), "c");
  Error err = m.Shutdown();
  EXPECT_EQ(j.lines, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
  // Every service stopped; the earlier-started failure is the one returned.
  EXPECT_TRUE(err.Is(e1));
  // The returned error is checked for a's failure only; the failure of c is looked for in the log.
  EXPECT_NE(buf->Contents().find("\"service\":\"c\""), std::string::npos);
  EXPECT_NE(buf->Contents().find("error shutting down service"), std::string::npos);
  EXPECT_NE(buf->Contents().find("Start service a"), std::string::npos);
  // Nothing is left running: a second shutdown does nothing.
  EXPECT_TRUE(m.Shutdown().ok());
  // Three starts and three stops make six lines; a repeated stop would add a seventh.
  EXPECT_EQ(j.lines.size(), 6u);
}

TEST(Manager, AFailingStartStopsTheSequence) {
  Journal j;
  Manager m{logger::BaseLogger()};
  const Error boom = Error::New("boom");
  m.Add(std::make_shared<FakeService>("a", j));
  m.Add(std::make_shared<FakeService>("b", j, boom));
  m.Add(std::make_shared<FakeService>("c", j));
  Error err = m.Startup();
  // The manager puts the service name in front of the text, yet Is still finds the original error
  // underneath.
  EXPECT_EQ(err.message(), "could not start service b: boom");
  EXPECT_TRUE(err.Is(boom));
  // The journal has "start b" because the fake records before it fails, but b does not count as
  // running. Only a is left, so Shutdown stops a alone, and c was never started.
  ASSERT_EQ(m.Running().size(), 1u);
  EXPECT_TRUE(m.Shutdown().ok());
  EXPECT_EQ(j.lines, (std::vector<std::string>{"start a", "start b", "stop a"}));
}

// ---- BaseService on a real NATS server.

class FuncHandler : public RPCHandler {
 public:
  // Turns a lambda into an RPCHandler, so each test can spell out what a message does. The lambdas
  // capture locals of the test by reference, which must therefore live as long as messages can
  // arrive.
  FuncHandler(std::string subject, std::function<void(busrpc::Msg)> fn)
      : subject_(std::move(subject)), fn_(std::move(fn)) {}
  void Handler(busrpc::Msg m) override { fn_(std::move(m)); }
  std::string Subject() const override { return subject_; }

 private:
  std::string subject_;
  std::function<void(busrpc::Msg)> fn_;
};

// Hands the root context, the fixed name "test" and the options to NewBaseService and builds its
// base from the result. The log checks look for that name in the "service" field.
class TestService : public BaseService {
 public:
  TestService(utils::Context root, Options o) : BaseService(NewBaseService(std::move(root), "test", std::move(o))) {}
};

// gtest builds a new fixture for each test, so the connection, log and subject are not carried
// over from one test to the next. Services made within one test share conn_ and log_.
class BaseServiceTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use conn_ without
  // checking it.
  void SetUp() override {
    busrpc::ConnectOptions o;
    o.url = busrpc::testing::TestNatsServer::Shared().Url();
    auto c = busrpc::NatsConn::Connect(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_ = *c;
    log_ = std::make_shared<logger::BufferWriter>();
    // The server is shared between tests; a new token in the subject keeps one test's messages
    // away from another's subscriptions.
    subject_ = "vesk.test." + busrpc::NewInboxToken();
  }
  Options Opts(std::chrono::nanoseconds timeout) {
    Options o;
    o.Conn = conn_;
    o.Logger = logger::BaseLogger(log_);
    o.ShutdownTimeout = timeout;
    return o;
  }
  // On return the server has the message, but the handler may not have run yet, which is why
  // callers poll or sleep afterwards. A failed ASSERT leaves only this helper: the test is marked
  // failed and goes on.
  void Publish(const std::string& subject) {
    ASSERT_TRUE(conn_->Publish(subject, "x").ok());
    ASSERT_TRUE(conn_->Flush().ok());
  }
  // Checks first and then sleeps, so a condition that already holds costs nothing. 500 rounds of
  // 10 ms give up after about 5 seconds.
  static bool Eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::shared_ptr<busrpc::NatsConn> conn_;
  std::shared_ptr<logger::BufferWriter> log_;
  std::string subject_;
};

TEST_F(BaseServiceTest, DefaultsAndShutdownWithoutTasks) {
  TestService s(utils::Context::Background(), Opts(0ns));
  EXPECT_EQ(s.ShutdownTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(s.GetName(), "test");
  ASSERT_TRUE(s.Startup().ok());
  ASSERT_TRUE(s.SubscribeAll({}).ok());
  EXPECT_FALSE(s.Ctx.Done());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.Shutdown().ok());
  // Far below the 5 second default: with no task running, Shutdown must not sit out the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(s.Ctx.Done());
  // A second shutdown succeeds and changes nothing.
  EXPECT_TRUE(s.Shutdown().ok());
}

// The service's connection leaves its writes to the client library's
// flusher, which waits a while for more; a caller that writes at once asks
// as soon as the subscriptions are made.
TEST_F(BaseServiceTest, SubscriptionsAreServedOnceMade) {
  busrpc::ConnectOptions o;
  o.url = busrpc::testing::TestNatsServer::Shared().Url();
  o.send_asap = true;
  auto caller = busrpc::NatsConn::Connect(o);
  ASSERT_TRUE(caller.ok()) << caller.error().message();
  // The order under test is a race that a single pass could win by luck, so it is run five times,
  // each with its own service and subject.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    TestService s(utils::Context::Background(), Opts(0ns));
    ASSERT_TRUE(s.Startup().ok());
    const std::string subject = subject_ + "." + std::to_string(i);
    auto h = std::make_shared<FuncHandler>(subject, [&](busrpc::Msg m) {
      ::busrpc::Void v;
      // An empty Void is answer enough: it lets Request return before its 5 seconds are over.
      busrpc::PublishReply(&v, nullptr, *conn_, m.reply, "protobuf");
    });
    ASSERT_TRUE(s.SubscribeAll({s.HandlerQueueSubscribe(h, "q")}).ok());
    auto r = (*caller)->Request(subject, "x", 5s);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(s.Shutdown().ok());
  }
}

TEST_F(BaseServiceTest, ShutdownWaitsForARunningHandlerAndCancelsAtTheTimeOut) {
  TestService s(utils::Context::Background(), Opts(300ms));
  // Keeps the handler inside its call until the test sets the promise, so the test decides when
  // the running task ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> saw_cancel{false};
  std::atomic<int> calls{0};
  ASSERT_TRUE(s.Startup().ok());
  auto h = std::make_shared<FuncHandler>(subject_, [&](busrpc::Msg) {
    calls++;
    released.wait();
    // Read only after the release, which comes after the cancellation was observed; true shows
    // that the handler outlived it.
    saw_cancel = s.Ctx.Done();
  });
  ASSERT_TRUE(s.SubscribeAll({s.HandlerQueueSubscribe(h, "test")}).ok());
  Publish(subject_);
  // The handler has to be counted before Shutdown begins; otherwise there might be no running task
  // to wait for.
  ASSERT_TRUE(Eventually([&] { return s.Tasks.Count() == 1; }));

  // Shutdown blocks until the handler returns, and this test is what releases the handler, so it
  // needs a thread of its own.
  auto done = std::async(std::launch::async, [&] { return s.Shutdown(); });
  // Cancelled at the time-out while the handler still runs...
  EXPECT_TRUE(s.Ctx.WaitFor(3s));
  // Another 200 ms without a return shows that cancelling the context does not by itself end the
  // wait.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  // ...and Shutdown returns only once the handler has returned.
  release.set_value();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(s.Tasks.Count(), 0);
  // Unsubscribed: no new message reaches the service.
  Publish(subject_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(BaseServiceTest, ATaskEndingInTimeIsNotCancelledEarly) {
  TestService s(utils::Context::Background(), Opts(5s));
  // Starts as true, so the test also fails if the handler never writes it.
  std::atomic<bool> cancelled_inside{true};
  ASSERT_TRUE(s.Startup().ok());
  auto h = std::make_shared<FuncHandler>(subject_, [&](busrpc::Msg) {
    std::this_thread::sleep_for(200ms);
    cancelled_inside = s.Ctx.Done();
  });
  ASSERT_TRUE(s.SubscribeAll({s.HandlerQueueSubscribe(h, "test")}).ok());
  Publish(subject_);
  ASSERT_TRUE(Eventually([&] { return s.Tasks.Count() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.Shutdown().ok());
  // The task needs 200 ms and the time-out is 5 s; ending within 3 s shows that Shutdown goes on
  // when the task ends, not when the time is up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(cancelled_inside);
  EXPECT_TRUE(s.Ctx.Done());
}

TEST_F(BaseServiceTest, AFailedSubscriptionKeepsTheEarlierOnesForShutdown) {
  TestService s(utils::Context::Background(), Opts(1s));
  std::atomic<int> calls{0};
  ASSERT_TRUE(s.Startup().ok());
  auto count = [&](busrpc::Msg) { calls++; };
  auto a = std::make_shared<FuncHandler>(subject_ + ".a", count);
  auto b = std::make_shared<FuncHandler>(subject_ + ".b", count);
  // The empty subject is what makes the third of the four subscriptions fail.
  auto bad = std::make_shared<FuncHandler>("", count);
  auto d = std::make_shared<FuncHandler>(subject_ + ".d", count);
  Error err = s.SubscribeAll({s.HandlerQueueSubscribe(a, "q"), s.HandlerQueueSubscribe(b, "q"),
                              s.HandlerQueueSubscribe(bad, "q"), s.HandlerQueueSubscribe(d, "q")});
  EXPECT_FALSE(err.ok());
  // a and b are kept, and d, listed after the failing one, is not subscribed: 2 and not 3.
  EXPECT_EQ(s.SubscriptionCount(), 2u);
  Publish(subject_ + ".a");
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  EXPECT_TRUE(s.Shutdown().ok());
  EXPECT_EQ(s.SubscriptionCount(), 0u);
  // Neither b, subscribed until the shutdown, nor d, never subscribed, may raise the count from 1.
  Publish(subject_ + ".b");
  Publish(subject_ + ".d");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(BaseServiceTest, AHandlerThatThrowsStillLowersTheCount) {
  TestService s(utils::Context::Background(), Opts(1s));
  std::atomic<int> calls{0};
  ASSERT_TRUE(s.Startup().ok());
  auto h = std::make_shared<FuncHandler>(subject_, [&](busrpc::Msg) {
    calls++;
    throw std::runtime_error("handler broke");
  });
  ASSERT_TRUE(s.SubscribeAll({s.HandlerQueueSubscribe(h, "q")}).ok());
  Publish(subject_);
  Publish(subject_);
  // The second call shows that an exception from the first does not stop the delivery.
  ASSERT_TRUE(Eventually([&] { return calls == 2; }));
  // A count left above zero would stand for a task that no longer exists, and a Shutdown waiting
  // for running tasks would wait for it.
  ASSERT_TRUE(Eventually([&] { return s.Tasks.Count() == 0; }));
  EXPECT_TRUE(s.Shutdown().ok());
}

TEST_F(BaseServiceTest, BackgroundTaskEndingByAnExceptionIsLogged) {
  TestService s(utils::Context::Background(), Opts(1s));
  ASSERT_TRUE(s.Startup().ok());
  s.Go("bg-task", [] { throw std::runtime_error("task broke"); });
  std::atomic<bool> saw_cancel{false};
  // Blocks until the context ends, so this task still counts while the throwing one is gone.
  s.Go("bg-watch", [&] {
    s.Ctx.Wait();
    saw_cancel = true;
  });
  // Two tasks were started; a count of 1 means that bg-task has ended and bg-watch is waiting.
  ASSERT_TRUE(Eventually([&] { return s.Tasks.Count() == 1; }));
  std::string log = log_->Contents();
  EXPECT_NE(log.find("\"message\":\"caught panic in Tasks.Done()\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"error\":\"task broke\""), std::string::npos);
  EXPECT_NE(log.find("\"stack\":"), std::string::npos);
  EXPECT_NE(log.find("\"service\":\"test\""), std::string::npos);
  // The watcher of the context ends when the shut-down cancels it.
  EXPECT_TRUE(s.Shutdown().ok());
  EXPECT_TRUE(saw_cancel);
}

TEST_F(BaseServiceTest, TheRootContextEndingShutsTheServiceDown) {
  auto [root, cancel] = utils::Context::WithCancel(utils::Context::Background());
  TestService s(root, Opts(1s));
  ASSERT_TRUE(s.Startup().ok());
  auto h = std::make_shared<FuncHandler>(subject_, [](busrpc::Msg) {});
  ASSERT_TRUE(s.SubscribeAll({s.HandlerQueueSubscribe(h, "q")}).ok());
  EXPECT_FALSE(s.Ctx.Done());
  // Shutdown is not called in this test: ending the root alone must cancel Ctx and drop the
  // subscription. Both happen apart from this thread, hence the waits.
  cancel();
  EXPECT_TRUE(s.Ctx.WaitFor(5s));
  EXPECT_TRUE(Eventually([&] { return s.SubscriptionCount() == 0; }));
}

TEST_F(BaseServiceTest, QueueGroupSharesMessages) {
  TestService a(utils::Context::Background(), Opts(1s)), b(utils::Context::Background(), Opts(1s));
  std::atomic<int> calls{0};
  auto count = std::make_shared<FuncHandler>(subject_, [&](busrpc::Msg) { calls++; });
  for (TestService* s : {&a, &b}) {
    ASSERT_TRUE(s->Startup().ok());
    ASSERT_TRUE(s->SubscribeAll({s->HandlerQueueSubscribe(count, "shared")}).ok());
  }
  // Ten messages to two services in one group make 10 calls; if each service got its own copy
  // there would be 20.
  for (int i = 0; i < 10; ++i) Publish(subject_);
  ASSERT_TRUE(Eventually([&] { return calls == 10; }));
  // Leaves time for surplus deliveries, since a count on its way to 20 would also satisfy the poll
  // at 10.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 10);
  EXPECT_TRUE(a.Shutdown().ok());
  EXPECT_TRUE(b.Shutdown().ok());
}

// Two services on one connection, each answering on the reply subject: a
// request naming the other service's subject as its reply is not run, no
// answer goes out, and a warning names it; ordinary requests are served.
TEST_F(BaseServiceTest, ARequestWhoseReplyIsAServedSubjectIsNotRun) {
  TestService a(utils::Context::Background(), Opts(1s)), b(utils::Context::Background(), Opts(1s));
  std::atomic<int> a_runs{0}, b_runs{0};
  // Builds the handler for either service. The counter is taken by reference, so the returned
  // lambda goes on counting in the test's a_runs or b_runs.
  auto answering = [this](std::atomic<int>& runs) {
    return [this, &runs](busrpc::Msg m) {
      runs++;
      ::busrpc::Void v;
      busrpc::PublishReply(&v, nullptr, *conn_, m.reply, "protobuf");
    };
  };
  ASSERT_TRUE(a.Startup().ok());
  ASSERT_TRUE(b.Startup().ok());
  // The wildcard ">" matches one or more trailing tokens, so ".a.whoami" and ".a.delete" both fall
  // to service a.
  auto ha = std::make_shared<FuncHandler>(subject_ + ".a.>", answering(a_runs));
  auto hb = std::make_shared<FuncHandler>(subject_ + ".b.>", answering(b_runs));
  ASSERT_TRUE(a.SubscribeAll({a.HandlerQueueSubscribe(ha, "qa")}).ok());
  ASSERT_TRUE(b.SubscribeAll({b.HandlerQueueSubscribe(hb, "qb")}).ok());
  // The subscriptions are in place at the server before anyone asks.
  ASSERT_TRUE(conn_->Flush().ok());

  busrpc::ConnectOptions o;
  o.url = busrpc::testing::TestNatsServer::Shared().Url();
  auto caller = busrpc::NatsConn::Connect(o);
  ASSERT_TRUE(caller.ok()) << caller.error().message();
  const std::string inbox = "_INBOX." + busrpc::NewInboxToken();
  auto answers = (*caller)->SubscribeSync(inbox);
  ASSERT_TRUE(answers.ok());
  ASSERT_TRUE((*caller)->Flush().ok());
  auto ask = [&](const std::string& subject, const std::string& reply) {
    ASSERT_TRUE((*caller)->PublishRequest(subject, reply, "x").ok());
    ASSERT_TRUE((*caller)->Flush().ok());
  };

  ask(subject_ + ".a.whoami", inbox);
  EXPECT_TRUE((*answers)->NextMsg(5s).ok());
  EXPECT_EQ(a_runs.load(), 1);

  const std::string warning = "request refused: its reply subject is served here";
  // The first reply subject is served by the other service, the second by the very service that is
  // asked.
  for (const std::string& reply : {subject_ + ".b.delete", subject_ + ".a.delete"}) {
    SCOPED_TRACE(reply);
    // Emptied each round, so the second cannot pass on the warning logged by the first.
    log_->Clear();
    ask(subject_ + ".a.whoami", reply);
    ASSERT_TRUE(Eventually([&] { return log_->Contents().find(warning) != std::string::npos; })) << log_->Contents();
    const std::string log = log_->Contents();
    EXPECT_NE(log.find("\"level\":\"warn\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"subject\":\"" + subject_ + ".a.whoami\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"reply-subject\":\"" + reply + "\""), std::string::npos) << log;
  }
  // Neither service ran it: b is reached only by the ordinary request
  // sent after, and a ran only the first.
  ask(subject_ + ".b.list", inbox);
  EXPECT_TRUE((*answers)->NextMsg(5s).ok());
  // An answer published to ".b.delete" would have been delivered to b as a request and made this
  // 2.
  EXPECT_EQ(b_runs.load(), 1);
  EXPECT_EQ(a_runs.load(), 1);
  EXPECT_TRUE(a.Shutdown().ok());
  EXPECT_TRUE(b.Shutdown().ok());
}

TEST_F(BaseServiceTest, NoConnection) {
  Options o = Opts(1s);
  o.Conn = nullptr;
  TestService s(utils::Context::Background(), o);
  // Starting works without a connection; the lack of one is reported by SubscribeAll.
  ASSERT_TRUE(s.Startup().ok());
  auto h = std::make_shared<FuncHandler>(subject_, [](busrpc::Msg) {});
  EXPECT_EQ(s.SubscribeAll({s.HandlerQueueSubscribe(h, "q")}).message(), "nats: invalid connection");
  EXPECT_TRUE(s.Shutdown().ok());
}

}  // namespace
}  // namespace vesk::services
