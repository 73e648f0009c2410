#include "services/control/service.h"

#include <string>
#include <vector>

#include "client/api/busrpc/pool.h"
#include "client/api/control/control.services.h"
#include "client/api/control/services/serving.h"
#include "services/control/account_server.h"
#include "services/control/actor_server.h"
#include "services/control/process_server.h"
#include "services/rpc_handler.h"

namespace vesk::control {

namespace {

// The methods of services still to come answer this CLIENT error.
utils::Error NotImplemented() { return utils::Error::New("not implemented"); }

class interimEnvelopeServer final : public EnvelopeServer {
 public:
  utils::Error Purge(const utils::Context&, const std::function<void(const TaskProgress&)>&) override {
    return NotImplemented();
  }
  utils::Result<StorageStat> GetStorageStat(const utils::Context&) override { return NotImplemented(); }
};

class interimPipelineServer final : public PipelineServer {
 public:
  utils::Result<PipelineQueryReply> Query(const utils::Context&, const PipelineQueryRequest&) override {
    return NotImplemented();
  }
  utils::Result<PipelineSaveReply> Save(const utils::Context&, const PipelineSaveRequest&) override {
    return NotImplemented();
  }
  utils::Result<PipelineSetStatusReply> SetStatus(const utils::Context&, const vesk::PipelineInfo&) override {
    return NotImplemented();
  }
  utils::Result<vesk::StringReply> GetGraph(const utils::Context&, const vesk::PipelineInfo&) override {
    return NotImplemented();
  }
};

class interimLogsServer final : public LogsServer {
 public:
  utils::Error Purge(const utils::Context&, const LogsPurgeRequest&,
                     const std::function<void(const LogsPurgeReply&)>&) override {
    return NotImplemented();
  }
  utils::Result<StorageStat> GetStorageStat(const utils::Context&) override { return NotImplemented(); }
};

class interimPMProcessServer final : public PMProcessServer {
 public:
  utils::Error Query(const utils::Context&, const PMProcessQueryRequest&,
                     const std::function<void(const PMProcessQueryReply&)>&) override {
    return NotImplemented();
  }
  utils::Error SetStatus(const utils::Context&, const PMProcessSetStatusRequest&) override { return NotImplemented(); }
};

class interimProcessServer final : public ProcessServer {
 public:
  utils::Error Query(const utils::Context&, const ProcessQueryRequest&,
                     const std::function<void(const ProcessQueryReply&)>&) override {
    return NotImplemented();
  }
  utils::Error QuerySummary(const utils::Context&, const ProcessQueryRequest&,
                            const std::function<void(const ProcessSummary&)>&) override {
    return NotImplemented();
  }
  utils::Error Control(const utils::Context&, const ProcessControlRequest&) override { return NotImplemented(); }
  utils::Result<ProcessExportReply> Export(const utils::Context&, const ProcessExportRequest&) override {
    return NotImplemented();
  }
  utils::Error ExportStream(const utils::Context&, const ProcessExportRequest&,
                            const std::function<void(const OctetStreamList&)>&) override {
    return NotImplemented();
  }
  utils::Error Purge(const utils::Context&, const ProcessPurgeRequest&,
                     const std::function<void(const TaskProgress&)>&) override {
    return NotImplemented();
  }
  utils::Result<vesk::Process> Replay(const utils::Context&, const ProcessReplayRequest&) override {
    return NotImplemented();
  }
};

class interimDebugServer final : public DebugServer {
 public:
  utils::Error Info(const utils::Context&, const DebugInfoRequest&,
                    const std::function<void(const OctetStreamList&)>&) override {
    return NotImplemented();
  }
};

}  // namespace

// The Pipeline methods plug in here.
std::shared_ptr<PipelineServer> Service::newPipelineServer() { return std::make_shared<interimPipelineServer>(); }

Service::Service(utils::Context ctx, Options opts)
    : BaseService(services::NewBaseService(std::move(ctx), "control", opts)), o(std::move(opts)) {}

Service::~Service() = default;

std::shared_ptr<Service> NewService(utils::Context ctx, Options o) {
  if (o.MaxPurgeJobs == 0) o.MaxPurgeJobs = kDefaultMaxPurgeJobs;
  if (o.PoolSize == 0) o.PoolSize = kDefaultPoolSize;
  if (o.PoolMaxPending == 0) o.PoolMaxPending = kDefaultPoolMaxPending;
  if (o.PoolMaxPendingDuration == std::chrono::nanoseconds::zero()) {
    o.PoolMaxPendingDuration = kDefaultPoolMaxPendingDuration;
  }
  if (o.PurgeBatchSize == 0) o.PurgeBatchSize = kDefaultPurgeBatchSize;
  return std::make_shared<Service>(std::move(ctx), std::move(o));
}

utils::Error Service::Startup() {
  if (auto err = BaseService::Startup()) return err;
  workers = busrpc::NewRPCWorkerPool(Ctx, o.PoolSize, o.PoolMaxPending, o.PoolMaxPendingDuration);

  accountHandler = std::make_shared<AccountHandler>(Ctx, Conn, std::make_shared<accountServer>(this));
  actorHandler = std::make_shared<ActorHandler>(Ctx, Conn, std::make_shared<actorServer>(this));
  envelopeHandler = std::make_shared<EnvelopeHandler>(Ctx, Conn, std::make_shared<interimEnvelopeServer>());
  pipelineHandler = std::make_shared<PipelineHandler>(Ctx, Conn, newPipelineServer());
  logsHandler = std::make_shared<LogsHandler>(Ctx, Conn, std::make_shared<interimLogsServer>());
  pmprocessHandler = std::make_shared<PMProcessHandler>(Ctx, Conn, std::make_shared<interimPMProcessServer>());
  // Only the Process methods may take long; they run on the pool.
  processHandler = std::make_shared<ProcessHandler>(workers, Conn, std::make_shared<processServer>(this));
  debugHandler = std::make_shared<DebugHandler>(Ctx, Conn, std::make_shared<interimDebugServer>());

  const std::string queue(kControlQueueGroup);
  std::vector<services::SubscriptionDef> defs{
      HandlerQueueSubscribe(services::AsRPCHandler(accountHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(actorHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(envelopeHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(pipelineHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(logsHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(processHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(pmprocessHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(debugHandler), queue),
  };
  if (auto err = SubscribeAll(defs)) {
    BlindShutdown();
    return err;
  }
  return {};
}

utils::Error Service::Shutdown() {
  utils::Error err;
  try {
    err = BaseService::Shutdown();
  } catch (...) {
    err = utils::ErrorFromException(std::current_exception());
  }
  // Requests still waiting for a worker are refused; running ones get a
  // second before their context is cancelled.
  if (workers) workers->ClosePool(std::chrono::seconds(1));
  return err;
}

}  // namespace vesk::control
