/*
 * Lists, drafts, activates and reads back pipelines by first finding the stored one, by ID when
 * the request has one and otherwise by name and version, and then acting through the manager.
 * Several matches are an error for Save and SetStatus, while GetGraph chooses among them. Refusals
 * come back as returned errors, but validation findings travel inside a successful reply. No state
 * is kept here between calls.
 */
#include "services/control/pipeline.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "pipeline/manager.h"
#include "pipeline/pipeline.h"
#include "pipeline/validator.h"
#include "storage/actor_storage.h"
#include "storage/graph.h"

namespace vesk::control {

namespace {

// The information fields a listing shows: no description.
vesk::PipelineInfo ShortInfo(const storage::Pipeline& p) {
  vesk::PipelineInfo info;
  info.set_id(p.ID());
  info.set_name(p.Name());
  info.set_version(p.Version());
  info.set_status(static_cast<vesk::PipelineInfo_Status>(p.Status()));
  return info;
}

// Among several versions of one name, in the storage's order: the one
// draft, else the (last) active one.
utils::Result<pipeline::PipelinePtr> PickGraph(const std::vector<pipeline::PipelinePtr>& found,
                                               const std::string& name) {
  // The loop runs to the end instead of stopping at a first draft, because a second draft turns
  // the choice into an error.
  pipeline::PipelinePtr draft, active;
  int drafts = 0;
  for (const auto& p : found) {
    if (p->Status() == vesk::PipelineInfo_Status_DRAFT) {
      ++drafts;
      draft = p;
    } else if (p->Status() == vesk::PipelineInfo_Status_ACTIVE) {
      active = p;
    }
  }
  // Tested before the active version is considered: drafts 1 and 2 beside an active 3 give this
  // error, not version 3.
  if (drafts > 1) {
    return utils::Error::New(fmt::format("Graph {} has multiple drafts: please specify the version", name));
  }
  if (draft) return draft;
  if (active) return active;
  return utils::Error::New(
      fmt::format("Graph {} has no draft of active version: please specify the version you want", name));
}

}  // namespace

utils::Result<PipelineQueryReply> pipelineServer::Query(const utils::Context& ctx,
                                                        const PipelineQueryRequest& request) {
  PipelineQueryReply reply;
  // The last argument, false, keeps drafts and inactive pipelines in the list.
  for (const auto& p : manager().Query(ctx, request.name(), "", false)) *reply.add_pipelinelist() = ShortInfo(*p);
  return reply;
}

utils::Result<PipelineSaveReply> pipelineServer::Save(const utils::Context& ctx, const PipelineSaveRequest& request) {
  // Everything before the manager's Save only reads, so a request refused on the way there leaves
  // the storage as it was.
  auto graph = storage::UnmarshalGraphYAML(request.graph());
  if (!graph.ok()) return utils::Error::New("Error decoding graph: " + graph.error().message());
  if (!request.has_info()) return utils::Error::New("missing pipeline info");
  const vesk::PipelineInfo& asked = request.info();

  auto info = std::make_shared<vesk::PipelineInfo>();
  info->set_description(asked.description());
  info->set_status(vesk::PipelineInfo_Status_DRAFT);
  const api::UUID id = api::GetIDAsUUID(asked);
  if (id.IsZero()) {
    // An empty version matches every version of the name: with p-1 and p-2 stored, asking for p
    // without a version finds two and is refused.
    auto found = manager().Query(ctx, asked.name(), asked.version(), false);
    if (found.size() > 1) {
      return utils::Error::New(fmt::format("Multiple pipeline matches: {}-{}", asked.name(), asked.version()));
    }
    // Taking over the ID makes the save replace that pipeline; with no match the info goes on
    // without one and a new pipeline is stored.
    if (found.size() == 1) info->set_id(found.front()->ID());
    info->set_name(asked.name());
    info->set_version(asked.version());
  } else {
    auto stored = manager().GetPipeline(ctx, id);
    if (!stored) return utils::Error::New("No such pipeline: " + id.String());
    // A save by ID neither renames a pipeline nor changes its version.
    info->set_id(id.ToBytes());
    info->set_name(stored->Name());
    info->set_version(stored->Version());
  }

  PipelineSaveReply reply;
  // Both checks have to run before the graph is moved into the save below.
  pipeline::Validator validator(*graph);
  for (const auto& e : validator.Validate()) reply.add_validationmessages(e.Error());
  for (const auto& e : validator.ValidateActors(ctx, *s_->o.ActorStorage)) reply.add_validationmessages(e.Error());

  // A draft is stored even when it is not valid: it is work in progress.
  auto saved = manager().Save(ctx, storage::Pipeline(info, std::move(*graph)));
  if (!saved.ok()) return utils::Error::New("Save pipeline error: " + saved.error().message());
  *reply.mutable_info() = *(*saved)->Info;
  // Info and graph are taken from what the manager gave back, so the caller learns the ID of a
  // newly created pipeline.
  reply.set_graph(storage::MarshalYAML((*saved)->Graph));
  reply.set_isvalid(reply.validationmessages_size() == 0);
  return reply;
}

utils::Result<PipelineSetStatusReply> pipelineServer::SetStatus(const utils::Context& ctx,
                                                                const vesk::PipelineInfo& request) {
  pipeline::PipelinePtr found;
  const api::UUID id = api::GetIDAsUUID(request);
  if (id.IsZero()) {
    auto list = manager().Query(ctx, request.name(), request.version(), false);
    if (list.empty()) return utils::Error::New(fmt::format("No such graph: {}-{}", request.name(), request.version()));
    if (list.size() > 1) return utils::Error::New("Multiple graphs found");
    found = list.front();
  } else {
    found = manager().GetPipeline(ctx, id);
    if (!found) return utils::Error::New("No such graph: " + id.String());
  }

  // Filled in before the change, so that a refused activation reports the status the pipeline
  // still has.
  PipelineSetStatusReply reply;
  *reply.mutable_info() = ShortInfo(*found);
  if (auto err = manager().SetStatus(ctx, *found, request.status())) {
    // Only a list of validation findings becomes a reply; another failure, such as a forbidden
    // status transition, is returned as an error.
    if (const auto* invalid = err.As<pipeline::ValidationErrorListError>()) {
      reply.set_isvalid(false);
      for (const auto& e : invalid->list) reply.add_validationmessages(e.Error());
      return reply;
    }
    return err;
  }
  reply.set_isvalid(true);
  // The info was copied before the change and still holds the former status.
  reply.mutable_info()->set_status(request.status());
  return reply;
}

utils::Result<vesk::StringReply> pipelineServer::GetGraph(const utils::Context& ctx,
                                                          const vesk::PipelineInfo& request) {
  pipeline::PipelinePtr found;
  const api::UUID id = api::GetIDAsUUID(request);
  if (!id.IsZero()) {
    found = manager().GetPipeline(ctx, id);
    if (!found) return utils::Error::New("No such graph");
  } else {
    if (request.name().empty()) return utils::Error::New("Invalid graph query: must have an ID or a Name");
    // Only ACTIVE narrows the search; another status in the request has no effect.
    const bool active_only = request.status() == vesk::PipelineInfo_Status_ACTIVE;
    auto list = manager().Query(ctx, request.name(), request.version(), active_only);
    if (list.empty()) return utils::Error::New("No such graph");
    // A single match is given whatever its status, so a lone inactive version can be read, while
    // two inactive ones end in PickGraph's error.
    if (list.size() == 1) {
      found = list.front();
    } else {
      auto picked = PickGraph(list, request.name());
      if (!picked.ok()) return picked.error();
      found = *picked;
    }
  }
  vesk::StringReply reply;
  reply.set_value(storage::MarshalYAML(found->Graph));
  return reply;
}

}  // namespace vesk::control
