#pragma once
// Processes for the service tests, stored straight into the test database
// in a few statements however many there are: each with a trigger envelope
// of its own (not stored), a state of the given status and, when asked,
// one pending job.
#include <cstddef>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::services::testing {

struct Storages;

struct ProcessBatch {
  api::UUID emitter;  // must be a stored actor
  size_t count = 0;
  vesk::Process_Status status = vesk::Process::RUNNING;
  // One PENDING job per process, of the emitter on node "w".
  bool withJob = false;
};

// The IDs of the new processes, in creation order.
utils::Result<std::vector<api::UUID>> StoreProcesses(Storages& s, const ProcessBatch& batch);

// The number of stored jobs of those processes.
size_t CountJobs(Storages& s, const std::vector<api::UUID>& processes);

}  // namespace vesk::services::testing
