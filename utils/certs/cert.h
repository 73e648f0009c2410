#pragma once
// Certificates of the daemon's authorities and of accepted accounts: X.509
// version 3, ECDSA-signed, made from a request record.
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vesk::utils {

enum class ExtKeyUsage { ServerAuth, ClientAuth };

struct CertRequest {
  EVP_PKEY* key = nullptr;  // the subject's private key (not taken over)
  bool is_ca = false;
  ExtKeyUsage ext_key_usage = ExtKeyUsage::ServerAuth;
  std::string signer_cert_pem;  // empty: self-signed
  std::string signer_key_pem;   // empty: the subject's own key signs
  std::string hosts;            // "bus1,10.0.0.5"
  Time not_before, not_after;
  std::vector<std::string> organisations;
};

// The certificate as one PEM block "CERTIFICATE": random 128-bit serial,
// subject of the organisation names only, key usage digital signature and
// key encipherment (plus certificate signing for a CA), basic constraints,
// the one extended key usage, the hosts as subject alternative names, a
// subject key identifier for a CA, the signer's key identifier as the
// authority key identifier, and the hash that fits the signing key's curve
// (SHA-512 for P-521).
Result<std::string> CreateCert(const CertRequest& req);

struct CertHosts {
  std::vector<std::string> ips;
  std::vector<std::string> dns;
};
// Splits at every "," (no trimming): IPv4 and IPv6 addresses go to ips,
// every other piece (an empty one too) to dns, in order.
CertHosts parseCertHosts(std::string_view hosts);

}  // namespace vesk::utils
