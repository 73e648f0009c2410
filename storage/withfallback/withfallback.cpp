/*
 * Joins two envelope storages into one. New fragments, stall checks and the event handler concern
 * the primary alone, while lookups ask the primary first and turn to the fallback when it gives no
 * answer. Purge and Stat cover both.
 */
#include "storage/withfallback/withfallback.h"

#include "client/api/control/control.pb.h"
#include "utils/text.h"

namespace vesk::storage::withfallback {

bool EnvelopeStorage::CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) {
  return primary_->CheckStalled(ctx, id, d);
}

// Only the primary stores fragments, so only it has envelopes receiving.
size_t EnvelopeStorage::MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) {
  return primary_->MarkStalled(ctx, d);
}

std::optional<std::vector<std::string>> EnvelopeStorage::GetEventTypes(const utils::Context& ctx,
                                                                       const api::UUID& id) {
  // Only a missing value leads to the fallback; an empty list from the primary counts as an
  // answer.
  auto types = primary_->GetEventTypes(ctx, id);
  if (types) return types;
  return fallback_->GetEventTypes(ctx, id);
}

void EnvelopeStorage::Purge(const utils::Context& ctx, const EnvelopeFilter& filter) {
  primary_->Purge(ctx, filter);
  fallback_->Purge(ctx, filter);
}

ReadEnvelopeResult EnvelopeStorage::ReadEnvelope(const utils::Context& ctx, const api::UUID& id,
                                                 const EnvelopeReadPos& pos, int64_t budget) {
  auto r = primary_->ReadEnvelope(ctx, id, pos, budget);
  // Any error from the primary leads here, not just an unknown ID. That error is dropped, so when
  // both fail the caller sees the fallback's.
  if (!r.Err) return r;
  return fallback_->ReadEnvelope(ctx, id, pos, budget);
}

utils::Result<EnvelopeStorageReceptionStatus> EnvelopeStorage::ReceptionStatus(const utils::Context& ctx,
                                                                                const api::UUID& id) {
  auto r = primary_->ReceptionStatus(ctx, id);
  if (r.ok()) return r;
  return fallback_->ReceptionStatus(ctx, id);
}

void EnvelopeStorage::SetEventHandler(EnvelopeStorageEventHandler handler) {
  primary_->SetEventHandler(std::move(handler));
}

// Fails as a whole if either storage fails, so a result is never half complete.
utils::Result<StorageStatEntries> EnvelopeStorage::Stat(const utils::Context& ctx) {
  auto p = primary_->Stat(ctx);
  if (!p) return p.error();
  auto f = fallback_->Stat(ctx);
  if (!f) return f.error();
  std::vector<std::string> pnames, fnames;
  StorageStatEntries out;
  for (const auto& e : *p) {
    pnames.push_back(e.name());
    out.push_back(e);
  }
  for (const auto& e : *f) {
    fnames.push_back(e.name());
    out.push_back(e);
  }
  vesk::control::StorageStat_Entry own;
  // With primary entries a and b and fallback entry c, the name is "(a, b) withfallback (c)". This
  // entry comes last, after those of both storages.
  own.set_name("(" + utils::Join(pnames, ", ") + ") withfallback (" + utils::Join(fnames, ", ") + ")");
  out.push_back(std::move(own));
  return out;
}

StoreEnvelopeResult EnvelopeStorage::StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) {
  return primary_->StoreEnvelope(ctx, fragment);
}

std::unique_ptr<PreparedStore> EnvelopeStorage::PrepareStore(const vesk::Envelope& fragment) {
  return primary_->PrepareStore(fragment);
}

}  // namespace vesk::storage::withfallback
