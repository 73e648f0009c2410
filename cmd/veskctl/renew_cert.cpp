// renew-cert: a new signing request (and key with --newkey) registered.
#include "cmd/veskctl/register.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

#include <CLI/CLI.hpp>

namespace vesk::veskctl {
namespace {

// Adds a root command that goes through the same registration as register, but with renew true, so
// that a new signing request is asked for each time. The private key is replaced only when
// --newkey is given.
void BuildRenewCert(config::Command& root) {
  auto& renew = root.AddCommand("renew-cert", "Re-generate a CSR and ask Vesk for its registration.",
                                "Re-generate a Certificate Signing Request and optionally a private key,\n"
                                "then send it over to Vesk for registration");
  renew.AcceptArgs();
  renew.app().add_flag("--newkey")->description("Also generate a new private key");
  renew.SetAction([](config::Command& cmd, const std::vector<std::string>&) {
    return doRegister(cmd.FlagBool("newkey"), true);
  });
}
VESKCTL_COMMANDS("", "renew-cert", BuildRenewCert);

}  // namespace
}  // namespace vesk::veskctl
