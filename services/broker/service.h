#pragma once
// The broker service: the daemon's entry for envelope fragments. Each
// Output request is checked (sender, context, event types), stored through
// the envelope storage and acknowledged; an emitted envelope finds or
// creates its process, is matched to a pipeline once its event types are
// known, and its route and reception are recorded, which moves the process.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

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
  // Noted at each Output request the pool refuses as too busy.
  std::shared_ptr<busrpc::RefusalMark> Refusals;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);
  ~Service() override;

  utils::Error Startup() override;
  utils::Error Shutdown() override;

  // The Output method: a returned error goes back as a CLIENT error, a
  // raised failure as a SERVER error.
  utils::Result<vesk::EnvelopeAck> Output(const utils::Context& ctx, const vesk::OutputRequest& request);

  const Options Opts;

 private:
  utils::Result<vesk::EnvelopeAck> receiveEnvelope(const utils::Context& ctx, const vesk::OutputRequest& request,
                                                   const std::string& actorIDText);

  // The routes known recorded, of envelopes whose fragments still come: a
  // recorded route never changes, so their next fragments skip reading it.
  // The oldest go first past the bound.
  class RouteMemo {
   public:
    static constexpr size_t kMax = 10000;
    bool Has(const std::string& key) {
      std::lock_guard l(mu_);
      return keys_.count(key) > 0;
    }
    void Add(const std::string& key) {
      std::lock_guard l(mu_);
      if (!keys_.insert(key).second) return;
      order_.push_back(key);
      while (order_.size() > kMax) {
        keys_.erase(order_.front());
        order_.pop_front();
      }
    }
    // Its envelope ended here; a stale entry in the order is skipped later.
    void Drop(const std::string& key) {
      std::lock_guard l(mu_);
      keys_.erase(key);
    }

   private:
    std::mutex mu_;
    std::unordered_set<std::string> keys_;
    std::deque<std::string> order_;
  };

  std::shared_ptr<busrpc::RPCWorkerPool> workers;
  std::shared_ptr<api::BrokerHandler> brokerHandler;
  RouteMemo routes_;
};

inline std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

}  // namespace vesk::broker
