/*
 * Takes an envelope's fragments through storage, process creation, pipeline matching, routing and
 * reception, stopping at the first error. The steps build on each other: the process is looked up
 * by the stored envelope's ID, and routing starts from the source reference it carries.
 */
#include "services/testing/jobs.h"

#include "client/api/records.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"

namespace vesk::services::testing {

utils::Result<vesk::Actor> StoreActor(Storages& s, const std::string& name, vesk::Actor_Kind kind) {
  vesk::Actor a;
  a.set_name(name);
  a.set_kind(kind);
  a.set_status(vesk::Actor::ENABLED);
  return s.actors->Create(utils::Context::Background(), a);
}

utils::Result<process::Process> RoutedProcess(Storages& s, const vesk::Actor& emitter,
                                              const std::vector<vesk::Envelope>& fragments,
                                              const std::string& event_type) {
  const utils::Context ctx = utils::Context::Background();
  if (fragments.empty()) return utils::Error::New("RoutedProcess: no fragment");
  // The first fragment's ID stands for the whole envelope, so the fragments must share one ID.
  auto envelope = api::UUIDFromBytes(fragments.front().id());
  if (!envelope.ok()) return envelope.error();
  for (const auto& f : fragments) {
    if (auto r = s.envelopes->StoreEnvelope(ctx, f); r.Err) return r.Err;
  }
  auto p = s.processManager->LookupOrCreate(ctx, emitter, "default", *envelope);
  if (!p.ok()) return p.error();
  if (auto err = p->MatchPipeline(ctx, "default", {event_type})) return err;
  // Just the error is looked at; the returned targets are dropped.
  auto targets = p->GetTargets(ctx, p->SourceRef, *envelope, false);
  if (!targets.ok()) return targets.error();
  // Marks the trigger as fully received, which holds because every fragment was stored above.
  if (auto err = p->UpdateReceiveStatus(ctx, *envelope, api::GetIDAsUUID(emitter), p->SourceRef,
                                        storage::ReceptionDone)) {
    return err;
  }
  return p;
}

}  // namespace vesk::services::testing
