#pragma once
// The daemon's one pipeline manager: the list of active pipelines used for
// matching, a cache of published pipelines by ID, and saving and status
// changes with validation. It is shared by every service: readers take a
// snapshot of the active list under a short lock, and the storages are
// called without any lock held.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/pipeline.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Actor;
enum PipelineInfo_Status : int;
}  // namespace vesk

namespace vesk::storage {
class ActorStorage;
class PipelineStorage;
}  // namespace vesk::storage

namespace vesk::pipeline {

// "invalid graph status transition"
extern const utils::Error ErrStatusTransition;

struct LookupResult {
  PipelinePtr Pipeline;            // none when nothing matched
  storage::NodeOutputRef Output;   // where the envelope enters it
  bool Found = false;
};

class Manager {
 public:
  Manager(std::shared_ptr<storage::PipelineStorage> pipelines, std::shared_ptr<storage::ActorStorage> actors);

  // How old the active list may be before a lookup loads it again: other
  // daemons on the same database activate and deactivate pipelines too.
  static constexpr std::chrono::milliseconds kDefaultActiveMaxAge{2000};
  void SetActiveMaxAge(std::chrono::steady_clock::duration age);

  // The best active pipeline for the envelope: lowest priority number, then
  // the first in the active list. Loads the list while it is empty or older
  // than the active list's largest age.
  LookupResult LookupPipeline(const utils::Context& ctx, const vesk::Actor& emitter, const std::string& output,
                              const std::vector<std::string>& event_types);
  // From the cache, else the storage; published ones are cached, drafts
  // never. None when the storage has none.
  PipelinePtr GetPipeline(const utils::Context& ctx, const api::UUID& id);
  // The storage's pipelines, in its order; nothing cached.
  std::vector<PipelinePtr> Query(const utils::Context& ctx, const std::string& name, const std::string& version,
                                 bool active_only);
  // Validates what is not a draft, stores it and gives it back as stored.
  // A graph with a list element holding "," is refused: stored lists are
  // comma-joined and would not read back as the same graph.
  utils::Result<PipelinePtr> Save(const utils::Context& ctx, const storage::Pipeline& pipeline);
  // DRAFT is refused with ErrStatusTransition; a pipeline that is not
  // already ACTIVE is validated first, as stored, under the storage's hold
  // on it (no draft save can slip in between). Reloads the active list.
  utils::Error SetStatus(const utils::Context& ctx, const storage::Pipeline& pipeline,
                         vesk::PipelineInfo_Status status);

  // The active list as the last load left it.
  std::shared_ptr<const std::vector<PipelinePtr>> ActivePipelines() const;

 private:
  void loadActivePipelines(const utils::Context& ctx);
  void Forget(const api::UUID& id);

  std::shared_ptr<storage::PipelineStorage> pipelines_;
  std::shared_ptr<storage::ActorStorage> actors_;

  mutable std::mutex mu_;  // guards the fields below, never held across a storage call
  std::shared_ptr<const std::vector<PipelinePtr>> active_;
  std::chrono::steady_clock::time_point active_loaded_at_{};
  std::chrono::steady_clock::duration active_max_age_ = kDefaultActiveMaxAge;
  bool reloading_ = false;  // one lookup reloads a stale list, the others use it meanwhile
  uint64_t load_ticket_ = 0, active_ticket_ = 0;  // a slower load never replaces a newer one
  std::unordered_map<api::UUID, PipelinePtr> cache_;
  std::unordered_map<api::UUID, uint64_t> generation_;  // bumped by Save and SetStatus of an ID
};

// The first list element of the graph that holds ",", as an error naming
// it; no error when there is none.
utils::Error CheckStorableLists(const storage::Graph& graph);

}  // namespace vesk::pipeline
