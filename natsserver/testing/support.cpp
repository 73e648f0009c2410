/*
 * Test helpers that run either the embedded server or a separate server process behind one
 * TestServer type, and talk to it in several ways. A test starts a TestServer, checks its error,
 * and then connects with RawConn for raw protocol bytes, with HttpGet for the monitoring pages, or
 * with the wrappers around the NATS C client. TestCerts makes the key material that the TLS
 * settings on both sides refer to. Failures are reported through error strings, null pointers or
 * status values.
 */
#include "natsserver/testing/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesk::natsserver::testing {
namespace {

constexpr const char* kReferenceBinary = "/usr/sbin/nats-server";

}  // namespace

int ConnectTCP(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// Also finds lines logged before the call, because each wake scans from the start; the oldest
// match wins. The line is copied under the lock, since lines_ may reallocate once it is released.
// Empty after the timeout.
std::optional<RecordingLogger::Line> RecordingLogger::WaitFor(std::string_view part, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Line> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.text.find(part) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

void RecordingLogger::Add(Level level, std::string_view l) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(l)});
  }
  // Notified after the unlock, so a woken waiter does not run straight into the held mutex.
  cv_.notify_all();
}

bool ReferenceAvailable() { return ::access(kReferenceBinary, X_OK) == 0; }

