#include "services/control/service.h"

#include <string>
#include <vector>

#include "client/api/busrpc/pool.h"
#include "client/api/control/control.services.h"
#include "client/api/control/services/serving.h"
#include "services/control/account_server.h"
#include "services/control/actor_server.h"
#include "services/control/debug_server.h"
#include "services/control/envelope_server.h"
#include "services/control/logs_server.h"
#include "services/control/pipeline.h"
#include "services/control/pmprocess_server.h"
#include "services/control/process_server.h"
#include "services/rpc_handler.h"

namespace vesk::control {

std::shared_ptr<PipelineServer> Service::newPipelineServer() { return std::make_shared<pipelineServer>(this); }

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
  envelopeHandler = std::make_shared<EnvelopeHandler>(Ctx, Conn, std::make_shared<envelopeServer>(this));
  pipelineHandler = std::make_shared<PipelineHandler>(Ctx, Conn, newPipelineServer());
  logsHandler = std::make_shared<LogsHandler>(Ctx, Conn, std::make_shared<logsServer>(this));
  pmprocessHandler = std::make_shared<PMProcessHandler>(Ctx, Conn, std::make_shared<pmprocessServer>(this));
  // Only the Process methods may take long; they run on the pool.
  processHandler = std::make_shared<ProcessHandler>(workers, Conn, std::make_shared<processServer>(this));
  debugHandler = std::make_shared<DebugHandler>(Ctx, Conn, std::make_shared<debugServer>(this));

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
