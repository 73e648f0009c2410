#pragma once
// An actor's jobs in memory in front of the job storage: a ring of a fixed
// number of slots. When more pending jobs exist than fit, new jobs are not
// buffered (they stay PENDING in the storage) and the ring is refilled from
// the storage once it is below half full.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/api/uuid.h"
#include "client/logger/logger.h"
#include "storage/job_storage.h"
#include "storage/records.h"
#include "utils/context.h"

namespace vesk::services::director {

inline constexpr size_t JobQueueBufferSize = 1024;

class JobQueue {
 public:
  // Returns once the first load of the actor's pending jobs was tried; a
  // failed load is logged and tried again every RetryDelay.
  JobQueue(std::shared_ptr<storage::JobStorage> storage, size_t buffer_size, const api::UUID& actor_id,
           logger::BaseLogger log = logger::BaseLogger());
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // A new job of the actor, already stored PENDING.
  void Submit(storage::Job job);
  // A job given back by the worker to be tried again; it is taken right after
  // the job the queue is already offering.
  void PushBack(storage::Job job);
  // The next job; none once ctx ends or the queue is closed.
  std::optional<storage::Job> Take(const utils::Context& ctx);
  // Ends the queue's own context and its thread; later calls find it closed.
  void Close();

  // What the queue holds, for tests and diagnostics.
  struct Snapshot {
    size_t Buffered = 0;  // jobs in the ring
    bool HasCurrent = false;  // a job offered outside the ring
    size_t ReadIndex = 0;
    size_t WriteIndex = 0;
    bool Frozen = false;
    std::optional<storage::JobID> FrozeAt;
    bool Loaded = false;  // the first load succeeded
  };
  Snapshot State() const;

  static constexpr std::chrono::seconds RetryDelay{1};

 private:
  void Add(storage::Job job, bool pushback);
  void Promote();
  bool RefillDue() const;
  // Lists from the storage under mu_; false when the storage failed.
  bool Load();
  bool Refill();
  void LogListingFailure(const char* msg);
  void AppendListed(const std::vector<storage::Job>& jobs);
  void RetryLoop();
  size_t Prev(size_t i) const { return i == 0 ? buffer_size_ - 1 : i - 1; }
  size_t Next(size_t i) const { return i + 1 == buffer_size_ ? 0 : i + 1; }

  const std::shared_ptr<storage::JobStorage> storage_;
  const size_t buffer_size_;
  const api::UUID actor_id_;
  const logger::BaseLogger log_;
  utils::Context ctx_;
  utils::Context::CancelFunc ctx_cancel_;

  mutable std::mutex mu_;
  std::condition_variable taken_cv_;  // a current job is ready, or closed
  std::condition_variable retry_cv_;  // a listing failed, or closed
  std::vector<storage::Job> ring_;
  size_t read_ = 0;
  size_t write_ = 0;
  size_t count_ = 0;
  std::optional<storage::Job> current_;
  bool frozen_ = false;
  std::optional<storage::JobID> froze_at_;
  bool loaded_ = false;
  bool retry_due_ = false;
  bool closed_ = false;
  std::thread retry_thread_;
};

}  // namespace vesk::services::director
