/*
 * Sorts the candidate envelope IDs of a purge into those tied to a process and those free to be
 * deleted, and serves the purge and storage statistics methods on top of that. The filter cuts
 * each batch into slices; worker threads take them by a shared counter, look them up, and pass the
 * kept IDs through a hand-over to the calling thread, which alone builds the answer and reports
 * progress. A context derived from the request's ties them together: its end, by cancellation or a
 * failed lookup, releases every wait so that the workers can be joined.
 */
#include "services/control/envelope_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "storage/envelope_storage.h"
#include "storage/process_storage.h"

namespace vesk::control {

namespace {

// An unbuffered hand-over between the workers and the filter: Put returns
// once Take has the value, so a worker holds at most one finished slice.
// Both give up when the context ends.
template <class T>
class Handover {
 public:
  explicit Handover(const utils::Context& ctx) : ctx_(ctx), s_(std::make_shared<Shared>()) {
    // The callback may outlive this object on the cancelling thread, so it
    // holds the shared part only.
    wake_ = ctx_.OnDone([s = s_] {
      // Taking the mutex first closes the gap between a waiter's check of Done and its sleep; a
      // notification in that gap would be lost.
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    });
  }
  ~Handover() { ctx_.RemoveOnDone(wake_); }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  bool Put(T v) {
    std::unique_lock lk(s_->mu);
    // Values leave in the order they came, so ticket 0 is through once taken reaches 1, ticket 1
    // once it reaches 2.
    const uint64_t ticket = s_->put++;
    s_->q.push_back(std::move(v));
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return s_->taken > ticket || ctx_.Done(); });
    return s_->taken > ticket;
  }

  std::optional<T> Take() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->q.empty() || ctx_.Done(); });
    // The end of the context wins even when a value is waiting; that value is dropped and its Put
    // gives false.
    if (ctx_.Done()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    ++s_->taken;
    s_->cv.notify_all();
    return v;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    uint64_t put = 0;
    uint64_t taken = 0;
  };
  utils::Context ctx_;
  std::shared_ptr<Shared> s_;
  uint64_t wake_ = 0;
};

