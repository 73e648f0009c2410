/*
 * Gets job ends to the daemon across lost connections. Try records an end, sends it and deletes
 * the record on success; after a retryable failure it hands the end to the worker through the
 * one-slot queue_. Work moves queued and resumed ends into waiting_, which only the worker
 * touches, and runs Pass when the retry is due or forced; Pass calls Try again without persist.
 * mu_ guards the shared state but is not held while sending, and cv_ wakes both the worker and
 * callers waiting for the slot.
 */
#include "client/processing_end.h"

#include <nats/nats.h>

#include "client/api/busrpc/conn.h"
#include "client/client.h"
#include "client/store.h"

namespace vesk::client {

using namespace std::chrono_literals;
using vesk::utils::Error;
using vesk::utils::Result;

// ---- Helpers

Result<std::string> ProcessingEndKey(const api::UUID& actor, const vesk::ProcessingContext& ctx) {
  auto process = api::UUIDFromBytes(ctx.processid());
  if (!process.ok()) return process.error();
  return actor.String() + "/" + process->String() + "/" + ctx.nodeid() + "/processingend";
}

bool IsRetryableEndError(const Error& err) {
  if (!err) return false;
  // A refused request fails at once where it used to time out: it is kept
  // for later as a time-out is, so that no job end is dropped. Nobody
  // serving the director (a daemon still starting its services) is no
  // answer either: only the daemon's own refusal ends the retries.
  if (err.Is(ErrNotConnected) || err.Is(busrpc::ErrTimeout) || err.Is(busrpc::ErrConnectionClosed) ||
      err.Is(busrpc::ErrNoServers) || err.Is(busrpc::ErrPermissionViolation) || err.Is(busrpc::ErrNoResponders)) {
    return true;
  }
  // The C client's other connection failures have no error value of their
  // own: they are told by their text, anywhere in the chain. A request
  // written at once to a connection that just broke fails with an I/O
  // error; it may or may not have reached the daemon, as a time-out.
  static const std::string texts[] = {
      busrpc::StatusError(NATS_IO_ERROR).message(),
      busrpc::StatusError(NATS_STALE_CONNECTION).message(),
      busrpc::StatusError(NATS_CONNECTION_DISCONNECTED).message(),
      busrpc::StatusError(NATS_NOT_YET_CONNECTED).message(),
  };
  // Follows the causes, so a wrapped failure counts too; each text must match as a whole, not as a
  // part.
  for (Error e = err; e; e = e.Cause()) {
    for (const auto& t : texts) {
      if (e.node()->text == t) return true;
    }
  }
  return false;
}

Result<std::vector<processingEndEntry>> UnconfirmedEnds(PersistentStore& store, const std::set<api::UUID>& actors) {
  auto values = store.Values();
  if (!values.ok()) return values.error();
  static const std::string kSuffix = "/processingend";
  // Two UUIDs of 36 characters put the slashes at 36 and 73 and the node at 74. With the 14
  // characters of the suffix a key must be longer than 88, so an empty node is not taken. The node
  // is all that lies between, even if it contains slashes.
  constexpr size_t kUUID = 36;
  std::vector<processingEndEntry> out;
  for (const auto& [key, value] : *values) {
    // "<actor>/<process>/<node>/processingend"
    if (key.size() <= 2 * kUUID + 2 + kSuffix.size() || !key.ends_with(kSuffix) || key[kUUID] != '/' ||
        key[2 * kUUID + 1] != '/') {
      continue;
    }
    auto actor = api::UUIDFromString(key.substr(0, kUUID));
    auto process = api::UUIDFromString(key.substr(kUUID + 1, kUUID));
    vesk::ActorProcessingState_Status status;
    if (!actor.ok() || !process.ok() || actors.count(*actor) == 0 ||
        !vesk::ActorProcessingState_Status_Parse(value, &status) ||
        (status != vesk::ActorProcessingState::SUCCESS && status != vesk::ActorProcessingState::ERROR)) {
      continue;
    }
    processingEndEntry e;
    e.actorID = *actor;
    e.context.set_processid(process->ToBytes());
    e.context.set_nodeid(key.substr(2 * kUUID + 2, key.size() - 2 * kUUID - 2 - kSuffix.size()));
    e.status = status;
    e.resumed = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::chrono::nanoseconds NextProcessingEndDelay(std::chrono::nanoseconds delay) {
  // The limit is tested before multiplying, so the last step passes it: 1 s, 1.6 s, 2.56 s and so
  // on to about 281 s, then about 450 s, where it stays.
  if (delay < 300s) return delay * 16 / 10;
  return delay;
}

namespace {

class SystemClock : public RetryClock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) override {
    cv.wait_until(lk, deadline);
  }
};

}  // namespace

std::shared_ptr<RetryClock> SystemRetryClock() {
  static const std::shared_ptr<RetryClock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---- Delivery

ProcessingEndDelivery::ProcessingEndDelivery(SendFunc send, std::shared_ptr<PersistentStore> store, LogFunc log,
                                             std::shared_ptr<RetryClock> clock)
    : send_(std::move(send)), store_(std::move(store)), log_(std::move(log)), clock_(std::move(clock)) {}

ProcessingEndDelivery::~ProcessingEndDelivery() { Stop(); }

std::pair<bool, Error> ProcessingEndDelivery::Try(const processingEndEntry& entry, bool persist) {
  auto key = ProcessingEndKey(entry.actorID, entry.context);
  if (persist && store_) {
    // Written before the send, so that a stop in between leaves a record to resume from. If the
    // store fails, the end is still sent.
    Error err = key.ok() ? store_->Put(*key, vesk::ActorProcessingState_Status_Name(entry.status)) : key.error();
    if (err) log_().Error().Err(err).Msg("Error putting entry in persistent store");
  }
  if (Error err = send_(entry)) {
    if (!IsRetryableEndError(err)) {
      if (entry.resumed && store_ && key.ok()) {
        if (Error e = store_->Del(*key)) log_().Error().Err(e).Msg("Error deleting entry from persistent store");
      }
      return {false, err};
    }
    // Pass comes here on the worker's thread with persist false and keeps the end in waiting_
    // itself. Waiting for the slot there would block the very thread that empties it.
    if (persist) {
      std::unique_lock lk(mu_);
      // Without a worker nobody would ever send it: the caller has the
      // failure, the store the record.
      cv_.wait(lk, [&] { return !running_ || quit_ || !queue_; });
      if (running_ && !quit_) {
        queue_ = entry;
        cv_.notify_all();
      }
    }
    return {true, err};
  }
  // Does not depend on persist: a retry from Pass must delete the record that the first Try wrote.
  if (store_ && key.ok()) {
    if (Error err = store_->Del(*key)) log_().Error().Err(err).Msg("Error deleting entry from persistent store");
  }
  return {false, Error()};
}

void ProcessingEndDelivery::Start() {
  std::lock_guard lk(mu_);
  if (running_ || thread_.joinable()) return;
  running_ = true;
  quit_ = false;
  thread_ = std::thread([this] { Work(); });
}

void ProcessingEndDelivery::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
    // Taken under the lock, so that only one of several Stop calls gets the thread, but joined
    // after releasing it, because the worker needs mu_ to leave its loop.
    t = std::move(thread_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool ProcessingEndDelivery::Running() const {
  std::lock_guard lk(mu_);
  return running_ && !quit_;
}

void ProcessingEndDelivery::ForceRetry() {
  std::lock_guard lk(mu_);
  forceRetry_ = true;
  cv_.notify_all();
}

void ProcessingEndDelivery::Resume(std::vector<processingEndEntry> entries) {
  if (entries.empty()) return;
  std::lock_guard lk(mu_);
  if (!running_ || quit_) return;
  for (auto& e : entries) resumed_.push_back(std::move(e));
  cv_.notify_all();
}

std::chrono::nanoseconds ProcessingEndDelivery::Delay() const {
  std::lock_guard lk(mu_);
  return delay_;
}

size_t ProcessingEndDelivery::Waiting() const {
  std::lock_guard lk(mu_);
  return waitingCount_;
}

// Each round does one thing and then looks at everything again, so the order of the tests is their
// priority. A notification that comes while Pass runs unlocked is not lost: its flag or entry is
// seen before the next wait.
void ProcessingEndDelivery::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (quit_) break;
    if (forceRetry_) {
      forceRetry_ = false;
      delay_ = 1s;
      lk.unlock();
      Pass();
      lk.lock();
      continue;
    }
    if (!resumed_.empty()) {
      for (auto& e : resumed_) waiting_.push_back(std::move(e));
      resumed_.clear();
      waitingCount_ = waiting_.size();
      // Due at once, so a following round runs the pass.
      retryAt_ = clock_->Now();
      continue;
    }
    if (queue_) {
      // Only the first waiting end sets the time. Later ones join the pass already planned;
      // otherwise a steady flow of new ends would keep postponing it.
      if (waiting_.empty()) retryAt_ = clock_->Now() + delay_;
      waiting_.push_back(std::move(*queue_));
      queue_.reset();
      waitingCount_ = waiting_.size();
      cv_.notify_all();  // a caller waits for the free slot
      continue;
    }
    if (retryAt_ && clock_->Now() >= *retryAt_) {
      // Cleared before the pass, which sets a new time only if ends are left over.
      retryAt_.reset();
      lk.unlock();
      Pass();
      lk.lock();
      continue;
    }
    if (retryAt_) {
      clock_->WaitUntil(lk, cv_, *retryAt_);
    } else {
      cv_.wait(lk);
    }
  }
  running_ = false;
  queue_.reset();
  resumed_.clear();
  // Frees callers blocked in Try, which then return their failure without queueing.
  cv_.notify_all();
}

// Sends the waiting ends in order and stops at the first retryable failure, since the next would
// likely fail too. With five waiting and a failure at index 2, the first two are removed and three
// stay. An end refused for good is logged and removed like a sent one.
void ProcessingEndDelivery::Pass() {
  if (waiting_.empty()) return;
  logger::Logger log = log_();
  log.Info().Msg("Attempt to send pending ProcessingEnd(s)");
  std::chrono::nanoseconds delay;
  {
    std::lock_guard lk(mu_);
    delay = delay_;
  }
  size_t sent = 0;
  bool stopped = false;
  for (; sent < waiting_.size(); ++sent) {
    auto [retry, err] = Try(waiting_[sent], false);
    if (err) {
      log.Error().Err(err).Msg("Error calling ProcessingEnd");
      if (retry) {
        delay = NextProcessingEndDelay(delay);
        stopped = true;
        break;
      }
    } else {
      // The daemon answered, so the delay starts afresh: a retryable failure right after this
      // gives 1.6 s.
      delay = 1s;
    }
  }
  if (stopped) {
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(sent));
  } else {
    waiting_.clear();
  }
  std::lock_guard lk(mu_);
  // May overwrite the delay while a ForceRetry has just come in; its flag is still set, and Work
  // then puts the delay back to 1 s.
  delay_ = delay;
  waitingCount_ = waiting_.size();
  if (!waiting_.empty()) {
    log.Error().Dur("delay", delay).Msg("Will try again later");
    retryAt_ = clock_->Now() + delay;
  }
}

}  // namespace vesk::client
