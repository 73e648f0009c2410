// libFuzzer target: the TLS accept path with the server's own context set-up
// (client certificates requested), fed with whatever a client might send,
// and the CONNECT options reader with the permission checks, whose subset
// rule must agree with subject matching on literal subjects.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "natsserver/connect.h"
#include "natsserver/permissions.h"
#include "natsserver/subject.h"
#include "natsserver/tls.h"

namespace {

using namespace vesk::natsserver;

std::string ToPem(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// A throw-away self-signed certificate, also used as the client CA.
SSL_CTX* Context() {
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    TlsOptions t;
    t.cert_pem = ToPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
    t.key_pem = ToPem(
        [](BIO* b, void* o) { return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr); },
        key);
    t.client_ca_pem = t.cert_pem;
    std::string error;
    SslCtxPtr c = NewServerContext(t, true, error);
    if (!c) __builtin_trap();
    X509_free(x);
    EVP_PKEY_free(key);
    return c.release();
  }();
  return ctx;
}

void FuzzTls(const uint8_t* data, size_t size) {
  SSL* ssl = SSL_new(Context());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  // Fed in pieces as reads would deliver them.
  size_t i = 0;
  while (i < size) {
    size_t n = std::min<size_t>(size - i, 1 + data[i] % 512);
    BIO_write(in, data + i, static_cast<int>(n));
    i += n;
    char buf[4096];
    if (SSL_is_init_finished(ssl)) {
      if (SSL_read(ssl, buf, sizeof buf) <= 0 && SSL_get_error(ssl, -1) == SSL_ERROR_SSL) break;
    } else {
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) (void)TlsStateOf(ssl);
      else if (SSL_get_error(ssl, rc) == SSL_ERROR_SSL) break;
    }
    (void)BIO_reset(out);
  }
  ERR_clear_error();
  SSL_free(ssl);
}

void FuzzConnectAndPermissions(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConnectOptions o;
  (void)ParseConnectOptions(text, o);
  // The rest splits into an allow entry and a subject at the first newline.
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return;
  std::string_view entry = text.substr(0, nl);
  std::string_view subject = text.substr(nl + 1);
  if (!IsValidSubject(entry) || !IsValidSubject(subject)) return;
  bool subset = SubjectIsSubset(entry, subject);
  if (IsValidLiteralSubject(subject) && subset != SubjectMatches(entry, subject)) __builtin_trap();
  ConnectionPermissions p({{std::string(entry)}, {std::string(entry)}});
  if (p.CanSubscribe(subject) != subset) __builtin_trap();
  if (IsValidLiteralSubject(subject) && p.CanPublish(subject) != subset) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) FuzzTls(data + 1, size - 1);
  else FuzzConnectAndPermissions(data + 1, size - 1);
  return 0;
}
