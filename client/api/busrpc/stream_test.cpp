// Streamed replies and heartbeats against a real NATS server.
#include "client/api/busrpc/stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "client/api/busrpc/testing_helpers.h"

namespace vesk::busrpc {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::LogCapture;
using testing::Serve;
using testing::UniqueService;
using utils::Context;
using utils::Error;

// Method "count": sends as many records as the request's msgCount, then
// ends with the failure named by its message ("" none, "x" a returned
// failure, "eos4" an end of stream with a wrong count); "sleep": waits
// msgCount milliseconds or until the stream's context ends; "late": two
// records, then the wait of "sleep", then one more record; "flood": up to
// msgCount records of 256 KiB, 500 µs apart, while the stream's context
// runs.
void StreamService(RPCRequest& req, const Msg& m) {
  auto in = std::make_shared<::busrpc::Error>();
  DecodeMessage(req.encoding, m.data, in.get());
  req.streamed = true;
  RPCRequest* r = &req;
  std::string method = req.method_token;
  req.server_call = [in, r, method](const Context& ctx) -> CallResult {
    if (method == "sleep") {
      ctx.WaitFor(std::chrono::milliseconds(in->msgcount()));
      return {};
    }
    ::busrpc::HeartBeat rec;
    if (method == "flood") {
      // Large records: the client takes a while over each one it reads in.
      ::busrpc::Error big;
      big.set_message(std::string(256 * 1024, 'x'));
      for (uint32_t i = 0; i < in->msgcount() && !ctx.Done(); ++i) {
        r->SendStreamItem(big);
        ctx.WaitFor(std::chrono::microseconds(500));
      }
      return {};
    }
    if (method == "late") {
      r->SendStreamItem(rec);
      r->SendStreamItem(rec);
      ctx.WaitFor(std::chrono::milliseconds(in->msgcount()));
      if (ctx.Done()) return {nullptr, ctx.Err()};
      r->SendStreamItem(rec);
      return {};
    }
    for (uint32_t i = 0; i < in->msgcount(); ++i) {
      rec.set_lastbeat(i % 2 == 1);
      r->SendStreamItem(rec);
    }
    if (in->message() == "x") return {nullptr, Error::New("x")};
    if (in->message() == "eos4") return {nullptr, NewRPCError(::busrpc::Error::EOS, "", 4)};
    return {};
  };
}

::busrpc::Error Ask(uint32_t n, const std::string& ending = "") {
  ::busrpc::Error e;
  e.set_msgcount(n);
  e.set_message(ending);
  return e;
}

struct Outcome {
  Error err;
  int records = 0;
};

Outcome Stream(std::shared_ptr<NatsConn> nc, const std::string& subject, const ::busrpc::Error& req,
               Duration timeout = 5s, std::string_view enc = "protobuf", Context ctx = Context::Background()) {
  auto reader = CallStreamed(ctx, nc, subject, req, timeout, enc);
  if (!reader.ok()) return {reader.error(), 0};
  Outcome o;
  ::busrpc::HeartBeat rec;
  o.err = ReadStream(**reader, &rec, [&](const google::protobuf::Message&) { ++o.records; });
  return o;
}

// The threads this process has running now.
int LiveThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Open streams, on both sides, beat and wait on threads that are there
// already: neither a call nor a served stream starts one of its own.
// Before, each call started its heartbeat reader and its inbox's delivery,
// and each served stream its keeper and its heartbeats' delivery.
TEST(Stream, OpenStreamsStartNoThreads) {
  ConnectOptions o;
  o.url = testing::TestNatsServer::Shared().Url();
  o.shared_delivery = true;
  auto nc = NatsConn::Connect(o);
  ASSERT_TRUE(nc.ok()) << nc.error().message();
  std::string svc = UniqueService();
  constexpr int kStreams = 4;
  RPCWorkerPool pool(Context::Background(), kStreams, kStreams, 5s);
  auto sub = Serve(*nc, svc, StreamService, &pool);
  // Warm: the ticker and the shared delivery are up.
  EXPECT_FALSE(Stream(*nc, svc + ".count", Ask(2)).err);
  const int before = LiveThreads();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto r = CallStreamed(Context::Background(), *nc, svc + ".late", Ask(1500), 5s, "protobuf");
    ASSERT_TRUE(r.ok()) << r.error().message();
    readers.push_back(std::move(*r));
  }
  // Every stream is served: its first record came.
  ::busrpc::HeartBeat rec;
  for (auto& r : readers) ASSERT_FALSE(r->NextReply(&rec));
  EXPECT_EQ(LiveThreads(), before);
  for (auto& r : readers) {
    EXPECT_FALSE(ReadStream(*r, &rec, [](const google::protobuf::Message&) {}));
  }
}

