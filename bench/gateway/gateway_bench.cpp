// Requests per second of POST /e/output through the gateway (each opens
// and closes a bus connection of its own: TLS with the gateway's
// certificate, WhoAmI for the key, the emission) beside bare TLS NATS
// connects and closes per second with the same credentials on the same
// daemon, in the same run; one caller, then four at once.
// Runs the built veskd on a private database (under scripts/with-postgres).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/api/busrpc/conn.h"
#include "http/testing/gateway_fixture.h"

namespace vesk::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPerCaller = 100;

const char* const kEnvelope =
    R"({"envelope": {"events": [{"type": "vesk.test", "encoding": "text", "items": ["hello"]}]}})";

class GatewayBench : public testing::GatewayFixture {
 protected:
  GatewayBench() : GatewayFixture("/tmp/vesk-gateway-bench.") {}

  // Calls per second of `one` run kPerCaller times by each of `callers`.
  template <class F>
  double Rate(int callers, F one) {
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerCaller; ++i) {
          if (!one(c)) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(failures.load(), 0);
    return callers * kPerCaller / secs;
  }

  busrpc::ConnectOptions BareOptions() {
    busrpc::ConnectOptions co;
    co.url = "nats://localhost:" + std::to_string(At().port);
    co.name = "bench@3.0";
    co.secure = true;
    co.ca_pem = At().ca_pem;
    co.tls_hostname = "localhost";
    co.cert_pem = gw_->account().cert();
    co.key_pem = gw_->KeyPEM();
    co.token = key_;
    co.allow_reconnect = false;
    return co;
  }
};

TEST_F(GatewayBench, OutputBesideBareConnects) {
  const auto co = BareOptions();
  auto bare = [&](int) {
    auto nc = busrpc::NatsConn::Connect(co);
    if (!nc.ok()) {
      ADD_FAILURE() << nc.error().message();
      return false;
    }
    (*nc)->Close();
    return true;
  };
  std::vector<std::unique_ptr<testing::Conn>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::make_unique<testing::Conn>(port_));
  auto post = [&](int c) {
    auto r = conns[c]->Do(testing::Send("POST", "/e/output", kEnvelope, {{"Vesk-API-Key", key_}}));
    if (r.status != 200) {
      ADD_FAILURE() << r.status << " " << r.error << " " << r.body;
      return false;
    }
    return true;
  };
  // Warm both paths up first.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(bare(0));
    ASSERT_TRUE(post(0));
  }
  for (int callers : {1, 4}) {
    double connects = Rate(callers, bare);
    double outputs = Rate(callers, post);
    std::printf("gateway: %d caller(s): POST /e/output %.1f req/s; bare TLS NATS connect+close %.1f /s; ratio %.2f\n",
                callers, outputs, connects, outputs / connects);
  }
}

}  // namespace
}  // namespace vesk::http
