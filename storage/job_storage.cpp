/*
 * Joins job records with process records by separate reads, the job through FindState and the
 * process through the given ProcessStorage. One method pairs a stored job with its process's
 * status. The other pages through running processes in ID order for started nodes without a job.
 */
#include "storage/job_storage.h"

#include <algorithm>

#include "client/api/vesk.pb.h"
#include "storage/process_storage.h"

namespace vesk::storage {

std::optional<JobRunState> JobStorage::GetRunState(const utils::Context& ctx, ProcessStorage& processes,
                                                   const JobID& id, const RunOffer*) {
  auto job = FindState(ctx, id);
  if (!job) return std::nullopt;
  return JobRunState{std::move(*job), processes.GetState(ctx, id.ProcessID).Status, std::nullopt, std::nullopt};
}

ReadyNodesPage JobStorage::ReadyNodesWithoutJob(const utils::Context& ctx, ProcessStorage& processes,
                                                const utils::Time& before, const std::optional<api::UUID>& after,
                                                size_t limit) {
  vesk::ProcessFilter filter;
  filter.add_status(vesk::Process_Status_RUNNING);
  std::vector<api::UUID> ids;
  for (const auto& p : processes.Query(ctx, filter)) {
    if (!after || *after < p.ID) ids.push_back(p.ID);
  }
  std::sort(ids.begin(), ids.end());
  ReadyNodesPage page;
  // With limit 2 and three IDs left, the page covers the first two and Next is the second, to be
  // passed as `after`. Exactly two left give no Next.
  if (ids.size() > limit) {
    ids.resize(limit);
    if (!ids.empty()) page.Next = ids.back();
  }
  for (const auto& id : ids) {
    const ProcessState st = processes.GetState(ctx, id);
    // The process may have changed since the query, so its status is tested again.
    if (st.Status != vesk::Process_Status_RUNNING || !st.NodeStatesChanged.Before(before)) continue;
    for (const auto& [node, ns] : st.NodeStates) {
      // Ready as the state engine has it.
      if (ns.Status != ProcessNodeActive || ns.Input != ProcessNodeIOStarted) continue;
      JobID job{id, node};
      if (!FindState(ctx, job)) page.Nodes.push_back(std::move(job));
    }
  }
  return page;
}

}  // namespace vesk::storage
