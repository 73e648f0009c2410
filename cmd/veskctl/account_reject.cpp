// account reject <identifier>
#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Leaves the work to ChangeAccountStatus, giving it the argument as typed, the verb and a callback
// that makes the client call. The callback's signature has a time parameter, which a rejection
// ignores, so a default utils::Time fills the place.
int doRejectAccount(config::Command& cmd, const std::vector<std::string>& args) {
  NeedAnArgument(cmd, args);
  return ChangeAccountStatus(args[0], "reject", utils::Time(),
                             [](const client::Client& c, const api::UUID& id, const utils::Time&) {
                               return c.AccountReject(id);
                             });
}

void BuildAccountReject(config::Command& account) {
  auto& reject = account.AddCommand("reject <identifier>", "Reject an account.",
                                    "Reject a pending account request; it will not be allowed to connect to Vesk.");
  reject.AcceptArgs();
  reject.SetAction(doRejectAccount);
}
VESKCTL_COMMANDS("account", "reject", BuildAccountReject);

}  // namespace
}  // namespace vesk::veskctl
