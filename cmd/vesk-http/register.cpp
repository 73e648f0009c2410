// register and renew-cert: a signing request for the gateway account sent
// over the anonymous connection, and what the operator has to do next.
#include <fmt/format.h>

#include "client/client.h"
#include "client/errors.h"
#include "client/tls_options.h"
#include "cmd/vesk-http/cmd.h"
#include "utils/text.h"

namespace vesk::http::cmd {

namespace {

using vesk::utils::Error;

void Restore(const client::TLSOptions& before, const client::TLSOptions& now, const logger::Logger& log) {
  if (Error err = client::RestoreTLSMaterial(before, now)) {
    log.Error().Msgf("Could not put the previous TLS material back: {}", err.message());
  }
}

}  // namespace

int doRegister(bool newkey, bool renew) {
  const logger::Logger& log = Logger();
  bool connected = false;
  std::string stored_certificate;
  auto c = GetClient(true, &connected, &stored_certificate);
  if (!c.ok()) {
    log.Error().Msgf("{}", c.error().message());
    return 1;
  }
  client::Client& cl = **c;
  // What is on file, not the anonymous client's options: putting back a
  // certificate left out for the connection would erase the stored one.
  client::TLSOptions before = cl.GetOptions().TLS;
  before.Certificate = std::move(stored_certificate);
  // The configured actors, in file order: Register replaces the list with
  // the daemon's.
  std::vector<client::ActorOptions> configured = cl.GetActorOptionsList();
  // GetClient connected already when the configuration names a server.
  if (!connected) {
    if (Error err = cl.Connect()) {
      log.Error().Msgf("Cannot connect to server: {}", err.message());
      return 1;
    }
  }
  auto fail = [&](const Error& err, const char* msg) {
    log.Error().Msgf("{} {}", msg, err.message());
    if (renew) Restore(before, cl.GetOptions().TLS, log);
    return 1;
  };
  if (Error err = cl.CreateKey(newkey); err && !err.Is(client::ErrAlreadyExists)) {
    return fail(err, "Cannot create a private key");
  }
  if (Error err = cl.CreateCSR(Config().GetString("hostname"), "vesk", "veskctl", renew);
      err && !err.Is(client::ErrAlreadyExists)) {
    return fail(err, "Cannot generate a CSR:");
  }
  auto ignored = [&] {
    log.Error().Msgf(
        "The server ignored the new CSR. This is most probably because 'account reset-cert' was not called. "
        "See the documentation for more information: {}",
        kRenewCertDoc);
    Restore(before, cl.GetOptions().TLS, log);
    return 1;
  };
  auto reg = cl.Register();
  // The daemon answered with the certificate of the previous key: it did
  // not take the new request.
  if (renew && !reg.ok() && reg.error().Is(client::ErrCertificateKeyMismatch)) {
    log.Info().Msg("Successfully sent the registration request.");
    return ignored();
  }
  if (!reg.ok()) return fail(reg.error(), "Cannot send the registration request:");

  log.Info().Msg("Successfully sent the registration request.");
  const auto status = reg->registrationstatus();
  if (renew && status != vesk::Registration::PENDING) return ignored();
  if (!renew && status == vesk::Registration::ACCEPTED) {
    log.Info().Msg("The registration was already known by Vesk; it has been automatically accepted.");
    return 0;
  }
  if (!renew && status == vesk::Registration::REJECTED) {
    log.Info().Msg("The registration was already known by Vesk; it has been automatically rejected.");
    return 0;
  }
  std::string msg = fmt::format(
      "The registration is pending approval. To approve from Vesk, run:\n\n"
      "\tveskctl account accept {}\n",
      vesk::utils::Quote(cl.Name()));
  for (const auto& a : configured) msg += fmt::format("\tveskctl actor accept {}\n", vesk::utils::Quote(a.Actor.name()));
  msg += renew ? "\nThen run the 'register' command\n" : "\nThen run the exact same command you just ran (register)\n";
  log.Info().Msg(msg);
  return 0;
}

}  // namespace vesk::http::cmd
