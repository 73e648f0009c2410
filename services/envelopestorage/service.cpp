/*
 * Streams stored envelopes to readers over RPC and marks envelopes whose reception has stalled. A
 * request passes from the worker pool through Server to Service::Retrieve, which checks access and
 * then loops: wait for the reader, take room for the account, read, push. InFlight limits the
 * bytes each account has under way; what was pushed stays counted until the confirm loop has
 * flushed the connection. Startup launches that loop and the sweep, and Shutdown stops both before
 * it shuts down the base service.
 */
#include "services/envelopestorage/service.h"

#include <algorithm>

#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/request.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "services/rpc_handler.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/process_storage.h"

namespace vesk::envelopestorage {

using utils::Error;

// Atomic because the sweep and the waiting reads load it from their own threads; each loads it
// anew per turn, so a change applies without a restart.
std::atomic<std::chrono::nanoseconds> EnvelopeStallDelay{std::chrono::seconds(30)};

const Error ErrStalled = Error::New("stalled");

Error ReceptionFailed(const std::string& reason) { return Error::New("reception failed: " + reason); }

// A tenth of the stall delay, kept within kPollDelay and 5 s: a delay of 30 s gives 3 s, and one
// of 100 s gives 5 s instead of 10.
std::chrono::nanoseconds SweepPeriod(std::chrono::nanoseconds stall) {
  return std::clamp<std::chrono::nanoseconds>(stall / 10, kPollDelay, std::chrono::seconds(5));
}

namespace {

const Error ErrPermissionDenied = Error::New("permission denied");
constexpr std::chrono::milliseconds kReaderPoll{5};
constexpr std::chrono::seconds kFlushWait{10};

// Holds one of the waiting readers' places from the first wait of a read
// to its end.
class WaitingPlace {
 public:
  explicit WaitingPlace(std::atomic<int>& count) : count_(count) {}
  ~WaitingPlace() {
    if (held_) --count_;
  }
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  // False when every place is taken.
  bool Take() {
    // A read calls this at every wait but counts only once.
    if (held_) return true;
    // Counting first and checking after keeps two readers from both getting the last place; the
    // one over the limit takes its count back.
    if (++count_ > kMaxWaitingReaders) {
      --count_;
      return false;
    }
    held_ = true;
    return true;
  }

 private:
  std::atomic<int>& count_;
  bool held_ = false;
};

class Server : public api::EnvelopeStorageServer {
 public:
  explicit Server(Service* s) : s_(s) {}
  utils::Error Retrieve(const utils::Context& ctx, const std::string& clientKind, const std::string& clientID,
                        const vesk::EnvelopePosition& request,
                        const std::function<void(const vesk::EnvelopeFragmentAndPosition&)>& send) override {
    return s_->Retrieve(ctx, clientKind, clientID, request, send);
  }

