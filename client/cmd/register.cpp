// register and renew-cert: a signing request sent over the anonymous
// connection, and what the operator has to do next.
#include <fmt/format.h>

#include "client/client.h"
#include "client/cmd/cmd.h"
#include "client/errors.h"
#include "client/tls_options.h"
#include "utils/text.h"

namespace vesk::client::cmd {

namespace {

using vesk::utils::Error;

void Restore(const TLSOptions& before, const TLSOptions& now, const logger::Logger& log) {
  if (Error err = RestoreTLSMaterial(before, now)) log.Error().Err(err).Msg("Could not put the previous TLS material back");
}

}  // namespace

int doRegister(bool newkey, bool renew) {
  const logger::Logger& log = Logger();
  TLSOptions before;
  // An accepted account declares new actors with its own certificate: the
  // daemon takes them from no one else once it decided on the account.
  auto c = GetClient(true, &before, true, !renew);
  if (!c.ok()) {
    log.Error().Err(c.error()).Msg("");
    return 1;
  }
  Client& client = **c;
  // The configured actors, in file order: Register replaces the list with
  // the daemon's.
  std::vector<ActorOptions> configured = client.GetActorOptionsList();
  if (Error err = client.Connect()) {
    log.Error().Err(err).Msg("Cannot connect to server");
    return 1;
  }
  auto fail = [&](const Error& err, const char* msg) {
    log.Error().Err(err).Msg(msg);
    if (renew) Restore(before, client.GetOptions().TLS, log);
    return 1;
  };
  const bool certified = client.Authenticated();
  if (Error err = certified ? Error() : client.CreateKey(newkey); err && !err.Is(ErrAlreadyExists)) {
    return fail(err, "Cannot create a private key");
  }
  if (Error err = certified ? Error() : client.CreateCSR(Config().GetString("hostname"), "vesk", "veskctl", renew);
      err && !err.Is(ErrAlreadyExists)) {
    return fail(err, "Cannot generate a CSR");
  }
  auto ignored = [&] {
    log.Error().Msgf(
        "The server ignored the new CSR. This is most probably because 'account reset-cert' was not called. "
        "See the documentation for more information: {}",
        kRenewCertDoc);
    Restore(before, client.GetOptions().TLS, log);
    return 1;
  };
  auto reg = client.Register();
  // The daemon answered with the certificate of the previous key: it did
  // not take the new request.
  if (renew && !reg.ok() && reg.error().Is(ErrCertificateKeyMismatch)) {
    log.Info().Msg("Successfully sent the registration request.");
    return ignored();
  }
  if (!reg.ok()) {
    // Without its certificate an accepted account cannot declare actors.
    if (!certified && reg.error().message().find("is no longer pending") != std::string::npos) {
      log.Error().Err(reg.error()).Msgf(
          "Cannot send the registration request: the account is accepted, and its new actors are declared with "
          "its certificate, which this configuration lacks: put it back in {}, or set 'tls.certificate-file' to "
          "where it is",
          TLSEntryLocation(Config(), Config().ConfigFileUsed(), "tls.certificate"));
      return 1;
    }
    return fail(reg.error(), "Cannot send the registration request");
  }

  log.Info().Msg("Successfully sent the registration request.");
  const auto status = reg->registrationstatus();
  if (status != vesk::Registration::PENDING) {
    if (renew) return ignored();
    if (status == vesk::Registration::ACCEPTED) {
      log.Info().Msg("The registration was already known by Vesk; it has been automatically accepted.");
      std::string pending;
      for (const auto& a : reg->actorlist()) {
        if (a.status() == vesk::Actor::PENDING) {
          pending += fmt::format("\tveskctl actor accept {}\n", vesk::utils::Quote(a.name()));
        }
      }
      if (!pending.empty()) {
        log.Info().Msg("Actors pending approval. To approve from Vesk, run:\n\n" + pending +
                       "\nThen restart 'vesk-client serve'\n");
      }
    } else if (status == vesk::Registration::REJECTED) {
      log.Info().Msg("The registration was already known by Vesk; it has been automatically rejected.");
    }
    return 0;
  }
  std::string msg = fmt::format("The registration is pending approval. To approve from Vesk, run:\n\n"
                                "\tveskctl account accept {}\n",
                                vesk::utils::Quote(client.Name()));
  for (const auto& a : configured) msg += fmt::format("\tveskctl actor accept {}\n", vesk::utils::Quote(a.Actor.name()));
  msg += renew ? "\nThen run the 'register' command\n" : "\nThen run the exact same command you just ran (register)\n";
  log.Info().Msg(msg);
  return 0;
}

}  // namespace vesk::client::cmd
