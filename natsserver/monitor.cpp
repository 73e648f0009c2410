/*
 * Serves the server's status pages over HTTP and HTTPS from one thread built around poll. Start
 * opens the listeners and an eventfd before it launches the thread, and Run then polls them
 * together with the open connections. An accepted socket goes through Advance, whose steps
 * (handshake, read, write) call the next one directly on finishing and come back to the loop only
 * when the socket would block or the connection is over. Stop wakes the thread, joins it and only
 * then closes the descriptors, so the thread uses them without a lock.
 */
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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "natsserver/server.h"

namespace vesk::natsserver {
namespace {

constexpr size_t kMaxRequest = 8192;

// Tries the resolved addresses in turn and keeps the first that both binds and listens. Returns
// the descriptor, or -1 with `error` set; `bound` is written only on success.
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
    // Lets a restarted server bind while old connections on the port still linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    // Saved before close, which may overwrite errno.
    last = std::strerror(errno);
    ::close(fd);
    // Marks this address as failed, so that running out of addresses leaves -1 for the check
    // below.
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
  // Asked from the socket rather than copied from `port`, because port 0 lets the kernel choose.
  // The port sits in a different struct for each family and comes in network byte order.
  bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Content-Length counts the bytes of the body, so "bad request\n" gives 12. "Connection: close"
// matches WriteAnswer, which ends the connection after one answer.
std::string HttpResponse(int status, std::string_view reason, std::string_view type, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += "Content-Type: " + std::string(type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

}  // namespace

// One client from accept to close. `events` is what the last blocked call waits for, and `sent`
// counts the bytes of `out` already handed over. It owns both the descriptor and the TLS state, so
// dropping the Conn is all it takes to end a connection.
struct Monitor::Conn {
  enum class Phase { kHandshake, kRead, kWrite };
  int fd = -1;
  SslPtr ssl;
  Phase phase = Phase::kRead;
  short events = POLLIN;
  std::string in, out;
  size_t sent = 0;
  std::chrono::steady_clock::time_point deadline;

  ~Conn() {
    // Freed first, while the descriptor it works on is still open.
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }
};

Monitor::Monitor(Server& server) : server_(server) {}

Monitor::~Monitor() { Stop(); }

bool Monitor::Start(const std::string& host, int http_port, int https_port, SSL_CTX* https_ctx, std::string& error) {
  // Kept as a plain pointer with no reference taken, and used for each HTTPS accept, so the
  // context must outlive the thread.
  https_ctx_ = https_ctx;
  if (https_port != 0 && !https_ctx_) {
    error = "the HTTPS monitoring port needs a TLS certificate";
    return false;
  }
  int bound = 0;
  if (http_port != 0) {
    // A negative port becomes 0, which asks the kernel for a free one; http_port() then reports
    // the real number.
    http_fd_ = ListenTCP(host, http_port < 0 ? 0 : http_port, bound, error);
    if (http_fd_ < 0) return false;
    http_port_.store(bound);
  }
  if (https_port != 0) {
    https_fd_ = ListenTCP(host, https_port < 0 ? 0 : https_port, bound, error);
    if (https_fd_ < 0) {
      // Closes the HTTP listener that may already be open and sets its published port back to -1.
      Stop();
      return false;
    }
    https_port_.store(bound);
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    error = std::string("monitoring: cannot make an event descriptor: ") + std::strerror(errno);
    Stop();
    return false;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "nats-monitor");
    // An exception leaving a thread's function would terminate the whole process, so it ends only
    // the monitoring here.
    try {
      Run();
    } catch (const std::exception& e) {
      server_.LogError(std::string("monitoring failed: ") + e.what());
    } catch (...) {
      server_.LogError("monitoring failed");
    }
    conns_.clear();
  });
  return true;
}

// Can be called again, or after a failed Start: descriptors already closed are -1 and a joined
// thread is no longer joinable. It must not run on the monitor thread, which would then be joining
// itself.
void Monitor::Stop() {
  stop_.store(true);
  if (wake_fd_ >= 0) {
    // Ends a poll in progress; without it the thread would notice stop_ only when its wait ran
    // out, up to about a second later.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  conns_.clear();
  for (int* fd : {&http_fd_, &https_fd_, &wake_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  http_port_.store(-1);
  https_port_.store(-1);
}

void Monitor::Run() {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    auto now = Clock::now();
    // The deadline is set once at accept and progress does not move it, so a client sending a byte
    // now and then is still dropped here.
    std::erase_if(conns_, [&](const std::unique_ptr<Conn>& c) { return c->deadline <= now; });
    Clock::time_point wake_at = now + std::chrono::seconds(1);
    for (const auto& c : conns_) wake_at = std::min(wake_at, c->deadline);
    // During a pause the listeners are left out of the poll set, and the end of the pause limits
    // the wait instead.
    bool accepting = now >= accept_paused_until_;
    if (!accepting) wake_at = std::min(wake_at, accept_paused_until_);

    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // Entry i + 1 belongs to conns_[i], after the wake descriptor at 0. The loop below relies on
    // this, so conns_ must not change size or order until it is done.
    for (const auto& c : conns_) fds.push_back({c->fd, c->events, 0});
    const size_t first_listener = fds.size();
    if (accepting) {
      if (http_fd_ >= 0) fds.push_back({http_fd_, POLLIN, 0});
      if (https_fd_ >= 0) fds.push_back({https_fd_, POLLIN, 0});
    }
    // Rounded up, so a deadline never makes a loop of zero waits.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    // A timeout or a signal goes back to the top, where expired connections are removed.
    if (n <= 0) continue;
    if (fds[0].revents) break;
    for (size_t i = 0; i < conns_.size(); ++i) {
      // Emptied rather than erased, to keep the indexes in step with fds; the empty slots go
      // afterwards. Errors and hangups count as events too, and the next read or write finds out
      // what happened.
      if (fds[i + 1].revents && !Advance(*conns_[i])) conns_[i].reset();
    }
    std::erase(conns_, nullptr);
    // Listeners come last because AcceptAll adds to conns_ and may erase from it.
    for (size_t i = first_listener; i < fds.size(); ++i) {
      if (fds[i].revents) AcceptAll(fds[i].fd, fds[i].fd == https_fd_);
    }
  }
}

void Monitor::AcceptAll(int listen_fd, bool tls) {
  // A bounded batch, so a flood of connections cannot keep the loop here.
  for (size_t i = 0; i < kMaxConnections; ++i) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory. The pause doubles with each failure in a row: 10, 20, 40 and
      // so on to 640, then 1000 ms, where it stays until an accept succeeds. Other errors, such as
      // an empty queue, just end the batch.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The listener would wake again at once: leave it unwatched a while.
        accept_backoff_ = accept_backoff_.count() == 0 ? std::chrono::milliseconds(10)
                                                       : std::min(accept_backoff_ * 2, std::chrono::milliseconds(1000));
        accept_paused_until_ = std::chrono::steady_clock::now() + accept_backoff_;
        server_.LogError(std::string("monitoring: accept error: ") + std::strerror(errno) + ", pausing for " +
                         std::to_string(accept_backoff_.count()) + "ms");
      }
      return;
    }
    accept_backoff_ = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->deadline = std::chrono::steady_clock::now() + kRequestDeadline;
    if (tls) {
      ERR_clear_error();
      c->ssl.reset(SSL_new(https_ctx_));
      if (!c->ssl || !AttachSocket(c->ssl.get(), fd)) {
        ERR_clear_error();
        // Dropping `c` closes the accepted socket.
        continue;
      }
      c->phase = Conn::Phase::kHandshake;
    }
    // Every slot taken: the oldest, the likeliest to be stalling, gives way.
    if (conns_.size() >= kMaxConnections) conns_.erase(conns_.begin());
    // Tried at once, since the request may already have arrived. A connection that finishes here
    // is never stored, and one that does not has had its `events` set by the call that blocked.
    // Appending keeps conns_ in order of arrival, which is why the first is the oldest.
    if (Advance(*c)) conns_.push_back(std::move(c));
  }
}

