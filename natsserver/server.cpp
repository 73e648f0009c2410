#include "natsserver/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "natsserver/client.h"
#include "natsserver/connect.h"
#include "natsserver/event_loop.h"

namespace vesk::natsserver {
namespace {

// Same alphabet and length as the standard server's ids.
std::string NewServerID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::random_device rd;
  std::string id = "N";
  for (int i = 0; i < 55; ++i) id.push_back(kAlphabet[rd() % 32]);
  return id;
}

}  // namespace

std::unique_ptr<Server> Server::Create(const Options& options, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<Server> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (options.host.empty()) return fail("no listening host");
  if (options.port < 0 || options.port > 65535) return fail("invalid port " + std::to_string(options.port));
  if (options.max_payload <= 0) return fail("max_payload must be positive");
  if (options.max_pending <= 0) return fail("max_pending must be positive");
  if (options.max_payload > options.max_pending)
    return fail("max_payload (" + std::to_string(options.max_payload) + ") cannot be higher than max_pending (" +
                std::to_string(options.max_pending) + ")");
  if (options.max_control_line < 256) return fail("max_control_line must be at least 256");
  if (options.max_connections <= 0) return fail("max_connections must be positive");
  if (options.ping_interval.count() <= 0 || options.write_deadline.count() <= 0)
    return fail("ping interval and write deadline must be positive");
  if (options.max_pings_out <= 0) return fail("max_pings_out must be positive");
  if (options.io_threads < 0 || options.io_threads > 64) return fail("io_threads must be between 0 and 64");
  return std::unique_ptr<Server>(new Server(options));
}

Server::Server(const Options& options) : opts_(options), id_(NewServerID()) {
  name_ = opts_.server_name.empty() ? id_ : opts_.server_name;
  debug_ = opts_.debug;
  trace_ = opts_.trace;
}

Server::~Server() { Shutdown(); }

void Server::SetLogger(std::shared_ptr<Logger> logger, bool debug, bool trace) {
  std::lock_guard lock(log_mu_);
  logger_ = std::move(logger);
  debug_ = debug;
  trace_ = trace;
}

std::shared_ptr<Logger> Server::logger() const {
  std::lock_guard lock(log_mu_);
  return logger_;
}

void Server::LogNotice(std::string_view line) const {
  if (auto l = logger()) l->Notice(line);
}
void Server::LogWarn(std::string_view line) const {
  if (auto l = logger()) l->Warn(line);
}
void Server::LogError(std::string_view line) const {
  if (auto l = logger()) l->Error(line);
}
void Server::LogDebug(std::string_view line) const {
  if (!debug_) return;
  if (auto l = logger()) l->Debug(line);
}
void Server::LogTrace(std::string_view line) const {
  if (!trace_) return;
  if (auto l = logger()) l->Trace(line);
}

bool Server::Listen(std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opts_.port);
  int rc = ::getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    error = "cannot resolve " + opts_.host + ": " + gai_strerror(rc);
    return false;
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
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 4096) == 0) break;
    last = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    error = "Error listening on port: " + opts_.host + ":" + port + ", \"" + last + "\"";
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listen_fd_ = fd;
  port_.store(bound);
  return true;
}

