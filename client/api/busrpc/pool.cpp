/*
 * Passes requests to a fixed set of worker threads through one scheduler thread. Enqueue leaves a
 * request in the queue, or in the direct slot of a pool without waiting places; Schedule picks
 * one, and Offer holds it out until an idle worker in Work takes it or its time is up and it is
 * refused. mu_ guards the queue and the per-account counts, hand_mu_ the hand-over, and no thread
 * holds both at once. ClosePool stops the workers first, then empties the queue and joins the
 * threads.
 */
#include "client/api/busrpc/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "client/api/busrpc/log.h"

namespace vesk::busrpc {

using utils::Context;
using utils::Error;

namespace {

Error Refuse(RPCRequest& req, const char* why) {
  return req.Answer(nullptr, NewRPCError(::busrpc::Error::SERVERTOOBUSY, why));
}

// An exception leaving a thread's function would end the whole process, so it is logged here; a
// worker then goes on to its next request.
template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (...) {
    LogPrefixed(fmt::format("{} failed: {}", what, utils::ErrorFromException(std::current_exception()).message()));
  }
}

}  // namespace

void RefusalMark::Note() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // 0 stands for never, so a clock reading of exactly 0 is stored as 1 ns.
  at_.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

bool RefusalMark::Within(std::chrono::nanoseconds d) const {
  const int64_t at = at_.load(std::memory_order_relaxed);
  if (at == 0) return false;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return now - std::chrono::nanoseconds(at) < d;
}

RPCWorkerPool::RPCWorkerPool(const Context& ctx, size_t workers, size_t max_pending, Duration max_wait,
                             std::shared_ptr<RefusalMark> refusals)
    : size_(workers), max_pending_(max_pending), max_wait_(max_wait), refusals_(std::move(refusals)) {
  auto [c, cancel] = Context::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  scheduler_ = std::thread([this] { Guarded("worker pool scheduler", [this] { Schedule(); }); });
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { Guarded("worker pool worker", [this] { Work(); }); });
  }
  // Without this a pool with no pending room would refuse what arrives
  // before its scheduler first waits.
  std::unique_lock lk(mu_);
  ready_cv_.wait(lk, [&] { return scheduler_waiting_ && workers_ready_ == workers; });
}

RPCWorkerPool::~RPCWorkerPool() {
  if (!closed_) ClosePool(Duration::zero());
}

std::string ReplyAccount(const RPCRequest& req) {
  constexpr std::string_view kInbox = "_INBOX.";
  std::string_view r = req.reply_subject;
  if (r.substr(0, kInbox.size()) != kInbox) return "-";
  r.remove_prefix(kInbox.size());
  const size_t dot = r.find('.');
  if (dot == std::string_view::npos) return r.empty() ? "-" : "";
  if (dot == 0) return "-";
  return std::string(r.substr(0, dot));
}

void RPCWorkerPool::ShareAmongAccounts(double share, AccountOf account_of) {
  std::lock_guard lk(mu_);
  // Written as a negation so that a NaN share also turns sharing off.
  if (!(share > 0 && share < 1) || !account_of) {
    account_of_ = nullptr;
    return;
  }
  // Rounds up and gives at least one: half of 5 is 3, and half of 0 is 1.
  auto part = [&](size_t n) { return std::max<size_t>(1, static_cast<size_t>(std::ceil(static_cast<double>(n) * share))); };
  account_of_ = std::move(account_of);
  account_workers_ = part(size_);
  account_pending_ = part(max_pending_);
}

bool RPCWorkerPool::MayRun(const std::string& account) const {
  if (!account_of_ || account.empty()) return true;
  auto it = running_.find(account);
  return it == running_.end() || it->second < account_workers_;
}

// Needs mu_ held. Entries go at zero, so the map does not grow with each account ever seen.
void RPCWorkerPool::Drop(std::unordered_map<std::string, size_t>& m, const std::string& account) {
  auto it = m.find(account);
  if (it == m.end()) return;
  if (--it->second == 0) m.erase(it);
}