// Binds port 0 so that the kernel picks a port, then reads the number back. The socket is closed
// before returning, which is what lets a server process bind the same port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Does not throw for a server that fails to start: error_ is set and port_ is left unset. The
// embedded branch returns early; the rest writes a configuration file, starts the reference binary
// and waits for its port. The admission, anonymous and thread settings reach the embedded server
// only, and `users` only the reference.
TestServer::TestServer(Mode mode, const TestOptions& t) : mode_(mode), tls_(!t.tls_cert.empty()) {
  if (mode == Mode::kEmbedded) {
    Options o;
    o.port = 0;
    o.max_payload = t.max_payload;
    o.max_pending = t.max_pending;
    o.max_control_line = t.max_control_line;
    o.ping_interval = t.ping_interval;
    o.max_pings_out = t.max_pings_out;
    o.write_deadline = t.write_deadline;
    o.max_subscriptions = t.max_subscriptions;
    o.anonymous_account = t.anonymous_account;
    o.anonymous_max_subscriptions = t.anonymous_max_subscriptions;
    o.max_anonymous_connections = t.max_anonymous_connections;
    o.max_anonymous_connections_per_address = t.max_anonymous_connections_per_address;
    o.io_threads = t.io_threads;
    o.admission_threads = t.admission_threads;
    o.max_pending_admissions = t.max_pending_admissions;
    o.tls.cert_file = t.tls_cert;
    o.tls.key_file = t.tls_key;
    o.tls.client_ca_file = t.tls_client_ca;
    o.tls.timeout_seconds = t.tls_timeout;
    o.admission = t.admission;
    o.admission_timeout = t.admission_timeout;
    if (t.monitor) {
      o.http_port = -1;
      if (tls_) o.https_port = -1;
    }
    server_ = Server::Create(o, &error_);
    if (!server_) return;
    if (!server_->Start() || !server_->ReadyForConnections(std::chrono::seconds(1))) {
      error_ = "embedded server did not start: " + server_->start_error();
      return;
    }
    // Read back after the start because port 0 was asked for; the real numbers are known only once
    // the server listens.
    port_ = server_->port();
    http_port_ = server_->http_port();
    https_port_ = server_->https_port();
    return;
  }
  char tmpl[] = "/tmp/vesk-natsref-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  int port = FreePort();
  {
    // The block closes the stream at its end, so the file is fully written before the child
    // process reads it.
    std::ofstream conf(dir_ + "/server.conf");
    conf << "listen: 127.0.0.1:" << port << "\n"
         << "max_payload: " << t.max_payload << "\n"
         << "max_pending: " << t.max_pending << "\n"
         << "max_control_line: " << t.max_control_line << "\n"
         << "ping_interval: \"" << t.ping_interval.count() << "ms\"\n"
         << "ping_max: " << t.max_pings_out << "\n"
         << "write_deadline: \"" << t.write_deadline.count() << "ms\"\n";
    if (t.max_subscriptions > 0) conf << "max_subscriptions: " << t.max_subscriptions << "\n";
    if (tls_) {
      conf << "tls {\n  cert_file: \"" << t.tls_cert << "\"\n  key_file: \"" << t.tls_key << "\"\n"
           << "  timeout: " << t.tls_timeout << "\n";
      // The embedded server gets the client CA whenever it is set, the reference only when
      // reference_verify asks for it.
      if (t.reference_verify) conf << "  ca_file: \"" << t.tls_client_ca << "\"\n  verify: true\n";
      conf << "}\n";
    }
    // The reference takes one monitoring port: HTTPS when TLS is on.
    if (t.monitor && tls_) {
      https_port_ = FreePort();
      conf << "https: \"127.0.0.1:" << https_port_ << "\"\n";
    } else if (t.monitor) {
      http_port_ = FreePort();
      conf << "http: \"127.0.0.1:" << http_port_ << "\"\n";
    }
    if (!t.users.empty()) {
      // Writes a list in configuration syntax: a and b become ["a", "b"], and an empty vector
      // becomes [].
      auto list = [](const std::vector<std::string>& v) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
        return out + "]";
      };
      conf << "authorization {\n  users = [\n";
      for (const auto& u : t.users)
        conf << "    {user: \"" << u.user << "\", password: \"" << u.pass << "\", permissions: {publish: " << list(u.publish)
             << ", subscribe: " << list(u.subscribe) << "}}\n";
      conf << "  ]\n}\n";
    }
  }
  // Both paths are built before the fork, so the child only has to pass existing C strings to
  // system calls.
  std::string conf = dir_ + "/server.conf";
  std::string log = dir_ + "/server.log";
  pid_t pid = ::fork();
  // The child sends its output to the log, which is read back if it exits early. It leaves through
  // _exit when exec fails, so the parent's exit handlers and destructors do not run a second time.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    int lf = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(lf, 1);
    ::dup2(lf, 2);
    ::execl(kReferenceBinary, kReferenceBinary, "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  child_ = pid;
  // Polls for about two seconds, 200 rounds of 10 ms. A successful connection is the sign of
  // readiness; it is closed at once, so the server sees one short connection before the test's
  // own.
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectTCP(port);
    if (fd >= 0) {
      ::close(fd);
      port_ = port;
      return;
    }
    int status;
    // Notices an early exit, for example from a rejected configuration, without waiting out the
    // loop. The process is reaped here, so child_ goes back to -1 and the destructor does not
    // signal a process id that may belong to another process by then.
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      child_ = -1;
      std::ifstream in(log);
      error_ = "reference server exited: " + std::string(std::istreambuf_iterator<char>(in), {});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "reference server did not listen";
}

TestServer::~TestServer() {
  if (server_) server_->Shutdown();
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    // Reaps the killed process, which would otherwise stay as a zombie for the rest of the test
    // run.
    int status;
    ::waitpid(child_, &status, 0);
  }
  // rmdir takes only an empty directory, so both files go first.
  if (!dir_.empty()) {
    std::remove((dir_ + "/server.conf").c_str());
    std::remove((dir_ + "/server.log").c_str());
    ::rmdir(dir_.c_str());
  }
}

