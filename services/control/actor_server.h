#pragma once
// The Actor control methods, a view of the control service: create,
// accept, reject or change (Update), delete and find actors. Lists are not
// atomic: a failure leaves the actors handled before it changed.
#include "client/api/control/control.services.h"
#include "services/control/service.h"

namespace vesk::control {

class actorServer final : public ActorServer {
 public:
  explicit actorServer(Service* s) : s_(s) {}

  utils::Result<ActorReply> Create(const utils::Context& ctx, const ActorRequest& request) override;
  utils::Result<ActorReply> Update(const utils::Context& ctx, const ActorRequest& request) override;
  utils::Result<ActorReply> Delete(const utils::Context& ctx, const ActorRequest& request) override;
  utils::Result<ActorReply> Query(const utils::Context& ctx, const ActorRequest& request) override;

 private:
  Service* s_;
};

}  // namespace vesk::control
