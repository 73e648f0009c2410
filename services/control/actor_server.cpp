/*
 * Serves the actor methods of the control service on top of the actor storage. Each method walks
 * the request's actor list in order, and Create, Update and Query build their reply as they go; an
 * error ends the call and drops that reply, but storage writes already made stay. Create and
 * Update answer with chosen fields of the stored actor, while Query hands back the records whole.
 */
#include "services/control/actor_server.h"

#include <vector>

#include "client/api/busrpc/rpc.h"
#include "client/api/enum_text.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "storage/actor_storage.h"

namespace vesk::control {

namespace {

utils::Error InvalidInitialStatus(vesk::Actor_Status status, const char* action) {
  return utils::Error::New("invalid initial status '" + api::String(status) + "' for '" + action + "'");
}

}  // namespace

utils::Result<ActorReply> actorServer::Create(const utils::Context& ctx, const ActorRequest& request) {
  // Every actor is checked before the first is stored.
  std::vector<vesk::Actor> actors(request.actorlist().begin(), request.actorlist().end());
  // Works on copies, because the ids are set here and the request is const. A caller's own id is
  // refused, so the ids handed to the storage are the ones generated in this loop.
  for (auto& actor : actors) {
    if (!api::GetIDAsUUID(actor).IsZero()) return utils::Error::New("bad request: actor.id must be unset");
    auto id = api::UUIDV4();
    if (!id.ok()) return utils::Error::WithCause("could not create a uuid: " + id.error().message(), id.error());
    actor.set_id(id->ToBytes());
  }
  ActorReply reply;
  for (const auto& actor : actors) {
    auto stored = s_->o.ActorStorage->Create(ctx, actor);
    if (!stored.ok()) return stored.error();
    vesk::Actor* out = reply.add_actorlist();
    out->set_id(stored->id());
    out->set_name(stored->name());
    out->set_kind(stored->kind());
    out->set_status(stored->status());
    *out->mutable_roles() = stored->roles();
  }
  return reply;
}

utils::Result<ActorReply> actorServer::Update(const utils::Context& ctx, const ActorRequest& request) {
  storage::ActorStorage& storage = *s_->o.ActorStorage;
  ActorReply reply;
  for (const auto& wanted : request.actorlist()) {
    api::UUID id = api::GetIDAsUUID(wanted);
    auto stored = storage.Get(ctx, id);
    if (!stored) return utils::Error::New("no such actor: " + id.String());
    // The wanted status picks the action. ENABLED means accept while the stored actor is not yet
    // enabled, and change once it is; for example, ENABLED on a PENDING actor accepts it and
    // ignores any description, roles or config sent along.
    if (wanted.status() == vesk::Actor::ENABLED && stored->status() != vesk::Actor::ENABLED) {
      if (stored->status() != vesk::Actor::PENDING) return InvalidInitialStatus(stored->status(), "Accept");
      stored->set_status(vesk::Actor::ENABLED);
    } else if (wanted.status() == vesk::Actor::REJECTED) {
      if (stored->status() != vesk::Actor::PENDING) return InvalidInitialStatus(stored->status(), "Reject");
      stored->set_status(vesk::Actor::REJECTED);
    } else if (wanted.status() == vesk::Actor::ENABLED) {
      // A change of an accepted actor: only what the request gives.
      if (!wanted.description().empty()) stored->set_description(wanted.description());
      // Given roles replace the stored ones whole: with a and b stored and c requested, only c is
      // left. An empty list means no change, so it cannot clear the roles.
      if (wanted.roles_size() > 0) *stored->mutable_roles() = wanted.roles();
      if (wanted.config_size() > 0) *stored->mutable_config() = wanted.config();
    } else {
      return utils::Error::New("Invalid actor update");
    }
    // Written before the next entry is read, so an actor listed twice is looked up the second time
    // after its first change was stored.
    auto updated = storage.Update(ctx, *stored);
    if (!updated.ok()) return updated.error();
    vesk::Actor* out = reply.add_actorlist();
    out->set_id(updated->id());
    out->set_name(updated->name());
    out->set_description(updated->description());
    out->set_kind(updated->kind());
    out->set_status(updated->status());
    *out->mutable_roles() = updated->roles();
    *out->mutable_config() = updated->config();
  }
  return reply;
}

utils::Result<ActorReply> actorServer::Delete(const utils::Context& ctx, const ActorRequest& request) {
  for (const auto& actor : request.actorlist()) s_->o.ActorStorage->Delete(ctx, api::GetIDAsUUID(actor));
  return ActorReply();
}

utils::Result<ActorReply> actorServer::Query(const utils::Context& ctx, const ActorRequest& request) {
  storage::ActorStorage& storage = *s_->o.ActorStorage;
  ActorReply reply;
  if (request.actorlist_size() == 0) {
    for (auto& a : storage.List(ctx)) *reply.add_actorlist() = std::move(a);
    return reply;
  }
  // Matches of several filters are concatenated, duplicates kept.
  for (const auto& filter : request.actorlist()) {
    // The first criterion set wins, in the order id, name, account: a filter with an id and a name
    // is looked up by id alone. A lookup that finds nothing adds nothing and is no error.
    api::UUID id = api::GetIDAsUUID(filter);
    api::UUID account = api::GetAccountIDAsUUID(filter);
    if (!id.IsZero()) {
      if (auto a = storage.Get(ctx, id)) *reply.add_actorlist() = std::move(*a);
    } else if (!filter.name().empty()) {
      if (auto a = storage.GetByName(ctx, filter.name())) *reply.add_actorlist() = std::move(*a);
    } else if (!account.IsZero()) {
      for (auto& a : storage.ListAccount(ctx, account)) *reply.add_actorlist() = std::move(a);
    } else {
      // One filter without any criterion fails the whole query, including matches already
      // collected.
      return busrpc::NewRPCError(::busrpc::Error::SERVER, "invalid filter");
    }
  }
  return reply;
}

}  // namespace vesk::control
