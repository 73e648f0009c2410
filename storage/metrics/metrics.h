#pragma once
// An envelope storage that times every call of the storage it wraps into
// the summary "vesk_storage_calls" of the process-wide registry, labelled
// storage, name, implementation, function and success ("1" or "0"). It
// keeps no state of its own and is copied freely.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "storage/envelope_storage.h"

namespace vesk::metrics {
class Summary;
}

namespace vesk::storage::metrics {

// The three texts that label every measurement.
struct StorageTimer {
  std::string storage;  // "envelope" in the daemon
  std::string name;
  std::string implementation;

  // Observes the time since it was made when called.
  class Finisher {
   public:
    void operator()(bool success) const;

   private:
    friend struct StorageTimer;
    Finisher(const StorageTimer& t, std::string_view op);
    const StorageTimer* timer_;
    std::string_view op_;
    std::chrono::steady_clock::time_point start_;
  };
  // `op` must outlive the finisher (the operation names are literals).
  Finisher Time(std::string_view op) const { return Finisher(*this, op); }
};

class EnvelopeStorage : public storage::EnvelopeStorage {
 public:
  EnvelopeStorage(StorageTimer timer, std::shared_ptr<storage::EnvelopeStorage> backend)
      : timer_(std::move(timer)), backend_(std::move(backend)) {}

  bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) override;
  size_t MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) override;
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& ctx, const api::UUID& id) override;
  void Purge(const utils::Context& ctx, const EnvelopeFilter& filter) override;
  ReadEnvelopeResult ReadEnvelope(const utils::Context& ctx, const api::UUID& id, const EnvelopeReadPos& pos,
                                  int64_t budget) override;
  utils::Result<EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& ctx,
                                                                const api::UUID& id) override;
  void SetEventHandler(EnvelopeStorageEventHandler handler) override;
  utils::Result<StorageStatEntries> Stat(const utils::Context& ctx) override;
  StoreEnvelopeResult StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) override;
  // The backend's: nothing is written here, nothing is timed.
  std::unique_ptr<PreparedStore> PrepareStore(const vesk::Envelope& fragment) override;

 private:
  StorageTimer timer_;
  std::shared_ptr<storage::EnvelopeStorage> backend_;
};

}  // namespace vesk::storage::metrics
