/*
 * Turns statistics fetched through the control client into constant gauges, with a fresh request
 * on each Collect. The storage collector picks its request by the type given at construction and
 * emits two gauges per entry. The summary collector gathers the process entries, swaps ids for
 * names through the caches and adds up the counts. When a request fails, both log it and emit
 * nothing, so a failure shows as missing series and not as zeros.
 */
#include "services/metrics/collectors.h"

#include "client/api/control/services/client.h"
#include "client/api/uuid.h"
#include "services/tools/caches.h"

namespace vesk::metrics {

DescPtr StorageCountDesc(const std::string& type) {
  return NewDesc(BuildFQName("vesk", "storage", "count"), "Number of items in the storage", {"name", "implementation"},
                 {{"type", type}});
}

DescPtr StorageSizeDesc(const std::string& type) {
  return NewDesc(BuildFQName("vesk", "storage", "size"), "Total size of the storage", {"name", "implementation"},
                 {{"type", type}});
}

DescPtr ProcessCountDesc() {
  return NewDesc(BuildFQName("vesk", "process", "count"), "Number of process in the bus",
                 {"pipeline", "pipeline_version", "emitter", "status", "result_acked"});
}

// The descriptors are built from the member type_, since the parameter has been moved from by
// then; type_ must therefore stay declared before them in the class.
storageStatCollector::storageStatCollector(utils::Context ctx, std::shared_ptr<control::Client> control,
                                           logger::BaseLogger log, std::string type)
    : ctx_(std::move(ctx)),
      control_(std::move(control)),
      log_(std::move(log)),
      type_(std::move(type)),
      storageCountDesc_(StorageCountDesc(type_)),
      storageSizeDesc_(StorageSizeDesc(type_)) {}

void storageStatCollector::Describe(std::vector<DescPtr>& out) {
  out.push_back(storageCountDesc_);
  out.push_back(storageSizeDesc_);
}

void storageStatCollector::Collect(std::vector<Metric>& out) {
  // Starting as an error sends a missing client down the same path as a failed request: one
  // warning and no metrics.
  utils::Result<control::StorageStat> stat = utils::Error::New("no control client");
  if (control_ && type_ == "envelope" && control_->Envelope) stat = control_->Envelope->GetStorageStat();
  if (control_ && type_ == "log" && control_->Logs) stat = control_->Logs->GetStorageStat();
  if (!stat.ok()) {
    log_.Warn().Err(stat.error()).Msgf("metrics: error reading {} storage stats", type_);
    return;
  }
  for (const auto& e : stat->entries()) {
    const std::vector<std::string> labels{e.name(), e.implementation()};
    out.push_back(MustNewConstMetric(storageCountDesc_, MetricType::kGauge, static_cast<double>(e.count()), labels));
    out.push_back(
        MustNewConstMetric(storageSizeDesc_, MetricType::kGauge, static_cast<double>(e.estimatedsize()), labels));
  }
}

SummaryCollector::SummaryCollector(utils::Context ctx, std::shared_ptr<control::Client> control,
                                   std::shared_ptr<services::tools::ActorCache> actors,
                                   std::shared_ptr<services::tools::PipelineCache> pipelines, logger::BaseLogger log)
    : ctx_(std::move(ctx)),
      control_(std::move(control)),
      actors_(std::move(actors)),
      pipelines_(std::move(pipelines)),
      log_(std::move(log)),
      storageCountDesc_(StorageCountDesc("process")),
      processCountDesc_(ProcessCountDesc()) {}

void SummaryCollector::Describe(std::vector<DescPtr>& out) { out.push_back(processCountDesc_); }

namespace {

// An id that can't be read becomes an empty label, so its entry still counts towards the gauges
// and the total.
std::string IDText(const std::string& bytes) {
  auto id = api::UUIDFromBytes(bytes);
  return id.ok() ? id->String() : std::string();
}

}  // namespace

void SummaryCollector::Collect(std::vector<Metric>& out) {
  std::vector<control::ProcessSummary::Entry> entries;
  utils::Error err = utils::Error::New("no control client");
  if (control_ && control_->Process) {
    // The callback only appends, so several summaries add up; metrics are made after the query has
    // ended without error, and a query that fails midway leaves no partial counts in out.
    err = control_->Process->QuerySummary(ctx_, control::ProcessQueryRequest(),
                                          [&](const utils::Context&, const control::ProcessSummary& s) {
                                            entries.insert(entries.end(), s.entries().begin(), s.entries().end());
                                          });
  }
  if (err) {
    log_.Error().Err(err).Str("collector", "process-summary").Msg("failed to query the process summary");
    return;
  }
  double total = 0;
  for (const auto& e : entries) {
    // The id text is the fallback label: when the pipeline cache has no answer, the pipeline shows
    // as its id with an empty version.
    std::string pipeline = IDText(e.pipelineid()), version, emitter = IDText(e.emitterid());
    if (auto id = api::UUIDFromBytes(e.pipelineid()); id.ok() && pipelines_) {
      if (auto p = pipelines_->Get(*id); p.ok()) {
        pipeline = (*p)->name();
        version = (*p)->version();
      }
    }
    if (auto id = api::UUIDFromBytes(e.emitterid()); id.ok() && actors_) {
      if (auto a = actors_->Get(*id); a.ok()) emitter = (*a)->name();
    }
    // Values are matched to label names by position, so this order must follow ProcessCountDesc.
    const std::vector<std::string> labels{pipeline, version, emitter, vesk::Process_Status_Name(e.status()),
                                          e.resultacked() ? "true" : "false"};
    out.push_back(MustNewConstMetric(processCountDesc_, MetricType::kGauge, static_cast<double>(e.count()), labels));
    total += static_cast<double>(e.count());
  }
  // Entries of 3, 5 and 2 processes give a storage count of 10; a successful query without entries
  // still emits the gauge, at 0.
  const std::vector<std::string> labels{"default", "default"};
  out.push_back(MustNewConstMetric(storageCountDesc_, MetricType::kGauge, total, labels));
}

}  // namespace vesk::metrics
