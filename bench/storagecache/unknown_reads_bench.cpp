// One million reads of envelopes the cache has never seen (each leaves an
// empty entry behind) under a 64 MiB limit. Goal: the process grows by no
// more than the limit plus 50 MB, since the cache counts what its entries
// really hold and evicts on empty entries too.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/common/bench_common.h"
#include "storage/cache/cache.h"
#include "storage/memory/memory.h"

using namespace vesk;

int main() {
  constexpr int64_t kLimit = int64_t{64} << 20;
  constexpr int kReads = 1000000;
  const utils::Context ctx = utils::Context::Background();
  // The IDs are made first, so that only the cache grows while reading.
  std::vector<api::UUID> ids;
  ids.reserve(kReads);
  for (int i = 0; i < kReads; ++i) ids.push_back(api::UUIDV4().value());

  auto backend = std::make_shared<storage::memory::EnvelopeStorage>();
  auto cache = storage::cache::NewEnvelopeStorage(backend, kLimit, logger::BaseLogger());
  bench::ResetHighWater();
  const long before = bench::ResidentKiB();
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& id : ids) cache->ReadEnvelope(ctx, id, storage::EnvelopeReadPos::StartPos(), 102400);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = bench::HighWaterKiB();
  const long after = bench::ResidentKiB();
  if (before < 0 || peak < 0) {
    std::printf("resident size unknown on this system\n");
    return 0;
  }
  const double grown_mb = static_cast<double>(peak - before) * 1024 / 1e6;
  const double bound_mb = static_cast<double>(kLimit) / 1e6 + 50;
  std::printf("%d unknown-envelope reads in %.2f s (%.0f/s)\n", kReads, s, kReads / s);
  std::printf("cache: %zu entries, %.1f MB counted, limit %.1f MB (%lld B per empty entry)\n", cache->entry_count(),
              static_cast<double>(cache->size()) / 1e6, static_cast<double>(kLimit) / 1e6,
              static_cast<long long>(storage::cache::kEntryOverhead));
  std::printf("process grew by %.1f MB at its peak (%.1f MB at the end); goal <= limit + 50 = %.1f MB: %s\n",
              grown_mb, static_cast<double>(after - before) * 1024 / 1e6, bound_mb,
              grown_mb <= bound_mb ? "met" : "NOT met");
  return 0;
}
