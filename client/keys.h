#pragma once
// Making the account's private key and signing request. The key material
// itself lives in the client's TLS options; these operations reach it
// through KeyMaterial so they do not depend on how it is stored and saved.
#include <string>
#include <string_view>

#include "client/tools/openssl.h"
#include "utils/error.h"

namespace vesk::client {

// The part of the TLS options that key creation reads and changes. Each
// setter keeps the value in memory and saves it; a failed save is
// returned and the value stays set.
class KeyMaterial {
 public:
  virtual ~KeyMaterial() = default;
  // The private key, or null when there is none.
  virtual EVP_PKEY* PrivateKey() const = 0;
  virtual bool HasCSR() const = 0;
  virtual vesk::utils::Error SetPrivKey(tools::EVPKey key) = 0;
  // The DER bytes of the signing request.
  virtual vesk::utils::Error SetCSR(std::string der) = 0;
  // Leaves no certificate, and saves that.
  virtual vesk::utils::Error ClearCertificate() = 0;
};

// A new P-521 key, unless there is one already and force is false
// (ErrAlreadyExists). The signing request and certificate stay as they are.
vesk::utils::Error CreateKey(KeyMaterial& tls, bool force);

// A new signing request for the key with the hosts (comma-separated) as
// alternative names and the organisation and common name as subject; the
// certificate, which belonged to the old request, is cleared. Fails with
// ErrAlreadyExists when there is a request and force is false, and with
// "no private key: create one first" when there is no key.
vesk::utils::Error CreateCSR(KeyMaterial& tls, std::string_view hosts, std::string_view organization,
                       std::string_view common_name, bool force);

}  // namespace vesk::client
