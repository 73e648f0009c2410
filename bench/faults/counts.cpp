/*
 * Splits calls by their job's recorded end: later ones count as after_end, while those at or
 * before it, or without a recorded end, are tallied per job.
 */
#include <map>

#include "bench/faults/soak.h"

namespace vesk::bench::faults {

CallCounts CountCalls(const std::vector<Call>& calls, const JobEnds& ends) {
  CallCounts c;
  std::map<std::pair<std::string, std::string>, int64_t> before;
  for (const auto& call : calls) {
    const auto key = std::make_pair(call.process, call.node);
    const auto end = ends.find(key);
    if (end != ends.end() && call.at_us > end->second) {
      ++c.after_end;
      if (c.after_examples.size() < 5) {
        c.after_examples.push_back(call.process + " " + call.node + ": " +
                                   std::to_string((call.at_us - end->second) / 1000) + " ms after its end");
      }
    } else {
      ++before[key];
    }
  }
  // A job's first call is no re-run: tallies of 3 and 1 add 2 and 0.
  for (const auto& [key, n] : before) c.reruns += n - 1;
  return c;
}

}  // namespace vesk::bench::faults
