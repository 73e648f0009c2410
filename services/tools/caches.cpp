#include "services/tools/caches.h"

namespace vesk::services::tools {

const utils::Error ErrNoSuchActor = utils::Error::New("no such actor");
const utils::Error ErrNoSuchPipeline = utils::Error::New("no such pipeline");

namespace {

// Stores every listed record under its identifier (the nil UUID for one
// without); a record whose identifier is not a UUID cannot be asked for,
// so it is left out.
template <typename Record, typename List>
void Fill(std::map<api::UUID, std::shared_ptr<const Record>>& cache, const List& list) {
  for (const auto& r : list) {
    auto id = api::UUIDFromBytes(r.id());
    if (!id.ok()) continue;
    cache[*id] = std::make_shared<const Record>(r);
  }
}

template <typename Record>
std::shared_ptr<const Record> Find(const std::map<api::UUID, std::shared_ptr<const Record>>& cache,
                                   const api::UUID& id) {
  auto it = cache.find(id);
  return it == cache.end() ? nullptr : it->second;
}

}  // namespace

utils::Result<std::shared_ptr<const vesk::Actor>> ActorCache::Get(const api::UUID& id) {
  std::lock_guard lk(m_);
  if (auto a = Find(cache_, id)) return a;
  if (!control_.Actor) return utils::Error::New("the control client has no actor stub");
  // No actor named: the control service lists them all.
  auto reply = control_.Actor->Query(control::ActorRequest());
  if (!reply.ok()) return reply.error();
  Fill(cache_, reply->actorlist());
  if (auto a = Find(cache_, id)) return a;
  return ErrNoSuchActor;
}

utils::Result<std::shared_ptr<const vesk::PipelineInfo>> PipelineCache::Get(const api::UUID& id) {
  std::lock_guard lk(m_);
  if (auto p = Find(cache_, id)) return p;
  if (!control_.Pipeline) return utils::Error::New("the control client has no pipeline stub");
  // No name: every pipeline, every version.
  auto reply = control_.Pipeline->Query(control::PipelineQueryRequest());
  if (!reply.ok()) return reply.error();
  Fill(cache_, reply->pipelinelist());
  if (auto p = Find(cache_, id)) return p;
  return ErrNoSuchPipeline;
}

}  // namespace vesk::services::tools
