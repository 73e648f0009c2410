#include "services/director/job_queue.h"

#include <exception>
#include <set>
#include <utility>

namespace vesk::services::director {

JobQueue::JobQueue(std::shared_ptr<storage::JobStorage> storage, size_t buffer_size, const api::UUID& actor_id,
                   logger::BaseLogger log)
    : storage_(std::move(storage)),
      buffer_size_(buffer_size == 0 ? 1 : buffer_size),
      actor_id_(actor_id),
      log_(std::move(log)),
      ring_(buffer_size_) {
  // The queue's context is its own: it lives as long as the queue.
  std::tie(ctx_, ctx_cancel_) = utils::Context::WithCancel(utils::Context::Background());
  {
    std::lock_guard lock(mu_);
    // Until the first load succeeds new jobs are left in the storage, where
    // that load finds them.
    frozen_ = true;
    if (Load()) {
      Promote();
    } else {
      retry_due_ = true;
    }
  }
  retry_thread_ = std::thread([this] { RetryLoop(); });
}

JobQueue::~JobQueue() { Close(); }

void JobQueue::Close() {
  ctx_cancel_();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  taken_cv_.notify_all();
  retry_cv_.notify_all();
  if (retry_thread_.joinable() && retry_thread_.get_id() != std::this_thread::get_id()) retry_thread_.join();
}

void JobQueue::Submit(storage::Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // it stays PENDING in the storage
    Add(std::move(job), false);
    Promote();
  }
  taken_cv_.notify_all();
}

void JobQueue::PushBack(storage::Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    Add(std::move(job), true);
    Promote();
  }
  taken_cv_.notify_all();
}

std::optional<storage::Job> JobQueue::Take(const utils::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    taken_cv_.notify_all();
  });
  std::optional<storage::Job> job;
  {
    std::unique_lock lock(mu_);
    taken_cv_.wait(lock, [&] { return current_.has_value() || closed_ || ctx.Done(); });
    if (current_ && !closed_ && !ctx.Done()) {
      job = std::move(current_);
      current_.reset();
      if (!retry_due_ && RefillDue()) {
        if (!Refill()) {
          retry_due_ = true;
          retry_cv_.notify_all();
        }
      }
      Promote();
    }
  }
  ctx.RemoveOnDone(id);
  return job;
}

JobQueue::Snapshot JobQueue::State() const {
  std::lock_guard lock(mu_);
  return Snapshot{count_, current_.has_value(), read_, write_, frozen_, froze_at_, loaded_};
}

void JobQueue::Add(storage::Job job, bool pushback) {
  if (!pushback) {
    if (frozen_) return;  // the refill reads it from the storage later
    if (count_ == buffer_size_) {
      // Filled by a pushed-back job: read again after the newest buffered one.
      frozen_ = true;
      froze_at_ = static_cast<const storage::JobID&>(ring_[Prev(write_)]);
      return;
    }
    ring_[write_] = std::move(job);
    if (++count_ == buffer_size_) {
      frozen_ = true;
      froze_at_ = static_cast<const storage::JobID&>(ring_[write_]);
    }
    write_ = Next(write_);
    return;
  }
  if (count_ == buffer_size_) {
    // The newest job makes room; it stays in the storage for a later refill.
    write_ = Prev(write_);
    ring_[write_] = storage::Job();
    --count_;
    frozen_ = true;
  }
  read_ = Prev(read_);
  ring_[read_] = std::move(job);
  ++count_;
  if (count_ == buffer_size_ && frozen_ && loaded_) froze_at_ = static_cast<const storage::JobID&>(ring_[Prev(write_)]);
}

void JobQueue::Promote() {
  if (current_ || count_ == 0) return;
  current_ = std::move(ring_[read_]);
  ring_[read_] = storage::Job();
  read_ = Next(read_);
  --count_;
}

bool JobQueue::RefillDue() const { return !loaded_ || (frozen_ && count_ < buffer_size_ / 2); }

void JobQueue::AppendListed(const std::vector<storage::Job>& jobs) {
  // A job already held (pushed back while a listing was due) is not taken twice.
  std::set<storage::JobID> held;
  if (current_) held.insert(*current_);
  for (size_t i = 0, j = read_; i < count_; ++i, j = Next(j)) held.insert(ring_[j]);
  for (const auto& job : jobs) {
    if (count_ == buffer_size_) break;
    if (held.count(job)) continue;
    ring_[write_] = job;
    write_ = Next(write_);
    ++count_;
  }
}

// Called from a catch block: a failure while the queue is closing is no news.
void JobQueue::LogListingFailure(const char* msg) {
  if (ctx_.Done()) return;
  log_.Error().Err(utils::ErrorFromException(std::current_exception())).Str("actor-id", actor_id_.String()).Msg(msg);
}

bool JobQueue::Load() {
  const size_t limit = buffer_size_ - count_;
  try {
    auto jobs = storage_->ListPendingJobByActor(ctx_, actor_id_, std::nullopt, limit);
    loaded_ = true;
    AppendListed(jobs);
    if (limit == 0 || jobs.size() >= limit) {
      // With no room at all the later refill reads from the start.
      frozen_ = true;
      froze_at_.reset();
      if (!jobs.empty()) froze_at_ = static_cast<const storage::JobID&>(jobs.back());
    } else {
      frozen_ = false;
      froze_at_.reset();
    }
    return true;
  } catch (...) {
    LogListingFailure("Could not load the pending jobs. Trying again in 1s");
    return false;
  }
}

bool JobQueue::Refill() {
  const size_t limit = buffer_size_ - count_;
  try {
    auto jobs = storage_->ListPendingJobByActor(ctx_, actor_id_, froze_at_, limit);
    AppendListed(jobs);
    if (jobs.size() < limit) {
      frozen_ = false;  // every pending job is in memory now
      froze_at_.reset();
    } else {
      froze_at_ = static_cast<const storage::JobID&>(jobs.back());
    }
    return true;
  } catch (...) {
    LogListingFailure("Could not refill the job queue. Trying again in 1s");
    return false;
  }
}

void JobQueue::RetryLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    retry_cv_.wait(lock, [&] { return closed_ || retry_due_; });
    if (closed_) return;
    if (retry_cv_.wait_for(lock, RetryDelay, [&] { return closed_; })) return;
    retry_due_ = false;
    bool ok = true;
    if (!loaded_) {
      ok = Load();
    } else if (RefillDue()) {
      ok = Refill();
    }
    if (!ok) {
      retry_due_ = true;
      continue;
    }
    Promote();
    taken_cv_.notify_all();
  }
}

}  // namespace vesk::services::director