Error RPCWorkerPool::Enqueue(std::shared_ptr<RPCRequest> req) {
  bool fits = false;
  {
    std::lock_guard lk(mu_);
    std::string account = account_of_ ? account_of_(*req) : std::string();
    auto held = account.empty() ? waiting_.end() : waiting_.find(account);
    const bool over = held != waiting_.end() && held->second >= account_pending_;
    if (!has_queue_ || over) {
      // Refused below.
    } else if (queue_.size() < max_pending_) {
      // Counted before the push, which moves the account's name away.
      if (!account.empty()) ++waiting_[account];
      queue_.push_back({req, std::move(account)});
      fits = true;
    } else if (max_pending_ == 0 && scheduler_waiting_ && !direct_) {
      // No waiting place to share: the direct hand-over is not counted.
      direct_ = req;
      fits = true;
    }
  }
  if (!fits) return RefuseBusy(*req, "too many pending requests");
  queue_cv_.notify_all();
  // Heartbeats flow while the request waits.
  req->StartStream();
  return Error();
}

Error RPCWorkerPool::RefuseBusy(RPCRequest& req, const char* why) {
  // Noted before the answer goes out, so whoever has seen the refusal also finds the mark set.
  if (refusals_) refusals_->Note();
  return Refuse(req, why);
}

void RPCWorkerPool::Schedule() {
  for (;;) {
    std::shared_ptr<RPCRequest> req;
    std::string account;
    Clock::time_point deadline;
    uint64_t round = 0;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        scheduler_waiting_ = true;
        ready_cv_.notify_all();
        // Looked at before any sleep: a worker may have set scheduler_waiting_ while this thread
        // was on its way back, so a request may already lie here.
        if (direct_) {
          req = std::move(direct_);
          direct_.reset();
          break;
        }
        // The first request in arrival order whose account has a free
        // worker, or one whose longest wait is over (to be refused).
        const auto now = Clock::now();
        auto pick = queue_.end();
        auto next_deadline = Clock::time_point::max();
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          const auto d = it->req->created_at + max_wait_;
          if (MayRun(it->account) || d <= now) {
            pick = it;
            break;
          }
          // The earliest deadline among the requests passed over sets the wake-up: with 3 s and 5
          // s left, the scheduler sleeps 3 s at most, less if a new request or a freed worker
          // wakes it.
          next_deadline = std::min(next_deadline, d);
        }
        if (pick != queue_.end()) {
          req = std::move(pick->req);
          account = std::move(pick->account);
          queue_.erase(pick);
          if (!account.empty()) Drop(waiting_, account);
          break;
        }
        if (!has_queue_ && queue_.empty()) return;  // closed and drained
        if (queue_.empty()) {
          queue_cv_.wait(lk);
        } else {
          queue_cv_.wait_until(lk, next_deadline);
        }
      }
      scheduler_waiting_ = false;
      // The first pick is round 1, which leaves 0 to mark the stop signals of ClosePool.
      round = ++sched_round_;
      deadline = req->created_at + max_wait_;
      // Held for its account from here: the scheduler offers no more of
      // its requests than its workers.
      if (account_of_ && !account.empty()) ++running_[account];
    }
    // Gives back the account's worker when none took the request; once one did, Work drops the
    // count after running it.
    auto release = [&] {
      if (account.empty()) return;
      std::lock_guard lk(mu_);
      Drop(running_, account);
    };
    // Once the pool's context ended a request could only fail: say why.
    if (ctx_.Done()) {
      release();
      if (auto err = Refuse(*req, "Worker pool shutting down")) {
        LogPrefixed(fmt::format("Error refusing the request: {}", err.message()));
      }
      continue;
    }
    if (deadline > Clock::now()) {
      req->StartStream();
      if (Offer(req, deadline, account, round)) continue;
    }
    release();
    if (auto err = RefuseBusy(*req, "No worker available")) {
      LogPrefixed(fmt::format("Error refusing the request: {}", err.message()));
    }
  }
}

