// Registration of the account and the key material it needs.
#include <fmt/format.h>

#include <algorithm>

#include <openssl/x509.h>

#include "client/client.h"
#include "client/errors.h"
#include "client/keys.h"
#include "client/tools/keys.h"
#include "client/tools/tls_probe.h"

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// The key operations over the client's TLS options (held under the
// client's lock while they run).
class TLSKeyMaterial final : public KeyMaterial {
 public:
  explicit TLSKeyMaterial(TLSOptions& tls) : tls_(tls) {}
  EVP_PKEY* PrivateKey() const override { return tls_.PrivKey.get(); }
  bool HasCSR() const override { return !tls_.CSR.empty(); }
  Error SetPrivKey(tools::EVPKey key) override { return tls_.SetPrivKey(AdoptPKey(key.release())); }
  Error SetCSR(std::string der) override { return tls_.SetCSR(std::move(der)); }
  Error ClearCertificate() override { return tls_.SetCertificate(std::string()); }

 private:
  TLSOptions& tls_;
};

// The DER bytes of the first PEM block of a reply field.
Result<std::string> FirstPEMBlock(std::string_view type, const std::string& text, const char* what) {
  auto der = tools::ParsePEM(type, text);
  if (!der.ok() || der->empty()) return Error::New(fmt::format("Could not decode PEM {}", what));
  return der;
}

// Whether the certificate holds the public half of key.
bool CertificateMatchesKey(const std::string& der, const EVP_PKEY* key) {
  if (key == nullptr) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  tools::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;
  return EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key) == 1;
}

}  // namespace

Error Client::CreateKey(bool force) {
  std::lock_guard lk(mu_);
  TLSKeyMaterial tls(options_.TLS);
  return client::CreateKey(tls, force);
}

Error Client::CreateCSR(const std::string& hosts, const std::string& organisation, const std::string& common_name,
                        bool force) {
  std::lock_guard lk(mu_);
  TLSKeyMaterial tls(options_.TLS);
  return client::CreateCSR(tls, hosts, organisation, common_name, force);
}

Result<vesk::Registration> Client::Register() {
  auto stubs = API();
  if (!stubs) return ErrNotConnected;

  vesk::RegistrationRequest req;
  api::UUID id;
  {
    std::lock_guard lk(mu_);
    if (!authenticated_.load()) {
      req.set_csr(tools::EncodePEM("CERTIFICATE REQUEST", options_.TLS.CSR));
      req.set_name(options_.Name);
      req.set_type(options_.Type);
    }
    for (const auto& a : options_.ActorList) *req.add_actorlist() = a.Actor;
    id = options_.ID;
  }

  auto reply = authenticated_.load() ? stubs->SvcRegistration->Update(id.String(), req)
                                     : stubs->SvcRegistration->Register(req);
  if (!reply.ok()) return reply.error();
  auto reply_id = api::UUIDFromBytes(reply->id());
  if (!reply_id.ok()) return reply_id.error();

  std::string cert_der;
  if (!reply->signedcertificate().empty()) {
    auto der = FirstPEMBlock("CERTIFICATE", reply->signedcertificate(), "SignedCertificate");
    if (!der.ok()) return der.error();
    cert_der = std::move(der).value();
  }
  std::string ca_der;
  if (!reply->serverca().empty()) {
    auto der = FirstPEMBlock("CERTIFICATE", reply->serverca(), "ServerCA");
    if (!der.ok()) return der.error();
    ca_der = std::move(der).value();
  }

  std::lock_guard lk(mu_);
  // Kept in memory only: the saver has no place for it.
  if (options_.ID.IsZero() && !reply_id->IsZero()) options_.ID = *reply_id;
  if (!cert_der.empty()) {
    // A certificate for another key would replace a working identity by
    // one that cannot connect.
    if (!CertificateMatchesKey(cert_der, options_.TLS.PrivKey.get())) {
      return ErrCertificateKeyMismatch;
    }
    if (auto err = options_.TLS.SetCertificate(std::move(cert_der))) return err;
  }
  // A server CA the configuration already trusts is not written again: its
  // entry may be read-only, or a file of someone else's (the daemon's own).
  const auto& roots = options_.TLS.RootCAs;
  if (!ca_der.empty() && std::find(roots.begin(), roots.end(), ca_der) == roots.end()) {
    logOriginal_.Warn()
        .Str("fingerprint", "SHA256:" + tools::SHA256Fingerprint(ca_der))
        .Msg("Saving the server CA received at registration as the trusted root CA");
    if (auto err = options_.TLS.SetRootCAs({ca_der})) return err;
  }

  // The daemon's list, in its order, with the services configured here.
  std::vector<ActorOptions> actors;
  for (const auto& a : reply->actorlist()) {
    ActorOptions ao;
    ao.Actor = a;
    for (const auto& configured : options_.ActorList) {
      if (configured.Actor.name() == a.name()) {
        ao.Service = configured.Service;
        break;
      }
    }
    actors.push_back(std::move(ao));
  }
  options_.ActorList = std::move(actors);
  return reply;
}

}  // namespace vesk::client
