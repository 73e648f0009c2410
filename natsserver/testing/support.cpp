#include "natsserver/testing/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace vesk::natsserver::testing {
namespace {

constexpr const char* kReferenceBinary = "/usr/sbin/nats-server";

int ConnectTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

}  // namespace

bool ReferenceAvailable() { return ::access(kReferenceBinary, X_OK) == 0; }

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

TestServer::TestServer(Mode mode, const TestOptions& t) : mode_(mode) {
  if (mode == Mode::kEmbedded) {
    Options o;
    o.port = 0;
    o.max_payload = t.max_payload;
    o.max_pending = t.max_pending;
    o.max_control_line = t.max_control_line;
    o.ping_interval = t.ping_interval;
    o.max_pings_out = t.max_pings_out;
    o.write_deadline = t.write_deadline;
    server_ = Server::Create(o, &error_);
    if (!server_) return;
    if (!server_->Start() || !server_->ReadyForConnections(std::chrono::seconds(1))) {
      error_ = "embedded server did not start: " + server_->start_error();
      return;
    }
    port_ = server_->port();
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
    std::ofstream conf(dir_ + "/server.conf");
    conf << "listen: 127.0.0.1:" << port << "\n"
         << "max_payload: " << t.max_payload << "\n"
         << "max_pending: " << t.max_pending << "\n"
         << "max_control_line: " << t.max_control_line << "\n"
         << "ping_interval: \"" << t.ping_interval.count() << "ms\"\n"
         << "ping_max: " << t.max_pings_out << "\n"
         << "write_deadline: \"" << t.write_deadline.count() << "ms\"\n";
  }
  std::string conf = dir_ + "/server.conf";
  std::string log = dir_ + "/server.log";
  pid_t pid = ::fork();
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
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectTCP(port);
    if (fd >= 0) {
      ::close(fd);
      port_ = port;
      return;
    }
    int status;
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
    int status;
    ::waitpid(child_, &status, 0);
  }
  if (!dir_.empty()) {
    std::remove((dir_ + "/server.conf").c_str());
    std::remove((dir_ + "/server.log").c_str());
    ::rmdir(dir_.c_str());
  }
}

RawConn::RawConn(int port) {
  fd_ = ConnectTCP(port);
  if (fd_ < 0) return;
  std::string got = ReadUntil("\r\n", std::chrono::seconds(2));
  info_ = got.substr(0, got.find("\r\n") + 2);
  buf_.clear();
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::Send(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string RawConn::ReadUntil(std::string_view want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(want) == std::string::npos && !closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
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

std::string RawConn::ReadFor(std::chrono::milliseconds timeout) { return ReadUntil("\x01\x02never\x03", timeout); }

OptsPtr NewOptions(const std::string& url) {
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetAllowReconnect(o, false);
  return OptsPtr(o);
}

ConnPtr Connect(natsOptions* opts) {
  natsConnection* nc = nullptr;
  if (natsConnection_Connect(&nc, opts) != NATS_OK) return nullptr;
  return ConnPtr(nc);
}

ConnPtr Connect(const std::string& url) {
  auto o = NewOptions(url);
  return Connect(o.get());
}

SubPtr SubscribeSync(natsConnection* nc, const char* subject, const char* queue) {
  natsSubscription* s = nullptr;
  natsStatus st = queue ? natsConnection_QueueSubscribeSync(&s, nc, subject, queue) : natsConnection_SubscribeSync(&s, nc, subject);
  if (st != NATS_OK) return nullptr;
  return SubPtr(s);
}

MsgPtr NextMsg(natsSubscription* sub, int64_t timeout_ms) {
  natsMsg* m = nullptr;
  if (natsSubscription_NextMsg(&m, sub, timeout_ms) != NATS_OK) return nullptr;
  return MsgPtr(m);
}

}  // namespace vesk::natsserver::testing
