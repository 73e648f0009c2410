// key generate, cert generate client-ca and server-ca.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/tools/keys.h"
#include "config/command.h"
#include "server/cli/cli.h"
#include "utils/certs/cert.h"
#include "utils/expire.h"
#include "utils/file.h"
#include "utils/text.h"

namespace vesk::server::cli {

namespace {

// Makes a new private key and writes it in one step. The mode 0600 leaves it readable by its owner
// only, whereas genCert writes certificates with 0644 because they are meant to be handed out.
bool genKey(const std::string& path) {
  const auto& log = Logger();
  auto pem = tools::CreatePrivateKey();
  if (!pem) {
    log.Error().Msgf("Error generating the key: {}", pem.error().message());
    return false;
  }
  if (utils::Error err = utils::WriteFileAtomic(path, *pem, 0600)) {
    log.Error().Msgf("Error writing the key to {}: {}", utils::Quote(path), err.message());
    return false;
  }
  log.Info().Msgf("Successfully generated {}.", utils::Quote(path));
  return true;
}

utils::Result<tools::EVPKey> loadPrivKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read straight away, before another call can change it. A file that opens but holds no
  // usable key fails in the parser instead, with the parser's message.
  if (!in) return utils::Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return tools::ParsePEMPrivateKey(ss.str());
}

using CertMaker = std::function<utils::Result<std::string>(EVP_PKEY* key)>;

// The order is load, make, then write, so a missing key or a failed creation leaves an existing
// certificate file as it was.
bool genCert(const std::string& cert_path, const std::string& key_path, const CertMaker& make) {
  const auto& log = Logger();
  auto key = loadPrivKey(key_path);
  if (!key) {
    log.Error()
        .Str("reason", key.error().message())
        .Str("hint", "the keys come first: run 'veskd key generate'")
        .Msgf("Cannot load the {} private key", utils::Quote(key_path));
    return false;
  }
  auto pem = make(key->get());
  if (!pem) {
    log.Error().Msgf("Cannot create the certificate: {}", pem.error().message());
    return false;
  }
  if (utils::Error err = utils::WriteFileAtomic(cert_path, *pem, 0644)) {
    log.Error().Msgf("Cannot save the certificate to {}: {}", utils::Quote(cert_path), err.message());
    return false;
  }
  log.Info().Msgf("Successfully generated {}.", utils::Quote(cert_path));
  return true;
}

// One name picks both files: "ClientCA" reads ClientCA.key and writes ClientCA.crt in the same
// directory. The key must therefore have been generated first.
int doGenerateCA(const std::string& cert_dir, const std::string& name, utils::ExtKeyUsage eku,
                 const std::string& hosts, const utils::Time& expire) {
  bool ok = genCert(cert_dir + "/" + name + ".crt", cert_dir + "/" + name + ".key", [&](EVP_PKEY* key) {
    utils::CertRequest req;
    req.key = key;
    req.is_ca = true;
    req.ext_key_usage = eku;
    req.hosts = hosts;
    // Validity starts at the moment of the call and ends at the expiry the caller has already
    // parsed.
    req.not_before = utils::Time::Now();
    req.not_after = expire;
    req.organisations = {"Vesk"};
    return utils::CreateCert(req);
  });
  return ok ? 0 : 1;
}

utils::Result<utils::Time> getExpire(config::Command& cmd, const std::string& flag) {
  return utils::ParseDateOrDuration(cmd.FlagString(flag));
}

int generateCA(config::Command& cmd, const std::string& name, utils::ExtKeyUsage eku) {
  std::string dir = Config().GetString("cert-dir");
  std::string hosts = cmd.FlagString("host-defs");
  // Without --host-defs the certificate is made for the configured NATS host, which is "localhost"
  // unless set otherwise.
  if (hosts.empty()) hosts = Config().GetString("nats.host");
  auto expire = getExpire(cmd, "expire");
  if (!expire) {
    Logger().Error().Msgf("Invalid --expire: {}", expire.error().message());
    return 1;
  }
  return doGenerateCA(dir, name, eku, hosts, *expire);
}

}  // namespace

int doGenerateKeys(const std::string& cert_dir) {
  // Stops at the first failure, so if ClientCA.key cannot be written, a new ServerCA.key is
  // already in place.
  for (const char* name : {"ServerCA.key", "ClientCA.key"}) {
    if (!genKey(cert_dir + "/" + name)) return 1;
  }
  return 0;
}

// This form takes its values directly, while generateClientCA below reads them from flags and
// configuration. Both end in doGenerateCA and must pass the same name and key usage: ClientAuth
// here, ServerAuth for the server CA.
int doGenerateClientCA(const std::string& cert_dir, const std::string& hosts, const utils::Time& expire) {
  return doGenerateCA(cert_dir, "ClientCA", utils::ExtKeyUsage::ClientAuth, hosts, expire);
}

int doGenerateServerCA(const std::string& cert_dir, const std::string& hosts, const utils::Time& expire) {
  return doGenerateCA(cert_dir, "ServerCA", utils::ExtKeyUsage::ServerAuth, hosts, expire);
}

int generateKeys(config::Command&, const std::vector<std::string>&) {
  return doGenerateKeys(Config().GetString("cert-dir"));
}

int generateClientCA(config::Command& cmd, const std::vector<std::string>&) {
  return generateCA(cmd, "ClientCA", utils::ExtKeyUsage::ClientAuth);
}

int generateServerCA(config::Command& cmd, const std::vector<std::string>&) {
  return generateCA(cmd, "ServerCA", utils::ExtKeyUsage::ServerAuth);
}

}  // namespace vesk::server::cli
