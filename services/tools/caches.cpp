/*
 * Answers actor and pipeline lookups from one table per cache, and on a miss asks the control
 * client for a listing with a default request. The listing is merged into the table and the id is
 * looked up a second time. An id still absent gives the not-found error, while a failed call
 * returns its own error and leaves the table as it was.
 */
#include "services/tools/caches.h"

#include "client/api/control/services/client.h"

namespace vesk::services::tools {

const utils::Error ErrNoSuchActor = utils::Error::New("no such actor");
const utils::Error ErrNoSuchPipeline = utils::Error::New("no such pipeline");

namespace {

// Records without identifier go under the nil UUID.
api::UUID KeyOf(const std::string& bytes) {
  auto id = api::UUIDFromBytes(bytes);
  return id.ok() ? *id : api::UUID();
}

}  // namespace

utils::Result<std::shared_ptr<const vesk::Actor>> ActorCache::Get(const api::UUID& id) {
  std::lock_guard g(m_);
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  if (!control_ || !control_->Actor) return utils::Error::New("no actor control client");
  auto reply = control_->Actor->Query(control::ActorRequest());
  if (!reply.ok()) return reply.error();
  // Merging replaces records already held but removes none, so an actor missing from a later
  // listing is still served.
  for (const auto& a : reply->actorlist()) cache_[KeyOf(a.id())] = std::make_shared<const vesk::Actor>(a);
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  return ErrNoSuchActor;
}

utils::Result<std::shared_ptr<const vesk::PipelineInfo>> PipelineCache::Get(const api::UUID& id) {
  std::lock_guard g(m_);
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  if (!control_ || !control_->Pipeline) return utils::Error::New("no pipeline control client");
  auto reply = control_->Pipeline->Query(control::PipelineQueryRequest());
  if (!reply.ok()) return reply.error();
  for (const auto& p : reply->pipelinelist()) {
    cache_[KeyOf(p.id())] = std::make_shared<const vesk::PipelineInfo>(p);
  }
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  return ErrNoSuchPipeline;
}

}  // namespace vesk::services::tools