bool Monitor::Advance(Conn& c) {
  switch (c.phase) {
    case Conn::Phase::kHandshake:
      return Handshake(c);
    case Conn::Phase::kRead:
      return ReadRequest(c);
    case Conn::Phase::kWrite:
      return WriteAnswer(c);
  }
  return false;
}

bool Monitor::Handshake(Conn& c) {
  // SSL_get_error also looks at the thread's error queue, which all connections share here, so a
  // leftover from one could be taken for a failure of another.
  ERR_clear_error();
  int r = SSL_accept(c.ssl.get());
  if (r == 1) {
    c.phase = Conn::Phase::kRead;
    // Read straight away: OpenSSL may already hold request bytes it took from the socket, and poll
    // would not report those.
    return ReadRequest(c);
  }
  int e = SSL_get_error(c.ssl.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // TLS may need to write in order to read and the reverse, so the wait follows what OpenSSL
    // asks for, not the phase.
    c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return true;
  }
  if (server_.debug()) server_.LogDebug("monitoring TLS handshake error: " + TakeSslError());
  ERR_clear_error();
  return false;
}

// Collects bytes until the blank line that ends the headers, kMaxRequest bytes, or the client's
// end of sending, then answers in the same call. Respond needs only the first line, so headers cut
// off at the limit do not prevent an answer.
bool Monitor::ReadRequest(Conn& c) {
  char buf[2048];
  while (c.in.find("\r\n\r\n") == std::string::npos && c.in.size() < kMaxRequest) {
    // Never above the room left: with 7000 bytes held, at most 1192 more are read. The loop
    // condition keeps this above zero.
    size_t cap = std::min(sizeof buf, kMaxRequest - c.in.size());
    if (c.ssl) {
      ERR_clear_error();
      int r = SSL_read(c.ssl.get(), buf, static_cast<int>(cap));
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(c.ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return true;
      }
      ERR_clear_error();
      if (e != SSL_ERROR_ZERO_RETURN) return false;
      break;  // closed after its request: answer what came
    }
    ssize_t n = ::recv(c.fd, buf, cap, MSG_DONTWAIT);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The client may have closed only its sending side, so what came is still answered; nothing at
    // all gets a 400.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.events = POLLIN;
      return true;
    }
    return false;
  }
  c.out = Respond(c.in);
  c.in = std::string();
  c.phase = Conn::Phase::kWrite;
  return WriteAnswer(c);
}