// Posts the request, then waits until taken_seq_ reaches this offer's number. Watching offered_
// instead would not do: the other offerer may have posted again before this thread wakes.
bool RPCWorkerPool::Offer(std::shared_ptr<RPCRequest> req, std::optional<Clock::time_point> deadline,
                          const std::string& account, uint64_t round) {
  std::unique_lock lk(hand_mu_);
  // The scheduler and ClosePool may both offer: one offer stands at a time.
  auto free = [&] { return !offered_; };
  if (deadline) {
    if (!offer_cv_.wait_until(lk, *deadline, free)) return false;
  } else {
    offer_cv_.wait(lk, free);
  }
  offer_ = std::move(req);
  offer_account_ = account;
  offer_round_ = round;
  offered_ = true;
  uint64_t mine = ++offer_seq_;
  // Every waiter on work_cv_ is an idle worker, any of which takes it.
  work_cv_.notify_one();
  auto taken = [&] { return taken_seq_ >= mine; };
  if (deadline) {
    // On a time-out the result is the condition's own value, read under the lock, so a request
    // taken at the last moment counts as taken and is not both run and refused.
    if (!offer_cv_.wait_until(lk, *deadline, taken)) {
      offered_ = false;
      offer_.reset();
      // If offer 5 is withdrawn, taken_seq_ becomes 5 and offer 6 is done at 6; without this step
      // a worker taking offer 6 would bring it to just 5, and that offerer would wait on.
      ++taken_seq_;  // withdrawn: the sequence stays in step
      offer_cv_.notify_all();
      return false;
    }
  } else {
    offer_cv_.wait(lk, taken);
  }
  return true;
}

void RPCWorkerPool::Work() {
  {
    std::lock_guard lk(mu_);
    ++workers_ready_;
  }
  ready_cv_.notify_all();
  for (;;) {
    std::shared_ptr<RPCRequest> req;
    std::string account;
    uint64_t round = 0;
    {
      std::unique_lock lk(hand_mu_);
      work_cv_.wait(lk, [&] { return offered_ || hand_closed_; });
      if (!offered_) return;
      req = std::move(offer_);
      offer_.reset();
      account = std::move(offer_account_);
      offer_account_.clear();
      round = offer_round_;
      offer_round_ = 0;
      offered_ = false;
      ++taken_seq_;
    }
    offer_cv_.notify_all();
    if (round != 0) {
      // The scheduler's offer is taken: it is free for the next request
      // from now, however late its thread comes round on a loaded machine.
      {
        std::lock_guard lk(mu_);
        // If this worker took round 7 and the scheduler is already at 8, the flag stays as it is:
        // setting it would let Enqueue fill the direct slot of a busy scheduler instead of
        // refusing at once.
        if (sched_round_ == round) scheduler_waiting_ = true;
      }
      ready_cv_.notify_all();
    }
    if (!req) return;  // the stop signal
    if (ctx_.Done()) {
      if (auto err = Refuse(*req, "Worker pool shutting down")) {
        LogPrefixed(fmt::format("Error refusing the request: {}", err.message()));
      }
    } else {
      Guarded("request", [&] { req->Execute(); });
    }
    if (!account.empty()) {
      {
        std::lock_guard lk(mu_);
        Drop(running_, account);
      }
      // The account's next request may go now.
      queue_cv_.notify_all();
    }
  }
}

void RPCWorkerPool::ClosePool(Duration grace) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Each worker takes the stop signal only when idle, so running requests
  // end first, and requests handed over meanwhile are still served.
  for (size_t i = 0; i < workers_.size(); ++i) Offer(nullptr, std::nullopt);
  std::deque<std::shared_ptr<RPCRequest>> left;
  {
    std::lock_guard lk(mu_);
    // Enqueue accepts requests until this point; closing and emptying the queue under one lock
    // lets none slip in between.
    has_queue_ = false;
    for (auto& q : queue_) left.push_back(std::move(q.req));
    queue_.clear();
    waiting_.clear();
    if (direct_) left.push_front(std::move(direct_));
    direct_.reset();
  }
  queue_cv_.notify_all();
  for (auto& req : left) {
    if (auto err = Refuse(*req, "Worker pool shutting down")) {
      LogPrefixed(fmt::format("Error refusing the request: {}", err.message()));
    }
  }

  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool all_ended = false;
  std::thread timer([&] {
    std::unique_lock lk(timer_mu);
    // Cancels only when the grace time ran out before the threads were joined.
    if (!timer_cv.wait_for(lk, grace, [&] { return all_ended; })) cancel_();
  });
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  // The scheduler may still hold a request it picked earlier; with the workers gone it refuses
  // that one when its wait ends, so this join can last until then.
  if (scheduler_.joinable()) scheduler_.join();
  {
    std::lock_guard lk(timer_mu);
    all_ended = true;
  }
  timer_cv.notify_all();
  // The timer thread uses this call's locals by reference, so it has to end before they do.
  timer.join();
  std::lock_guard lk(hand_mu_);
  hand_closed_ = true;
  work_cv_.notify_all();
  offer_cv_.notify_all();
}

}  // namespace vesk::busrpc
