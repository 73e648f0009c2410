// register: veskctl's signing request sent to the daemon.
#include "cmd/veskctl/register.h"

#include "client/client.h"
#include "client/errors.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/text.h"

namespace vesk::veskctl {

// Sends the account's registration to the daemon in fixed steps: client, private key, signing
// request, then the registration call. Each failure is logged and ends the run with 1, so nothing
// is sent unless the key and the signing request are in place. The register command calls it with
// both flags false, which keeps a key and request that already exist. The result tells only
// whether the request went out: a rejected registration still gives 0, and the daemon's verdict is
// found in the log.
int doRegister(bool newKey, bool renew) {
  const logger::Logger& log = Logger();
  // Without the configured certificate: the daemon sees a registration.
  auto c = GetClient(true);
  // An empty NATS URL gives a client without a connection and no error. Turning it into one here
  // lets a single branch report both cases before a key or request is made.
  if (c.ok() && !(*c)->Connected()) c = ErrNoNatsURL;
  if (!c.ok()) {
    log.Error().Msg(c.error().message());
    return 1;
  }
  client::Client& cl = **c;
  // An existing key or request is kept and sent again.
  if (auto err = cl.CreateKey(newKey); err && !err.Is(client::ErrAlreadyExists)) {
    log.Error().Msgf("Cannot create a private key {}", err.message());
    return 1;
  }
  if (auto err = cl.CreateCSR("localhost", "vesk", "veskctl", renew); err && !err.Is(client::ErrAlreadyExists)) {
    log.Error().Msgf("Cannot generate a CSR: {}", err.message());
    return 1;
  }
  auto reg = cl.Register();
  if (!reg.ok()) {
    log.Error().Msgf("Cannot send the registration request: {}", reg.error().message());
    return 1;
  }
  log.Info().Msg("Successfully sent the registration request.");
  switch (reg->registrationstatus()) {
    case vesk::Registration::PENDING:
      log.Info().Msgf("The registration is pending approval. To approve from Vesk, run:\n\tveskd account accept {}",
                      utils::Quote(cl.Name()));
      break;
    case vesk::Registration::ACCEPTED:
      log.Info().Msg("The registration was already known by Vesk; it has been automatically accepted.");
      break;
    case vesk::Registration::REJECTED:
      log.Info().Msg("The registration was already known by Vesk; it has been automatically rejected.");
      break;
    default:
      break;
  }
  return 0;
}

namespace {

void BuildRegister(config::Command& root) {
  auto& reg = root.AddCommand("register", "Generate a CSR and ask Vesk for a registration.",
                              "Generate a Certificate Signing Request then send it over to Vesk through the\n"
                              "unencrypted \"registration\" channel. This veskctl will only be allowed to send\n"
                              "Vesk actual commands once accepted on the Vesk side.\n"
                              "This command also outputs the command one has to run on the Vesk side to accept\n"
                              "the registration request.");
  reg.AcceptArgs();
  reg.SetAction([](config::Command&, const std::vector<std::string>&) { return doRegister(false, false); });
}
// The empty parent puts the command under the root. The macro's constant is initialized before
// main, so the builder is in the registry by the time Execute builds the tree.
VESKCTL_COMMANDS("", "register", BuildRegister);

}  // namespace
}  // namespace vesk::veskctl
