// Cost to the caller of capturing an event while the endpoint hangs and
// the queue is full (the case where logging must not slow down), beside
// the cost of capturing into a queue with room. The endpoint is a socket
// on 127.0.0.1 that listens and never answers.
#include <chrono>
#include <cstdio>

#include "sentry/client.h"
#include "sentry/testing/store_server.h"

using namespace vesk::sentry;
using Clock = std::chrono::steady_clock;

namespace {

vesk::sentry::Event Sample() {
  Event e;
  e.level = "warning";
  e.message = "a warning line of the daemon";
  e.request.headers = {{"Authorization", "Bearer x"}, {"Accept", "*/*"}};
  e.extra = {{"error", "something failed"}, {"component", "broker"}};
  return e;
}

}  // namespace

int main() {
  vesk::sentry::testing::StoreServer endpoint({.accept = false});
  std::string dsn = endpoint.Dsn("k", 1);

  constexpr int kN = 20000;
  // Reference: a queue big enough for every event, the sender not started.
  // Every sample is the same event: counting repeats would leave most out.
  auto roomy = Client::New({.dsn = dsn, .queue_size = kN + 1, .repeat_limit = 0});
  roomy.value()->Start();
  auto t0 = Clock::now();
  for (int i = 0; i < kN; ++i) roomy.value()->Capture(Sample());
  double queued_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kN;
  roomy.value()->Stop();

  auto full = Client::New({.dsn = dsn, .queue_size = 10, .log = [](std::string_view) {}, .repeat_limit = 0});
  full.value()->Start();
  for (int i = 0; i < 20; ++i) full.value()->Capture(Sample());  // fills the queue
  t0 = Clock::now();
  for (int i = 0; i < kN; ++i) full.value()->Capture(Sample());
  double dropped_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kN;
  full.value()->Stop();

  std::printf("capture into a queue with room: %.0f ns\n", queued_ns);
  std::printf("capture with the queue full and the endpoint hanging: %.0f ns, %.2fx the queued capture\n", dropped_ns,
              dropped_ns / queued_ns);
  std::printf("dropped: %llu\n", static_cast<unsigned long long>(full.value()->Dropped()));
  return 0;
}
