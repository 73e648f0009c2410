/*
 * Picks the pipeline an envelope enters, hands out pipelines by ID and puts saves and status
 * changes through validation. What the storage returns is wrapped by NewPipeline, then goes into
 * the active list, the ID cache or straight to the caller. Storage reads overlap with writes, so
 * two counters decide what may be kept: a load ticket orders whole-list loads, and a generation
 * per ID rejects a cached copy read before a change. A status change has to clear the ID from the
 * cache and reload the list after the storage has accepted it.
 */
#include "pipeline/manager.h"

#include <fmt/format.h>

#include "client/api/vesk.pb.h"
#include "pipeline/validator.h"
#include "storage/actor_storage.h"
#include "storage/pipeline_storage.h"
#include "utils/text.h"

namespace vesk::pipeline {

const utils::Error ErrStatusTransition = utils::Error::New("invalid graph status transition");

namespace {

utils::Error Unstorable(const std::string& node, const char* what, const std::string& value) {
  return utils::Error::New(fmt::format("node '{}': {} {} contains ',', which a stored pipeline cannot keep", node, what,
                                       utils::Quote(value)));
}

}  // namespace

// Stops at the first hit, nodes before edges and, within a node, in the order below. An input
// "x,y" would be read back as two inputs, x and y. An edge is tested through its whole text, so a
// comma in any part of it counts.
utils::Error CheckStorableLists(const storage::Graph& graph) {
  auto bad = [](const std::string& s) { return s.find(',') != std::string::npos; };
  for (const auto& n : graph.Nodes) {
    if (bad(n.ID)) return Unstorable(n.ID, "the node ID", n.ID);
    if (n.SourceMatch) {
      for (const auto& t : n.SourceMatch->EventTypes) {
        if (bad(t)) return Unstorable(n.ID, "the event type", t);
      }
    }
    for (const auto& a : n.Actors) {
      if (bad(a)) return Unstorable(n.ID, "the actor", a);
    }
    for (const auto& r : n.Roles) {
      if (bad(r)) return Unstorable(n.ID, "the role", r);
    }
    for (const auto& i : n.Inputs) {
      if (bad(i)) return Unstorable(n.ID, "the input", i);
    }
    for (const auto& o : n.Outputs) {
      if (bad(o)) return Unstorable(n.ID, "the output", o);
    }
  }
  for (const auto& e : graph.Edges) {
    auto text = e.String();
    if (bad(text)) return utils::Error::New(fmt::format("edge {} contains ',', which a stored pipeline cannot keep",
                                                        utils::Quote(text)));
  }
  return {};
}

// The active list starts empty, not null: lookups may dereference it at once, and being empty
// makes the first of them load it.
Manager::Manager(std::shared_ptr<storage::PipelineStorage> pipelines, std::shared_ptr<storage::ActorStorage> actors)
    : pipelines_(std::move(pipelines)),
      actors_(std::move(actors)),
      active_(std::make_shared<const std::vector<PipelinePtr>>()) {}

// Copies only the pointer. A load swaps in a new list and leaves the old one unchanged, so a
// caller can iterate its snapshot without the lock.
std::shared_ptr<const std::vector<PipelinePtr>> Manager::ActivePipelines() const {
  std::lock_guard lock(mu_);
  return active_;
}

void Manager::SetActiveMaxAge(std::chrono::steady_clock::duration age) {
  std::lock_guard lock(mu_);
  active_max_age_ = age;
}

// The ticket is drawn before the storage is read, so it orders loads by their start. If load 1 is
// still reading when load 2 has published, active_ticket_ is 2 and load 1 drops its list, as 1 <
// 2.
void Manager::loadActivePipelines(const utils::Context& ctx) {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = ++load_ticket_;
  }
  // Age counts from before the read: a change made while the storage was reading may be absent
  // from the result.
  const auto started = std::chrono::steady_clock::now();
  auto list = std::make_shared<std::vector<PipelinePtr>>();
  for (auto& p : pipelines_->LoadActivePipeline(ctx)) list->push_back(NewPipeline(std::move(p)));
  std::lock_guard lock(mu_);
  if (ticket < active_ticket_) return;
  active_ticket_ = ticket;
  active_ = std::move(list);
  active_loaded_at_ = started;
}

