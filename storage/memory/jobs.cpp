/*
 * Keeps jobs in a vector in the order they were stored and finds them by walking it, so the lists
 * come in that order too. NewJob refuses an ID that is already there; SetState and Purge then work
 * on the stored record. SetState holds two rules against late writers: an ended job keeps its
 * status, and the attempt count doesn't fall. Lists are copies and don't follow later changes.
 */
#include <algorithm>

#include "storage/errors.h"
#include "storage/memory/memory.h"

namespace vesk::storage::memory {

namespace {
// A cursor over a snapshot taken when the list was asked for.
class SnapshotJobList : public JobList {
 public:
  explicit SnapshotJobList(std::vector<Job> jobs) : jobs_(std::move(jobs)) {}
  // At the end this gives false and leaves cur_ alone, so Get still returns the last job there,
  // but fails after Close.
  bool Next() override {
    if (closed_ || next_ >= jobs_.size()) return false;
    cur_ = next_++;
    return true;
  }
  utils::Result<Job> Get() override {
    if (closed_ || cur_ >= jobs_.size()) return utils::Error::New("no current job");
    return jobs_[cur_];
  }
  void Close() override { closed_ = true; }

 private:
  std::vector<Job> jobs_;
  size_t next_ = 0;
  // The highest size_t lies past the end of the list, so Get fails until Next has been called.
  size_t cur_ = static_cast<size_t>(-1);
  bool closed_ = false;
};
}  // namespace

template <class Pred>
std::vector<Job> JobStorage::Filter(Pred p) {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  for (const auto& j : jobs_) {
    if (p(j)) out.push_back(j);
  }
  return out;
}

JobState JobStorage::GetState(const utils::Context& ctx, const JobID& id) {
  auto st = FindState(ctx, id);
  return st ? std::move(*st) : JobState{};
}

std::optional<JobState> JobStorage::FindState(const utils::Context&, const JobID& id) {
  std::lock_guard lock(mu_);
  for (const auto& j : jobs_) {
    // Copies just the state part of the job, without its ID.
    if (static_cast<const JobID&>(j) == id) return static_cast<const JobState&>(j);
  }
  return std::nullopt;
}

utils::Result<std::unique_ptr<JobList>> JobStorage::ListDetachedJobByActor(const utils::Context&,
                                                                            const api::UUID& actor_id) {
  auto l = Filter([&](const Job& j) {
    return j.Node.ActorID == actor_id && j.Detached && j.Status == vesk::ActorProcessingState_Status_RUNNING;
  });
  return std::unique_ptr<JobList>(std::make_unique<SnapshotJobList>(std::move(l)));
}

std::vector<Job> JobStorage::ListJobByProcess(const utils::Context&, const api::UUID& process_id) {
  return Filter([&](const Job& j) {
    return j.ProcessID == process_id && (j.Status == vesk::ActorProcessingState_Status_PENDING ||
                                         j.Status == vesk::ActorProcessingState_Status_RUNNING);
  });
}

// Pages through the pending jobs, with the last job of one page as `after` for the next. With A, B
// and C pending and a limit of 2, the first call gives A and B, and the call after B gives C.
std::vector<Job> JobStorage::ListPendingJobByActor(const utils::Context&, const api::UUID& actor_id,
                                                   const std::optional<JobID>& after, size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  bool started = !after.has_value();
  for (const auto& j : jobs_) {
    if (!started) {
      // The marker is compared by ID alone, so it still works once that job is no longer pending.
      // If it isn't in the vector, the page is empty.
      started = static_cast<const JobID&>(j) == *after;
      continue;
    }
    if (out.size() >= limit) break;
    if (j.Node.ActorID == actor_id && j.Status == vesk::ActorProcessingState_Status_PENDING) out.push_back(j);
  }
  return out;
}

std::vector<Job> JobStorage::ListRunningJobByEnvelopeID(const utils::Context&, const api::UUID& envelope_id) {
  return Filter([&](const Job& j) {
    return j.Status == vesk::ActorProcessingState_Status_RUNNING &&
           std::find(j.EnvelopeIDs.begin(), j.EnvelopeIDs.end(), envelope_id) != j.EnvelopeIDs.end();
  });
}

void JobStorage::NewJob(const utils::Context&, const JobID& id, const JobState& state) {
  std::lock_guard lock(mu_);
  // The check and the insertion share one lock, so two callers with the same ID can't both
  // succeed.
  for (const auto& j : jobs_) {
    if (static_cast<const JobID&>(j) == id) {
      throw utils::Exception(utils::Error::Wrap("job " + id.String(), ErrJobExists));
    }
  }
  jobs_.emplace_back(id, state);
}

utils::Error JobStorage::Purge(const utils::Context&, const std::vector<api::UUID>& process_ids) {
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [&](const Job& j) {
    return std::find(process_ids.begin(), process_ids.end(), j.ProcessID) != process_ids.end();
  });
  return {};
}

void JobStorage::SetState(const utils::Context&, const JobID& id, const JobState& state) {
  std::lock_guard lock(mu_);
  for (auto& j : jobs_) {
    if (static_cast<const JobID&>(j) == id) {
      // The old values are saved first because the assignment below overwrites the whole state.
      const bool ended =
          j.Status == vesk::ActorProcessingState_Status_SUCCESS || j.Status == vesk::ActorProcessingState_Status_ERROR;
      const auto status = j.Status;
      const bool detached = j.Detached;
      const unsigned attempts = j.AttemptCount;
      static_cast<JobState&>(j) = state;
      j.AttemptCount = std::max(attempts, state.AttemptCount);
      // Stored as SUCCESS with 3 attempts and given RUNNING with 2, a job stays SUCCESS with 3,
      // and its detached flag stays too; the other state fields still come from the caller. An
      // ERROR after SUCCESS is held off in the same way.
      if (ended && status != state.Status) {
        j.Status = status;
        j.Detached = detached;
      }
      return;
    }
  }
  throw utils::Exception("no such job: " + id.String());
}

}  // namespace vesk::storage::memory
