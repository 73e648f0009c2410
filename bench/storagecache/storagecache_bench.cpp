// Reading a 100 MB envelope in order through the fragment cache, the reader
// copying every item out as a sender would, beside a plain copy of the same
// bytes in the same run. Goal: at least half the speed of the plain copy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/api/records.h"
#include "storage/cache/cache.h"
#include "storage/memory/fragments.h"
#include "storage/memory/memory.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kItemSize = 63900;
constexpr size_t kItemsPerFragment = 12;  // 766800 item bytes: an encoded fragment under 768000
constexpr size_t kFragments = 137;        // about 100 MB
constexpr int kRounds = 8;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const utils::Context ctx = utils::Context::Background();
  auto frags = storage::memory::MakeFragments(
      {.fragments = kFragments, .items_per_fragment = kItemsPerFragment, .item_size = kItemSize});
  size_t largest = 0;
  // The encoded size, which is more than the item bytes alone; it is printed so it can be held
  // against the 768000 asked for in each read.
  for (const auto& f : frags) largest = std::max(largest, f.ByteSizeLong());
  // Item bytes only: 137 * 12 * 63900 = 105051600.
  const size_t total = kFragments * kItemsPerFragment * kItemSize;

  auto backend = std::make_shared<storage::memory::EnvelopeStorage>();
  // Four times the item bytes leaves ample room for encoding and bookkeeping, so that eviction
  // does not disturb the timed reads.
  auto cache = storage::cache::NewEnvelopeStorage(backend, 4 * static_cast<int64_t>(total), logger::BaseLogger());
  for (const auto& f : frags) {
    auto r = cache->StoreEnvelope(ctx, f);
    if (r.Err) {
      std::fprintf(stderr, "store failed: %s\n", r.Err.message().c_str());
      return 1;
    }
  }
  const api::UUID id = api::GetIDAsUUID(frags[0]);
  // Checked before timing: with a fragment missing, the loop below would measure the backend too.
  if (cache->fragment_count(id) != static_cast<int>(kFragments)) {
    std::fprintf(stderr, "only %d fragments cached\n", cache->fragment_count(id));
    return 1;
  }

  // Allocated and filled before the clock starts, so neither loop pays for first touching these
  // pages.
  std::string out(total, '\0');
  // Taken after the stores, so that any later increase comes from the timed reads.
  const uint64_t backend_reads = backend->reads();

  // Cached reads: every fragment by its position, items copied out.
  auto t0 = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts over at the first fragment; inside a round the position comes only from
    // the previous read.
    storage::EnvelopeReadPos pos = storage::EnvelopeReadPos::StartPos();
    size_t at = 0;
    for (size_t i = 0; i < kFragments; ++i) {
      // Asks for at most one fragment's worth, and the loop counts on getting one fragment per
      // call.
      auto r = cache->ReadEnvelope(ctx, id, pos, 768000);
      if (r.Err) {
        std::fprintf(stderr, "read failed: %s\n", r.Err.message().c_str());
        return 1;
      }
      for (const auto& item : r.Fragment->events(0).items()) {
        std::memcpy(out.data() + at, item.data(), item.size());
        at += item.size();
      }
      pos = std::move(r.NextPos);
    }
    // The byte count and the Complete flag together show that the fixed number of reads reached
    // exactly the end of the envelope.
    if (at != total || !pos.Complete) {
      std::fprintf(stderr, "short read: %zu of %zu bytes\n", at, total);
      return 1;
    }
  }
  const double cached_s = Seconds(Clock::now() - t0);
  // A single read passed on to the backend voids the result, as the figure is meant for cached
  // reads alone.
  if (backend->reads() != backend_reads) {
    std::fprintf(stderr, "%llu reads missed the cache\n",
                 static_cast<unsigned long long>(backend->reads() - backend_reads));
    return 1;
  }

  // The reference: the same item bytes copied in the same order.
  std::vector<const std::string*> items;
  for (const auto& f : frags) {
    // Pointers into frags, which must stay unchanged until the copy loop is done. Collecting them
    // here keeps the walk through the messages out of the reference time.
    for (const auto& item : f.events(0).items()) items.push_back(&item);
  }
  t0 = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    size_t at = 0;
    for (const auto* item : items) {
      std::memcpy(out.data() + at, item->data(), item->size());
      at += item->size();
    }
  }
  const double copy_s = Seconds(Clock::now() - t0);
  // Reading one byte through a volatile keeps the copied data in use, so the copies are not
  // optimized away.
  volatile char sink = out[total / 2];
  (void)sink;

  // Both loops move the same bytes, 8 * 105051600 or about 840 MB, so the ratio comes down to
  // copy_s / cached_s: 0.1 s against 0.2 s gives 0.50, which just meets the goal.
  const double mb = static_cast<double>(total) * kRounds / 1e6;
  const double cached_mbs = mb / cached_s, copy_mbs = mb / copy_s;
  const double ratio = cached_mbs / copy_mbs;
  std::printf("envelope: %zu bytes in %zu fragments (largest %zu bytes), %d rounds\n", total, kFragments, largest,
              kRounds);
  std::printf("cached in-order read: %.0f MB/s\n", cached_mbs);
  std::printf("plain in-memory copy: %.0f MB/s\n", copy_mbs);
  std::printf("ratio cached/copy: %.2f (goal >= 0.50: %s)\n", ratio, ratio >= 0.5 ? "met" : "NOT met");
  return 0;
}
