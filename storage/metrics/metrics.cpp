/*
 * Times the calls of a wrapped envelope storage and hands its results on unchanged. A timed method
 * makes a finisher before it calls the backend, and the finisher observes the elapsed seconds in
 * one summary shared by the whole process. Where the result can carry an error, the method calls
 * the finisher itself with the outcome; elsewhere AlwaysSuccess calls it on leaving the scope.
 */
#include "storage/metrics/metrics.h"

#include "client/api/control/control.pb.h"
#include "client/api/vesk.pb.h"
#include "metrics/metrics.h"

namespace vesk::storage::metrics {

namespace {

::vesk::metrics::SummaryVec& Calls() {
  // Made and registered on the first call. Initialisation of a local static is thread-safe, so
  // concurrent first calls still share one summary.
  static std::shared_ptr<::vesk::metrics::SummaryVec> v = [] {
    auto s = ::vesk::metrics::NewSummaryVec(
        {.name = "vesk_storage_calls",
         .help = "Storage API calls durations",
         .objectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}}},
        {"storage", "name", "implementation", "function", "success"});
    (void)::vesk::metrics::DefaultRegistry()->Register(s);
    return s;
  }();
  return *v;
}

// Observes with success when the operation ends, by return or by a raise.
class AlwaysSuccess {
 public:
  // A copy would observe a second time when destroyed, so keep one object per call.
  explicit AlwaysSuccess(StorageTimer::Finisher f) : f_(f) {}
  ~AlwaysSuccess() { f_(true); }

 private:
  StorageTimer::Finisher f_;
};

}  // namespace

// Keeps a pointer to the timer, not a copy, so the timer must outlive the finisher. The clock
// starts here.
StorageTimer::Finisher::Finisher(const StorageTimer& t, std::string_view op)
    : timer_(&t), op_(op), start_(std::chrono::steady_clock::now()) {}

void StorageTimer::Finisher::operator()(bool success) const {
  // The steady clock is untouched by changes of the system time. The duration is in seconds: 250
  // ms is observed as 0.25.
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
  // Values are matched to labels by position, so keep them in the order of the names in Calls().
  Calls()
      .WithLabelValues(timer_->storage, timer_->name, timer_->implementation, op_, success ? "1" : "0")
      .Observe(d.count());
}

bool EnvelopeStorage::CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) {
  // The guard needs a name: an unnamed temporary would be destroyed, and would observe, before the
  // backend is called.
  AlwaysSuccess f(timer_.Time("CheckStalled"));
  return backend_->CheckStalled(ctx, id, d);
}

size_t EnvelopeStorage::MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) {
  AlwaysSuccess f(timer_.Time("MarkStalled"));
  return backend_->MarkStalled(ctx, d);
}

std::optional<std::vector<std::string>> EnvelopeStorage::GetEventTypes(const utils::Context& ctx,
                                                                       const api::UUID& id) {
  AlwaysSuccess f(timer_.Time("GetEventTypes"));
  return backend_->GetEventTypes(ctx, id);
}

void EnvelopeStorage::Purge(const utils::Context& ctx, const EnvelopeFilter& filter) {
  AlwaysSuccess f(timer_.Time("Purge"));
  backend_->Purge(ctx, filter);
}

void EnvelopeStorage::SetEventHandler(EnvelopeStorageEventHandler handler) {
  AlwaysSuccess f(timer_.Time("SetEventHandler"));
  backend_->SetEventHandler(std::move(handler));
}

ReadEnvelopeResult EnvelopeStorage::ReadEnvelope(const utils::Context& ctx, const api::UUID& id,
                                                 const EnvelopeReadPos& pos, int64_t budget) {
  auto f = timer_.Time("ReadEnvelope");
  auto r = backend_->ReadEnvelope(ctx, id, pos, budget);
  // Err tests true on failure, hence the negation.
  f(!r.Err);
  return r;
}

utils::Result<EnvelopeStorageReceptionStatus> EnvelopeStorage::ReceptionStatus(const utils::Context& ctx,
                                                                                const api::UUID& id) {
  auto f = timer_.Time("ReceptionStatus");
  auto r = backend_->ReceptionStatus(ctx, id);
  f(r.ok());
  return r;
}

utils::Result<StorageStatEntries> EnvelopeStorage::Stat(const utils::Context& ctx) {
  auto f = timer_.Time("Stat");
  auto r = backend_->Stat(ctx);
  f(r.ok());
  return r;
}

std::unique_ptr<PreparedStore> EnvelopeStorage::PrepareStore(const vesk::Envelope& fragment) {
  return backend_->PrepareStore(fragment);
}

StoreEnvelopeResult EnvelopeStorage::StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) {
  auto f = timer_.Time("StoreEnvelope");
  auto r = backend_->StoreEnvelope(ctx, fragment);
  f(!r.Err);
  return r;
}

}  // namespace vesk::storage::metrics
