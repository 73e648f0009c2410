#pragma once
// The durations of a job's life, observed when its call ends, in four
// summaries of the process-wide default registry.
#include <string>

#include "utils/time.h"

namespace vesk::services::director {

struct JobLabels {
  std::string Actor;            // the actor's name
  std::string Pipeline;         // the pipeline's name
  std::string PipelineVersion;  // the pipeline's version
  std::string Node;             // the node ID
  std::string Status;           // "success", "error", "pending", "detached", "call canceled", "unexpected error"
};

struct JobTimes {
  utils::Time CreatedAt;     // the node became ready
  utils::Time FirstAttempt;  // the job's first attempt ever
  utils::Time ProcessStart;  // the last attempt began
  utils::Time ProcessEnd;    // the last attempt ended
};

// wait = FirstAttempt - CreatedAt, busy = ProcessStart - FirstAttempt,
// process = ProcessEnd - ProcessStart, total = their sum; in seconds.
void ObserveJobDurations(const JobLabels& labels, const JobTimes& times);

// Registers the four summaries in the default registry; called by
// ObserveJobDurations too, and harmless to call again.
void RegisterJobMetrics();

}  // namespace vesk::services::director
