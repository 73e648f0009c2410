/*
 * Reads back from the storages what became of an envelope. A test goes from the envelope's ID to
 * its process with ProcessOfTrigger, polls that process with WaitForProcess, and then looks at its
 * jobs and log. Jobs and ProcessLog give text, fit for comparing or for a failure message.
 */
#include "services/testing/road.h"

#include "client/api/vesk.pb.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::services::testing {

std::optional<storage::Process> ProcessOfTrigger(Storages& s, const api::UUID& envelope) {
  vesk::ProcessFilter f;
  f.add_triggerenvelopeid(envelope.ToBytes());
  auto found = s.processes->Query(utils::Context::Background(), f);
  // No match is an ordinary answer while the process has not been made yet, so a caller can poll
  // on it.
  if (found.empty()) return std::nullopt;
  return found.front();
}

storage::ProcessState WaitForProcess(Storages& s, const api::UUID& process, std::optional<vesk::Process_Status> status,
                                     std::chrono::milliseconds limit) {
  storage::ProcessState state;
  // The result of Eventually is dropped on purpose: `state` is captured by reference and keeps the
  // last read either way.
  Eventually(
      [&] {
        state = s.processes->GetState(utils::Context::Background(), process);
        // A given status must match exactly. Waiting for DONE on a process that ended in ERROR
        // runs until the limit, whereas without a status either one stops the wait.
        if (status) return state.Status == *status;
        return state.Status == vesk::Process_Status_DONE || state.Status == vesk::Process_Status_ERROR;
      },
      limit);
  return state;
}

std::optional<storage::JobState> JobOf(Storages& s, const api::UUID& process, const api::UUID& actor,
                                       const std::string& node) {
  // The storage raises "no rows" for an absent job.
  try {
    return s.jobs->GetState(utils::Context::Background(), storage::JobID{process, storage::ProcessNode{actor, node}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string Jobs(Storages& s, const api::UUID& process, const std::vector<storage::ProcessNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    auto j = JobOf(s, process, n.ActorID, n.NodeID);
    // Nodes without a job are left out and the rest keep the order of `nodes`, for example "e
    // PENDING, w PENDING (detached)".
    if (!j) continue;
    out += (out.empty() ? "" : ", ") + n.NodeID + " " + vesk::ActorProcessingState_Status_Name(j->Status) +
           (j->Detached ? " (detached)" : "");
  }
  return out.empty() ? "none" : out;
}

std::string ProcessLog(Storages& s, const api::UUID& process) {
  std::string out;
  for (const auto& e : s.logs->GetProcessMessages(utils::Context::Background(), process, vesk::NOTICE)) {
    out += vesk::LogLevel_Name(e.message().level()) + " " + e.message().text() + "\n";
  }
  return out;
}

}  // namespace vesk::services::testing
