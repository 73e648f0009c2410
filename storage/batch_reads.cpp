// The one-by-one defaults of the reads that take many processes at once.
#include "client/api/vesk.pb.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"

namespace vesk::storage {

// Makes one ListJobByProcess call for each ID in turn, so the cost grows with the list. An ID that
// is listed twice is read twice, and the second non-empty answer replaces the first.
std::map<api::UUID, std::vector<Job>> JobStorage::ListJobByProcesses(const utils::Context& ctx,
                                                                     const std::vector<api::UUID>& process_ids) {
  std::map<api::UUID, std::vector<Job>> out;
  for (const auto& id : process_ids) {
    auto jobs = ListJobByProcess(ctx, id);
    if (!jobs.empty()) out[id] = std::move(jobs);
  }
  return out;
}

std::map<api::UUID, std::vector<vesk::LogEntry>> LogStorage::GetProcessesMessages(
    const utils::Context& ctx, const std::vector<api::UUID>& process_ids, vesk::LogLevel level) {
  std::map<api::UUID, std::vector<vesk::LogEntry>> out;
  for (const auto& id : process_ids) {
    auto messages = GetProcessMessages(ctx, id, level);
    // A process without messages at this level gets no key, so a missing key means an empty
    // answer.
    if (!messages.empty()) out[id] = std::move(messages);
  }
  return out;
}

}  // namespace vesk::storage
