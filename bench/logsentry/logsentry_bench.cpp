// Cost of a log line when Sentry forwarding is on and the endpoint hangs
// with the sender's queue full, beside the same line without forwarding.
// The endpoint is a socket on 127.0.0.1 that listens and never answers.
#include <chrono>
#include <cstdio>

#include "client/logger/logger.h"
#include "client/logsentry/sentry_writer.h"
#include "sentry/testing/store_server.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 20000;
constexpr int kRounds = 5;

logger::BaseLogger MakeLogger(std::shared_ptr<const sentry::Hub> hub) {
  logger::LoggerOptions o{.App = "veskd", .Output = std::make_shared<logger::DiscardWriter>()};
  if (hub) o.WrapOutput = logsentry::GetSentryOutputMiddleware(std::move(hub));
  return logger::GetLogger(o).logger.With().Str("component", "vesk").Logger();
}

// Nanoseconds per line of one round.
double Round(const logger::BaseLogger& log, bool warn) {
  auto t0 = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    auto ev = warn ? log.Warn() : log.Info();
    ev.Str("service", "broker").Int("attempt", i).Str("error", "could not reach the actor").Msg("Job failed");
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kLines;
}

}  // namespace

int main() {
  vesk::sentry::testing::StoreServer endpoint({.accept = false});
  std::string dsn = endpoint.Dsn("k", 1);

  // Every line is of one kind: with repeats counted the queue would never
  // fill, and the full queue is what is measured.
  auto client = sentry::Client::New({.dsn = dsn, .queue_size = 10, .log = [](std::string_view) {}, .repeat_limit = 0});
  std::shared_ptr<sentry::Client> c(std::move(client.value()));
  c->Start();
  auto hub = std::make_shared<sentry::Hub>(c, sentry::Scope{{{"vesk.instance", "vesk"}}});

  // The daemon's own settings: repeats of one kind beyond a few a minute
  // are left out, so the queue keeps room and each line is read to find
  // its kind.
  auto counting_client = sentry::Client::New({.dsn = dsn, .log = [](std::string_view) {}});
  std::shared_ptr<sentry::Client> cc(std::move(counting_client.value()));
  cc->Start();
  auto counting_hub = std::make_shared<sentry::Hub>(cc, sentry::Scope{{{"vesk.instance", "vesk"}}});

  auto plain = MakeLogger(nullptr);
  auto forwarding = MakeLogger(hub);
  auto counting = MakeLogger(counting_hub);
  Round(forwarding, true);  // fills the queue; the sender hangs on the first post
  Round(counting, true);    // the first few of the kind are queued, the rest left out

  // Alternating rounds, best of each, so that neither side gets the warm caches.
  double plain_warn = 1e18, fwd_warn = 1e18, plain_info = 1e18, fwd_info = 1e18, repeat_warn = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    plain_warn = std::min(plain_warn, Round(plain, true));
    fwd_warn = std::min(fwd_warn, Round(forwarding, true));
    repeat_warn = std::min(repeat_warn, Round(counting, true));
    plain_info = std::min(plain_info, Round(plain, false));
    fwd_info = std::min(fwd_info, Round(forwarding, false));
  }
  c->Stop();
  cc->Stop();

  std::printf("warn line without Sentry: %.0f ns\n", plain_warn);
  std::printf("warn line with Sentry, queue full, endpoint hanging: %.0f ns, %.2fx without Sentry\n", fwd_warn,
              fwd_warn / plain_warn);
  std::printf("warn line with Sentry, a repeat left out: %.0f ns, %.2fx without Sentry\n", repeat_warn,
              repeat_warn / plain_warn);
  std::printf("info line without Sentry: %.0f ns\n", plain_info);
  std::printf("info line with Sentry: %.0f ns, %.2fx without Sentry\n", fwd_info, fwd_info / plain_info);
  std::printf("events dropped: %llu\n", static_cast<unsigned long long>(c->Dropped()));
  return 0;
}
