/*
 * Fetches the certificate a server presents and renders digests as text. ProbeServerCertificate
 * has Dial open a non-blocking socket, lets SkipInfoLine consume the plain-text greeting, and only
 * then hands the same descriptor to OpenSSL, so these steps cannot trade places. One deadline is
 * fixed on entry and passed to each wait in WaitFd, so a slow step leaves less time for the next.
 */
#include "client/tools/tls_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "client/tools/openssl.h"

namespace vesk::tools {

using utils::Error;
using utils::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Owns one descriptor and closes it at scope exit; a negative value counts as none. Copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions are cut: 0.9 ms
// left gives 0, and poll only looks without waiting.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for `events`; false at the deadline.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    // A positive count can also mean an error or hang-up; the caller's next call on the socket
    // then reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    // A signal is not a failure: the loop polls again with the time still left.
    if (errno != EINTR) return false;
  }
}

Result<int> Dial(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Error::New(std::string("cannot resolve the server: ") + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A connect in progress makes the socket writable when it ends, whether it worked or not, so
    // SO_ERROR has to tell which.
    if (rc != 0 && errno == EINPROGRESS && WaitFd(fd, POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err != 0 ? err : ETIMEDOUT;
    } else if (rc != 0 && errno == EINPROGRESS) {
      errno = ETIMEDOUT;
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    // The reason is taken before close, which may overwrite errno. Only the last address's reason
    // is reported.
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Error::New("cannot reach the server: " + last);
}

// Reads the plain-text INFO line the server sends before the handshake.
Error SkipInfoLine(int fd, Clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (line.size() < 64 * 1024) {
    // One byte per call, so nothing after the newline is taken away from the TLS handshake that
    // follows on this socket.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      line.push_back(c);
      if (c == '\n') return line.rfind("INFO", 0) == 0 ? Error() : Error::New("not a NATS server");
      continue;
    }
    if (n == 0) return Error::New("the server closed the connection");
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFd(fd, POLLIN, deadline)) {
      return Error::New("no INFO line from the server");
    }
  }
  return Error::New("no INFO line from the server");
}

using SSLCtxPtr = OpenSSLPtr<SSL_CTX, SSL_CTX_free>;
using SSLPtr = OpenSSLPtr<SSL, SSL_free>;

}  // namespace

Result<std::string> ProbeServerCertificate(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto dialed = Dial(host, port, deadline);
  if (!dialed.ok()) return dialed.error();
  // Declared before the TLS objects and so destroyed after them: the descriptor stays open while
  // they are freed.
  Fd fd(*dialed);
  if (auto err = SkipInfoLine(fd.get(), deadline)) return err;

  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return OpenSSLError("cannot make a TLS context");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSLPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return OpenSSLError("cannot make a TLS session");
  SSL_set_fd(ssl.get(), fd.get());
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int why = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket OpenSSL asks for readiness in one direction; SSL_connect is then
    // repeated and resumes where it stopped. Any other reason, or the deadline, ends the probe.
    bool again = (why == SSL_ERROR_WANT_READ && WaitFd(fd.get(), POLLIN, deadline)) ||
                 (why == SSL_ERROR_WANT_WRITE && WaitFd(fd.get(), POLLOUT, deadline));
    if (!again) return OpenSSLError("TLS handshake with the server failed");
  }
  X509Ptr cert(SSL_get1_peer_certificate(ssl.get()));
  if (!cert) return Error::New("the server showed no certificate");
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, hence the copy and the
  // OPENSSL_free.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return OpenSSLError("cannot encode the server certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  SSL_shutdown(ssl.get());
  return out;
}

std::string SHA256Fingerprint(std::string_view der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // 32 bytes make 64 digits and 31 colons, 95 characters, so 96 avoids regrowth.
  out.reserve(SHA256_DIGEST_LENGTH * 3);
  for (unsigned char b : md) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace vesk::tools
