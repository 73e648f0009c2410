#pragma once
// Actors, their online state and the up/down callbacks. Lookups give no
// record when absent; database failures are raised.
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "storage/callbacks.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk {
class Actor;
enum Actor_Kind : int;
}  // namespace vesk

namespace vesk::storage {

class ActorStorage {
 public:
  virtual ~ActorStorage() = default;
  // Stores a new actor (a zero ID is replaced by a random UUID); gives it as stored.
  virtual utils::Result<vesk::Actor> Create(const utils::Context& ctx, const vesk::Actor& actor) = 0;
  virtual void Delete(const utils::Context& ctx, const api::UUID& id) = 0;
  virtual std::optional<vesk::Actor> Get(const utils::Context& ctx, const api::UUID& id) = 0;
  virtual std::optional<vesk::Actor> GetByName(const utils::Context& ctx, const std::string& name) = 0;
  // Last-seen time to now, unresponsive flag cleared.
  virtual utils::Error JustSeen(const utils::Context& ctx, const api::UUID& id) = 0;
  virtual std::vector<vesk::Actor> List(const utils::Context& ctx) = 0;
  virtual std::vector<vesk::Actor> ListAccount(const utils::Context& ctx, const api::UUID& account_id) = 0;
  virtual std::vector<vesk::Actor> ListKind(const utils::Context& ctx, vesk::Actor_Kind kind) = 0;
  virtual std::vector<vesk::Actor> ListRole(const utils::Context& ctx, vesk::Actor_Kind kind, const std::string& role) = 0;
  // Marks it unresponsive unless it was seen after `decision`; an unknown actor is an error.
  virtual utils::Error MarkUnresponsive(const utils::Context& ctx, const api::UUID& id, const utils::Time& decision) = 0;
  // Absent handlers become NoopActorEventHandler.
  virtual void SetEventHandlers(ActorEventHandler up, ActorEventHandler down) = 0;
  // ErrNoSuchID for an unknown actor. A change of the flag is stored and,
  // after commit, going online does what JustSeen does (a failure is only
  // logged) and calls up, going offline calls down, with the stored actor.
  // Online again while unresponsive only clears the mark.
  virtual utils::Error SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) = 0;
  virtual utils::Result<vesk::Actor> Update(const utils::Context& ctx, const vesk::Actor& actor) = 0;
};

}  // namespace vesk::storage
