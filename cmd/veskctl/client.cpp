// The USER client that the commands talk to the daemon through.
#include "client/client.h"

#include "client/options.h"
#include "client/tls_options.h"
#include "cmd/veskctl/veskctl.h"

namespace vesk::veskctl {

const utils::Error ErrNoNatsURL = utils::Error::New("no NATS URL configured");

namespace {

// The directory part of a path, "." when it has none.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// account: the commands that act as the account need its certificate (or
// a password or session), else the daemon admits a connection that may do
// nothing; say why before its refusal would.
utils::Result<std::shared_ptr<client::Client>> MakeClient(bool forRegistration, bool account) {
  config::Config& cfg = Config();
  const logger::Logger& log = Logger();
  auto saver = client::LoadTLSOptionFiles(cfg, cfg.ConfigFileUsed(), log);
  if (!saver.ok()) return saver.error();
  // The store and relative TLS paths are next to the file named by
  // --config, else in the working directory.
  auto opts = client::COptionsFromConfig(cfg, vesk::Account::USER, DirOf(CfgFile()), log);
  if (!opts.ok()) return opts.error();
  opts->TLS.TLSSaver = saver.value();
  if (forRegistration) opts->TLS.Certificate.clear();
  // Checked once the daemon answers: a wrong URL is the first mistake.
  utils::Error no_cert =
      account ? client::MissingCertificate(*opts, client::TLSEntryLocation(cfg, cfg.ConfigFileUsed(), "tls.certificate"), "veskctl")
              : utils::Error();
  bool connect = !opts->ConnOptions.url.empty();
  auto c = client::NewClient(LoggerOutput(), std::move(opts.value()), log);
  if (!c.ok()) return c.error();
  // Each command logs the failure once, in its own words.
  if (connect) {
    if (utils::Error err = (*c)->Connect()) return err;
    if (no_cert) {
      (*c)->Close();
      return no_cert;
    }
  }
  return c;
}

}  // namespace

utils::Result<std::shared_ptr<client::Client>> GetClient(bool forRegistration) {
  return MakeClient(forRegistration, false);
}

utils::Result<std::shared_ptr<client::Client>> GetConnectedClient() {
  auto c = MakeClient(false, true);
  if (!c.ok()) return c;
  if (!(*c)->Connected()) return ErrNoNatsURL;
  return c;
}

std::shared_ptr<client::Client> MustGetConnectedClient() {
  auto c = GetConnectedClient();
  if (!c.ok()) {
    Logger().Error().Msgf("Cannot connect to the NATS server: {}", c.error().message());
    Exit(1);
  }
  return c.value();
}

}  // namespace vesk::veskctl
