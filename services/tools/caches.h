#pragma once
// Lookups of actors and pipelines by UUID without asking the control
// services each time: a miss refills the table from one full listing (under
// the lock, so concurrent lookups wait for it). Nothing expires.
//
//   ActorCache actors(control);
//   auto a = actors.Get(id);  // ErrNoSuchActor when the listing lacks it
#include <map>
#include <memory>
#include <mutex>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::control {
class Client;
}

namespace vesk::services::tools {

extern const utils::Error ErrNoSuchActor;     // "no such actor"
extern const utils::Error ErrNoSuchPipeline;  // "no such pipeline"

class ActorCache {
 public:
  explicit ActorCache(std::shared_ptr<control::Client> control) : control_(std::move(control)) {}
  // Shared with the cache: not to be changed.
  utils::Result<std::shared_ptr<const vesk::Actor>> Get(const api::UUID& id);

 private:
  std::shared_ptr<control::Client> control_;
  std::mutex m_;
  std::map<api::UUID, std::shared_ptr<const vesk::Actor>> cache_;
};

class PipelineCache {
 public:
  explicit PipelineCache(std::shared_ptr<control::Client> control) : control_(std::move(control)) {}
  utils::Result<std::shared_ptr<const vesk::PipelineInfo>> Get(const api::UUID& id);

 private:
  std::shared_ptr<control::Client> control_;
  std::mutex m_;
  std::map<api::UUID, std::shared_ptr<const vesk::PipelineInfo>> cache_;
};

}  // namespace vesk::services::tools
