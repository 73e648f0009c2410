#pragma once
// The road of one envelope through a running daemon: the process an
// emission started, followed in the database until it ends.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "storage/records.h"

namespace vesk::services::testing {

struct Storages;

// The process whose trigger is the envelope, once the broker made it.
std::optional<storage::Process> ProcessOfTrigger(Storages& s, const api::UUID& envelope);

// Waits until the process has this status (or, with none, ends: DONE or
// ERROR) and gives its state; the last state read when the limit passes
// first (the caller compares its status).
storage::ProcessState WaitForProcess(Storages& s, const api::UUID& process,
                                     std::optional<vesk::Process_Status> status = std::nullopt,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// The stored job of (process, actor, node), if there is one.
std::optional<storage::JobState> JobOf(Storages& s, const api::UUID& process, const api::UUID& actor,
                                       const std::string& node);

// "<node> <STATUS>[ (detached)], ..." of the nodes' jobs, "none" without any.
std::string Jobs(Storages& s, const api::UUID& process, const std::vector<storage::ProcessNode>& nodes);

// The process's log messages, one "LEVEL text" a line.
std::string ProcessLog(Storages& s, const api::UUID& process);

}  // namespace vesk::services::testing