// Reads the server's greeting line into info_, so the first read of a test starts with the reply
// to what it sent. After a failed connection fd_ stays negative and nothing is read.
RawConn::RawConn(int port, const char* from) {
  fd_ = ConnectTCP(port, from);
  if (fd_ < 0) return;
  std::string got = ReadUntil("\r\n", std::chrono::seconds(2));
  info_ = got.substr(0, got.find("\r\n") + 2);
  buf_.clear();
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Returns everything received so far, including bytes after `want`, and empties the buffer. On a
// timeout or a closed connection it returns what there is, so callers check the content. Searching
// the whole buffer finds a `want` that arrived split over two reads.
std::string RawConn::ReadUntil(std::string_view want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(want) == std::string::npos && !closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again; the deadline check at the top ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
  std::string out;
  out.swap(buf_);
  return out;
}

// Waits for a byte sequence that is not expected from the server, so the read ends only at the
// timeout or when the connection closes.
std::string RawConn::ReadFor(std::chrono::milliseconds timeout) { return ReadUntil("\x01\x02never\x03", timeout); }

namespace {

// Discards the command's output, so `error` carries the command line itself.
bool Run(const std::string& cmd, std::string& error) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) {
    error = "command failed: " + cmd;
    return false;
  }
  return true;
}

}  // namespace

// Makes a self-signed server certificate, two separate CAs and one client certificate from each.
// Both client certificates have the subject client1 and the same extensions, so a server that
// tells them apart does so by the issuer. `ok` is true only if each command succeeded; the chain
// stops at the first failure, which `error` then names.
TestCerts::TestCerts() {
  char tmpl[] = "/tmp/vesk-natscerts-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error = "mkdtemp failed";
    return;
  }
  dir = tmpl;
  server_cert = dir + "/server.crt";
  server_key = dir + "/server.key";
  client_ca = dir + "/clientca.crt";
  client_cert = dir + "/client.crt";
  client_key = dir + "/client.key";
  other_ca = dir + "/otherca.crt";
  other_cert = dir + "/other.crt";
  other_key = dir + "/other.key";
  // -nodes leaves the keys unencrypted, so they load without a passphrase prompt.
  const std::string newkey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
  {
    // Signing a request with openssl x509 does not copy its extensions by default, so they come
    // from this file. The block closes it before the first command runs.
    std::ofstream ext(dir + "/client.ext");
    ext << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature\n";
  }
  const std::string ca_ext = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign ";
  ok = Run(newkey + "-x509 -keyout " + server_key + " -out " + server_cert + " -subj /CN=localhost " +
               "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE " +
               "-addext extendedKeyUsage=serverAuth",
           error) &&
       Run(newkey + "-x509 -keyout " + dir + "/clientca.key -out " + client_ca + " -subj /CN=ClientCA " + ca_ext, error) &&
       Run(newkey + "-x509 -keyout " + dir + "/otherca.key -out " + other_ca + " -subj /CN=OtherCA " + ca_ext, error) &&
       Run(newkey + "-keyout " + client_key + " -out " + dir + "/client.csr -subj /CN=client1", error) &&
       Run(newkey + "-keyout " + other_key + " -out " + dir + "/other.csr -subj /CN=client1", error) &&
       Run("openssl x509 -req -days 2 -in " + dir + "/client.csr -CA " + client_ca + " -CAkey " + dir +
               "/clientca.key -CAcreateserial -out " + client_cert + " -extfile " + dir + "/client.ext",
           error) &&
       Run("openssl x509 -req -days 2 -in " + dir + "/other.csr -CA " + other_ca + " -CAkey " + dir +
               "/otherca.key -CAcreateserial -out " + other_cert + " -extfile " + dir + "/client.ext",
           error);
}

TestCerts::~TestCerts() {
  // Empty when mkdtemp failed: there is nothing to delete, and no command runs with an empty path.
  if (dir.empty()) return;
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!std::system(cmd.c_str());
}

// Adapts a plain function to the Admission interface. An empty `check` is accepted here and throws
// std::bad_function_call at the first Check.
std::shared_ptr<Admission> MakeAdmission(std::function<AdmissionDecision(const AdmissionRequest&)> check) {
  struct Fn : Admission {
    std::function<AdmissionDecision(const AdmissionRequest&)> f;
    AdmissionDecision Check(const AdmissionRequest& r) override { return f(r); }
  };
  auto a = std::make_shared<Fn>();
  a->f = std::move(check);
  return a;
}

