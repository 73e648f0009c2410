#pragma once
// Lookups of actors and pipelines by UUID, answered from a table that a
// miss refills with one full listing from the daemon's control services.
// Entries are added or replaced by later listings, never removed, so a
// renamed actor keeps its old name until some miss brings a new listing.
//
//   ActorCache actors(control::NewClient(conn));
//   auto a = actors.Get(id);  // ErrNoSuchActor when no listing has it
#include <map>
#include <memory>
#include <mutex>

#include "client/api/control/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::services::tools {

extern const utils::Error ErrNoSuchActor;
extern const utils::Error ErrNoSuchPipeline;

// The lock is held across the remote call: while one lookup waits for the
// control service (at most the client's time-out), every other lookup of
// the same cache waits too. The records returned are shared with the
// cache and stay valid after it is gone.
class ActorCache {
 public:
  explicit ActorCache(control::Client control) : control_(std::move(control)) {}
  utils::Result<std::shared_ptr<const vesk::Actor>> Get(const api::UUID& id);

 private:
  control::Client control_;
  std::mutex m_;  // cache_ and the listing
  std::map<api::UUID, std::shared_ptr<const vesk::Actor>> cache_;
};

class PipelineCache {
 public:
  explicit PipelineCache(control::Client control) : control_(std::move(control)) {}
  utils::Result<std::shared_ptr<const vesk::PipelineInfo>> Get(const api::UUID& id);

 private:
  control::Client control_;
  std::mutex m_;
  std::map<api::UUID, std::shared_ptr<const vesk::PipelineInfo>> cache_;
};

}  // namespace vesk::services::tools
