#pragma once
// OpenSSL set-up shared by the client listener and the HTTPS monitoring
// port, and the TLS state handed to admission.
#include <memory>
#include <string>

#include "natsserver/admission.h"
#include "natsserver/options.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vesk::natsserver {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
struct SslDeleter {
  void operator()(SSL* ssl) const;
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// A server context with the configured chain and key, TLS 1.2 at least.
// With `client_certs`, certificates are requested and verified when given
// (a client without one still completes the handshake). Null on failure,
// with the reason in `error`.
SslCtxPtr NewServerContext(const TlsOptions& tls, bool client_certs, std::string& error);

// Attaches the socket to `ssl` through a BIO that writes with MSG_NOSIGNAL:
// a peer gone away must not raise SIGPIPE in a program that installs no
// handler for it. Returns false on failure.
bool AttachSocket(SSL* ssl, int fd);

// The negotiated version and cipher and the verified client chain.
std::shared_ptr<const TlsState> TlsStateOf(SSL* ssl);

// The last OpenSSL error of this thread as text, and the queue cleared.
std::string TakeSslError();

}  // namespace vesk::natsserver