// Fetches one page, over TLS when `ca_file` is given. The status keeps its default if the
// connection fails or no status line arrives, and is -1 if the TLS handshake fails, so a test can
// tell a refused certificate from an unreachable port.
HttpReply HttpGet(int port, const std::string& path, const std::string& ca_file) {
  HttpReply reply;
  int fd = ConnectTCP(port);
  if (fd < 0) return reply;
  // Bounds each single receive to three seconds, the handshake included, so a silent server cannot
  // hang the test.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (!ca_file.empty()) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      reply.status = -1;
      return reply;
    }
  }
  // Asks the server to close after the reply, because the loop below reads until the end of the
  // stream.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (ssl) SSL_write(ssl, req.data(), static_cast<int>(req.size()));
  else (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[16384];
  while (true) {
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  if (ssl) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ERR_clear_error();
  ::close(fd);
  // The code starts at offset 9: "HTTP/1.1 200 OK" gives 200. More than 12 characters means its
  // three digits are there.
  if (all.rfind("HTTP/1.", 0) == 0 && all.size() > 12) reply.status = std::atoi(all.c_str() + 9);
  size_t body = all.find("\r\n\r\n");
  if (body == std::string::npos) return reply;
  reply.body = all.substr(body + 4);
  // The reference answers larger pages in chunks.
  std::string head = all.substr(0, body);
  // Header names ignore case, so the search below runs on a lower-case copy.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t at = 0;
    while (at < reply.body.size()) {
      size_t eol = reply.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      // The size is hexadecimal. In "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, five bytes
      // are taken from 3, and the next size line starts at 1 + 2 + 5 + 2 = 10, where 0 ends the
      // body.
      size_t n = std::strtoul(reply.body.c_str() + at, nullptr, 16);
      if (n == 0) break;
      joined.append(reply.body, eol + 2, n);
      at = eol + 2 + n + 2;
    }
    reply.body = std::move(joined);
  }
  return reply;
}

// The server certificate serves as the CA because it is self-signed. The expected host name is
// fixed to localhost, which the certificate names whatever address the URL holds. An empty `cert`
// connects without a client certificate.
OptsPtr NewTlsOptions(const std::string& url, const TestCerts& certs, const std::string& cert, const std::string& key) {
  auto o = NewOptions(url);
  natsOptions_SetSecure(o.get(), true);
  natsOptions_LoadCATrustedCertificates(o.get(), certs.server_cert.c_str());
  natsOptions_SetExpectedHostname(o.get(), "localhost");
  if (!cert.empty()) natsOptions_LoadCertificatesChain(o.get(), cert.c_str(), key.c_str());
  return o;
}

OptsPtr NewOptions(const std::string& url) {
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  // With reconnecting off, a connection the server drops stays closed, so a test can observe it;
  // the client library would otherwise reconnect in the background.
  natsOptions_SetAllowReconnect(o, false);
  return OptsPtr(o);
}

ConnPtr Connect(natsOptions* opts) {
  natsConnection* nc = nullptr;
  if (natsConnection_Connect(&nc, opts) != NATS_OK) return nullptr;
  return ConnPtr(nc);
}

// The options can go when this returns, since the client library clones them on connecting.
ConnPtr Connect(const std::string& url) {
  auto o = NewOptions(url);
  return Connect(o.get());
}

// A null `queue` makes a plain subscription. A non-null result means the client library accepted
// it; the request may still be on its way to the server, so a test flushes before it relies on it.
SubPtr SubscribeSync(natsConnection* nc, const char* subject, const char* queue) {
  natsSubscription* s = nullptr;
  natsStatus st = queue ? natsConnection_QueueSubscribeSync(&s, nc, subject, queue) : natsConnection_SubscribeSync(&s, nc, subject);
  if (st != NATS_OK) return nullptr;
  return SubPtr(s);
}

// Null covers a timeout as well as a closed connection or subscription; the status itself is not
// passed on.
MsgPtr NextMsg(natsSubscription* sub, int64_t timeout_ms) {
  natsMsg* m = nullptr;
  if (natsSubscription_NextMsg(&m, sub, timeout_ms) != NATS_OK) return nullptr;
  return MsgPtr(m);
}

}  // namespace vesk::natsserver::testing
