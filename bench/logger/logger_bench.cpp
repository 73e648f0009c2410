// Cost of one log line: enabled (built and handed to a writer that drops it,
// and written to /dev/null with a real write call), and disabled (level
// below the logger's), beside formatting the same line with fmt into a
// reused buffer, measured in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "client/logger/logger.h"

using namespace vesk::logger;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRun = std::chrono::milliseconds(400);

// ns per call of f, run in batches until kRun has passed.
template <class F>
double NsPerOp(F f) {
  for (int i = 0; i < 1000; ++i) f(i);  // warm up pools and caches
  long ops = 0;
  auto start = Clock::now();
  Clock::duration took{};
  do {
    for (int i = 0; i < 10000; ++i) f(i);
    ops += 10000;
    took = Clock::now() - start;
  } while (took < kRun);
  return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(ops);
}

}  // namespace

int main() {
  BaseLogger discard = BaseLogger(std::make_shared<DiscardWriter>())
                           .With()
                           .Str("app", "bench")
                           .Str("component", "broker")
                           .Logger()
                           .WithMinLevel(Level::Info);
  int devnull = ::open("/dev/null", O_WRONLY);
  BaseLogger file = discard.Output(std::make_shared<FdWriter>(devnull));
  std::string actor = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

  double enabled = NsPerOp([&](int i) {
    discard.Info().Str("actor_id", actor).Int("n", i).Bool("ok", true).Msg("envelope stored");
  });
  double written = NsPerOp([&](int i) {
    file.Info().Str("actor_id", actor).Int("n", i).Bool("ok", true).Msg("envelope stored");
  });
  double disabled = NsPerOp([&](int i) {
    discard.Debug().Str("actor_id", actor).Int("n", i).Bool("ok", true).Msg("envelope stored");
  });
  fmt::memory_buffer ref;
  double reference = NsPerOp([&](int i) {
    ref.clear();
    fmt::format_to(std::back_inserter(ref),
                   R"({{"level":"info","app":"bench","component":"broker","actor_id":"{}","n":{},"ok":{},"message":"{}"}})"
                   "\n",
                   actor, i, true, "envelope stored");
  });
  ::close(devnull);

  std::printf("logger enabled line (discarding writer): %.1f ns/line\n", enabled);
  std::printf("logger enabled line (write to /dev/null): %.1f ns/line\n", written);
  std::printf("logger disabled line: %.2f ns/line\n", disabled);
  std::printf("reference fmt::format_to of the same line: %.1f ns/line\n", reference);
  std::printf("ratio enabled/reference: %.2f\n", enabled / reference);
  std::printf("ratio disabled/enabled: %.4f\n", disabled / enabled);
  return 0;
}
