#include "services/envelopestorage/service.h"

#include "client/api/busrpc/pool.h"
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

namespace {

const Error ErrPermissionDenied = Error::New("permission denied");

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
  handler = std::make_shared<api::EnvelopeStorageHandler>(workers, Conn, std::make_shared<Server>(this));
  return SubscribeAll({HandlerQueueSubscribe(services::AsRPCHandler(handler), "vesk.services.envelopestorage")});
}

utils::Error Service::Shutdown() {
  Error err = BaseService::Shutdown();
  if (workers) workers->ClosePool(std::chrono::seconds(1));
  return err;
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

  while (!pos.Complete) {
    if (ctx.Done()) return ctx.Err();
    storage::ReadEnvelopeResult r = o.EnvelopeStorage->ReadEnvelope(ctx, envelopeID, pos, kReadBudget);
    if (r.Err) {
      Log.Error().Err(r.Err).Str("envelope-id", envelopeID.String()).Msg("failed to read envelope");
      throw utils::Exception(r.Err);
    }
    if (r.NextPos.Equals(pos)) {
      // Nothing new stored yet.
      const auto stall = EnvelopeStallDelay.load();
      if (!o.BrokerRefusals || !o.BrokerRefusals->Within(stall)) o.EnvelopeStorage->CheckStalled(ctx, envelopeID, stall);
      if (ctx.WaitFor(kPollDelay)) return ctx.Err();
      continue;
    }
    vesk::EnvelopeFragmentAndPosition out;
    if (r.Fragment) *out.mutable_fragment() = *r.Fragment;
    *out.mutable_position() = storage::EncodePosition(r.NextPos, envelopeID);
    push(out);
    pos = std::move(r.NextPos);
  }
  return Error();
}

}  // namespace vesk::envelopestorage
