#pragma once
// An envelope storage that reads from a second storage what the first one
// does not have, so envelopes kept by an earlier storage stay readable while
// new ones go to the current one. Writes go to the primary only. It keeps
// no state of its own.
#include <memory>

#include "storage/envelope_storage.h"

namespace vesk::storage::withfallback {

class EnvelopeStorage : public storage::EnvelopeStorage {
 public:
  EnvelopeStorage(std::shared_ptr<storage::EnvelopeStorage> primary, std::shared_ptr<storage::EnvelopeStorage> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

  bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) override;
  size_t MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) override;
  // The primary's; the fallback's when the primary does not find it.
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& ctx, const api::UUID& id) override;
  // The primary, then the fallback, with the same filter.
  void Purge(const utils::Context& ctx, const EnvelopeFilter& filter) override;
  // The primary's; the fallback's (fragment, position and failure) when it fails.
  ReadEnvelopeResult ReadEnvelope(const utils::Context& ctx, const api::UUID& id, const EnvelopeReadPos& pos,
                                  int64_t budget) override;
  utils::Result<EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& ctx,
                                                                const api::UUID& id) override;
  void SetEventHandler(EnvelopeStorageEventHandler handler) override;
  // Both lists, then "(<primary names>) withfallback (<fallback names>)".
  utils::Result<StorageStatEntries> Stat(const utils::Context& ctx) override;
  StoreEnvelopeResult StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) override;
  // The primary's, as StoreEnvelope.
  std::unique_ptr<PreparedStore> PrepareStore(const vesk::Envelope& fragment) override;

 private:
  std::shared_ptr<storage::EnvelopeStorage> primary_;
  std::shared_ptr<storage::EnvelopeStorage> fallback_;
};

}  // namespace vesk::storage::withfallback