// Cancels the batch's context and joins its workers on every way out.
class Workers {
 public:
  explicit Workers(utils::Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  template <class F>
  void Start(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }
  void Stop() {
    // Cancel comes before the joins: a worker blocked in Put waits for a Take that may never come,
    // and only the context's end frees it. A second call finds nothing joinable, so the destructor
    // may follow an explicit Stop.
    cancel_();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  utils::Context::CancelFunc cancel_;
  std::vector<std::thread> threads_;
};

[[noreturn]] void RaiseContextError(const utils::Context& ctx) {
  utils::Error err = ctx.Err();
  throw utils::Exception(err ? err : utils::ErrCanceled);
}

bool IsCancellation(const utils::Error& err) {
  return err.Is(utils::ErrCanceled) || err.Is(utils::ErrDeadlineExceeded);
}

}  // namespace

PurgeFilterPlan PlanPurgeFilter(size_t n) {
  PurgeFilterPlan p;
  // For 200000 IDs and slices of 65000: three workers, four slices, the last of 5000.
  p.workers = std::min(kPurgeMaxWorkers, std::max<size_t>(1, n / kPurgeSliceSize));
  p.slices = (n + kPurgeSliceSize - 1) / kPurgeSliceSize;
  // For n of 0, slices - 1 would wrap around and the formula would give 65000.
  p.last_slice = n == 0 ? 0 : n - (p.slices - 1) * kPurgeSliceSize;
  return p;
}

std::vector<api::UUID> EnvelopePurgeFilter::operator()(const std::vector<api::UUID>& ids) {
  if (ctx_.Done()) RaiseContextError(ctx_);
  const PurgeFilterPlan plan = PlanPurgeFilter(ids.size());
  std::vector<api::UUID> answer;
  if (plan.slices == 0) return answer;

  // A failed lookup ends the whole batch, not only its worker.
  auto [ctx, cancel] = utils::Context::WithCancel(ctx_);
  Handover<std::vector<api::UUID>> results(ctx);
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;

  // Declared after everything the workers use by reference, so it is destroyed first: if the
  // progress callback throws, the threads are joined while those objects still exist.
  Workers workers(cancel);
  for (size_t w = 0; w < plan.workers; ++w) {
    workers.Start([&, ctx = ctx, cancel = cancel] {
      try {
        for (;;) {
          if (ctx.Done()) return;
          // Slices go out in order, one per take, as a feeder would hand them.
          const size_t i = next.fetch_add(1);
          if (i >= plan.slices) return;
          const auto first = ids.begin() + static_cast<ptrdiff_t>(i * kPurgeSliceSize);
          const auto last = i + 1 == plan.slices ? ids.end() : first + static_cast<ptrdiff_t>(kPurgeSliceSize);
          std::vector<api::UUID> slice(first, last);
          const auto referenced = lookup_(ctx, slice);
          std::vector<api::UUID> kept;
          for (const auto& id : slice) {
            if (referenced.find(id) == referenced.end()) kept.push_back(id);
          }
          // Counted before the hand-over, so the last progress report covers the whole batch.
          examined_.fetch_add(static_cast<uint32_t>(slice.size()));
          if (!results.Put(std::move(kept))) return;
        }
      } catch (...) {
        {
          std::lock_guard lk(failure_mu);
          // Only the first failure is kept; the cancel below can make other lookups fail too, and
          // those errors must not replace the cause.
          if (!failure) failure = std::current_exception();
        }
        cancel();
      }
    });
  }

  size_t collected = 0;
  for (; collected < plan.slices; ++collected) {
    auto kept = results.Take();
    if (!kept) break;
    const uint32_t selected = selected_.fetch_add(static_cast<uint32_t>(kept->size())) +
                              static_cast<uint32_t>(kept->size());
    answer.insert(answer.end(), kept->begin(), kept->end());
    TaskProgress progress;
    progress.set_progression(selected);
    progress.set_maxprogression(examined_.load());
    progress_(progress);
  }
  workers.Stop();

  // The request's end comes before a stored failure and applies even when all slices were
  // collected, so a cancelled purge never gets a list to delete. The workers are joined by now, so
  // failure is read without its mutex.
  if (ctx_.Done()) RaiseContextError(ctx_);
  if (failure) std::rethrow_exception(failure);
  if (collected < plan.slices) RaiseContextError(ctx);
  return answer;
}

utils::Error envelopeServer::Purge(const utils::Context& ctx, const std::function<void(const TaskProgress&)>& send) {
  storage::ProcessStorage& processes = *s_->o.ProcessStorage;
  EnvelopePurgeFilter filter(
      ctx,
      [&processes](const utils::Context& c, const std::vector<api::UUID>& ids) {
        return processes.FindProcessForEnvelope(c, ids);
      },
      send);
  try {
    s_->o.EnvelopeStorage->Purge(ctx, [&filter](const std::vector<api::UUID>& ids) { return filter(ids); });
  } catch (const utils::Exception& e) {
    // A purge cut by the end of the request must not look complete to a
    // caller still listening.
    if (ctx.Done() && IsCancellation(e.error())) return ctx.Err();
    throw;
  }
  // Also catches a request that ended during the deletions without an exception; otherwise the
  // error is empty.
  return ctx.Err();
}

utils::Result<StorageStat> envelopeServer::GetStorageStat(const utils::Context& ctx) {
  auto entries = s_->o.EnvelopeStorage->Stat(ctx);
  if (!entries.ok()) return entries.error();
  StorageStat reply;
  for (auto& e : *entries) *reply.add_entries() = std::move(e);
  return reply;
}

}  // namespace vesk::control