LookupResult Manager::LookupPipeline(const utils::Context& ctx, const vesk::Actor& emitter, const std::string& output,
                                     const std::vector<std::string>& event_types) {
  std::shared_ptr<const std::vector<PipelinePtr>> active;
  bool reload = false;
  {
    std::lock_guard lock(mu_);
    active = active_;
    // With nothing to serve meanwhile, each lookup that finds the list empty loads it itself and
    // leaves reloading_ alone.
    if (active->empty()) {
      reload = true;
    } else if (!reloading_ && std::chrono::steady_clock::now() - active_loaded_at_ >= active_max_age_) {
      reloading_ = true;
      reload = true;
    }
  }
  if (reload) {
    // Clears reloading_ on leaving the block, even by an exception; otherwise a failed load would
    // stop age-based reloads for good. `owned` is worked out before `active` is replaced, and is
    // false for an empty list, since the flag may then belong to another lookup.
    struct Done {
      Manager* m;
      bool owned;
      ~Done() {
        if (!owned) return;
        std::lock_guard lock(m->mu_);
        m->reloading_ = false;
      }
    } done{this, !active->empty()};
    loadActivePipelines(ctx);
    active = ActivePipelines();
  }
  // Only the winner is built: the others are compared by priority alone.
  const PipelinePtr* best = nullptr;
  Pipeline::Found found;
  for (const auto& p : *active) {
    auto f = p->Find(emitter, output, event_types);
    // The strict comparison keeps the earlier pipeline on a tie: priorities 20, 10, 10 give the
    // second. `best` points into the list that the local `active` keeps alive.
    if (f && (best == nullptr || f->Priority < found.Priority)) {
      best = &p;
      found = *f;
    }
  }
  if (best == nullptr) return {};
  return {*best, storage::NodeOutputRef{(*best)->Graph.Nodes[found.Node].ID, output}, true};
}

PipelinePtr Manager::GetPipeline(const utils::Context& ctx, const api::UUID& id) {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(id);
    if (it != cache_.end()) return it->second;
    // Read under the same lock as the cache miss, so any Forget during the load below shows up as
    // a different number. An ID not seen before starts at 0.
    gen = generation_[id];
  }
  auto loaded = pipelines_->Load(ctx, id);
  if (!loaded) return nullptr;
  PipelinePtr p = NewPipeline(std::move(*loaded));
  if (p->Status() == vesk::PipelineInfo_Status_ACTIVE || p->Status() == vesk::PipelineInfo_Status_INACTIVE) {
    std::lock_guard lock(mu_);
    // A Save or SetStatus of this ID meanwhile makes what was loaded stale.
    if (generation_[id] == gen) cache_.emplace(id, p);
  }
  return p;
}

std::vector<PipelinePtr> Manager::Query(const utils::Context& ctx, const std::string& name,
                                        const std::string& version, bool active_only) {
  std::vector<PipelinePtr> out;
  for (auto& p : pipelines_->Query(ctx, name, version, active_only)) out.push_back(NewPipeline(std::move(p)));
  return out;
}

void Manager::Forget(const api::UUID& id) {
  std::lock_guard lock(mu_);
  cache_.erase(id);
  ++generation_[id];
}

// Checks get stricter with the status: commas are refused for all, a graph with findings for all
// but drafts, and unknown actors or roles only for ACTIVE. The active list is not reloaded here,
// so a pipeline saved as ACTIVE is matched after the next load.
utils::Result<PipelinePtr> Manager::Save(const utils::Context& ctx, const storage::Pipeline& pipeline) {
  auto id = pipeline.GetIDAsUUID();
  if (!id) return id.error();
  Forget(*id);
  if (auto err = CheckStorableLists(pipeline.Graph)) return err;
  const int status = pipeline.Status();
  if (status != vesk::PipelineInfo_Status_DRAFT) {
    if (!Validator(pipeline.Graph).Validate().empty()) {
      return utils::Error::New("graph is not valid, cannot publish or activate it");
    }
  }
  if (status == vesk::PipelineInfo_Status_ACTIVE) {
    if (!Validator(pipeline.Graph).ValidateActors(ctx, *actors_).empty()) {
      return utils::Error::New("graph cannot be activated: some roles/actors are unkwown in this bus");
    }
  }
  auto stored = pipelines_->Save(ctx, pipeline);
  if (!stored) return stored.error();
  auto p = GetPipeline(ctx, *stored);
  if (!p) return utils::Error::New("Saved pipeline is missing");
  return p;
}

// Only the ID is taken from `pipeline`; its graph and status are not looked at.
utils::Error Manager::SetStatus(const utils::Context& ctx, const storage::Pipeline& pipeline,
                                vesk::PipelineInfo_Status status) {
  auto id = pipeline.GetIDAsUUID();
  if (!id) return id.error();
  Forget(*id);
  if (status == vesk::PipelineInfo_Status_DRAFT) return ErrStatusTransition;
  // What is checked is the pipeline as stored, while the storage holds it:
  // the caller's copy may be older than a draft saved since.
  auto check = [&](const storage::Pipeline& stored) -> utils::Error {
    if (stored.Status() == vesk::PipelineInfo_Status_ACTIVE) return {};
    Validator v(stored.Graph);
    auto findings = v.Validate();
    // Actors are looked up only once the graph itself has no findings, so the caller gets one kind
    // of finding or the other, not both.
    if (findings.empty()) findings = v.ValidateActors(ctx, *actors_);
    if (!findings.empty()) return findings.AsError();
    return {};
  };
  if (auto err = pipelines_->SetStatus(ctx, *id, status, check)) return err;
  // The storage changed meanwhile: what a GetPipeline cached is stale.
  Forget(*id);
  loadActivePipelines(ctx);
  return {};
}

}  // namespace vesk::pipeline