 private:
  // Not owned: the Service must outlive the calls that come through here.
  Service* s_;
};

// The bytes a read took of its account's room, given back when it goes.
class Held {
 public:
  Held(InFlight& in, std::string account) : in_(in), account_(std::move(account)) {}
  ~Held() { Give(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Overwrites bytes_, so what was held before must have gone through Give or Sent. Retrieve does
  // one of the two before it takes again.
  bool Take(const utils::Context& ctx, int64_t bytes) {
    if (!in_.Take(ctx, account_, bytes)) return false;
    bytes_ = bytes;
    return true;
  }
  // Returns the room at once, for bytes that were not sent. Setting bytes_ to zero keeps the
  // destructor from giving them back a second time.
  void Give() {
    if (bytes_ > 0) in_.Give(account_, bytes_);
    bytes_ = 0;
  }
  // Hands the bytes over to InFlight, which may count them until the next flush; from here on the
  // destructor has nothing to return.
  void Sent() {
    if (bytes_ > 0) in_.Sent(account_, bytes_);
    bytes_ = 0;
  }

 private:
  InFlight& in_;
  const std::string account_;
  int64_t bytes_ = 0;
};

}  // namespace

// Blocks until the account has room, and returns false if ctx ends first. An account that holds
// nothing gets in whatever the size, or a request above the limit would wait forever: with a limit
// of 100, one holding 80 waits to take 30, while one holding 0 may take 150.
bool InFlight::Take(const utils::Context& ctx, const std::string& account, int64_t bytes) {
  std::unique_lock lk(mu_);
  for (;;) {
    auto it = held_.find(account);
    if (it == held_.end() || it->second + bytes <= limit_) break;
    if (ctx.Done()) return false;
    // The timeout makes the loop look at ctx again even if no room is given back.
    room_.wait_for(lk, kReaderPoll);
  }
  held_[account] += bytes;
  return true;
}

void InFlight::giveLocked(const std::string& account, int64_t bytes) {
  auto it = held_.find(account);
  if (it == held_.end()) return;
  // Dropping the entry at zero keeps the map to accounts with bytes under way, and lets Take read
  // a missing entry as holding nothing.
  if ((it->second -= bytes) <= 0) held_.erase(it);
}

void InFlight::Give(const std::string& account, int64_t bytes) {
  {
    std::lock_guard lk(mu_);
    giveLocked(account, bytes);
  }
  // Waiters of all accounts share this condition, so waking just one could pick an account that
  // still has no room.
  room_.notify_all();
}

void InFlight::Sent(const std::string& account, int64_t bytes) {
  {
    std::lock_guard lk(mu_);
    // While a confirm loop runs, the bytes stay counted and queue for its next flush. Without one
    // nobody would release them, so they are given back directly.
    if (confirming_) {
      unconfirmed_.emplace_back(account, bytes);
      sent_.notify_one();
      return;
    }
    giveLocked(account, bytes);
  }
  room_.notify_all();
}

// Runs until ctx ends. Each turn takes the queued sends as a batch, flushes, and releases that
// batch at the top of the next turn.
void InFlight::Confirm(const utils::Context& ctx, const std::function<void()>& flush) {
  std::vector<std::pair<std::string, int64_t>> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      for (const auto& [account, bytes] : batch) giveLocked(account, bytes);
      if (!batch.empty()) room_.notify_all();
      batch.clear();
      while (unconfirmed_.empty() && !ctx.Done()) sent_.wait_for(lk, kPollDelay);
      // Releasing the queue and clearing confirming_ under one lock leaves no gap: a later Sent
      // sees the flag down and gives its bytes back itself.
      if (ctx.Done()) {
        for (const auto& [account, bytes] : unconfirmed_) giveLocked(account, bytes);
        unconfirmed_.clear();
        confirming_ = false;
        room_.notify_all();
        return;
      }
      // Swapping lets the flush run without the lock. Bytes that Sent queues meanwhile belong to
      // the next batch, as this flush may not cover them.
      batch.swap(unconfirmed_);
    }
    // Taken by the server: everything sent before the flush's PING.
    flush();
  }
}

// The base is initialised before o, so opts.Common is read before opts is moved from.
Service::Service(const utils::Context& ctx, Options opts)
    : BaseService(services::NewBaseService(ctx, "envelopestorage", opts.Common)), o(std::move(opts)) {}

// Covers a service destroyed without Shutdown; workers is still null if Startup did not get as far
// as the pool.
Service::~Service() {
  if (workers) workers->ClosePool(std::chrono::seconds(0));
}

utils::Error Service::Startup() {
  if (Error err = BaseService::Startup()) return err;
  workers = busrpc::NewRPCWorkerPool(Ctx, 100, 100, std::chrono::seconds(60));
  workers->ShareAmongAccounts(o.AccountShare);
  handler = std::make_shared<api::EnvelopeStorageHandler>(workers, Conn, std::make_shared<Server>(this));
  if (Error err = SubscribeAll({HandlerQueueSubscribe(services::AsRPCHandler(handler), "vesk.services.envelopestorage")})) {
    return err;
  }
  // Each loop gets its own cancel function, so Shutdown can end it without cancelling Ctx; ending
  // Ctx ends the loops as well.
  auto [sweepCtx, stop] = utils::Context::WithCancel(Ctx);
  stopSweep_ = stop;
  Go("envelope-sweep", [this, sweepCtx = sweepCtx] { sweep(sweepCtx); });
  auto [confirmCtx, stopConfirm] = utils::Context::WithCancel(Ctx);
  stopConfirm_ = stopConfirm;
  Go("envelope-confirm", [this, confirmCtx = confirmCtx] {
    // The server answers a PING after it took all sent before it: then the
    // bytes are no longer in the way of other accounts' messages.
    inFlight_.Confirm(confirmCtx, [this] { (void)Conn->Flush(kFlushWait); });
  });
  return Error();
}

utils::Error Service::Shutdown() {
  // The stop functions are empty if Startup returned early, hence the checks.
  if (stopSweep_) stopSweep_();
  if (stopConfirm_) stopConfirm_();
  Error err = BaseService::Shutdown();
  if (workers) workers->ClosePool(std::chrono::seconds(1));
  return err;
}

void Service::sweep(const utils::Context& ctx) {
  // From the start: envelopes left receiving by an earlier run are found
  // as soon as their delay has passed.
  for (;;) {
    const auto stall = EnvelopeStallDelay.load();
    // Recent broker refusals suspend the marking for this turn; endOfWait applies the same
    // condition before it checks a single envelope.
    if (!o.BrokerRefusals || !o.BrokerRefusals->Within(stall)) {
      try {
        if (size_t n = o.EnvelopeStorage->MarkStalled(ctx, stall)) {
          Log.Info().Int("count", static_cast<int64_t>(n)).Msg("envelopes marked stalled");
        }
      } catch (...) {
        // An exception after cancellation just ends the loop. Any other is logged, and the sweep
        // tries again after the usual period.
        if (ctx.Done()) return;
        Log.Error().Err(utils::ErrorFromException(std::current_exception())).Msg("failed to mark stalled envelopes");
      }
    }
    if (ctx.WaitFor(SweepPeriod(stall))) return;
  }
}

// Decides whether a reader that has caught up should go on waiting: an empty Error means wait, any
// other ends the read and is what Retrieve returns.
utils::Error Service::endOfWait(const utils::Context& ctx, const api::UUID& envelopeID) {
  auto status = o.EnvelopeStorage->ReceptionStatus(ctx, envelopeID);
  // Absent or unreadable: the next read says why.
  if (!status.ok()) return Error();
  switch (*status) {
    case storage::EnvelopeStorageReceptionStalled:
      return ErrStalled;
    case storage::EnvelopeStorageReceptionError:
      return ReceptionFailed("the envelope is in the error state");
    case storage::EnvelopeStorageReceptionReceiving: {
      const auto stall = EnvelopeStallDelay.load();
      // Checks this one envelope right away, so a waiting reader need not depend on the next
      // sweep.
      if ((!o.BrokerRefusals || !o.BrokerRefusals->Within(stall)) &&
          o.EnvelopeStorage->CheckStalled(ctx, envelopeID, stall)) {
        return ErrStalled;
      }
      return Error();
    }
    default:
      return Error();
  }
}

// Holds the next read back while the reader has more than ReaderAhead pending. Without a counter
// or a reply subject there is nothing to measure, and it returns at once.
utils::Error Service::waitForReader(const utils::Context& ctx) {
  auto req = busrpc::RequestFromContext(ctx);
  if (!o.ReaderPending || !req || req->reply_subject.empty()) return Error();
  // The reader takes what was sent at its own pace: the next read waits.
  while (o.ReaderPending(req->reply_subject) > o.ReaderAhead) {
    if (ctx.WaitFor(kReaderPoll)) return ctx.Err();
  }
  return Error();
}

// Sends the envelope from the given position until it is complete. Actors need a running job on it
// or must be the one it is a response for; the account kind passes without a further check here.
utils::Error Service::Retrieve(const utils::Context& ctx, const std::string& clientKind, const std::string& clientID,
                               const vesk::EnvelopePosition& position,
                               const std::function<void(const vesk::EnvelopeFragmentAndPosition&)>& push) {
  // Raises "Invalid UUID" for a wrong length.
  const api::UUID envelopeID = api::GetEnvelopeIDAsUUID(position);

  if (clientKind == "actor") {
    auto actorID = api::UUIDFromString(clientID);
    if (!actorID.ok()) return actorID.error();
    bool allowed = false;
    for (const auto& job : o.JobStorage->ListRunningJobByEnvelopeID(ctx, envelopeID)) {
      if (job.Node.ActorID == *actorID) {
        allowed = true;
        break;
      }
    }
    // The response lookup is made only when no running job matched.
    if (!allowed) {
      auto response = o.ProcessStorage->EnvelopeIsResponseFor(ctx, envelopeID, *actorID);
      if (!response.ok()) return response.error();
      if (!*response) return ErrPermissionDenied;
    }
  } else if (clientKind != "account") {
    // Only the two kinds that admission grants read envelopes.
    return ErrPermissionDenied;
  }

  auto decoded = storage::DecodePosition(position);
  if (!decoded.ok()) return decoded.error();
  storage::EnvelopeReadPos pos = std::move(decoded).value();

  // Declared outside the loop: once taken, the place is kept until the read ends, even while
  // fragments flow again.
  WaitingPlace place(waiting_);
  // Calls without a request in ctx share the room of the one name "-".
  auto req = busrpc::RequestFromContext(ctx);
  Held held(inFlight_, req ? busrpc::ReplyAccount(*req) : std::string("-"));
  while (!pos.Complete) {
    if (ctx.Done()) return ctx.Err();
    if (Error err = waitForReader(ctx)) return err;
    // Read only with room on the connection, so that what is read does not
    // wait in the daemon either.
    if (!held.Take(ctx, kReadBudget)) return ctx.Err();
    storage::ReadEnvelopeResult r = o.EnvelopeStorage->ReadEnvelope(ctx, envelopeID, pos, kReadBudget);
    // A failed reception is returned as an ordinary error, while any other read error is logged
    // and thrown.
    if (r.Err) {
      // A reception that failed ends the read with its reason, as a result.
      auto status = o.EnvelopeStorage->ReceptionStatus(ctx, envelopeID);
      if (status.ok() && *status == storage::EnvelopeStorageReceptionError) return ReceptionFailed(r.Err.message());
      Log.Error().Err(r.Err).Str("envelope-id", envelopeID.String()).Msg("failed to read envelope");
      throw utils::Exception(r.Err);
    }
    if (r.NextPos.Equals(pos)) {
      // Nothing new stored yet: the read ends when nothing more can come.
      if (Error end = endOfWait(ctx, envelopeID)) return end;
      // An idle reader must not occupy its account's room, so the budget goes back before the wait
      // and is taken again on the next turn.
      held.Give();
      if (!place.Take()) {
        return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "too many readers waiting for fragments");
      }
      if (ctx.WaitFor(kPollDelay)) return ctx.Err();
      continue;
    }
    vesk::EnvelopeFragmentAndPosition out;
    if (r.Fragment) *out.mutable_fragment() = *r.Fragment;
    *out.mutable_position() = storage::EncodePosition(r.NextPos, envelopeID);
    push(out);
    pos = std::move(r.NextPos);
    // Comes after push: if push throws, the destructor still holds the bytes and gives them back.
    held.Sent();
  }
  return Error();
}

}  // namespace vesk::envelopestorage
