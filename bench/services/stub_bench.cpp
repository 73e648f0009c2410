// Cost of a call through the generated Broker stub and handler (subject
// building, dispatch, call metrics) beside the same call made with the
// bare remote-procedure layer, on the same server in the same run: calls/s
// with 8 concurrent callers and the median latency of one call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/api/busrpc/test_nats_server.h"
#include "client/api/vesk.services.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace vesk {
namespace {

constexpr int kCallers = 8;
constexpr auto kRun = 700ms;

struct Figures {
  double calls_per_s = 0;
  double median_us = 0;
  long failures = 0;
};

// Runs call from kCallers threads at once, each starting its next call as soon as the last one
// returns, and sums up rate, median latency and failures. call must return true on success and
// must be able to run on several threads at the same time.
template <class F>
Figures Measure(F call) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  // One latency list per thread, all made before the threads start: each thread appends only to
  // its own list, so no lock is needed and the outer vector never moves under them.
  std::vector<std::vector<double>> lat(kCallers);
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < kCallers; ++t) {
    ts.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = Clock::now();
        // A failed call is still timed and counted in the rate, so the figures mean little when
        // failures is not zero.
        if (!call()) ++failures;
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  // Each caller sees this only between calls, so a call in flight runs to its end and is counted.
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, so the time covers those last calls as well; dividing by kRun alone
  // would overstate the rate.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The element at size / 2 is the upper median: of 4 sorted samples it is the third. An empty
  // list gives 0, as there is no element to read.
  return {all.size() / secs, all.empty() ? 0 : all[all.size() / 2], failures.load()};
}

class Broker : public api::BrokerServer {
 public:
  utils::Result<::vesk::EnvelopeAck> Output(const utils::Context&, const ::vesk::OutputRequest&) override {
    ::vesk::EnvelopeAck ack;
    // The same fixed answer as the raw handler gives, so both sides do equal work behind the call.
    ack.set_status(::vesk::EnvelopeAck::ACCEPTED);
    return ack;
  }
};

}  // namespace

int Run() {
  busrpc::ConnectOptions o;
  o.url = busrpc::testing::TestNatsServer::Shared().Url();
  auto server = busrpc::NatsConn::Connect(o);
  auto client = busrpc::NatsConn::Connect(o);
  if (!server.ok() || !client.ok()) {
    std::printf("cannot connect to %s\n", o.url.c_str());
    return 1;
  }
  std::shared_ptr<busrpc::NatsConn> snc = *server;
  std::shared_ptr<busrpc::NatsConn> cnc = *client;

  // The reference: a request record executed by hand, no parsing, no metrics.
  auto raw = snc->Subscribe("bench.raw.output", [snc](busrpc::Msg m) {
    // A new request record for each message; it holds the connection and reply subject that the
    // answer needs.
    auto req = std::make_shared<busrpc::RPCRequest>();
    req->connection = snc;
    req->reply_subject = m.reply;
    req->encoding = "protobuf";
    req->server_call = [](const utils::Context&) -> busrpc::CallResult {
      auto ack = std::make_unique<::vesk::EnvelopeAck>();
      ack->set_status(::vesk::EnvelopeAck::ACCEPTED);
      return {std::move(ack), utils::Error()};
    };
    req->Execute();
  });
  // The subscription below captures handler by reference, so handler must outlive it; being
  // declared first, it is destroyed after served.
  api::BrokerHandler handler(utils::Context::Background(), snc, std::make_shared<Broker>());
  auto served = snc->Subscribe(handler.Subject(), [&handler](busrpc::Msg m) { handler.Handler(m); });
  // Flush yields an error when it fails, hence no negation. It must come before the measuring: the
  // requests travel on the other connection, and nothing else orders them after these
  // subscriptions.
  if (!raw.ok() || !served.ok() || snc->Flush()) {
    std::printf("cannot subscribe\n");
    return 1;
  }

  ::vesk::OutputRequest request;
  request.set_output("default");
  // One stub serves all the callers, so its fields are set before the threads start.
  api::BrokerClient stub;
  stub.nc = cnc;
  stub.SvcParamactorID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

  // The reply object is local to the call because eight threads run this lambda together.
  // CallMethod returns an error, which the negation turns into the success flag Measure expects.
  Figures ref = Measure([&] {
    ::vesk::EnvelopeAck ack;
    return !busrpc::CallMethod(request, &ack, *cnc, "bench.raw.output", 5s, "protobuf");
  });
  Figures gen = Measure([&] { return stub.Output(request).ok(); });

  std::printf("bare layer call (reference), %d callers: %.0f calls/s, median %.1f us\n", kCallers, ref.calls_per_s,
              ref.median_us);
  std::printf("generated Broker stub and handler, %d callers: %.0f calls/s, median %.1f us\n", kCallers,
              gen.calls_per_s, gen.median_us);
  // A side that made no calls has figures of 0; the checks print 0 then instead of dividing by it.
  std::printf("generated / reference: throughput %.2fx, median latency %.2fx\n",
              ref.calls_per_s > 0 ? gen.calls_per_s / ref.calls_per_s : 0,
              ref.median_us > 0 ? gen.median_us / ref.median_us : 0);
  if (ref.failures + gen.failures > 0) std::printf("failures: %ld\n", ref.failures + gen.failures);
  return 0;
}

}  // namespace vesk

int main() { return vesk::Run(); }
