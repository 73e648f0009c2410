#pragma once
// What a fault soak counted, and how the counts are made from the
// database's rows and the actors' calls.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/faults/actors.h"

namespace vesk::bench::faults {

// The first recorded end of each job, by (process, node): the commit time
// of the transaction that first set it SUCCESS or ERROR, in microseconds
// since the epoch.
using JobEnds = std::map<std::pair<std::string, std::string>, int64_t>;

struct CallCounts {
  // Calls that began after their job's end was committed.
  int64_t after_end = 0;
  // Calls beyond the first that began before it: the end of the earlier
  // ones could not be recorded.
  int64_t reruns = 0;
  // "<process> <node>: +<ms> ms" of the first calls after an end.
  std::vector<std::string> after_examples;
};

CallCounts CountCalls(const std::vector<Call>& calls, const JobEnds& ends);

}  // namespace vesk::bench::faults
