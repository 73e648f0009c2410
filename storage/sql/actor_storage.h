#pragma once
// Actors on the table actor, with their liveness (online, unresponsive,
// last seen) and the up/down callbacks, called after commit.
#include <memory>

#include "client/logger/logger.h"
#include "storage/actor_storage.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class ActorStorage final : public storage::ActorStorage {
 public:
  // Both callbacks start as no-ops.
  ActorStorage(std::shared_ptr<sqlmodel::DbMap> db, logger::BaseLogger log);

  utils::Result<vesk::Actor> Create(const utils::Context& ctx, const vesk::Actor& actor) override;
  void Delete(const utils::Context& ctx, const api::UUID& id) override;
  std::optional<vesk::Actor> Get(const utils::Context& ctx, const api::UUID& id) override;
  std::optional<vesk::Actor> GetByName(const utils::Context& ctx, const std::string& name) override;
  utils::Error JustSeen(const utils::Context& ctx, const api::UUID& id) override;
  std::vector<vesk::Actor> List(const utils::Context& ctx) override;
  std::vector<vesk::Actor> ListAccount(const utils::Context& ctx, const api::UUID& account_id) override;
  std::vector<vesk::Actor> ListKind(const utils::Context& ctx, vesk::Actor_Kind kind) override;
  std::vector<vesk::Actor> ListRole(const utils::Context& ctx, vesk::Actor_Kind kind,
                                    const std::string& role) override;
  utils::Error MarkUnresponsive(const utils::Context& ctx, const api::UUID& id,
                                const utils::Time& decision) override;
  void SetEventHandlers(storage::ActorEventHandler up, storage::ActorEventHandler down) override;
  // The actor's row is locked for the change, so concurrent calls for one
  // actor see each other's result and a callback fires once per change.
  utils::Error SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) override;
  utils::Result<vesk::Actor> Update(const utils::Context& ctx, const vesk::Actor& actor) override;

 private:
  std::vector<vesk::Actor> Select(const utils::Context& ctx, const std::string& where, const sqldb::Params& params);

  RawSQLBase base_;
  storage::ActorEventHandler on_up_;
  storage::ActorEventHandler on_down_;
};

// The configuration entries as the config column holds them: a JSON array
// of {"key","value"} objects without empty members, null for none.
std::string ActorConfigJSON(const vesk::Actor& actor);

}  // namespace vesk::sqlstorage
