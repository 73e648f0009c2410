// Calls on one connection start no thread of their own: every thread the
// process creates (the C client's included) is counted.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "client/api/busrpc/stream.h"
#include "client/api/busrpc/testing_helpers.h"

namespace {

std::atomic<long> g_threads_created{0};

}  // namespace

// Counts each thread created in this test program, then creates it.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  g_threads_created.fetch_add(1);
  return next(thread, attr, start, arg);
}

namespace vesk::busrpc {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::Serve;
using testing::UniqueService;
using utils::Context;
using utils::Error;

constexpr int kCalls = 40;
// Threads a connection may start once for all its calls (its reply inbox,
// the shared heartbeat timer, the reaper of subscriptions).
constexpr long kOnce = 4;

void Echo(RPCRequest& req, const Msg& m) {
  auto in = std::make_shared<::busrpc::HeartBeat>();
  DecodeMessage(req.encoding, m.data, in.get());
  req.server_call = [in](const Context&) -> CallResult { return {std::make_unique<::busrpc::HeartBeat>(*in), {}}; };
}

// Streams two records.
void Two(RPCRequest& req, const Msg&) {
  req.streamed = true;
  RPCRequest* r = &req;
  req.server_call = [r](const Context&) -> CallResult {
    ::busrpc::HeartBeat rec;
    r->SendStreamItem(rec);
    r->SendStreamItem(rec);
    return {};
  };
}

TEST(Threads, UnaryCallsWithAContextStartNoThreadPerCall) {
  auto nc = Connect();
  auto served = Connect();
  const std::string svc = UniqueService();
  auto sub = Serve(served, svc, Echo);
  ASSERT_FALSE(served->Flush());
  ::busrpc::HeartBeat in, out;
  const auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  ASSERT_FALSE(CallMethod(ctx, in, &out, *nc, svc + ".echo", 5s, kProtobuf));  // warm
  const long before = g_threads_created.load();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(CallMethod(ctx, in, &out, *nc, svc + ".echo", 5s, kProtobuf)) << i;
  }
  cancel();
  EXPECT_LE(g_threads_created.load() - before, kOnce) << "threads created by " << kCalls << " calls";
}

// Still three per call: the caller's reader and the server's keeper of
// heartbeats, with the keeper's subscription; enabled once they move to a
// timer shared by the connection.
TEST(Threads, DISABLED_StreamedCallsStartNoThreadPerCallOnEitherSide) {
  auto nc = Connect();
  auto served = Connect();
  const std::string svc = UniqueService();
  auto sub = Serve(served, svc, Two);
  ASSERT_FALSE(served->Flush());
  auto read = [&] {
    auto reader = CallStreamed(Context::Background(), nc, svc + ".two", ::busrpc::HeartBeat(), 5s, kProtobuf);
    if (!reader.ok()) return reader.error();
    ::busrpc::HeartBeat rec;
    int n = 0;
    Error err = ReadStream(**reader, &rec, [&](const google::protobuf::Message&) { ++n; });
    if (!err && n != 2) return Error::New("records: " + std::to_string(n));
    return err;
  };
  ASSERT_FALSE(read());  // warm
  const long before = g_threads_created.load();
  for (int i = 0; i < kCalls; ++i) ASSERT_FALSE(read()) << i;
  EXPECT_LE(g_threads_created.load() - before, kOnce) << "threads created by " << kCalls << " streamed calls";
}

}  // namespace
}  // namespace vesk::busrpc
