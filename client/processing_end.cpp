/*
 * Ends a job at the Director, either by one plain request or through a delivery object that
 * records and retries it. tryProcessingEnd packs its arguments into an entry for that delivery,
 * whose send callback unpacks them again into RawProcessingEnd, so both ways make the same
 * request.
 */
#include "client/processing_end.h"

#include "client/client.h"

namespace vesk::client {

using vesk::utils::Error;

// ---- Client

Error Client::RawProcessingEnd(const api::UUID& actor, const vesk::ProcessingContext& ctx,
                               vesk::ActorProcessingState_Status status,
                               const std::vector<vesk::LogMessage>& messages) {
  auto api = API();
  if (!api || !api->Director) return ErrNotConnected;
  vesk::ActorProcessingState state;
  *state.mutable_context() = ctx;
  state.set_status(status);
  for (const auto& m : messages) *state.add_messages() = m;
  return api->Director->ProcessingEnd(actor.String(), state);
}

std::pair<bool, Error> Client::tryProcessingEnd(const vesk::ProcessingContext& ctx,
                                                vesk::ActorProcessingState_Status status,
                                                const std::vector<vesk::LogMessage>& messages, bool persist,
                                                const api::UUID& actor) {
  processingEndEntry e{actor, ctx, status, messages};
  return processingEndDelivery()->Try(e, persist);
}

std::shared_ptr<ProcessingEndDelivery> Client::processingEndDelivery() {
  // Concurrent first callers must share one delivery, as each has its own queue and worker. The
  // callbacks capture this, so the delivery must not send or log after the Client is gone.
  std::call_once(processingEndOnce_, [this] {
    processingEnd_ = std::make_shared<ProcessingEndDelivery>(
        [this](const processingEndEntry& e) { return RawProcessingEnd(e.actorID, e.context, e.status, e.messages); },
        GetPersistentStore(), [this] { return Log(); });
  });
  return processingEnd_;
}

}  // namespace vesk::client
