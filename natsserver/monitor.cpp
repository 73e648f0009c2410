#include "natsserver/monitor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "natsserver/server.h"

namespace vesk::natsserver {
namespace {

constexpr size_t kMaxRequest = 8192;
constexpr int kIoTimeoutMs = 2000;

int ListenTCP(const std::string& host, int port, int& bound, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string p = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    last = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    error = "Error listening on monitor port: " + host + ":" + p + ", \"" + last + "\"";
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

std::string HttpResponse(int status, std::string_view reason, std::string_view type, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += "Content-Type: " + std::string(type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

}  // namespace

Monitor::Monitor(Server& server) : server_(server) {}

Monitor::~Monitor() { Stop(); }

bool Monitor::Start(const std::string& host, int http_port, int https_port, SSL_CTX* https_ctx, std::string& error) {
  https_ctx_ = https_ctx;
  if (https_port != 0 && !https_ctx_) {
    error = "the HTTPS monitoring port needs a TLS certificate";
    return false;
  }
  int bound = 0;
  if (http_port != 0) {
    http_fd_ = ListenTCP(host, http_port < 0 ? 0 : http_port, bound, error);
    if (http_fd_ < 0) return false;
    http_port_.store(bound);
  }
  if (https_port != 0) {
    https_fd_ = ListenTCP(host, https_port < 0 ? 0 : https_port, bound, error);
    if (https_fd_ < 0) {
      Stop();
      return false;
    }
    https_port_.store(bound);
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "nats-monitor");
    try {
      Run();
    } catch (const std::exception& e) {
      server_.LogError(std::string("monitoring failed: ") + e.what());
    } catch (...) {
      server_.LogError("monitoring failed");
    }
  });
  return true;
}

void Monitor::Stop() {
  stop_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&http_fd_, &https_fd_, &wake_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  http_port_.store(-1);
  https_port_.store(-1);
}

void Monitor::Run() {
  while (!stop_.load()) {
    pollfd p[3] = {{wake_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}, {https_fd_, POLLIN, 0}};
    int n = ::poll(p, 3, 1000);
    if (n <= 0) continue;
    if (p[0].revents) break;
    for (int i = 1; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd, i == 2);
      ::close(fd);
    }
  }
}

void Monitor::Serve(int fd, bool tls) {
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SslPtr owned;
  SSL* ssl = nullptr;
  if (tls) {
    ERR_clear_error();
    owned.reset(SSL_new(https_ctx_));
    ssl = owned.get();
    if (!ssl || !AttachSocket(ssl, fd) || SSL_accept(ssl) != 1) {
      if (server_.debug()) server_.LogDebug("monitoring TLS handshake error: " + TakeSslError());
      ERR_clear_error();
      return;
    }
  }
  auto read_some = [&](char* buf, size_t cap) -> ssize_t {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(cap));
    return ::recv(fd, buf, cap, 0);
  };
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxRequest) {
    ssize_t n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string resp = Respond(req);
  size_t off = 0;
  while (off < resp.size()) {
    ssize_t n = ssl ? SSL_write(ssl, resp.data() + off, static_cast<int>(resp.size() - off))
                    : ::send(fd, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (ssl) SSL_shutdown(ssl);
  ERR_clear_error();
}

std::string Monitor::Respond(const std::string& req) {
  size_t eol = req.find("\r\n");
  if (eol == std::string::npos) return HttpResponse(400, "Bad Request", "text/plain", "bad request\n");
  std::string_view line(req.data(), eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HttpResponse(400, "Bad Request", "text/plain", "bad request\n");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET" && method != "HEAD") return HttpResponse(405, "Method Not Allowed", "text/plain", "method not allowed\n");
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string body;
  if (path == "/varz") body = server_.VarzJSON();
  else if (path == "/connz") body = server_.ConnzJSON();
  else if (path == "/subsz" || path == "/subscriptionsz") body = server_.SubszJSON();
  else if (path == "/healthz") body = "{\"status\":\"ok\"}";
  else if (path == "/" || path.empty())
    return HttpResponse(200, "OK", "text/html", "<html><body><a href=\"varz\">varz</a> <a href=\"connz\">connz</a> "
                                                "<a href=\"subsz\">subsz</a> <a href=\"healthz\">healthz</a></body></html>\n");
  else return HttpResponse(404, "Not Found", "text/plain", "404 page not found\n");
  std::string r = HttpResponse(200, "OK", "application/json", body);
  if (method == "HEAD") r.resize(r.find("\r\n\r\n") + 4);
  return r;
}

}  // namespace vesk::natsserver
