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

std::atomic<std::chrono::nanoseconds> EnvelopeStallDelay{std::chrono::seconds(30)};

const Error ErrStalled = Error::New("stalled");

Error ReceptionFailed(const std::string& reason) { return Error::New("reception failed: " + reason); }

std::chrono::nanoseconds SweepPeriod(std::chrono::nanoseconds stall) {
  return std::clamp<std::chrono::nanoseconds>(stall / 10, kPollDelay, std::chrono::seconds(5));
}

namespace {

const Error ErrPermissionDenied = Error::New("permission denied");
constexpr std::chrono::milliseconds kReaderPoll{5};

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
    if (held_) return true;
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
  Service* s_;
};

}  // namespace

Service::Service(const utils::Context& ctx, Options opts)
    : BaseService(services::NewBaseService(ctx, "envelopestorage", opts.Common)), o(std::move(opts)) {}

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
  auto [sweepCtx, stop] = utils::Context::WithCancel(Ctx);
  stopSweep_ = stop;
  Go("envelope-sweep", [this, sweepCtx = sweepCtx] { sweep(sweepCtx); });
  return Error();
}

utils::Error Service::Shutdown() {
  if (stopSweep_) stopSweep_();
  Error err = BaseService::Shutdown();
  if (workers) workers->ClosePool(std::chrono::seconds(1));
  return err;
}

void Service::sweep(const utils::Context& ctx) {
  // From the start: envelopes left receiving by an earlier run are found
  // as soon as their delay has passed.
  for (;;) {
    const auto stall = EnvelopeStallDelay.load();
    if (!o.BrokerRefusals || !o.BrokerRefusals->Within(stall)) {
      try {
        if (size_t n = o.EnvelopeStorage->MarkStalled(ctx, stall)) {
          Log.Info().Int("count", static_cast<int64_t>(n)).Msg("envelopes marked stalled");
        }
      } catch (...) {
        if (ctx.Done()) return;
        Log.Error().Err(utils::ErrorFromException(std::current_exception())).Msg("failed to mark stalled envelopes");
      }
    }
    if (ctx.WaitFor(SweepPeriod(stall))) return;
  }
}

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

utils::Error Service::waitForReader(const utils::Context& ctx) {
  auto req = busrpc::RequestFromContext(ctx);
  if (!o.ReaderPending || !req || req->reply_subject.empty()) return Error();
  // The reader takes what was sent at its own pace: the next read waits.
  while (o.ReaderPending(req->reply_subject) > kReaderAhead) {
    if (ctx.WaitFor(kReaderPoll)) return ctx.Err();
  }
  return Error();
}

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

  WaitingPlace place(waiting_);
  while (!pos.Complete) {
    if (ctx.Done()) return ctx.Err();
    storage::ReadEnvelopeResult r = o.EnvelopeStorage->ReadEnvelope(ctx, envelopeID, pos, kReadBudget);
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
      if (!place.Take()) {
        return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "too many readers waiting for fragments");
      }
      if (ctx.WaitFor(kPollDelay)) return ctx.Err();
      continue;
    }
    if (Error err = waitForReader(ctx)) return err;
    vesk::EnvelopeFragmentAndPosition out;
    if (r.Fragment) *out.mutable_fragment() = *r.Fragment;
    *out.mutable_position() = storage::EncodePosition(r.NextPos, envelopeID);
    push(out);
    pos = std::move(r.NextPos);
  }
  return Error();
}

}  // namespace vesk::envelopestorage
