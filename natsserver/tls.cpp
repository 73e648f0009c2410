/*
 * Builds OpenSSL server contexts from PEM text or files, ties an SSL object to its socket, and
 * reads the agreed TLS state back. NewServerContext loads the certificate chain, then the key,
 * then the client CA, and stops at the first failure with a reason from OpenSSL's error queue.
 * That queue belongs to the thread and is emptied around the work, or an old entry would pass for
 * the cause of a new failure. AttachSocket comes before the handshake, TlsStateOf after it.
 */
#include "natsserver/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace vesk::natsserver {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Inline PEM wins: with `pem` set, `file` is not opened. Nothing is parsed here, so an empty file
// succeeds and is refused later, when nothing is found in it.
bool ReadPem(const std::string& pem, const std::string& file, std::string& out, std::string& error, const char* what) {
  if (!pem.empty()) {
    out = pem;
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = std::string("cannot read the ") + what + " file " + file;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The BIO reads straight from the string's buffer without copying it, so `s` must stay alive and
// unchanged while the BIO is in use.
BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string CertPEM(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertDER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string SubjectText(X509* x) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

const unsigned char kSessionContext[] = "vesk-natsserver";

bool Retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Clears the retry flags first, since a stale one would make a lasting failure look temporary.
// When the socket is full, send gives -1 with EAGAIN, the flag is set, and SSL_get_error reports
// SSL_ERROR_WANT_WRITE instead of SSL_ERROR_SYSCALL.
int SockWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && Retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SockRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(len), 0);
  if (n < 0 && Retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// The standard socket method, but for its writes.
const BIO_METHOD* NoSignalSocketMethod() {
  // Built once, on first use, and kept for the life of the process because BIOs point to it. The
  // borrowed ctrl stores the descriptor that SockWrite and SockRead get back through BIO_get_fd.
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket-nosignal");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

void SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

std::string TakeSslError() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? "unknown TLS error" : text;
}

SslCtxPtr NewServerContext(const TlsOptions& tls, bool client_certs, std::string& error) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    error = "cannot create a TLS context: " + TakeSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Output is a growing buffer written from wherever it is now.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read from the socket may take in several records, so bytes can wait inside OpenSSL while
  // the socket itself shows nothing to read.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // With client certificates requested, resuming a session fails unless a context id is set. The
  // size leaves out the closing zero byte.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);

  std::string cert, key;
  if (!ReadPem(tls.cert_pem, tls.cert_file, cert, error, "certificate")) return nullptr;
  if (!ReadPem(tls.key_pem, tls.key_file, key, error, "key")) return nullptr;
  {
    BioPtr b = MemBio(cert);
    // The first certificate must be the server's own, matching the key; those after it are sent as
    // its chain, in the order read.
    X509* leaf = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf) != 1) {
      if (leaf) X509_free(leaf);
      error = "invalid server certificate: " + TakeSslError();
      return nullptr;
    }
    // SSL_CTX_use_certificate took its own reference, so ours is dropped. The add0 call below
    // takes ours over instead, which is why `extra` is freed only when that fails.
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
        X509_free(extra);
        error = "invalid server certificate chain: " + TakeSslError();
        return nullptr;
      }
    }
    ERR_clear_error();  // the end of the PEM text
  }
  {
    BioPtr b = MemBio(key);
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
    if (!pk || SSL_CTX_use_PrivateKey(ctx.get(), pk) != 1) {
      if (pk) EVP_PKEY_free(pk);
      // The reason only: never any part of the key.
      error = "invalid server key: " + TakeSslError();
      return nullptr;
    }
    EVP_PKEY_free(pk);
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      error = "the server key does not belong to the certificate";
      ERR_clear_error();
      return nullptr;
    }
  }
  bool have_ca = !tls.client_ca_pem.empty() || !tls.client_ca_file.empty();
  if (client_certs && have_ca) {
    std::string ca;
    if (!ReadPem(tls.client_ca_pem, tls.client_ca_file, ca, error, "client CA")) return nullptr;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    // These names are sent to clients as a hint for choosing a certificate; verification uses
    // `store`. The context takes the list over at SSL_CTX_set_client_CA_list, so a failure before
    // that has to free it.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    BioPtr b = MemBio(ca);
    int count = 0;
    while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_NAME* n = X509_NAME_dup(X509_get_subject_name(x));
      if (n) sk_X509_NAME_push(names, n);
      X509_free(x);
      ++count;
    }
    ERR_clear_error();
    if (count == 0) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      error = "no certificate in the client CA";
      return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // Requested, verified when given, not required.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

bool AttachSocket(SSL* ssl, int fd) {
  BIO* bio = BIO_new(NoSignalSocketMethod());
  if (!bio) return false;
  // BIO_NOCLOSE leaves the descriptor to the caller: freeing `ssl` frees the BIO but does not
  // close `fd`.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

std::shared_ptr<const TlsState> TlsStateOf(SSL* ssl) {
  auto st = std::make_shared<TlsState>();
  st->version = SSL_get_version(ssl);
  if (const char* c = SSL_get_cipher_name(ssl)) st->cipher = c;
  X509* peer = SSL_get0_peer_certificate(ssl);
  // The verify result is X509_V_OK also when the client sent no certificate, so `peer` has to be
  // checked too.
  if (peer && SSL_get_verify_result(ssl) == X509_V_OK) {
    // OpenSSL keeps one verified chain, leaf first, so `verified_chains` gets at most one entry. A
    // client certificate signed directly by a root CA yields two certificates: its own, then the
    // CA's.
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
      std::vector<PeerCertificate> certs;
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        certs.push_back({CertDER(x), CertPEM(x), SubjectText(x)});
      }
      if (!certs.empty()) st->verified_chains.push_back(std::move(certs));
    }
  }
  return st;
}

}  // namespace vesk::natsserver
