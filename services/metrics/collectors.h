#pragma once
// The collected metrics of the metrics service, each slow (control
// requests) and so wrapped in a slow collector: the envelope and log
// storage statistics, and the process summary with the process storage's
// item count.
#include <memory>

#include "client/logger/logger.h"
#include "metrics/desc.h"
#include "utils/context.h"

namespace vesk::control {
class Client;
}
namespace vesk::services::tools {
class ActorCache;
class PipelineCache;
}  // namespace vesk::services::tools

namespace vesk::metrics {

// "vesk_storage_count" and "vesk_storage_size" with the constant label
// type; every type shares one help text, so the series of all storages go
// under one HELP and TYPE.
DescPtr StorageCountDesc(const std::string& type);
DescPtr StorageSizeDesc(const std::string& type);
DescPtr ProcessCountDesc();

// The statistics of the envelope storage ("envelope") or of the log
// storage ("log"): a count and a size gauge per entry.
class storageStatCollector : public Collector {
 public:
  void Describe(std::vector<DescPtr>& out) override;
  void Collect(std::vector<Metric>& out) override;

 protected:
  storageStatCollector(utils::Context ctx, std::shared_ptr<control::Client> control, logger::BaseLogger log,
                       std::string type);

 private:
  utils::Context ctx_;
  std::shared_ptr<control::Client> control_;
  logger::BaseLogger log_;
  std::string type_;
  DescPtr storageCountDesc_, storageSizeDesc_;
};

class EnvelopeStatCollector final : public storageStatCollector {
 public:
  EnvelopeStatCollector(utils::Context ctx, std::shared_ptr<control::Client> control, logger::BaseLogger log)
      : storageStatCollector(std::move(ctx), std::move(control), std::move(log), "envelope") {}
};

class LogStatCollector final : public storageStatCollector {
 public:
  LogStatCollector(utils::Context ctx, std::shared_ptr<control::Client> control, logger::BaseLogger log)
      : storageStatCollector(std::move(ctx), std::move(control), std::move(log), "log") {}
};

// The process counts by pipeline, emitter, status and acknowledgement,
// and their sum as the process storage's count. Announces only the
// process count: the storage count is collected unannounced.
class SummaryCollector final : public Collector {
 public:
  SummaryCollector(utils::Context ctx, std::shared_ptr<control::Client> control,
                   std::shared_ptr<services::tools::ActorCache> actors,
                   std::shared_ptr<services::tools::PipelineCache> pipelines, logger::BaseLogger log);
  void Describe(std::vector<DescPtr>& out) override;
  void Collect(std::vector<Metric>& out) override;

 private:
  utils::Context ctx_;
  std::shared_ptr<control::Client> control_;
  std::shared_ptr<services::tools::ActorCache> actors_;
  std::shared_ptr<services::tools::PipelineCache> pipelines_;
  logger::BaseLogger log_;
  DescPtr storageCountDesc_, processCountDesc_;
};

}  // namespace vesk::metrics
