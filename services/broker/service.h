#pragma once
// The broker service: the daemon's entry for envelope fragments. Each
// Output request is checked (sender, context, event types), stored through
// the envelope storage and acknowledged; an emitted envelope finds or
// creates its process, is matched to a pipeline once its event types are
// known, and its route and reception are recorded, which moves the process.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "services/base_service.h"

namespace vesk {
class EnvelopeAck;
class Envelope;
class OutputRequest;
class ProcessingContext;
namespace api {
class BrokerHandler;
}
}  // namespace vesk
namespace vesk::busrpc {
class RPCWorkerPool;
class RefusalMark;
}
namespace vesk::process {
class Manager;
}
namespace vesk::storage {
class ActorStorage;
class EnvelopeStorage;
class JobStorage;
class LogStorage;
}  // namespace vesk::storage

namespace vesk::broker {

class StreamMemo;

struct Options {
  services::Options Common;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  std::shared_ptr<storage::LogStorage> LogStorage;
  std::shared_ptr<process::Manager> ProcessManager;
  // Where a worker's output is checked against its jobs: only the actor of
  // a job of (process, node) writes into that process.
  std::shared_ptr<storage::JobStorage> JobStorage;
  size_t PoolSize = 0;                                   // 0: 5
  size_t PoolMaxPending = 0;                             // 0: 5
  std::chrono::nanoseconds PoolMaxPendingDuration{0};    // 0: 1 s
  // The part of the pool's workers and places one account's outputs may
  // take (0 < share < 1); otherwise they are shared in arrival order.
  double PoolAccountShare = 0;
  // Noted at each Output request the pool refuses as too busy.
  std::shared_ptr<busrpc::RefusalMark> Refusals;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);
  ~Service() override;

  utils::Error Startup() override;
  utils::Error Shutdown() override;

  // The Output method: a returned error goes back as a CLIENT error (a
  // SERVER one keeps its type: the storage's refusals), a raised failure
  // as a SERVER error.
  utils::Result<vesk::EnvelopeAck> Output(const utils::Context& ctx, const vesk::OutputRequest& request);

  const Options Opts;

 private:
  // With `again`, a new output whole may be stored in the transaction of
  // its reception; when another store of that envelope came first, nothing
  // is written and `again` is set: the request is then received anew
  // without.
  utils::Result<vesk::EnvelopeAck> receiveEnvelope(const utils::Context& ctx, const vesk::OutputRequest& request,
                                                   const std::string& actorIDText, bool* again = nullptr);

  std::shared_ptr<busrpc::RPCWorkerPool> workers;
  std::shared_ptr<api::BrokerHandler> brokerHandler;
  // What the earlier fragments of envelopes still coming established for
  // their later ones.
  std::unique_ptr<StreamMemo> streams_;
};

inline std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

}  // namespace vesk::broker
