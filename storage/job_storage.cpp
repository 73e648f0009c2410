#include "storage/job_storage.h"

#include "client/api/vesk.pb.h"
#include "storage/process_storage.h"

namespace vesk::storage {

std::optional<JobRunState> JobStorage::GetRunState(const utils::Context& ctx, ProcessStorage& processes,
                                                   const JobID& id) {
  auto job = FindState(ctx, id);
  if (!job) return std::nullopt;
  return JobRunState{std::move(*job), processes.GetState(ctx, id.ProcessID).Status};
}

}  // namespace vesk::storage
