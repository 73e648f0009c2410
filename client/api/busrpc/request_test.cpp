// The serving side without a network: what a request publishes.
#include "client/api/busrpc/request.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <future>

#include "client/api/busrpc/testing_helpers.h"

namespace vesk::busrpc {
namespace {

using utils::Error;

struct NullSub : Subscription {
  Error Unsubscribe() override { return {}; }
  Error AutoUnsubscribe(int) override { return {}; }
  Error SetPendingLimits(int, int) override { return {}; }
  utils::Result<Msg> NextMsg(Duration) override { return ErrTimeout; }
  std::string Subject() const override { return ""; }
  bool IsValid() const override { return true; }
};

// Records what is published; the first stream record fails to go out.
struct FlakyConn : RPCConn {
  std::mutex mu;
  std::vector<std::string> published;
  bool failed_once = false;
  utils::Result<std::unique_ptr<Subscription>> ChanSubscribe(const std::string&,
                                                             std::shared_ptr<MsgChannel>) override {
    return std::unique_ptr<Subscription>(new NullSub);
  }
  Error Publish(const std::string&, std::string_view data) override {
    std::lock_guard lk(mu);
    bool record = !data.empty() && data[0] != '\0';
    if (record && !failed_once) {
      failed_once = true;
      return Error::New("boom");
    }
    if (data != std::string_view("\0", 1)) published.emplace_back(data);
    return {};
  }
  Error PublishRequest(const std::string&, const std::string&, std::string_view) override { return {}; }
  utils::Result<Msg> Request(const std::string&, std::string_view, Duration) override { return ErrTimeout; }
  utils::Result<std::unique_ptr<Subscription>> Subscribe(const std::string&, MsgHandler) override {
    return std::unique_ptr<Subscription>(new NullSub);
  }
  utils::Result<std::unique_ptr<Subscription>> SubscribeSync(const std::string&) override {
    return std::unique_ptr<Subscription>(new NullSub);
  }
};

// A stream that lost a record must not end with an end of stream whose
// count matches what the caller received.
TEST(StreamAnswer, LostRecordEndsWithAServerError) {
  testing::LogCapture logs;
  auto nc = std::make_shared<FlakyConn>();
  auto req = std::make_shared<RPCRequest>();
  req->connection = nc;
  req->streamed = true;
  req->encoding = "protobuf";
  req->reply_subject = "_INBOX.x";
  req->method_token = "m";
  bool saw_cancel = false;
  RPCRequest* r = req.get();
  req->server_call = [r, &saw_cancel](const utils::Context& ctx) {
    ::busrpc::HeartBeat rec;
    rec.set_lastbeat(true);
    r->SendStreamItem(rec);  // lost
    r->SendStreamItem(rec);  // goes out
    saw_cancel = ctx.Done();
    return CallResult{};
  };
  req->Execute();
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(logs.Has("busrpc: error publishing response: boom"));
  ASSERT_EQ(nc->published.size(), 2u);
  ::busrpc::HeartBeat out;
  EXPECT_FALSE(DecodeReply("protobuf", nc->published[0], &out));
  EXPECT_EQ(DecodeReply("protobuf", nc->published[1], &out).message(),
            "SERVER error: stream canceled: error publishing response: boom");
}

TEST(StreamAnswer, RefusalBeforeTheStreamStartedIsAnsweredLikeAUnaryOne) {
  auto nc = std::make_shared<FlakyConn>();
  nc->failed_once = true;
  RPCRequest req;
  req.connection = nc;
  req.streamed = true;
  req.encoding = "json";
  req.reply_subject = "_INBOX.x";
  ASSERT_FALSE(req.Answer(nullptr, NewRPCError(::busrpc::Error::SERVERTOOBUSY, "too many pending requests")));
  ASSERT_EQ(nc->published.size(), 1u);
  EXPECT_EQ(nc->published[0], R"({"__error__":{"type":"SERVERTOOBUSY","message":"too many pending requests"}})");
}

// A streamed request under a long-lived cancellable context (a pool's, a
// handler's): once answered its stream context is done, and nothing of it
// stays linked to the parent.
std::shared_ptr<RPCRequest> StreamedRequest(const utils::Context& parent, std::shared_ptr<RPCConn> nc) {
  auto req = std::make_shared<RPCRequest>();
  req->context = parent;
  req->connection = std::move(nc);
  req->streamed = true;
  req->encoding = "protobuf";
  req->reply_subject = "_INBOX.x";
  req->method_token = "m";
  RPCRequest* r = req.get();
  req->server_call = [r](const utils::Context&) {
    ::busrpc::HeartBeat rec;
    r->SendStreamItem(rec);
    return CallResult{};
  };
  return req;
}

TEST(StreamAnswer, StreamContextIsReleasedOnceAnswered) {
  auto [parent, cancel] = utils::Context::WithCancel(utils::Context::Background());
  auto nc = std::make_shared<FlakyConn>();
  nc->failed_once = true;
  auto req = StreamedRequest(parent, nc);
  req->Execute();
  EXPECT_TRUE(req->stream_context.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(req->StreamFailure().empty());
  // A late start (the pool's enqueueing thread) opens no second stream.
  req->StartStream();
  EXPECT_TRUE(req->stream_context.Done());
  cancel();
}

// A stream given up for its caller's silence whose request has no other
// owner than what the stream's end releases: the request goes on the thread
// that gives the stream up, and the process lives on.
TEST(StreamAnswer, ARequestReleasedByItsOwnGiveUpEndsCleanly) {
  auto nc = std::make_shared<FlakyConn>();
  nc->failed_once = true;
  auto holder = std::make_shared<std::shared_ptr<RPCRequest>>(StreamedRequest(utils::Context::Background(), nc));
  RPCRequest* r = holder->get();
  r->StartStream();
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  r->stream_context.OnDone([holder, released] {
    holder->reset();
    released->set_value();
  });
  // No heartbeat ever comes: given up after 5 s.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(*holder);
}

// Bytes in use on this thread's heap after 20000 streamed requests stay
// where they were: before the mend each request left its link (~436 bytes)
// in the parent context until the parent ended.
TEST(StreamAnswer, MemoryStaysFlatOverManyStreamedRequests) {
  auto [parent, cancel] = utils::Context::WithCancel(utils::Context::Background());
  auto nc = std::make_shared<FlakyConn>();
  nc->failed_once = true;
  auto run = [&, parent = parent](int n) {
    for (int i = 0; i < n; ++i) {
      StreamedRequest(parent, nc)->Execute();
      std::lock_guard lk(nc->mu);
      nc->published.clear();
    }
  };
  run(200);  // warm-up: lazy statics, first-use allocations
  size_t before = mallinfo2().uordblks;
  if (before == 0) GTEST_SKIP() << "the allocator gives no heap figures (sanitizer build)";
  constexpr int kRequests = 20000;
  run(kRequests);
  size_t after = mallinfo2().uordblks;
  long long grown = static_cast<long long>(after) - static_cast<long long>(before);
  // A leak of even 20 bytes per request would show as 400 kB.
  EXPECT_LT(grown, 20LL * kRequests) << "heap grew by " << grown << " bytes";
  cancel();
}

}  // namespace
}  // namespace vesk::busrpc
