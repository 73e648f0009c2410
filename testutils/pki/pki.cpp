/*
 * Produces key pairs, CA certificates and signing requests as PEM strings held in memory. MakeCA
 * is MakeCAUntil with an end 30 days ahead, and MakeCAUntil makes a new key for each certificate.
 * Must unwraps the results on the way and throws utils::Exception for a failed one.
 */
#include "testutils/pki/pki.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "client/tools/keys.h"
#include "utils/certs/cert.h"

namespace vesk::testutils {

namespace {
template <class T>
T Must(utils::Result<T> r) {
  if (!r.ok()) throw utils::Exception(r.error());
  return std::move(*r);
}
}  // namespace

std::string MakeKey() { return Must(tools::CreatePrivateKey()); }

KeyPair MakeCA(const std::string& hosts, bool server_auth) {
  return MakeCAUntil(utils::Time::Now().Add(std::chrono::hours(24 * 30)), hosts, server_auth);
}

KeyPair MakeCAUntil(utils::Time not_after, const std::string& hosts, bool server_auth) {
  KeyPair kp;
  kp.key_pem = MakeKey();
  auto key = Must(tools::ParsePEMPrivateKey(kp.key_pem));
  utils::CertRequest req;
  // The request holds a plain pointer, so key has to stay alive until CreateCert has returned.
  req.key = key.get();
  req.is_ca = true;
  req.ext_key_usage = server_auth ? utils::ExtKeyUsage::ServerAuth : utils::ExtKeyUsage::ClientAuth;
  req.hosts = hosts;
  const utils::Time hour_ago = utils::Time::Now().Add(-std::chrono::hours(1));
  req.not_before = not_after.Add(-std::chrono::hours(24 * 60));
  // An end 30 days ahead gives a start 30 days ago, which stays. An end 90 days ahead would start
  // 30 days from now, so an hour ago is taken instead.
  if (hour_ago.Before(req.not_before)) req.not_before = hour_ago;
  req.not_after = not_after;
  req.organisations = {"Vesk"};
  kp.cert_pem = Must(utils::CreateCert(req));
  return kp;
}

std::string MakeCSR(const std::string& key_pem, const std::string& cn) {
  auto key = Must(tools::ParsePEMPrivateKey(key_pem));
  tools::X509ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vesk"), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  // Signing comes last because the signature covers the subject and the public key set above.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha512()) <= 0) throw utils::Exception(utils::Error::New("sign CSR"));
  tools::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, which has no terminating zero, so it is copied by
  // length before bio is freed.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace vesk::testutils
