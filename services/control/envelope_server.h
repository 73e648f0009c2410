#pragma once
// The Envelope control methods, a view of the control service: purge the
// stored envelopes that no process references any more, with streamed
// progress, and the envelope storage's statistics.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "client/api/control/control.services.h"
#include "client/api/uuid.h"
#include "services/control/service.h"

namespace vesk::control {

// The purge filter looks up at most this many envelopes per storage call
// and keeps at most kPurgeMaxWorkers calls running at a time.
inline constexpr size_t kPurgeSliceSize = 65000;
inline constexpr size_t kPurgeMaxWorkers = 5;

// How the filter cuts a batch of n candidates: workers, slices, and the
// length of the last slice (0 for no slice).
struct PurgeFilterPlan {
  size_t workers = 0;
  size_t slices = 0;
  size_t last_slice = 0;
  bool operator==(const PurgeFilterPlan&) const = default;
};
PurgeFilterPlan PlanPurgeFilter(size_t n);

// The filter one Envelope.Purge hands to the storage. The storage calls it
// once per batch, one batch after another; each call checks the batch's
// slices on parallel workers, sends one progress per slice (counts over
// the whole request) and gives the IDs no process references, in the order
// their slices were finished. The end of the request context, and a failure
// of a lookup, are raised.
class EnvelopePurgeFilter {
 public:
  // Gives, for each envelope that a process references, that process.
  using Lookup =
      std::function<std::map<api::UUID, api::UUID>(const utils::Context&, const std::vector<api::UUID>&)>;
  using Progress = std::function<void(const TaskProgress&)>;

  EnvelopePurgeFilter(utils::Context ctx, Lookup lookup, Progress progress)
      : ctx_(std::move(ctx)), lookup_(std::move(lookup)), progress_(std::move(progress)) {}

  std::vector<api::UUID> operator()(const std::vector<api::UUID>& ids);

  uint32_t examined() const { return examined_.load(); }
  uint32_t selected() const { return selected_.load(); }

 private:
  utils::Context ctx_;
  Lookup lookup_;
  Progress progress_;
  std::atomic<uint32_t> examined_{0};
  std::atomic<uint32_t> selected_{0};
};

class envelopeServer final : public EnvelopeServer {
 public:
  explicit envelopeServer(Service* s) : s_(s) {}

  utils::Error Purge(const utils::Context& ctx, const std::function<void(const TaskProgress&)>& send) override;
  utils::Result<StorageStat> GetStorageStat(const utils::Context& ctx) override;

 private:
  Service* s_;
};

}  // namespace vesk::control
