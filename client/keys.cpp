#include "client/keys.h"

#include "client/errors.h"
#include "client/tools/keys.h"

namespace vesk::client {

using vesk::utils::Error;

Error CreateKey(KeyMaterial& tls, bool force) {
  if (tls.PrivateKey() != nullptr && !force) return ErrAlreadyExists;
  tools::EVPKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return tools::OpenSSLError("cannot generate an EC key");
  return tls.SetPrivKey(std::move(key));
}

Error CreateCSR(KeyMaterial& tls, std::string_view hosts, std::string_view organization, std::string_view common_name,
                bool force) {
  if (tls.HasCSR() && !force) return ErrAlreadyExists;
  EVP_PKEY* key = tls.PrivateKey();
  if (key == nullptr) return Error::New("no private key: create one first");
  tools::CSRSubject subject{{std::string(organization)}, std::string(common_name)};
  auto der = tools::CreateCSR(key, hosts, subject);
  if (!der.ok()) return der.error();
  if (auto err = tls.SetCSR(std::move(der).value())) return err;
  return tls.ClearCertificate();
}

}  // namespace vesk::client
