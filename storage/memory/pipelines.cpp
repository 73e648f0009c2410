/*
 * Stores pipelines in a map behind one mutex and gives out detached copies, so a caller who edits
 * a record edits only their own. Save either replaces a draft or adds a record. Once a record has
 * left the draft state, only SetStatus changes it.
 */
#include <fmt/format.h>

#include "client/api/records.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"

namespace vesk::storage::memory {

namespace {
// A copy with its own information record, so no caller shares ours.
Pipeline Detach(const Pipeline& p) {
  auto info = std::make_shared<vesk::PipelineInfo>();
  if (p.Info) *info = *p.Info;
  return Pipeline(std::move(info), p.Graph);
}
}  // namespace

std::optional<Pipeline> PipelineStorage::Load(const utils::Context&, const api::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = pipelines_.find(id);
  if (it == pipelines_.end()) return std::nullopt;
  return Detach(it->second);
}

std::vector<Pipeline> PipelineStorage::LoadActivePipeline(const utils::Context& ctx) {
  return Query(ctx, "", "", true);
}

// An empty name or version sets no limit.
std::vector<Pipeline> PipelineStorage::Query(const utils::Context&, const std::string& name,
                                             const std::string& version, bool active_only) {
  std::lock_guard lock(mu_);
  std::vector<Pipeline> out;
  for (const auto& [id, p] : pipelines_) {
    if (!name.empty() && p.Name() != name) continue;
    if (!version.empty() && p.Version() != version) continue;
    if (active_only && p.Status() != vesk::PipelineInfo_Status_ACTIVE) continue;
    out.push_back(Detach(p));
  }
  return out;
}

utils::Result<api::UUID> PipelineStorage::Save(const utils::Context&, const Pipeline& pipeline) {
  auto given = pipeline.GetIDAsUUID();
  if (!given) return given.error();
  // Copied first, so the ID written below does not show up in the caller's record.
  Pipeline p = Detach(pipeline);
  std::lock_guard lock(mu_);
  api::UUID id = *given;
  if (!id.IsZero()) {
    auto it = pipelines_.find(id);
    if (it == pipelines_.end()) return utils::Error::New(fmt::format("no such pipeline: {}", id.String()));
  } else {
    // Without an ID, name and version identify the record: saving "p" version 1 twice gives the
    // same ID while it is a draft.
    for (const auto& [sid, s] : pipelines_) {
      if (s.Name() == p.Name() && s.Version() == p.Version()) id = sid;
    }
  }
  if (!id.IsZero()) {
    if (pipelines_.at(id).Status() != vesk::PipelineInfo_Status_DRAFT) return ErrInvalidPipelineStatus;
  } else {
    id = api::UUIDV4().value();
  }
  p.Info->set_id(id.ToBytes());
  pipelines_[id] = std::move(p);
  return id;
}

utils::Error PipelineStorage::SetStatus(const utils::Context&, const api::UUID& id,
                                        vesk::PipelineInfo_Status status, const PipelineCheck& check) {
  if (status != vesk::PipelineInfo_Status_ACTIVE && status != vesk::PipelineInfo_Status_INACTIVE) {
    return ErrInvalidPipelineStatus;
  }
  std::lock_guard lock(mu_);
  auto it = pipelines_.find(id);
  if (it == pipelines_.end()) return utils::Error::New(fmt::format("no such pipeline: {}", id.String()));
  // Under the lock: no Save comes between the check and the change.
  if (check) {
    // The check can veto before anything has changed. It must not call this storage, which would
    // ask for the same lock again.
    if (auto err = check(Detach(it->second))) return err;
  }
  if (status == vesk::PipelineInfo_Status_ACTIVE) {
    for (auto& [oid, o] : pipelines_) {
      // Drafts of the same name are left alone; only an active version steps back.
      if (oid != id && o.Name() == it->second.Name() && o.Status() == vesk::PipelineInfo_Status_ACTIVE) {
        o.Info->set_status(vesk::PipelineInfo_Status_INACTIVE);
      }
    }
  }
  it->second.Info->set_status(status);
  return {};
}

}  // namespace vesk::storage::memory