TEST(Stream, RecordsThenEndOfStream) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  for (std::string enc : {"protobuf", "json"}) {
    auto three = Stream(nc, svc + ".count", Ask(3), 5s, enc);
    EXPECT_FALSE(three.err) << enc << ": " << three.err.message();
    EXPECT_EQ(three.records, 3);
    auto none = Stream(nc, svc + ".count", Ask(0), 5s, enc);
    EXPECT_FALSE(none.err) << none.err.message();
    EXPECT_EQ(none.records, 0);
  }
}

TEST(Stream, WrongCountAndServerFailure) {
  LogCapture logs;
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  auto wrong = Stream(nc, svc + ".count", Ask(3, "eos4"));
  EXPECT_EQ(wrong.err, ErrStreamCount);
  EXPECT_EQ(wrong.err.message(), "Stream reply received an incorrect number of messages");
  EXPECT_EQ(wrong.records, 3);
  EXPECT_TRUE(logs.Has("busrpc: received invalid number of messages. Expected 4, got 3"));

  auto failed = Stream(nc, svc + ".count", Ask(2, "x"));
  EXPECT_EQ(failed.err.message(), "CLIENT error: x");
  EXPECT_EQ(failed.records, 2);
  EXPECT_TRUE(logs.Has("busrpc: received invalid number of messages. Expected 0, got 2"));
}

TEST(Stream, NextReplyAfterTheEnd) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  auto reader = CallStreamed(Context::Background(), nc, svc + ".count", Ask(0), 5s, "protobuf");
  ASSERT_TRUE(reader.ok());
  ::busrpc::HeartBeat rec;
  EXPECT_EQ((*reader)->NextReply(&rec), ErrEndOfStream);
  EXPECT_EQ((*reader)->NextReply(&rec), ErrBadSubscription);
}

