#pragma once
// Keys, certificates and signing requests in PEM: P-521 ECDSA keys as
// "EC PRIVATE KEY" blocks (SEC 1), certificates, and the fingerprint by
// which signing requests are recognised.
//
// ReadPEM and the Read* forms take either a PEM text or a file path and
// are meant for configuration values only. Texts that arrive over the bus
// or from storage go through the Parse* forms, which never open a path.
// No error text repeats a key. Key texts are written to disk with
// utils::WriteFileAtomic(path, text, 0600): a new file of mode 0600
// renamed into place.
#include <string>
#include <string_view>
#include <vector>

#include "client/tools/openssl.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::tools {

// The key text of a new P-521 key.
utils::Result<std::string> CreatePrivateKey();
// The key text of an EC private key.
utils::Result<std::string> PKeyToPEM(const EVP_PKEY* key);

// The DER bytes of the first PEM block of s, where s is a PEM text holding
// a block of type `type`, or the path of a file holding PEM.
utils::Result<std::string> ReadPEM(std::string_view type, std::string_view s);
utils::Result<X509Ptr> ReadPEMCertificate(std::string_view s);
utils::Result<EVPKey> ReadPEMPrivateKey(std::string_view s);

// The same for inline PEM only.
utils::Result<std::string> ParsePEM(std::string_view type, std::string_view text);
utils::Result<X509Ptr> ParsePEMCertificate(std::string_view text);
utils::Result<EVPKey> ParsePEMPrivateKey(std::string_view text);

// One PEM block of this type around der (64-column base64, no headers).
std::string EncodePEM(std::string_view type, std::string_view der);

// A client certificate issued under the authority from the DER bytes of a
// signing request whose signature checks: the request's subject, DNS names
// and IP addresses, client authentication as the only extended key usage,
// no key usage, no basic constraints, a random 128-bit serial, valid from
// now to not_after, signed with the authority's key (ECDSA with SHA-512
// for P-521). Returns the certificate's DER bytes.
utils::Result<std::string> CreateCertificateFromCSR(std::string_view csr_der, X509* ca, EVP_PKEY* ca_key,
                                                    const utils::Time& not_after);

// SHA-1 of the request as "A9 99 3E ...": of the first PEM block when pem
// is set (empty when there is none or it is not a "CERTIFICATE REQUEST"),
// else of s itself. Empty for an empty s.
std::string GetCSRHash(std::string_view s, bool pem);

// The subject of a signing request: organisations then common name.
struct CSRSubject {
  std::vector<std::string> organization;
  std::string common_name;
};

// A comma-separated host list split into IP addresses (raw 4 or 16 bytes)
// and DNS names, both in the order of the text. Parts are not trimmed and
// an empty part is a DNS name, so "" gives one empty DNS name.
struct CertHosts {
  std::vector<std::string> ips;
  std::vector<std::string> dns_names;
};
CertHosts ParseCertHosts(std::string_view hosts);

// The DER bytes of a signing request for key's public half with the
// subject, and the hosts as alternative names, signed by key with SHA-512.
utils::Result<std::string> CreateCSR(EVP_PKEY* key, std::string_view hosts, const CSRSubject& subject);

// Whether something exists at path; failures other than "nothing there"
// are returned.
utils::Result<bool> FileExists(const std::string& path);

}  // namespace vesk::tools
