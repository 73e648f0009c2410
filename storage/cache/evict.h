#pragma once
// The eviction rule of the fragment cache, apart from the cache so that it
// can be checked on entries of any size.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace vesk::storage::cache {

// With at least two entries and a total at or above two thirds of maxsize,
// orders the entries by access time (oldest first; equal times keep their
// order) and takes them from the front, stopping right after the one that
// brings the total to two thirds of maxsize or below. Gives how many were
// taken; they are the first ones of `entries` when it returns. E is a
// pointer to a thing with aTime and size.
template <class E>
size_t PlanEviction(std::vector<E>& entries, int64_t total, int64_t maxsize) {
  if (entries.size() < 2) return 0;
  const int64_t target = maxsize * 2 / 3;
  if (total < target) return 0;
  std::stable_sort(entries.begin(), entries.end(), [](const E& a, const E& b) { return a->aTime < b->aTime; });
  // At least one goes: the total is at or above the target here.
  size_t n = 0;
  do {
    total -= entries[n++]->size;
  } while (n < entries.size() && total > target);
  return n;
}

}  // namespace vesk::storage::cache
