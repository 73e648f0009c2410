/*
 * Fills in a registration request in memory, with the account type fixed to ACTOR and the actors
 * in the order given; nothing is sent or checked here.
 */
#include "services/testing/registration.h"

namespace vesk::services::testing {

vesk::RegistrationRequest RegistrationRequestOf(const std::string& name, const std::string& csr_pem,
                                                const std::vector<ActorSpec>& actors) {
  vesk::RegistrationRequest req;
  req.set_name(name);
  req.set_type(vesk::Account::ACTOR);
  req.set_csr(csr_pem);
  for (const auto& a : actors) {
    vesk::Actor* actor = req.add_actorlist();
    actor->set_name(a.name);
    actor->set_kind(a.kind);
  }
  return req;
}

}  // namespace vesk::services::testing
