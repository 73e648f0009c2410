/*
 * Builds, starts and stops the server side of the control services. NewService replaces zero
 * options by defaults; Startup then makes the worker pools, the handlers that run on them or on
 * the service's context, and last the queue subscriptions, so that no request meets a missing
 * handler. Process requests pass through a router that sends exports to a pool of their own, while
 * long debug calls share a pool and are limited by counted places. Shutdown ends the framework's
 * part first and closes the pools after it.
 */
#include "services/control/service.h"

#include <string>
#include <vector>

#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/rpc.h"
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

namespace {

// One subscription of a service whose one method runs on a handler (and
// so a pool) of its own.
class MethodRouter final : public services::RPCHandler {
 public:
  MethodRouter(std::shared_ptr<servicekit::HandlerBase> main, std::shared_ptr<servicekit::HandlerBase> own,
               std::string method)
      : main_(std::move(main)), own_(std::move(own)), method_(std::move(method)) {}
  void Handler(busrpc::Msg msg) override {
    const servicekit::ServiceInfo& info = main_->Info();
    // The method is read from the subject with the main handler's layout. A subject that does not
    // parse goes to the main handler as well, so no message is dropped here.
    auto parsed = busrpc::ParseMethodSubject(info.package_subject, info.package_params.size(), info.token,
                                             info.service_params.size(), msg.subject);
    if (parsed.ok() && parsed->method == method_) {
      own_->Handler(msg);
    } else {
      main_->Handler(msg);
    }
  }
  // Both handlers serve the same subject, so one subscription stands for the two. Subscribing the
  // second one in the same queue group would let exports land on the main handler.
  std::string Subject() const override { return main_->Subject(); }

 private:
  std::shared_ptr<servicekit::HandlerBase> main_, own_;
  std::string method_;
};

}  // namespace

// Counts first and checks after, so two callers at once cannot both get the last place. With max_
// 5 and five places held, the sixth call counts 6, takes it back and is refused.
utils::Result<LongCallPlaces::Place> LongCallPlaces::Take() {
  if (++taken_ > max_) {
    --taken_;
    return busrpc::NewRPCError(::busrpc::Error::SERVERTOOBUSY, "too many long calls running");
  }
  // The place points at this object's counter, so the LongCallPlaces must outlive it.
  return Place(&taken_);
}

std::shared_ptr<PipelineServer> Service::newPipelineServer() { return std::make_shared<pipelineServer>(this); }

// The base is initialised before o, so it reads opts before the move empties it.
Service::Service(utils::Context ctx, Options opts)
    : BaseService(services::NewBaseService(std::move(ctx), "control", opts)), o(std::move(opts)) {}

Service::~Service() = default;

std::shared_ptr<Service> NewService(utils::Context ctx, Options o) {
  if (o.MaxPurgeJobs == 0) o.MaxPurgeJobs = kDefaultMaxPurgeJobs;
  if (o.PoolSize == 0) o.PoolSize = kDefaultPoolSize;
  if (o.LongCalls == 0) o.LongCalls = kDefaultLongCalls;
  if (o.PoolMaxPending == 0) o.PoolMaxPending = kDefaultPoolMaxPending;
  if (o.PoolMaxPendingDuration == std::chrono::nanoseconds::zero()) {
    o.PoolMaxPendingDuration = kDefaultPoolMaxPendingDuration;
  }
  if (o.PurgeBatchSize == 0) o.PurgeBatchSize = kDefaultPurgeBatchSize;
  return std::make_shared<Service>(std::move(ctx), std::move(o));
}

utils::Error Service::Startup() {
  if (auto err = BaseService::Startup()) return err;
  // The long calls have workers of their own beside the short ones.
  workers = busrpc::NewRPCWorkerPool(Ctx, o.PoolSize, o.PoolMaxPending, o.PoolMaxPendingDuration);
  exportWorkers = busrpc::NewRPCWorkerPool(Ctx, o.LongCalls, o.PoolMaxPending, o.PoolMaxPendingDuration);
  longDebugCalls_ = std::make_unique<LongCallPlaces>(o.LongCalls);
  // With the defaults this pool has 5 + 5 = 10 workers, and longDebugCalls_ gives out at most 5
  // places, which leaves 5 workers for short calls.
  debugWorkers =
      busrpc::NewRPCWorkerPool(Ctx, o.PoolSize + o.LongCalls, o.PoolMaxPending, o.PoolMaxPendingDuration);

  // Each server gets a bare pointer to this service and does not keep it alive.
  accountHandler = std::make_shared<AccountHandler>(Ctx, Conn, std::make_shared<accountServer>(this));
  actorHandler = std::make_shared<ActorHandler>(Ctx, Conn, std::make_shared<actorServer>(this));
  envelopeHandler = std::make_shared<EnvelopeHandler>(Ctx, Conn, std::make_shared<envelopeServer>(this));
  pipelineHandler = std::make_shared<PipelineHandler>(Ctx, Conn, newPipelineServer());
  logsHandler = std::make_shared<LogsHandler>(Ctx, Conn, std::make_shared<logsServer>(this));
  pmprocessHandler = std::make_shared<PMProcessHandler>(Ctx, Conn, std::make_shared<pmprocessServer>(this));
  // Only the Process methods may take long; they run on the pool.
  processHandler = std::make_shared<ProcessHandler>(workers, Conn, std::make_shared<processServer>(this));
  exportHandler = std::make_shared<ProcessHandler>(exportWorkers, Conn, std::make_shared<processServer>(this));
  // A recording of the debug service takes seconds: off the subscription.
  debugHandler = std::make_shared<DebugHandler>(debugWorkers, Conn, std::make_shared<debugServer>(this));

  const std::string queue(kControlQueueGroup);
  // Nine handlers but eight subscriptions: exportHandler is reached only through the router.
  std::vector<services::SubscriptionDef> defs{
      HandlerQueueSubscribe(services::AsRPCHandler(accountHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(actorHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(envelopeHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(pipelineHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(logsHandler), queue),
      HandlerQueueSubscribe(std::make_shared<MethodRouter>(processHandler, exportHandler, "exportstream"), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(pmprocessHandler), queue),
      HandlerQueueSubscribe(services::AsRPCHandler(debugHandler), queue),
  };
  // The caller gets the subscription error, whatever the shut-down meets.
  if (auto err = SubscribeAll(defs)) {
    BlindShutdown();
    return err;
  }
  return {};
}

utils::Error Service::Shutdown() {
  utils::Error err;
  // An exception becomes an error here, since leaving early would skip closing the pools. They are
  // null if Startup never got as far as making them, hence the checks.
  try {
    err = BaseService::Shutdown();
  } catch (...) {
    err = utils::ErrorFromException(std::current_exception());
  }
  // Requests still waiting for a worker are refused; running ones get a
  // second before their context is cancelled.
  if (workers) workers->ClosePool(std::chrono::seconds(1));
  if (exportWorkers) exportWorkers->ClosePool(std::chrono::seconds(1));
  if (debugWorkers) debugWorkers->ClosePool(std::chrono::seconds(1));
  return err;
}

}  // namespace vesk::control
