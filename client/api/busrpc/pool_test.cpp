// The request worker pool against a real NATS server.
#include "client/api/busrpc/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include "client/api/busrpc/stream.h"
#include "client/api/busrpc/testing_helpers.h"

namespace vesk::busrpc {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::Serve;
using testing::UniqueService;
using utils::Context;
using utils::Error;

// "slow" (unary) and "stream" (streamed) wait the request's msgCount in
// milliseconds; `ran` counts the server operations that started.
struct SlowService {
  std::atomic<int> ran{0};
  void operator()(RPCRequest& req, const Msg& m) {
    auto in = std::make_shared<::busrpc::Error>();
    DecodeMessage(req.encoding, m.data, in.get());
    req.streamed = req.method_token == "stream";
    req.server_call = [this, in](const Context&) -> CallResult {
      ++ran;
      std::this_thread::sleep_for(std::chrono::milliseconds(in->msgcount()));
      return {std::make_unique<::busrpc::Void>(), Error()};
    };
  }
};

::busrpc::Error Wait(uint32_t ms) {
  ::busrpc::Error e;
  e.set_msgcount(ms);
  return e;
}

// "slow" holds its worker until the test opens the gate.
struct GatedService {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int ran = 0;
  void operator()(RPCRequest& req, const Msg&) {
    req.server_call = [this](const Context&) -> CallResult {
      std::unique_lock lk(mu);
      ++ran;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      return {std::make_unique<::busrpc::Void>(), Error()};
    };
  }
  bool WaitRan(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return ran >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, FourthOfFourIsRefusedAtOnce) {
  auto nc = Connect();
  std::string svc = UniqueService();
  GatedService service;
  auto refusals = std::make_shared<RefusalMark>();
  RPCWorkerPool pool(Context::Background(), 1, 1, 60s, refusals);
  auto sub = Serve(nc, svc, std::ref(service), &pool);
  EXPECT_FALSE(refusals->Within(1h));

  auto first = std::async(std::launch::async, [=] {
    ::busrpc::Void out;
    return CallMethod(Wait(0), &out, *nc, svc + ".slow", 30s, "protobuf");
  });
  struct OpenAtExit {
    GatedService& s;
    ~OpenAtExit() { s.Open(); }
  } open_at_exit{service};
  ASSERT_TRUE(service.WaitRan(1));
  // The others go out in order on one connection: the second waits with
  // the scheduler, the third in the queue, the fourth finds no room.
  std::string inbox = NewInbox();
  auto replies = nc->SubscribeSync(inbox + ".*");
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_FALSE(nc->Flush());
  std::string payload = EncodeMessage("protobuf", Wait(0)).value();
  ASSERT_FALSE(nc->PublishRequest(svc + ".slow", inbox + ".second", payload));
  // Time for the scheduler to take the second out of the queue.
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(nc->PublishRequest(svc + ".slow", inbox + ".third", payload));
  ASSERT_FALSE(nc->PublishRequest(svc + ".slow", inbox + ".fourth", payload));
  // Refused at once: while the worker is still held.
  auto refused = (*replies)->NextMsg(10s);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->subject, inbox + ".fourth");
  ::busrpc::Void out;
  EXPECT_EQ(DecodeReply("protobuf", refused->data, &out).message(), "SERVERTOOBUSY error: too many pending requests");
  EXPECT_TRUE(refusals->Within(1h));
  service.Open();
  EXPECT_FALSE(first.get());
  for (const char* name : {".second", ".third"}) {
    auto m = (*replies)->NextMsg(10s);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->subject, inbox + name);
    EXPECT_FALSE(DecodeReply("protobuf", m->data, &out));
  }
  {
    std::lock_guard lk(service.mu);
    EXPECT_EQ(service.ran, 3);
  }

  pool.ClosePool(1s);
  EXPECT_EQ(CallMethod(Wait(0), &out, *nc, svc + ".slow", 5s, "protobuf").message(),
            "SERVERTOOBUSY error: too many pending requests");
}

TEST(WorkerPool, NoWorkerWithinTheLongestWait) {
  auto nc = Connect();
  std::string svc = UniqueService();
  GatedService service;
  auto refusals = std::make_shared<RefusalMark>();
  RPCWorkerPool pool(Context::Background(), 1, 1, 500ms, refusals);
  auto sub = Serve(nc, svc, std::ref(service), &pool);
  auto first = std::async(std::launch::async, [=] {
    ::busrpc::Void out;
    return CallMethod(Wait(0), &out, *nc, svc + ".slow", 30s, "protobuf");
  });
  struct OpenAtExit {
    GatedService& s;
    ~OpenAtExit() { s.Open(); }
  } open_at_exit{service};
  // Sent once the first holds the worker, so the second finds the queue
  // empty and waits for a worker rather than for queue room.
  ASSERT_TRUE(service.WaitRan(1));
  ::busrpc::Void out;
  EXPECT_EQ(CallMethod(Wait(0), &out, *nc, svc + ".slow", 30s, "protobuf").message(),
            "SERVERTOOBUSY error: No worker available");
  EXPECT_TRUE(refusals->Within(1h));
  EXPECT_FALSE(refusals->Within(0ns));
  service.Open();
  EXPECT_FALSE(first.get());
  std::lock_guard lk(service.mu);
  EXPECT_EQ(service.ran, 1);
}

