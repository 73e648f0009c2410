// The embedded NATS server against the standard nats-server, same libnats
// client program, same run, loopback only. Prints one line per measure with
// the ratio (above 1.0: the embedded server does better).
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "natsserver/testing/support.h"

namespace {

using namespace vesk::natsserver::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each measure runs kRounds times per server, alternating, best kept: the
// machine is shared, and one disturbed round should not decide a line.
constexpr auto kPublishFor = 500ms;
constexpr int kRounds = 3;
constexpr int kLatencyRounds = 6;
constexpr auto kLatencyFor = 250ms;
constexpr auto kDrainFor = 5s;

struct Counter {
  std::atomic<int64_t> n{0};
  std::atomic<int64_t> last_ns{0};
};

void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* c = static_cast<Counter*>(closure);
  c->n.fetch_add(1, std::memory_order_relaxed);
  c->last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  natsMsg_Destroy(m);
}

// Publishes `size`-byte messages for a fixed time to `subs` subscribers
// (or one queue group of them) and returns the messages delivered per second.
// How a client program connects: plain, or TLS with the test certificates.
using Connector = std::function<ConnPtr()>;

Connector PlainTo(const std::string& url) {
  return [url] { return Connect(url); };
}

double Throughput(const Connector& connect, size_t size, int subs, bool queue) {
  std::vector<ConnPtr> conns;
  std::vector<SubPtr> handles;
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 0; i < subs; ++i) {
    conns.push_back(connect());
    if (!conns.back()) return 0;
    counters.push_back(std::make_unique<Counter>());
    natsSubscription* s = nullptr;
    if (queue)
      natsConnection_QueueSubscribe(&s, conns.back().get(), "bench.data", "workers", OnMsg, counters.back().get());
    else
      natsConnection_Subscribe(&s, conns.back().get(), "bench.data", OnMsg, counters.back().get());
    natsSubscription_SetPendingLimits(s, -1, -1);
    handles.emplace_back(s);
    natsConnection_Flush(conns.back().get());
  }
  auto pub = connect();
  if (!pub) return 0;
  std::string payload(size, 'x');
  int64_t sent = 0;
  auto start = Clock::now();
  auto stop_at = start + kPublishFor;
  while (true) {
    for (int k = 0; k < 256; ++k) natsConnection_Publish(pub.get(), "bench.data", payload.data(), static_cast<int>(size));
    sent += 256;
    if (Clock::now() >= stop_at) break;
  }
  natsConnection_FlushTimeout(pub.get(), 10000);
  int64_t want = queue ? sent : sent * subs;
  auto drain_until = Clock::now() + kDrainFor;
  auto total = [&] {
    int64_t t = 0;
    for (auto& c : counters) t += c->n.load();
    return t;
  };
  while (total() < want && Clock::now() < drain_until) std::this_thread::sleep_for(1ms);
  int64_t last = 0;
  for (auto& c : counters) last = std::max(last, c->last_ns.load());
  double secs = std::chrono::duration<double>(Clock::time_point(Clock::duration(last)) - start).count();
  if (secs <= 0) return 0;
  return static_cast<double>(total()) / secs;
}

struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

