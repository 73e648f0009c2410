#pragma once
// A bounded queue of pending requests served by a fixed number of workers,
// with a longest wait from a request's reception to its hand-over. What
// cannot be queued, waits too long or is queued at closing is refused with
// a SERVERTOOBUSY error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/api/busrpc/request.h"
#include "utils/context.h"

namespace vesk::busrpc {

// When a pool last refused a request as too busy. A sender refused that way
// goes quiet because of the server, not of its own accord: whoever judges
// quiet senders (the stall of an envelope) asks this first.
class RefusalMark {
 public:
  void Note();
  // True when a refusal was noted less than `d` ago.
  bool Within(std::chrono::nanoseconds d) const;

 private:
  std::atomic<int64_t> at_{0};  // steady clock, nanoseconds; 0: never
};

// The account a request is served for, from its reply inbox
// ("_INBOX.<account>.in.<token>"): a client may name only a reply subject it
// may subscribe itself, so the prefix is its own. Empty for the daemon's own
// inboxes ("_INBOX.<token>"), which are not held to a share; "-" for every
// other reply subject, and for none, which share one account.
std::string ReplyAccount(const RPCRequest& req);

class RPCWorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  using AccountOf = std::function<std::string(const RPCRequest&)>;

  // `refusals`, when given, notes each refusal for lack of room or of a
  // worker (not those of a closing pool).
  RPCWorkerPool(const utils::Context& ctx, size_t workers, size_t max_pending, Duration max_wait,
                std::shared_ptr<RefusalMark> refusals = nullptr);
  // Closes the pool (no grace time) when it is still running.
  ~RPCWorkerPool();
  RPCWorkerPool(const RPCWorkerPool&) = delete;
  RPCWorkerPool& operator=(const RPCWorkerPool&) = delete;

  // Queues a filled request without waiting, or refuses it; gives none when
  // queued, otherwise the result of publishing the refusal.
  utils::Error Enqueue(std::shared_ptr<RPCRequest> req);
  // Stops the workers (letting running requests end), refuses what is still
  // queued, cancels the pool's context after `grace`, and returns once the
  // scheduler and every worker have ended.
  void ClosePool(Duration grace);

  // Before the first request: one account's requests take at most `share`
  // (0 < share < 1) of the workers and of the waiting places, at least one
  // of each; a request beyond its account's places is refused as "too many
  // pending requests", and the scheduler passes over the requests of an
  // account whose workers are all busy, so other accounts are served in
  // the meantime. An empty account is not held to it.
  void ShareAmongAccounts(double share, AccountOf account_of = ReplyAccount);

  // The context every request queued through this pool runs under.
  const utils::Context& context() const { return ctx_; }

 private:
  void Schedule();
  void Work();
  // Offers a request (or the stop signal, none) to an idle worker until
  // `deadline`; true when a worker took it.
  bool Offer(std::shared_ptr<RPCRequest> req, std::optional<Clock::time_point> deadline, const std::string& account = {},
             uint64_t round = 0);
  utils::Error RefuseBusy(RPCRequest& req, const char* why);

  utils::Context ctx_;
  utils::Context::CancelFunc cancel_;

  std::mutex mu_;  // queue, direct slot, size, max wait
  std::condition_variable queue_cv_;
  bool has_queue_ = true;  // false once closed
  struct Queued {
    std::shared_ptr<RPCRequest> req;
    std::string account;
  };
  std::deque<Queued> queue_;
  // A queue of capacity 0 holds nothing: a request then passes straight to
  // a waiting scheduler through this slot.
  std::shared_ptr<RPCRequest> direct_;
  bool scheduler_waiting_ = false;
  // The scheduler's picks, counted: a worker that takes the latest pick
  // frees the scheduler at once, before its thread comes round again.
  uint64_t sched_round_ = 0;
  // Workers that have reached the hand-over once; the constructor waits for
  // all of them and the scheduler, so a new pool takes requests like a
  // settled one.
  size_t workers_ready_ = 0;
  std::condition_variable ready_cv_;
  size_t size_;
  size_t max_pending_;
  Duration max_wait_;
  std::shared_ptr<RefusalMark> refusals_;
  // Accounts' shares; off while account_of_ is empty.
  AccountOf account_of_;
  size_t account_workers_ = 0, account_pending_ = 0;
  std::unordered_map<std::string, size_t> running_, waiting_;  // by account, only non-zero
  // Whether the request can be handed over now (its account has a free worker).
  bool MayRun(const std::string& account) const;
  // Takes one count of the account off `m`.
  static void Drop(std::unordered_map<std::string, size_t>& m, const std::string& account);

  // The unbuffered hand-over from the scheduler to one idle worker.
  // Idle workers wait on work_cv_, one woken per offer: waking them all
  // for each request made every idle worker of a large pool run. Offerers
  // wait on offer_cv_ for the hand-over to be free and then taken.
  std::mutex hand_mu_;
  std::condition_variable work_cv_, offer_cv_;
  bool offered_ = false;
  std::shared_ptr<RPCRequest> offer_;
  std::string offer_account_;
  uint64_t offer_round_ = 0;
  bool hand_closed_ = false;
  uint64_t offer_seq_ = 0;
  uint64_t taken_seq_ = 0;

  std::thread scheduler_;
  std::vector<std::thread> workers_;
  bool closed_ = false;
};

inline std::unique_ptr<RPCWorkerPool> NewRPCWorkerPool(const utils::Context& ctx, size_t workers,
                                                       size_t max_pending, Duration max_wait,
                                                       std::shared_ptr<RefusalMark> refusals = nullptr) {
  return std::make_unique<RPCWorkerPool>(ctx, workers, max_pending, max_wait, std::move(refusals));
}

}  // namespace vesk::busrpc
