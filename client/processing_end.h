#pragma once
// Reliable delivery of job ends: each end is recorded in the persistent
// store before it is sent and deleted once the daemon confirmed it; an end
// that got no answer of the daemon (a connection failure, nobody serving
// the director yet) goes to a retry worker, which sends the waiting ends
// again after a growing delay (1 s, ×1.6 while under 300 s) and at once
// after each reconnection. Only the daemon's own answer ends the retries.
// Ends still unconfirmed when the program stopped are read back from the
// store at the next start and sent again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "utils/error.h"

namespace vesk::client {

class PersistentStore;

struct processingEndEntry {
  api::UUID actorID;
  vesk::ProcessingContext context;
  vesk::ActorProcessingState_Status status = vesk::ActorProcessingState::PENDING;
  std::vector<vesk::LogMessage> messages;
  // Read back from the store: a refusal for good ends its record too, or
  // every start would send it again.
  bool resumed = false;
};

// The store key "<actor>/<process>/<node>/processingend"; a process ID of
// a bad length gives ErrInvalidUUID.
vesk::utils::Result<std::string> ProcessingEndKey(const api::UUID& actor, const vesk::ProcessingContext& ctx);

// A failure that is no answer of the daemon: no connection, a time-out, a
// closed, lost or not yet made connection, no servers, a stale connection,
// nobody serving the director yet; also a request the server refused for
// permissions, which used to end as a time-out.
bool IsRetryableEndError(const vesk::utils::Error& err);

// The ends that `store` holds unconfirmed for one of `actors` (recorded by
// an earlier run and never taken by the daemon), without their messages,
// which the store does not keep; keys of other forms are left alone.
vesk::utils::Result<std::vector<processingEndEntry>> UnconfirmedEnds(PersistentStore& store,
                                                                     const std::set<api::UUID>& actors);

// The delay after one more retryable failure.
std::chrono::nanoseconds NextProcessingEndDelay(std::chrono::nanoseconds delay);

// The time of the retry worker; tests give their own.
class RetryClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~RetryClock() = default;
  virtual time_point Now() = 0;
  // Waits on cv (lk held) until it is notified or this clock reaches
  // `deadline`; may return early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) = 0;
};
std::shared_ptr<RetryClock> SystemRetryClock();

class ProcessingEndDelivery {
 public:
  using SendFunc = std::function<vesk::utils::Error(const processingEndEntry&)>;
  using LogFunc = std::function<logger::Logger()>;

  ProcessingEndDelivery(SendFunc send, std::shared_ptr<PersistentStore> store, LogFunc log,
                        std::shared_ptr<RetryClock> clock = SystemRetryClock());
  ~ProcessingEndDelivery();
  ProcessingEndDelivery(const ProcessingEndDelivery&) = delete;
  ProcessingEndDelivery& operator=(const ProcessingEndDelivery&) = delete;

  // Records (with persist), sends, and deletes the record once confirmed.
  // A connection failure gives (true, failure) and, with persist, hands
  // the end to the retry worker (waiting while its one-entry queue is
  // full); without a running worker it is not queued. Other failures give
  // (false, failure) and the record stays.
  std::pair<bool, vesk::utils::Error> Try(const processingEndEntry& entry, bool persist);

  // Starts the retry worker once; Stop ends it (what waits is dropped).
  void Start();
  void Stop();
  bool Running() const;
  // After a reconnection: the delay back to 1 s and a pass at once.
  void ForceRetry();
  // Ends recorded before (UnconfirmedEnds) join the waiting list; a pass
  // runs at once. Dropped when the worker does not run.
  void Resume(std::vector<processingEndEntry> entries);

  // The worker's current delay and waiting-list size (for tests and logs).
  std::chrono::nanoseconds Delay() const;
  size_t Waiting() const;

 private:
  void Work();
  void Pass();

  SendFunc send_;
  std::shared_ptr<PersistentStore> store_;
  LogFunc log_;
  std::shared_ptr<RetryClock> clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool quit_ = false;
  bool forceRetry_ = false;
  std::optional<processingEndEntry> queue_;  // capacity 1
  std::vector<processingEndEntry> resumed_;
  std::optional<RetryClock::time_point> retryAt_;
  std::chrono::nanoseconds delay_{std::chrono::seconds(1)};
  size_t waitingCount_ = 0;
  std::thread thread_;

  // The worker's own.
  std::deque<processingEndEntry> waiting_;
};

}  // namespace vesk::client