TEST(WorkerPool, ZeroCapacityPassesOnlyToAWaitingScheduler) {
  auto nc = Connect();
  std::string svc = UniqueService();
  GatedService service;
  RPCWorkerPool pool(Context::Background(), 1, 0, 5s);
  auto sub = Serve(nc, svc, std::ref(service), &pool);
  // First holds the worker; second waits with the scheduler; third, sent
  // after it on the same connection, finds no waiting scheduler and is
  // refused. The worker stays held until the refusal is in.
  auto first = std::async(std::launch::async, [=] {
    ::busrpc::Void out;
    return CallMethod(Wait(0), &out, *nc, svc + ".slow", 30s, "protobuf");
  });
  // Whatever fails below, the worker is let go before the pool and the call end.
  struct OpenAtExit {
    GatedService& s;
    ~OpenAtExit() { s.Open(); }
  } open_at_exit{service};
  ASSERT_TRUE(service.WaitRan(1));
  std::string inbox = NewInbox();
  auto replies = nc->SubscribeSync(inbox + ".*");
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_FALSE(nc->Flush());
  std::string payload = EncodeMessage("protobuf", Wait(0)).value();
  ASSERT_FALSE(nc->PublishRequest(svc + ".slow", inbox + ".second", payload));
  ASSERT_FALSE(nc->PublishRequest(svc + ".slow", inbox + ".third", payload));
  auto refused = (*replies)->NextMsg(10s);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->subject, inbox + ".third");
  ::busrpc::Void out;
  EXPECT_EQ(DecodeReply("protobuf", refused->data, &out).message(), "SERVERTOOBUSY error: too many pending requests");
  service.Open();
  EXPECT_FALSE(first.get());
  auto second = (*replies)->NextMsg(10s);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->subject, inbox + ".second");
  EXPECT_FALSE(DecodeReply("protobuf", second->data, &out));
}

// A pool with no pending room takes a request only from a waiting
// scheduler; one enqueued the moment the pool exists must find it waiting.
TEST(WorkerPool, ZeroCapacityPoolTakesARequestAtOnceAfterCreation) {
  auto nc = Connect();
  std::string inbox = NewInbox();
  auto replies = nc->SubscribeSync(inbox);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_FALSE(nc->Flush());
  for (int i = 0; i < 20; ++i) {
    RPCWorkerPool pool(Context::Background(), 1, 0, 5s);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto req = std::make_shared<RPCRequest>();
    req->context = pool.context();
    req->connection = nc;
    req->method_token = "slow";
    req->encoding = "protobuf";
    req->reply_subject = inbox;
    req->server_call = [ran](const Context&) -> CallResult {
      *ran = true;
      return {std::make_unique<::busrpc::Void>(), Error()};
    };
    ASSERT_FALSE(pool.Enqueue(req));
    // The answer, served or refused, comes after the server call would run.
    auto m = (*replies)->NextMsg(5s);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_TRUE(ran->load()) << "refused in round " << i;
  }
}

TEST(WorkerPool, StreamedRequestWaitingInTheQueueIsKeptAlive) {
  auto nc = Connect();
  std::string svc = UniqueService();
  SlowService service;
  RPCWorkerPool pool(Context::Background(), 1, 1, 60s);
  auto sub = Serve(nc, svc, std::ref(service), &pool);
  auto busy = std::async(std::launch::async, [=] {
    ::busrpc::Void out;
    return CallMethod(Wait(3500), &out, *nc, svc + ".slow", 30s, "protobuf");
  });
  for (int i = 0; i < 1000 && service.ran == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.ran, 1) << "the first call holds the worker";
  // Waits about 3.4 s for the worker, under a caller time-out of 2 s.
  auto reader = CallStreamed(Context::Background(), nc, svc + ".stream", Wait(0), 2s, "protobuf");
  ASSERT_TRUE(reader.ok());
  ::busrpc::Void rec;
  EXPECT_EQ((*reader)->NextReply(&rec), ErrEndOfStream);
  EXPECT_FALSE(busy.get());
}

