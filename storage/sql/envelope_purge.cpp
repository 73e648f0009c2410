#include "storage/sql/envelope_purge.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "storage/envelope_storage.h"
#include "utils/error.h"

namespace vesk::sqlstorage {

namespace {

// A bounded queue between two stages. Waits end when the purge is
// cancelled; the consumer drains it after a stop so the producer never
// stays blocked.
template <class T>
class StageQueue {
 public:
  explicit StageQueue(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  // False when the context ended before there was room.
  bool Push(const utils::Context& ctx, T v) {
    std::unique_lock lk(mu_);
    while (q_.size() >= cap_) {
      if (ctx.Done()) return false;
      cv_.wait(lk);
    }
    if (ctx.Done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Nothing once closed and empty, or once the context ended.
  std::optional<T> Pop(const utils::Context& ctx) {
    std::unique_lock lk(mu_);
    while (q_.empty()) {
      if (closed_ || ctx.Done()) return std::nullopt;
      cv_.wait(lk);
    }
    if (ctx.Done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Takes and drops everything until the producer closes the queue.
  void Drain() {
    std::unique_lock lk(mu_);
    for (;;) {
      q_.clear();
      cv_.notify_all();
      if (closed_) return;
      cv_.wait(lk);
    }
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Wakes every waiter (the purge was cancelled).
  void Wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// The report of a stage that ended by a raised failure.
utils::Error Caught(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const utils::Exception& e) {
    return e.error();
  } catch (const std::exception& e) {
    return utils::Error::New(std::string("caught panic: ") + e.what());
  } catch (...) {
    return utils::Error::New("caught panic: unknown failure");
  }
}

bool IsCancellation(const utils::Error& err) {
  return err.Is(utils::ErrCanceled) || err.Is(utils::ErrDeadlineExceeded);
}

}  // namespace

void RunEnvelopePurge(const utils::Context& parent, const storage::EnvelopeFilter& filter,
                      const EnvelopePurgeStages& stages, const EnvelopePurgeLimits& limits) {
  auto [ctx, cancel] = utils::Context::WithCancel(parent);
  // Shared with the wake-up: a cancel on another thread may still be
  // running it after RemoveOnDone, when this frame is gone.
  struct Queues {
    Queues(size_t id_cap, size_t batch_cap) : ids(id_cap), batches(batch_cap) {}
    StageQueue<api::UUID> ids;
    StageQueue<std::vector<api::UUID>> batches;
  };
  auto queues = std::make_shared<Queues>(limits.id_queue, limits.batch_queue);
  auto& ids = queues->ids;
  auto& batches = queues->batches;
  uint64_t wake = ctx.OnDone([queues] {
    queues->ids.Wake();
    queues->batches.Wake();
  });

  std::mutex report_mu;
  std::vector<utils::Error> reports;
  // Runs one stage body; a raised failure cancels the purge and is reported.
  auto stage = [&](auto&& body) {
    utils::Error err;
    try {
      body();
    } catch (...) {
      err = Caught(std::current_exception());
      cancel();
    }
    std::lock_guard lk(report_mu);
    reports.push_back(err);
  };

  std::thread lister([&] {
    stage([&] {
      struct CloseIDs {
        StageQueue<api::UUID>& q;
        ~CloseIDs() { q.Close(); }
      } close{ids};
      auto put = [&](const api::UUID& id) { return ids.Push(ctx, id); };
      for (;;) {
        size_t n = stages.list_page(ctx, limits.page, put);
        if (n == 0) break;
        // A cancelled purge ends at the next page: its transaction cannot begin.
      }
    });
  });

  std::thread filterer([&] {
    stage([&] {
      struct CloseBatches {
        StageQueue<std::vector<api::UUID>>& q;
        ~CloseBatches() { q.Close(); }
      } close{batches};
      std::vector<api::UUID> batch;
      auto flush = [&] {
        std::vector<api::UUID> keep = filter(batch);
        batch.clear();
        return batches.Push(ctx, std::move(keep));
      };
      for (;;) {
        auto id = ids.Pop(ctx);
        if (!id) break;
        batch.push_back(*id);
        if (batch.size() >= limits.filter_batch && !flush()) return;
      }
      if (!ctx.Done() && !batch.empty()) flush();
    });
    ids.Drain();
  });

  std::thread deleter([&] {
    stage([&] {
      std::vector<api::UUID> pending;
      auto del = [&](size_t n) {
        std::vector<api::UUID> part(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
        stages.delete_ids(ctx, part);
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      };
      // Lists are taken until the queue closes, cancelled or not, so the
      // filter stage is never left waiting for room.
      for (;;) {
        auto list = batches.Pop(utils::Context::Background());
        if (!list) break;
        pending.insert(pending.end(), list->begin(), list->end());
        while (!ctx.Done() && pending.size() >= limits.delete_batch) del(limits.delete_batch);
      }
      if (!ctx.Done() && !pending.empty()) del(pending.size());
    });
    batches.Drain();
  });

  lister.join();
  filterer.join();
  deleter.join();
  ctx.RemoveOnDone(wake);
  cancel();

  std::vector<utils::Error> errs;
  for (const auto& e : reports) {
    if (e && !IsCancellation(e)) errs.push_back(e);
  }
  if (auto err = storage::PurgeErrors(errs)) throw utils::Exception(err);
}

}  // namespace vesk::sqlstorage