Latency RequestReply(const std::string& url) {
  // Send at once: without it the client's own flush delay hides the server's.
  auto opts = NewOptions(url);
  natsOptions_SetSendAsap(opts.get(), true);
  auto responder = Connect(opts.get());
  auto requester = Connect(opts.get());
  if (!responder || !requester) return {};
  natsSubscription* s = nullptr;
  natsConnection_Subscribe(
      &s, responder.get(), "bench.rpc",
      [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
        natsConnection_Publish(nc, natsMsg_GetReply(m), "ok", 2);
        natsMsg_Destroy(m);
      },
      nullptr);
  SubPtr sub(s);
  natsConnection_Flush(responder.get());
  std::vector<double> us;
  std::string body(128, 'r');
  auto stop_at = Clock::now() + kLatencyFor;
  while (Clock::now() < stop_at) {
    natsMsg* reply = nullptr;
    auto t0 = Clock::now();
    if (natsConnection_Request(&reply, requester.get(), "bench.rpc", body.data(), static_cast<int>(body.size()), 2000) != NATS_OK) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    natsMsg_Destroy(reply);
  }
  if (us.empty()) return {1e18, 1e18};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

std::string PeakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

void Line(const char* what, double ours, double ref, const char* unit, double scale, bool lower_is_better = false) {
  double ratio = lower_is_better ? (ours > 0 ? ref / ours : 0) : (ref > 0 ? ours / ref : 0);
  std::printf("%-28s embedded %10.2f %-8s reference %10.2f %-8s ratio %.2fx\n", what, ours / scale, unit, ref / scale, unit, ratio);
  std::fflush(stdout);
}

// Both servers with the same certificate; the client trusts it and
// presents none.
void TlsLines() {
  TestCerts certs;
  if (!certs.ok) {
    std::printf("TLS lines skipped: %s\n", certs.error.c_str());
    return;
  }
  TestOptions o;
  o.tls_cert = certs.server_cert;
  o.tls_key = certs.server_key;
  o.tls_client_ca = certs.client_ca;
  TestServer ours(Mode::kEmbedded, o);
  TestServer ref(Mode::kReference, o);
  if (!ours.ok() || !ref.ok()) {
    std::printf("TLS lines skipped: a server did not start: %s %s\n", ours.error().c_str(), ref.error().c_str());
    return;
  }
  auto tls_to = [&certs](const std::string& url) -> Connector {
    return [&certs, url] {
      auto opts = NewTlsOptions(url, certs);
      return Connect(opts.get());
    };
  };
  struct Case {
    const char* name;
    size_t size;
    double scale;
    const char* unit;
    bool bytes;
  };
  const Case cases[] = {
      {"TLS pub->sub 128 B", 128, 1e6, "M msg/s", false},
      {"TLS pub->sub 100 KB", 100 * 1024, 1e6, "MB/s", true},
  };
  for (const auto& c : cases) {
    double a = 0, b = 0;
    for (int r = 0; r < kRounds; ++r) {
      a = std::max(a, Throughput(tls_to(ours.url()), c.size, 1, false));
      b = std::max(b, Throughput(tls_to(ref.url()), c.size, 1, false));
    }
    if (c.bytes) {
      a *= static_cast<double>(c.size);
      b *= static_cast<double>(c.size);
    }
    Line(c.name, a, b, c.unit, c.scale);
  }
}

// 1000 connections whose admission takes 5 ms each: the decisions run side
// by side, so the whole takes a fraction of 1000 x 5 ms. The reference
// figure is that serial sum.
void AdmissionLine() {
  constexpr int kConns = 1000;
  constexpr auto kCheck = 5ms;
  TestOptions o;
  o.admission_timeout = 30s;
  o.admission = MakeAdmission([&](const vesk::natsserver::AdmissionRequest&) {
    std::this_thread::sleep_for(kCheck);
    return vesk::natsserver::AdmissionDecision::Unrestricted();
  });
  TestServer ours(Mode::kEmbedded, o);
  if (!ours.ok()) {
    std::printf("admission line skipped: %s\n", ours.error().c_str());
    return;
  }
  std::vector<std::unique_ptr<RawConn>> conns;
  conns.reserve(kConns);
  auto start = Clock::now();
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(ours.port()));
    conns.back()->Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  }
  int admitted = 0;
  for (auto& c : conns)
    if (c->ReadUntil("PONG\r\n", 10s).find("PONG") != std::string::npos) ++admitted;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double serial = static_cast<double>(kConns) * std::chrono::duration<double, std::milli>(kCheck).count();
  std::printf("%-28s embedded %10.2f %-8s serial    %10.2f %-8s ratio %.2fx (%d/%d admitted)\n", "admission 1000 x 5 ms", ms,
              "ms", serial, "ms", ms > 0 ? serial / ms : 0, admitted, kConns);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!ReferenceAvailable()) {
    std::printf("natsserver bench: /usr/sbin/nats-server is not installed; nothing to compare\n");
    return 0;
  }
  TestServer ours(Mode::kEmbedded, {});
  TestServer ref(Mode::kReference, {});
  if (!ours.ok() || !ref.ok()) {
    std::printf("natsserver bench: a server did not start: %s %s\n", ours.error().c_str(), ref.error().c_str());
    return 1;
  }
  struct Case {
    const char* name;
    size_t size;
    int subs;
    bool queue;
    double scale;
    const char* unit;
    bool bytes;
  };
  Case cases[] = {
      {"pub->sub 128 B", 128, 1, false, 1e6, "M msg/s", false},
      {"pub->sub 100 KB", 100 * 1024, 1, false, 1e6, "MB/s", true},
      {"fan-out 1->4 128 B", 128, 4, false, 1e6, "M msg/s", false},
      {"queue group of 4 128 B", 128, 4, true, 1e6, "M msg/s", false},
  };
  for (auto& c : cases) {
    double a = 0, b = 0;
    for (int r = 0; r < kRounds; ++r) {
      a = std::max(a, Throughput(PlainTo(ours.url()), c.size, c.subs, c.queue));
      b = std::max(b, Throughput(PlainTo(ref.url()), c.size, c.subs, c.queue));
    }
    if (c.bytes) {
      a *= static_cast<double>(c.size);
      b *= static_cast<double>(c.size);
    }
    Line(c.name, a, b, c.unit, c.scale);
  }
  Latency la{1e18, 1e18}, lb{1e18, 1e18};
  // Latency suffers most from a busy machine: more, shorter rounds, and
  // the order alternates so that neither server always goes first.
  for (int r = 0; r < kLatencyRounds; ++r) {
    Latency x, y;
    if (r % 2) {
      y = RequestReply(ref.url());
      x = RequestReply(ours.url());
    } else {
      x = RequestReply(ours.url());
      y = RequestReply(ref.url());
    }
    la = {std::min(la.median_us, x.median_us), std::min(la.p99_us, x.p99_us)};
    lb = {std::min(lb.median_us, y.median_us), std::min(lb.p99_us, y.p99_us)};
  }
  Line("request-reply median", la.median_us, lb.median_us, "us", 1, true);
  Line("request-reply p99", la.p99_us, lb.p99_us, "us", 1, true);
  TlsLines();
  AdmissionLine();
  std::printf("peak RSS of this process (embedded server and all clients): %s\n", PeakRSS().c_str());
  return 0;
}