TEST(WorkerPool, CloseLetsTheRunningRequestEndAndRefusesTheRest) {
  auto nc = Connect();
  std::string svc = UniqueService();
  GatedService service;
  // Room for both waiting requests, whether or not the scheduler has taken
  // the first of them out of the queue yet.
  auto pool = NewRPCWorkerPool(Context::Background(), 1, 2, 2s);
  std::mutex mu;
  std::condition_variable cv;
  int queued = 0;
  auto sub = Serve(nc, svc, std::ref(service), pool.get(), [&] {
    std::lock_guard lk(mu);
    ++queued;
    cv.notify_all();
  });
  // Declared first, the calls are waited for only after the gate opened.
  std::vector<std::future<Error>> fs;
  struct OpenAtExit {
    GatedService& s;
    ~OpenAtExit() { s.Open(); }
  } open_at_exit{service};
  auto call = [&] {
    fs.push_back(std::async(std::launch::async, [=] {
      ::busrpc::Void out;
      return CallMethod(Wait(0), &out, *nc, svc + ".slow", 30s, "protobuf");
    }));
  };
  call();
  ASSERT_TRUE(service.WaitRan(1));
  call();
  call();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return queued == 3; }));
  }
  auto closing = std::async(std::launch::async, [&] { pool->ClosePool(10s); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "the close waits for the running request";
  service.Open();
  closing.get();
  EXPECT_FALSE(fs[0].get());
  std::set<std::string> allowed = {"", "SERVERTOOBUSY error: Worker pool shutting down",
                                   "SERVERTOOBUSY error: No worker available"};
  for (int i = 1; i < 3; ++i) {
    std::string got = fs[i].get().message();
    EXPECT_TRUE(allowed.count(got)) << got;
  }
  ::busrpc::Void out;
  EXPECT_EQ(CallMethod(Wait(0), &out, *nc, svc + ".slow", 5s, "protobuf").message(),
            "SERVERTOOBUSY error: too many pending requests");
}

TEST(WorkerPool, ReplyAccount) {
  struct Case {
    std::string reply, account;
  } cases[] = {
      {"_INBOX.3f1c0c1e-7c52-4bb0-9a0e-0c4b8e9b1e2f.in.tok", "3f1c0c1e-7c52-4bb0-9a0e-0c4b8e9b1e2f"},
      {"_INBOX.3f1c0c1e-7c52-4bb0-9a0e-0c4b8e9b1e2f.out.tok", "3f1c0c1e-7c52-4bb0-9a0e-0c4b8e9b1e2f"},
      {"_INBOX.anon-tok.in.x", "anon-tok"},
      {"_INBOX.tok", ""},  // the daemon's own connection
      {"", "-"},
      {"_INBOX.", "-"},
      {"_INBOX..in.x", "-"},
      {"vesk.default.actoragent.x.y", "-"},
  };
  for (const auto& c : cases) {
    RPCRequest req;
    req.reply_subject = c.reply;
    EXPECT_EQ(ReplyAccount(req), c.account) << c.reply;
  }
}

// "slow" holds its worker until the gate opens; anything else answers at once.
struct SlowAndFast {
  GatedService gate;
  void operator()(RPCRequest& req, const Msg& m) {
    if (req.method_token == "slow") {
      gate(req, m);
    } else {
      req.server_call = [](const Context&) -> CallResult { return {std::make_unique<::busrpc::Void>(), Error()}; };
    }
  }
};

TEST(WorkerPool, OneAccountTakesOnlyItsShare) {
  auto nc = Connect();
  std::string svc = UniqueService();
  SlowAndFast service;
  // Half of 4 workers and of 4 places for each account.
  RPCWorkerPool pool(Context::Background(), 4, 4, 60s);
  pool.ShareAmongAccounts(0.5);
  auto sub = Serve(nc, svc, std::ref(service), &pool);
  struct OpenAtExit {
    GatedService& s;
    ~OpenAtExit() { s.Open(); }
  } open_at_exit{service.gate};
  const std::string a = "_INBOX.a" + NewInboxToken(), b = "_INBOX.b" + NewInboxToken();
  auto replies = nc->SubscribeSync("_INBOX.*.in.*");
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_FALSE(nc->Flush());
  std::string payload = EncodeMessage("protobuf", Wait(0)).value();
  // A's six slow calls: two run, two wait, two find no place of A's.
  auto send_a = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_FALSE(nc->PublishRequest(svc + ".slow", a + ".in." + std::to_string(i), payload));
    }
  };
  send_a(0, 2);
  ASSERT_TRUE(service.gate.WaitRan(2));
  send_a(2, 6);
  ::busrpc::Void out;
  for (int i = 4; i < 6; ++i) {
    auto refused = (*replies)->NextMsg(10s);
    ASSERT_TRUE(refused.ok()) << refused.error().message();
    EXPECT_EQ(DecodeReply("protobuf", refused->data, &out).message(), "SERVERTOOBUSY error: too many pending requests");
    EXPECT_EQ(refused->subject, a + ".in." + std::to_string(i));
  }
  // B is served beside them, on the workers A may not take.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(nc->PublishRequest(svc + ".fast", b + ".in." + std::to_string(i), payload));
    auto m = (*replies)->NextMsg(10s);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->subject, b + ".in." + std::to_string(i));
    EXPECT_FALSE(DecodeReply("protobuf", m->data, &out));
  }
  {
    std::lock_guard lk(service.gate.mu);
    EXPECT_EQ(service.gate.ran, 2);
  }
  service.gate.Open();
  std::set<std::string> served;
  for (int i = 0; i < 4; ++i) {
    auto m = (*replies)->NextMsg(10s);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_FALSE(DecodeReply("protobuf", m->data, &out));
    served.insert(m->subject);
  }
  EXPECT_EQ(served.size(), 4u);
  pool.ClosePool(1s);
}

}  // namespace
}  // namespace vesk::busrpc
