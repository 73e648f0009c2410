// Unary call cost of the remote-procedure layer beside a bare NATS
// request-reply on the same server in the same run: calls/s with 8
// concurrent callers and the median latency of one call.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/request.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/test_nats_server.h"

using namespace vesk::busrpc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCallers = 8;
constexpr auto kRun = 600ms;
constexpr int kRounds = 4;

struct Figures {
  double calls_per_s = 0;
  double median_us = 0;
};

// Runs `call` from kCallers threads for kRun; each call's latency is kept.
template <class F>
Figures Measure(F call) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(kCallers);
  std::vector<std::thread> ts;
  std::atomic<long> failures{0};
  auto start = Clock::now();
  for (int t = 0; t < kCallers; ++t) {
    ts.emplace_back([&, t] {
      lat[t].reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = Clock::now();
        if (!call()) ++failures;
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (failures.load() > 0) std::printf("failures: %ld\n", failures.load());
  return {all.size() / secs, all.empty() ? 0 : all[all.size() / 2]};
}

void BareEcho(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(m), natsMsg_GetData(m), natsMsg_GetDataLength(m));
  natsMsg_Destroy(m);
}

}  // namespace

int main() {
  std::string url = testing::TestNatsServer::Shared().Url();
  ConnectOptions o;
  o.url = url;
  o.send_asap = std::getenv("VESK_BENCH_SEND_ASAP") != nullptr;
  auto server = NatsConn::Connect(o);
  auto client = NatsConn::Connect(o);
  if (!server.ok() || !client.ok()) {
    std::printf("cannot connect to %s\n", url.c_str());
    return 1;
  }
  std::shared_ptr<NatsConn> snc = *server;
  std::shared_ptr<NatsConn> cnc = *client;

  ::busrpc::Error request;  // a small record: a short text and two numbers
  request.set_type(::busrpc::Error::SERVER);
  request.set_message("hello, bus");
  request.set_msgcount(42);
  std::string payload = *EncodeMessage("protobuf", request);

  // Bare: the C client on both sides, the server echoing the payload.
  natsSubscription* bare_sub = nullptr;
  natsConnection_Subscribe(&bare_sub, snc->raw(), "bench.bare", BareEcho, nullptr);
  natsSubscription_SetPendingLimits(bare_sub, -1, -1);

  // The layer: a handler that parses the subject, decodes, runs the server
  // method through Execute and answers.
  auto rpc_sub = snc->Subscribe("bench.rpc.>", [snc](Msg m) {
    auto req = std::make_shared<RPCRequest>();
    req->context = vesk::utils::Context::Background();
    req->connection = snc;
    req->subject = m.subject;
    req->reply_subject = m.reply;
    auto parsed = ParseMethodSubject("bench", 0, "rpc", 0, m.subject);
    if (!parsed.ok()) return;
    req->method_token = parsed->method;
    auto tail = ParseMethodTail(0, parsed->tail);
    if (!tail.ok()) return;
    req->encoding = tail->encoding;
    auto in = std::make_shared<::busrpc::Error>();
    if (DecodeMessage(req->encoding, m.data, in.get())) return;
    req->server_call = [in](const vesk::utils::Context&) {
      return CallResult{std::make_unique<::busrpc::Error>(*in), vesk::utils::Error()};
    };
    req->Execute();
  });
  snc->Flush();

  natsConnection* craw = cnc->raw();
  auto bare = [&] {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, craw, "bench.bare", payload.data(),
                                          static_cast<int>(payload.size()), 5000);
    natsMsg_Destroy(reply);
    return s == NATS_OK;
  };
  auto rpc = [&] {
    ::busrpc::Error reply;
    return !CallMethod(request, &reply, *cnc, "bench.rpc.echo", 5s, "protobuf") && reply.msgcount() == 42;
  };

  // Warm up, then alternate the two and keep the best round of each: the
  // machine is shared, and noise only ever makes a round slower.
  Measure(bare);
  Figures b{}, r{};
  for (int round = 0; round < kRounds; ++round) {
    Figures fb = Measure(bare);
    Figures fr = Measure(rpc);
    if (fb.calls_per_s > b.calls_per_s) b.calls_per_s = fb.calls_per_s;
    if (fr.calls_per_s > r.calls_per_s) r.calls_per_s = fr.calls_per_s;
    if (b.median_us == 0 || fb.median_us < b.median_us) b.median_us = fb.median_us;
    if (r.median_us == 0 || fr.median_us < r.median_us) r.median_us = fr.median_us;
  }
  natsSubscription_Unsubscribe(bare_sub);
  natsSubscription_Destroy(bare_sub);

  const char* which = std::getenv("VESK_TEST_NATS");
  std::printf("unary call, %d callers, %zu-byte protobuf request, %s server\n", kCallers, payload.size(),
              which ? which : "embedded");
  std::printf("bare nats request-reply: %.0f calls/s, median %.1f us\n", b.calls_per_s, b.median_us);
  std::printf("busrpc CallMethod:       %.0f calls/s, median %.1f us\n", r.calls_per_s, r.median_us);
  std::printf("throughput overhead: %.1f%% (goal <= 15%%)\n", 100.0 * (1.0 - r.calls_per_s / b.calls_per_s));
  std::printf("median latency overhead: %.1f%% (goal <= 15%%)\n", 100.0 * (r.median_us / b.median_us - 1.0));
  return 0;
}