TEST(Stream, NobodyServesOrTheServerFallsSilent) {
  auto nc = Connect();
  std::string svc = UniqueService();
  EXPECT_EQ(Stream(nc, svc + ".nobody", Ask(1)).err, ErrNoResponders);

  auto silent = nc->SubscribeSync(svc + ".silent");
  ASSERT_TRUE(silent.ok());
  ASSERT_FALSE(nc->Flush());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Stream(nc, svc + ".silent", Ask(1), 1500ms).err, ErrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST(Stream, LongServerOperationOutlivesTheCallerTimeout) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  auto start = std::chrono::steady_clock::now();
  auto slow = Stream(nc, svc + ".sleep", Ask(20000), 5s);
  EXPECT_FALSE(slow.err) << slow.err.message();
  EXPECT_EQ(slow.records, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
}

// A stream given up by its caller cancels the server's context; a callback
// of that context that blocks (a database cancel over a slow network) must
// not stop the beats of the other streams of the process.
TEST(Stream, AGiveUpThatBlocksLeavesTheOtherStreamsBeating) {
  auto nc = Connect();
  std::string svc = UniqueService();
  static std::promise<void>* started;
  static std::shared_future<void>* release;
  std::promise<void> started_p, release_p;
  std::shared_future<void> release_f = release_p.get_future().share();
  started = &started_p;
  release = &release_f;
  RPCWorkerPool pool(Context::Background(), 4, 4, 5s);
  auto sub = Serve(nc, svc, [](RPCRequest& req, const Msg& m) {
    if (req.method_token != "hold") return StreamService(req, m);
    req.streamed = true;
    req.server_call = [](const Context& ctx) -> CallResult {
      ctx.OnDone([f = *release] { f.wait(); });
      started->set_value();
      ctx.Wait();
      return {};
    };
  }, &pool);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto held = CallStreamed(ctx, nc, svc + ".hold", Ask(0), 5s, "protobuf");
  ASSERT_TRUE(held.ok());
  started_p.get_future().wait();
  cancel();  // the last beat: the server gives the stream up
  auto other = Stream(nc, svc + ".sleep", Ask(7000), 5s);
  release_p.set_value();
  EXPECT_FALSE(other.err) << other.err.message();
}

// A caller that takes longer over one record than the server waits for a
// beat, and than its own time-out, while the server is still at work: the
// stream goes on to its end.
TEST(Stream, SlowCallerKeepsTheStream) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  auto reader = CallStreamed(Context::Background(), nc, svc + ".late", Ask(7000), 2s, "protobuf");
  ASSERT_TRUE(reader.ok());
  ::busrpc::HeartBeat rec;
  int records = 0;
  Error err = ReadStream(**reader, &rec, [&](const google::protobuf::Message&) {
    // The slow writer of the first record, while the second waits.
    if (records++ == 0) std::this_thread::sleep_for(8s);
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(records, 3);
}

TEST(Stream, HeartbeatsOnTheWireInJSON) {
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  auto reader = CallStreamed(Context::Background(), nc, svc + ".sleep", Ask(2600), 5s, "json");
  ASSERT_TRUE(reader.ok());
  auto inbox = nc->SubscribeSync((*reader)->Inbox());
  auto beats = nc->SubscribeSync((*reader)->Inbox() + ".heartbeat");
  ASSERT_TRUE(inbox.ok() && beats.ok());
  auto server_beat = (*inbox)->NextMsg(3s);
  ASSERT_TRUE(server_beat.ok());
  EXPECT_EQ(server_beat->data, std::string(1, '\0'));
  auto caller_beat = (*beats)->NextMsg(3s);
  ASSERT_TRUE(caller_beat.ok());
  EXPECT_EQ(caller_beat->data, "{}");
  ::busrpc::HeartBeat rec;
  EXPECT_EQ((*reader)->NextReply(&rec), ErrEndOfStream);
}

TEST(Stream, CallerCancels) {
  LogCapture logs;
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(2s);
    cancel();
  });
  auto reader = CallStreamed(ctx, nc, svc + ".sleep", Ask(20000), 5s, "protobuf");
  ASSERT_TRUE(reader.ok());
  ::busrpc::HeartBeat rec;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*reader)->NextReply(&rec), ErrCallCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  canceller.join();
  std::string want = "busrpc: client canceled the streamed reply. (" + (*reader)->Inbox() + ")";
  for (int i = 0; i < 100 && !logs.Has(want); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs.Has(want));
}