// Returns true only while the socket is full or TLS has to wait. A completed answer returns false
// just as a failure does, since either way the caller drops the connection.
bool Monitor::WriteAnswer(Conn& c) {
  while (c.sent < c.out.size()) {
    if (c.ssl) {
      ERR_clear_error();
      // After a blocked SSL_write, OpenSSL expects the same data again. That holds because `out`
      // stays untouched and `sent` moves only on success.
      int r = SSL_write(c.ssl.get(), c.out.data() + c.sent, static_cast<int>(c.out.size() - c.sent));
      if (r > 0) {
        c.sent += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(c.ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return true;
      }
      ERR_clear_error();
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would by default kill the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.events = POLLOUT;
      return true;
    }
    return false;
  }
  if (c.ssl) {
    (void)SSL_shutdown(c.ssl.get());  // best effort, never waited for
    ERR_clear_error();
  }
  return false;
}

// Runs on the monitor thread, so the other connections wait while a page is built.
std::string Monitor::Respond(const std::string& req) {
  size_t eol = req.find("\r\n");
  if (eol == std::string::npos) return HttpResponse(400, "Bad Request", "text/plain", "bad request\n");
  std::string_view line(req.data(), eol);
  size_t sp1 = line.find(' ');
  // A missing first space carries over as npos, so one check covers both. For "GET /varz/?x=1
  // HTTP/1.1" the spaces are at 3 and 14, the target is the 10 characters between them, and the
  // path ends up as "/varz".
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HttpResponse(400, "Bad Request", "text/plain", "bad request\n");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET" && method != "HEAD") return HttpResponse(405, "Method Not Allowed", "text/plain", "method not allowed\n");
  std::string_view path = target.substr(0, target.find('?'));
  // The size check keeps the root path "/" whole.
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
  // The page is built in full first so that Content-Length gives the size a GET would have; then
  // everything after the blank line is cut off.
  if (method == "HEAD") r.resize(r.find("\r\n\r\n") + 4);
  return r;
}

}  // namespace vesk::natsserver