bool Server::Start() {
  std::unique_lock lock(state_mu_);
  if (started_ || shut_down_) return ready_;
  started_ = true;
  LogNotice("Starting nats-server");
  LogNotice("  Version:  " + std::string(kServerVersion));
  LogNotice("  ID:       " + id_);

  std::string error;
  if (!Listen(error)) {
    start_error_ = error;
    LogError(error);
    return false;
  }
  int n = opts_.io_threads;
  if (n == 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  for (int i = 0; i < n; ++i) {
    auto loop = std::make_unique<EventLoop>(*this, i);
    if (!loop->Init(error)) {
      start_error_ = error;
      LogError(error);
      loops_.clear();
      ::close(listen_fd_);
      listen_fd_ = -1;
      port_.store(-1);
      return false;
    }
    loops_.push_back(std::move(loop));
  }
  // Info line up to the per-client fields, made once.
  std::string info = "INFO {\"server_id\":";
  AppendJSONString(info, id_);
  info += ",\"server_name\":";
  AppendJSONString(info, name_);
  info += ",\"version\":";
  AppendJSONString(info, kServerVersion);
  info += ",\"proto\":" + std::to_string(kProtocolVersion) + ",\"host\":";
  AppendJSONString(info, opts_.host);
  info += ",\"port\":" + std::to_string(port_.load()) + ",\"headers\":true,\"max_payload\":" + std::to_string(opts_.max_payload);
  info_prefix_ = std::move(info);

  loops_[0]->WatchListener(listen_fd_);
  for (auto& l : loops_) l->Start();
  LogNotice("Listening for client connections on " + opts_.host + ":" + std::to_string(port_.load()));
  LogNotice("Server is ready");
  ready_ = true;
  ready_cv_.notify_all();
  return true;
}

bool Server::ReadyForConnections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mu_);
  return ready_cv_.wait_for(lock, timeout, [&] { return (ready_ && !shut_down_) || !start_error_.empty(); }) && ready_ && !shut_down_;
}

void Server::Shutdown() {
  {
    std::lock_guard lock(state_mu_);
    if (shut_down_) return;
    shut_down_ = true;
    ready_ = false;
  }
  // The loops read the loop list while accepting: it changes only once
  // every loop has ended.
  for (auto& l : loops_) l->Stop();
  for (auto& l : loops_) l->Join();
  std::vector<std::unique_ptr<EventLoop>> loops;
  {
    std::lock_guard lock(state_mu_);
    loops.swap(loops_);
  }
  loops.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  port_.store(-1);
  ready_cv_.notify_all();
  if (started_) LogNotice("Server Exiting..");
}

std::string Server::start_error() const {
  std::lock_guard lock(state_mu_);
  return start_error_;
}

std::string Server::ClientURL() const {
  // An IPv6 literal needs brackets in a URL.
  bool v6 = opts_.host.find(':') != std::string::npos;
  return "nats://" + (v6 ? "[" + opts_.host + "]" : opts_.host) + ":" + std::to_string(port());
}

std::string Server::InfoLine(uint64_t cid, std::string_view client_ip) const {
  std::string line = info_prefix_;
  line += ",\"client_id\":" + std::to_string(cid) + ",\"client_ip\":";
  AppendJSONString(line, client_ip);
  line += "} \r\n";
  return line;
}

void Server::Accept(int fd, std::string remote) {
  // Loops are only read here from loop threads, which Shutdown joins first.
  if (connections_.load() >= opts_.max_connections) {
    static constexpr char kErr[] = "-ERR 'maximum connections exceeded'\r\n";
    (void)!::send(fd, kErr, sizeof kErr - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    LogWarn(remote + " - Maximum connections exceeded");
    return;
  }
  uint64_t cid = next_cid_.fetch_add(1) + 1;
  connections_.fetch_add(1);
  total_connections_.fetch_add(1);
  size_t n = loops_.size();
  EventLoop& loop = *loops_[next_loop_.fetch_add(1) % n];
  loop.AddClient(std::make_shared<Client>(*this, loop, fd, cid, std::move(remote)));
}

void Server::ClientClosed(Client& client, bool slow_consumer) { connections_.fetch_sub(1); }

Stats Server::Varz() const {
  Stats s;
  s.connections = connections_.load();
  s.total_connections = total_connections_.load();
  s.slow_consumers = slow_consumers_.load();
  s.max_payload = opts_.max_payload;
  s.max_pending = opts_.max_pending;
  s.subscriptions = static_cast<int64_t>(sublist_.count());
  s.version = std::string(kServerVersion);
  s.proto = kProtocolVersion;
  std::lock_guard lock(state_mu_);
  for (auto& l : loops_) {
    auto& c = l->counters();
    s.in_msgs += c.in_msgs.load(std::memory_order_relaxed);
    s.in_bytes += c.in_bytes.load(std::memory_order_relaxed);
    s.out_msgs += c.out_msgs.load(std::memory_order_relaxed);
    s.out_bytes += c.out_bytes.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace vesk::natsserver