// Streams given up while their records still pour in, each in one of the
// ways a program lets go of one: cancelled before or during the caller's
// wait, dropped unread, or cancelled with its connection closed and
// released at once (a client shutting down). Every reader ends at once
// with the cancel (or the closed connection), and nothing the reader
// thread or the client's callbacks touch is freed under them (this test
// also runs under ThreadSanitizer).
TEST(Stream, StreamsGivenUpMidFlightEndCleanly) {
  auto server = Connect();
  const std::string svc = UniqueService();
  RPCWorkerPool pool(Context::Background(), 8, 8, 5s);
  auto sub = Serve(server, svc, StreamService, &pool);
  enum Way { kCancelFirst, kCancelDuringTheWait, kDropUnread, kCloseTheConnection, kWays };
  const auto until = std::chrono::steady_clock::now() + 30s;
  int rounds = 0;
  for (; rounds < 160 && std::chrono::steady_clock::now() < until; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    const Way way = static_cast<Way>(rounds % kWays);
    ConnectOptions o;
    o.url = testing::TestNatsServer::Shared().Url();
    auto connected = NatsConn::Connect(o);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    std::shared_ptr<NatsConn> nc = *connected;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto reader = CallStreamed(ctx, nc, svc + ".flood", Ask(5000), 5s, kProtobuf);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    ::busrpc::HeartBeat rec;
    // A few records first, so that the stream is under way.
    for (int i = 0; i < rounds % 3; ++i) {
      Error err = (*reader)->NextReply(&rec);
      ASSERT_FALSE(err) << "record " << i << ": " << err.message();
    }
    auto read_to_the_end = [&] {
      for (int i = 0; i < 2000; ++i) {
        if (Error err = (*reader)->NextReply(&rec)) return err;
      }
      return Error::New("the stream did not end");
    };
    switch (way) {
      case kCancelFirst: {
        cancel();
        EXPECT_EQ(read_to_the_end(), ErrCallCanceled);
        break;
      }
      case kCancelDuringTheWait: {
        std::thread canceller([cancel = cancel] { cancel(); });
        Error err = read_to_the_end();
        canceller.join();
        EXPECT_EQ(err, ErrCallCanceled);
        break;
      }
      case kDropUnread:
        reader->reset();
        break;
      case kCloseTheConnection: {
        cancel();
        nc->Close();
        nc.reset();
        Error err = read_to_the_end();
        EXPECT_TRUE(err == ErrCallCanceled || err.message().find("connection closed") != std::string::npos) << err.message();
        break;
      }
      case kWays:
        break;
    }
    reader->reset();
    nc.reset();
    cancel();
  }
  EXPECT_GE(rounds, 2 * kWays);
}

// A caller that opens the stream and then never beats: the server gives
// up after five silent seconds and ends with a SERVER error, not with an
// end of stream that would make the short stream look complete.
// A streamed call the server refuses ends with the refusal at once, not
// after a silence of its time-out (30 s, longer than the test may take).
TEST(Stream, ARefusedCallEndsWithTheServersText) {
  auto nc = testing::ConnectRestricted({"open.>"}, {"_INBOX.>"});
  auto r = CallStreamed(Context::Background(), nc, "shut.count", Ask(3), 30s, kProtobuf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ::busrpc::HeartBeat rec;
  Error err = (*r)->NextReply(&rec);
  EXPECT_TRUE(err.Is(ErrPermissionViolation)) << err.message();
  EXPECT_EQ(err.message(), R"(Permissions Violation for Publish to "shut.count")");
  EXPECT_EQ((*r)->NextReply(&rec), ErrBadSubscription);
}

TEST(Stream, GivenUpStreamEndsWithAServerError) {
  LogCapture logs;
  auto nc = Connect();
  std::string svc = UniqueService();
  auto sub = Serve(nc, svc, StreamService);
  std::string inbox = NewInbox();
  auto replies = nc->SubscribeSync(inbox);
  ASSERT_TRUE(replies.ok());
  auto payload = EncodeMessage("protobuf", Ask(30000));
  ASSERT_FALSE(nc->PublishRequest(svc + ".sleep", inbox, *payload));
  Error end;
  for (;;) {
    auto m = (*replies)->NextMsg(10s);
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (m->data == std::string(1, '\0')) continue;
    ::busrpc::HeartBeat rec;
    end = DecodeReply("protobuf", m->data, &rec);
    break;
  }
  EXPECT_EQ(end.message(), "SERVER error: stream canceled: no heartbeat received in 5 seconds");
  EXPECT_TRUE(logs.Has("busrpc: No heartbeat received in 5 seconds. Canceling."));
}

}  // namespace
}  // namespace vesk::busrpc
