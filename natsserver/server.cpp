/*
 * Runs a NATS server: it checks options, binds the client port, spreads accepted connections over
 * a set of event loops and reports totals as JSON. A server goes through Create, Start,
 * OpenForClients where the client port is held back, and Shutdown, which the destructor also
 * calls. A socket accepted through loop 0 reaches Accept, becomes a Client recorded in clients_
 * and is served by one loop, until ClientClosed undoes the bookkeeping. state_mu_ covers the
 * life-cycle flags and changes to the loop list; the client map, the anonymous counts and the
 * logger each have their own mutex.
 */
#include "natsserver/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "natsserver/admission.h"
#include "natsserver/client.h"
#include "natsserver/connect.h"
#include "natsserver/event_loop.h"
#include "natsserver/monitor.h"
#include "natsserver/subject.h"
#include "natsserver/worker_pool.h"

namespace vesk::natsserver {
namespace {

// How long shut-down waits for admission checks already running.
constexpr std::chrono::milliseconds kAdmissionGrace{2000};

// Same alphabet and length as the standard server's ids.
std::string NewServerID() {
  // The array holds 32 letters and digits plus the terminator, so the index must stay below 32. As
  // 32 is a power of two, the remainder favours no character. The id comes to 56 characters: the N
  // and 55 random ones.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::random_device rd;
  std::string id = "N";
  for (int i = 0; i < 55; ++i) id.push_back(kAlphabet[rd() % 32]);
  return id;
}

}  // namespace

// Rejects unusable options before any socket or thread exists, so the constructor can rely on
// their ranges. On failure it returns null and fills error, which may itself be null. Checks run
// in order and only the first problem is reported.
std::unique_ptr<Server> Server::Create(const Options& options, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<Server> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (options.host.empty()) return fail("no listening host");
  if (options.port < 0 || options.port > 65535) return fail("invalid port " + std::to_string(options.port));
  if (options.max_payload <= 0) return fail("max_payload must be positive");
  if (options.max_pending <= 0) return fail("max_pending must be positive");
  // Equal values pass; a payload limit of 2000 with a pending limit of 1000 is refused.
  if (options.max_payload > options.max_pending)
    return fail("max_payload (" + std::to_string(options.max_payload) + ") cannot be higher than max_pending (" +
                std::to_string(options.max_pending) + ")");
  if (options.max_control_line < 256) return fail("max_control_line must be at least 256");
  if (options.max_connections <= 0) return fail("max_connections must be positive");
  if (options.max_subscriptions < 0) return fail("max_subscriptions cannot be negative");
  // The limits on admission queue and threads matter only when an admission check is configured,
  // because Start builds the pool only then.
  if (options.admission && options.max_pending_admissions < 1) return fail("max_pending_admissions must be positive");
  if (options.ping_interval.count() <= 0 || options.write_deadline.count() <= 0)
    return fail("ping interval and write deadline must be positive");
  if (options.max_pings_out <= 0) return fail("max_pings_out must be positive");
  if (options.io_threads < 0 || options.io_threads > 64) return fail("io_threads must be between 0 and 64");
  if (options.admission && (options.admission_threads < 1 || options.admission_threads > 256))
    return fail("admission_threads must be between 1 and 256");
  if (options.admission_timeout.count() <= 0) return fail("admission_timeout must be positive");
  if (options.http_port > 65535 || options.https_port > 65535) return fail("invalid monitoring port");
  SslCtxPtr ctx;
  if (options.tls.enabled()) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(options.tls.timeout_seconds > 0)) return fail("the TLS timeout must be positive");
    std::string why;
    ctx = NewServerContext(options.tls, true, why);
    if (!ctx) return fail("TLS configuration: " + why);
  } else if (options.https_port != 0) {
    return fail("the HTTPS monitoring port needs a TLS certificate");
  }
  return std::unique_ptr<Server>(new Server(options, std::move(ctx)));
}

// Opens no socket and starts no thread; that is left to Start. The id is made in the initializer
// list because the name falls back to it when none is configured.
Server::Server(const Options& options, SslCtxPtr tls_ctx)
    : opts_(options), id_(NewServerID()), tls_ctx_(std::move(tls_ctx)) {
  name_ = opts_.server_name.empty() ? id_ : opts_.server_name;
  debug_ = opts_.debug;
  trace_ = opts_.trace;
  // Bounded first: a double past the int64 range does not convert.
  const double tls_seconds = opts_.tls.timeout_seconds > 0 ? std::min(opts_.tls.timeout_seconds, 1e9) : 0.0;
  // Fractions of a second survive down to the millisecond: 2.5 becomes 2500. The cap of 1e9
  // seconds gives 1e12 milliseconds, well inside int64.
  tls_timeout_ = std::chrono::milliseconds(static_cast<int64_t>(tls_seconds * 1000));
}

Server::~Server() { Shutdown(); }

// May be called while other threads log: each log call takes its own reference to the logger, so a
// replaced one lives until the calls using it return.
void Server::SetLogger(std::shared_ptr<Logger> logger, bool debug, bool trace) {
  std::lock_guard lock(log_mu_);
  logger_ = std::move(logger);
  debug_ = debug;
  trace_ = trace;
}

// Returns a copy of the pointer so that the caller writes its line without holding log_mu_; a slow
// logger then blocks neither SetLogger nor other threads fetching the logger.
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
  // Tested before the logger is fetched, so a switched-off level costs no mutex. The caller has
  // still paid for building the line.
  if (!debug_) return;
  if (auto l = logger()) l->Debug(line);
}
void Server::LogTrace(std::string_view line) const {
  if (!trace_) return;
  if (auto l = logger()) l->Trace(line);
}

namespace {

// Asks the kernel for the port actually bound, which matters when port 0 was requested and the
// system picked one. The result is in host byte order.
int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

// Tries the resolved addresses in order and keeps the first that works, so a host name with
// several addresses ends up with one socket. With listen false the socket is bound only. On
// success the caller owns the descriptor in out; on failure out is left alone and error is set.
bool Server::Bind(int port_number, bool listen, int& out, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(port_number);
  int rc = ::getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    error = "cannot resolve " + opts_.host + ": " + gai_strerror(rc);
    return false;
  }
  int fd = -1;
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking because an event loop will accept on it, and close-on-exec so that child
    // programs do not inherit the port.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && (!listen || ::listen(fd, 4096) == 0)) break;
    // errno is saved before the close, which could overwrite it. Only the last address's reason
    // reaches the final message.
    last = std::strerror(errno);
    ::close(fd);
    // Marks this address as failed; after the loop, a negative descriptor is what tells that no
    // address worked.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    error = "Error listening on port: " + opts_.host + ":" + port + ", \"" + last + "\"";
    return false;
  }
  out = fd;
  return true;
}

bool Server::Listen(std::string& error) {
  // Bound at once, so that the port is known and ours; a socket that is
  // bound but not listening refuses connections as a closed port does.
  int fd = -1;
  // When clients must wait, listen is passed as false here and OpenForClients makes that call
  // later. Otherwise the port accepts connections from the start.
  if (!Bind(opts_.port, !opts_.clients_wait_for_open, fd, error)) return false;
  port_.store(BoundPort(fd));
  if (!opts_.clients_wait_for_open) {
    listen_fd_ = fd;
    open_ = true;
    return true;
  }
  int startup = -1;
  // Port 0 lets the system choose a free port for start-up connections. If this fails, the client
  // port bound above is given back, so a failed Listen leaves no socket behind.
  if (!Bind(0, true, startup, error)) {
    ::close(fd);
    port_.store(-1);
    return false;
  }
  // From here listen_fd_ is the socket to be accepted on first and waiting_fd_ the client port
  // still held back. Both belong to the server until a loop takes them over.
  waiting_fd_ = fd;
  listen_fd_ = startup;
  startup_port_.store(BoundPort(startup));
  return true;
}

// Closes just the sockets the server still owns: a descriptor handed to a loop has been set to -1
// here, which prevents a second close of a number that may have been reused. Calling it again does
// no harm.
void Server::CloseListeners() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (waiting_fd_ >= 0) ::close(waiting_fd_);
  waiting_fd_ = -1;
  port_.store(-1);
  startup_port_.store(-1);
}

// Holds state_mu_ throughout, so other callers see either no start or a finished one. An object
// gets one attempt: started_ stays set after a failure, and later calls just return ready_. Each
// failure exit records start_error_ and releases what was built so far.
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
  // Zero means choose by machine: 16 cores give 4 loops, 2 cores give 2, and an unknown count,
  // reported as 0, gives 1.
  if (n == 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  for (int i = 0; i < n; ++i) {
    auto loop = std::make_unique<EventLoop>(*this, i);
    if (!loop->Init(error)) {
      start_error_ = error;
      LogError(error);
      loops_.clear();
      CloseListeners();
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
  if (opts_.admission) info += ",\"auth_required\":true";
  // No tls_verify: that would tell clients a certificate is required,
  // while here one is only checked when given.
  if (tls_ctx_) info += ",\"tls_required\":true";
  // Left without its closing brace, since InfoLine adds the client's fields and ends the object.
  // It must be set before the loops start, because their threads read it without a lock.
  info_prefix_ = std::move(info);

  // The queue is bounded by max_pending_admissions. Without an admission check there is no pool,
  // and SubmitAdmission answers kStopped.
  if (opts_.admission)
    admission_pool_ = std::make_unique<WorkerPool>(opts_.admission_threads, "nats-admit",
                                                   static_cast<size_t>(opts_.max_pending_admissions));
  if (opts_.http_port != 0 || opts_.https_port != 0) {
    SslCtxPtr https_ctx;
    if (opts_.https_port != 0) {
      https_ctx = NewServerContext(opts_.tls, false, error);
      // The failure is not returned here: the null context makes the condition below true, so both
      // kinds of monitoring failure share one clean-up.
      if (!https_ctx) error = "monitoring TLS configuration: " + error;
    }
    auto mon = std::make_unique<Monitor>(*this);
    std::string host = opts_.http_host.empty() ? std::string("127.0.0.1") : opts_.http_host;
    // The monitor gets a raw pointer to the TLS context, so the context must outlive it. On
    // success monitor_ctx_ keeps it; on failure the locals are destroyed in reverse order, monitor
    // first.
    if ((opts_.https_port != 0 && !https_ctx) || !mon->Start(host, opts_.http_port, opts_.https_port, https_ctx.get(), error)) {
      start_error_ = error;
      LogError(error);
      if (admission_pool_) admission_pool_->Stop(std::chrono::milliseconds(0));
      admission_pool_.reset();
      loops_.clear();
      // The listeners have not been handed to a loop yet, so closing them is still the server's
      // job.
      CloseListeners();
      return false;
    }
    monitor_ = std::move(mon);
    monitor_ctx_ = std::move(https_ctx);
    if (monitor_->http_port() > 0)
      LogNotice("Starting http monitor on " + host + ":" + std::to_string(monitor_->http_port()));
    if (monitor_->https_port() > 0)
      LogNotice("Starting https monitor on " + host + ":" + std::to_string(monitor_->https_port()));
  }
  start_time_ = std::chrono::system_clock::now();

  if (open_) {
    // Loop 0 alone watches the listener; Accept then spreads the connections over all loops. This
    // comes before the loop threads are started.
    loops_[0]->WatchListener(listen_fd_);
  } else {
    loops_[0]->WatchListener(listen_fd_, EventLoop::Listener::kStartup);
  }
  listen_fd_ = -1;  // the loop's now
  for (auto& l : loops_) l->Start();
  if (open_) {
    LogNotice("Listening for client connections on " + opts_.host + ":" + std::to_string(port_.load()));
    LogNotice("Server is ready");
  } else {
    LogNotice("Client port " + opts_.host + ":" + std::to_string(port_.load()) +
              " held until the server is open; start-up port " + std::to_string(startup_port_.load()));
  }
  // Ready means the loops run, not that clients can reach their port: in held mode this is set
  // while only the start-up port accepts.
  ready_ = true;
  ready_cv_.notify_all();
  return true;
}

// Waits for a finished start or a recorded error, up to timeout, then answers whether the server
// is usable. An error ends the wait early with false. Shutdown clears ready_, so the answer is
// false afterwards.
bool Server::ReadyForConnections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mu_);
  return ready_cv_.wait_for(lock, timeout, [&] { return (ready_ && !shut_down_) || !start_error_.empty(); }) && ready_ && !shut_down_;
}

// Moves the server from the start-up port to the client port. It returns true when already open,
// which includes servers that never held the port back. If listen fails, waiting_fd_ is kept and
// the call can be repeated.
bool Server::OpenForClients() {
  std::lock_guard lock(state_mu_);
  if (open_) return true;
  if (!ready_ || shut_down_ || loops_.empty() || waiting_fd_ < 0) {
    start_error_ = "the server is not running";
    return false;
  }
  if (::listen(waiting_fd_, 4096) != 0) {
    start_error_ = "Error listening on port: " + opts_.host + ":" + std::to_string(port_.load()) + ", \"" +
                   std::strerror(errno) + "\"";
    LogError(start_error_);
    return false;
  }
  // The client port is watched before the start-up one is stopped, so the server is not left
  // without a listener in between. Clearing waiting_fd_ records that the loop now owns it.
  loops_[0]->WatchListener(waiting_fd_);
  waiting_fd_ = -1;
  loops_[0]->StopListening(EventLoop::Listener::kStartup);
  startup_port_.store(-1);
  open_ = true;
  LogNotice("Listening for client connections on " + opts_.host + ":" + std::to_string(port_.load()));
  LogNotice("Server is ready");
  return true;
}

// Only the first call does the work; the destructor's call after an explicit Shutdown returns at
// once. state_mu_ is taken in short pieces and not held while the monitor, pool or loops stop,
// because Varz takes it too.
void Server::Shutdown() {
  {
    std::lock_guard lock(state_mu_);
    if (shut_down_) return;
    // Set before anything is torn down, so that Start and OpenForClients refuse from now on.
    shut_down_ = true;
    ready_ = false;
  }
  // No one new comes in: the listeners go first (their loop closes them).
  if (!loops_.empty()) loops_[0]->StopListening();
  {
    std::lock_guard lock(state_mu_);
    // Closes a client port that was still held back; listeners already given to loop 0 are -1
    // here.
    CloseListeners();
  }
  // Monitoring (it reads the clients), then admissions: queued decisions
  // are dropped (their clients close with the loops) and running ones get
  // a short grace. A check still stuck after it, in a database say, is
  // left behind; the closed gate keeps it from the server and the loops.
  if (monitor_) monitor_->Stop();
  if (admission_pool_) admission_pool_->Stop(kAdmissionGrace);
  {
    std::lock_guard lock(admission_gate_->mu);
    admission_gate_->open = false;
  }
  // The loops read the loop list while accepting: it changes only once
  // every loop has ended.
  for (auto& l : loops_) l->Stop();
  // Every loop is told to stop before the first join, so they wind down side by side instead of
  // one after another.
  for (auto& l : loops_) l->Join();
  std::vector<std::unique_ptr<EventLoop>> loops;
  {
    std::lock_guard lock(state_mu_);
    // The list is emptied under the lock, so Varz sees either all loops or none, and the loops are
    // destroyed after the lock is released.
    loops.swap(loops_);
  }
  loops.clear();
  port_.store(-1);
  ready_cv_.notify_all();
  if (started_) LogNotice("Server Exiting..");
}

// Hides the token that follows a masked prefix and keeps the rest: with prefix "_INBOX.", the
// subject "_INBOX.abc.1" is logged as "_INBOX.<redacted>.1". The first matching prefix decides;
// empty prefixes are skipped because they would match every subject.
std::string Server::LogSubject(std::string_view subject) const {
  for (const auto& prefix : opts_.masked_subject_prefixes) {
    if (prefix.empty() || subject.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = subject.substr(prefix.size());
    size_t dot = rest.find('.');
    std::string out(prefix);
    out += "<redacted>";
    if (dot != std::string_view::npos) out.append(rest.substr(dot));
    return out;
  }
  return std::string(subject);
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

// Completes the prefix made by Start with the two fields that differ per client. Callers need a
// started server, as the prefix is empty before that.
std::string Server::InfoLine(uint64_t cid, std::string_view client_ip) const {
  std::string line = info_prefix_;
  line += ",\"client_id\":" + std::to_string(cid) + ",\"client_ip\":";
  AppendJSONString(line, client_ip);
  line += "} \r\n";
  return line;
}

// Takes ownership of fd: it is either closed here or passed to a Client. startup marks a
// connection that came in on the start-up port.
void Server::Accept(int fd, std::string remote, bool startup) {
  // Loops are only read here from loop threads, which Shutdown joins first.
  if (connections_.load() >= opts_.max_connections) {
    // The refusal is sent on a best-effort basis: it must neither block the loop nor raise
    // SIGPIPE, and its result is ignored because the socket is closed next. A refused connection
    // uses up no client id and does not count in the total.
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
  // Hands out loops in turn: with 4 loops, counter values 4, 5 and 6 select loops 0, 1 and 2.
  EventLoop& loop = *loops_[next_loop_.fetch_add(1) % n];
  auto client = std::make_shared<Client>(*this, loop, fd, cid, std::move(remote));
  // Must happen before AddClient, after which the loop may already be handling the connection.
  if (startup) client->AdmitOnlyUnrestricted();
  {
    std::lock_guard lock(clients_mu_);
    // Recorded before the loop gets the client, so that ClientClosed finds an entry to erase even
    // if the connection ends at once. The map holds weak pointers and does not keep a client
    // alive.
    clients_.emplace(cid, client);
  }
  loop.AddClient(std::move(client));
}

// Undoes what Accept and TakeAnonymousPlace counted, so it must run once per accepted client; a
// missed call would use up a connection slot for good.
void Server::ClientClosed(Client& client, bool slow_consumer) {
  {
    std::lock_guard lock(clients_mu_);
    clients_.erase(client.cid());
  }
  if (client.anonymous()) {
    std::lock_guard lock(anonymous_mu_);
    --anonymous_;
    auto it = anonymous_by_ip_.find(client.ip());
    // The entry goes when its count reaches zero, which keeps the map limited to addresses that
    // have anonymous clients now.
    if (it != anonymous_by_ip_.end() && --it->second <= 0) anonymous_by_ip_.erase(it);
  }
  connections_.fetch_sub(1);
}

// Checks and counts under one lock, so two clients cannot both take the last place. A limit of
// zero or less means no limit. With a limit of 2 per address, a third client from the same address
// is refused until ClientClosed releases a place.
bool Server::TakeAnonymousPlace(const std::string& ip) {
  std::lock_guard lock(anonymous_mu_);
  if (opts_.max_anonymous_connections > 0 && anonymous_ >= opts_.max_anonymous_connections) return false;
  int& from = anonymous_by_ip_[ip];
  if (opts_.max_anonymous_connections_per_address > 0 && from >= opts_.max_anonymous_connections_per_address) {
    if (from == 0) anonymous_by_ip_.erase(ip);
    return false;
  }
  ++from;
  ++anonymous_;
  return true;
}

// Gives the largest backlog among the subscribers of a subject, so one slow reader decides the
// result: backlogs of 0, 10 and 500 bytes give 500. Closed subscriptions and unrestricted clients
// are left out. The answer is -1 for an invalid or wildcard subject and when no subscriber counts,
// which differs from 0, an empty backlog.
int64_t Server::PendingFor(std::string_view subject) {
  if (!IsValidLiteralSubject(subject)) return -1;
  SublistResultPtr r = sublist_.Match(subject);
  int64_t most = -1;
  auto look = [&](const SubscriptionPtr& sub) {
    if (sub->closed.load(std::memory_order_relaxed) || sub->client->unrestricted()) return;
    most = std::max(most, sub->client->PendingBytes());
  };
  for (const auto& sub : r->psubs) look(sub);
  // Every member of a queue group is looked at, although a message goes to one of them, since
  // which one is not known here.
  for (const auto& group : r->qsubs)
    for (const auto& sub : group) look(sub);
  return most;
}

WorkerPool::SubmitResult Server::SubmitAdmission(std::function<void()> job) {
  if (!admission_pool_) return WorkerPool::SubmitResult::kStopped;
  return admission_pool_->Submit(std::move(job));
}

int Server::http_port() const { return monitor_ ? monitor_->http_port() : -1; }
int Server::https_port() const { return monitor_ ? monitor_->https_port() : -1; }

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
  // Taken for the loop list, which Shutdown empties. The counters are read one by one while the
  // loops run, so the sums are not a snapshot of one moment.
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

namespace vesk::natsserver {
namespace {

// Formats UTC with exactly nine fractional digits: 1500000000 ns after the epoch gives
// 1970-01-01T00:00:01.500000000Z.
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(frac));
  return buf;
}

std::string RFC3339FromUnixNanos(int64_t ns) {
  return RFC3339Nano(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(ns))));
}

// Go's duration text ("1h2m3s", "250ms"), which the standard pages use.
std::string GoDuration(std::chrono::nanoseconds d) {
  // Under one second the text is in milliseconds, with three decimals unless whole: 1500000 ns
  // gives "1.500ms". From one second on it is split up: 3723 s gives h = 1, m = 62 % 60 = 2 and s
  // = 3, so "1h2m3s".
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  char buf[64];
  if (ns < 1000000000) {
    if (ns % 1000000 == 0) std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ns / 1000000));
    else std::snprintf(buf, sizeof buf, "%.3fms", static_cast<double>(ns) / 1e6);
    return buf;
  }
  int64_t total_s = ns / 1000000000;
  int64_t h = total_s / 3600, m = (total_s / 60) % 60;
  double s = static_cast<double>(ns % 60000000000LL) / 1e9;
  std::string out;
  if (h) out += std::to_string(h) + "h";
  // Minutes are written even when zero once there are hours, so 3605 s reads "1h0m5s".
  if (h || m) out += std::to_string(m) + "m";
  std::snprintf(buf, sizeof buf, "%g", s);
  out += buf;
  out += "s";
  return out;
}

// Adds one member to an open JSON object. The last character tells whether it is the first: after
// an opening brace no comma is written. So out must not be empty, and key must need no escaping.
void Field(std::string& out, const char* key, std::string_view value) {
  out += out.back() == '{' ? "\"" : ",\"";
  out += key;
  out += "\":";
  AppendJSONString(out, value);
}

void Field(std::string& out, const char* key, int64_t value) {
  out += out.back() == '{' ? "\"" : ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

void BoolField(std::string& out, const char* key, bool value) {
  out += out.back() == '{' ? "\"" : ",\"";
  out += key;
  out += "\":";
  out += value ? "true" : "false";
}

}  // namespace

std::string Server::VarzJSON() const {
  // Varz takes state_mu_, which Start holds to its end, so a request during start-up waits here
  // and then finds start_time_ and monitor_ set.
  Stats s = Varz();
  auto now = std::chrono::system_clock::now();
  std::string o = "{";
  Field(o, "server_id", id_);
  Field(o, "server_name", name_);
  Field(o, "version", kServerVersion);
  Field(o, "proto", kProtocolVersion);
  Field(o, "host", opts_.host);
  Field(o, "port", port_.load());
  BoolField(o, "auth_required", opts_.admission != nullptr);
  BoolField(o, "tls_required", tls_ctx_ != nullptr);
  BoolField(o, "tls_verify", tls_ctx_ && (!opts_.tls.client_ca_pem.empty() || !opts_.tls.client_ca_file.empty()));
  Field(o, "max_connections", opts_.max_connections);
  Field(o, "ping_interval", static_cast<int64_t>(std::chrono::nanoseconds(opts_.ping_interval).count()));
  Field(o, "ping_max", opts_.max_pings_out);
  Field(o, "http_host", opts_.http_host.empty() ? std::string("127.0.0.1") : opts_.http_host);
  // The port getters return -1 when there is no monitor; the page shows 0 instead.
  Field(o, "http_port", std::max(0, http_port()));
  Field(o, "https_port", std::max(0, https_port()));
  Field(o, "auth_timeout", static_cast<int64_t>(opts_.admission_timeout.count() / 1000));
  Field(o, "max_control_line", opts_.max_control_line);
  Field(o, "max_payload", opts_.max_payload);
  Field(o, "max_pending", opts_.max_pending);
  o += ",\"tls_timeout\":";
  {
    char buf[32];
    // Field has only text and integer forms, so a fractional number is written by hand to keep its
    // decimals.
    std::snprintf(buf, sizeof buf, "%g", tls_ctx_ ? opts_.tls.timeout_seconds : 0.0);
    o += buf;
  }
  Field(o, "write_deadline", static_cast<int64_t>(std::chrono::nanoseconds(opts_.write_deadline).count()));
  Field(o, "start", RFC3339Nano(start_time_));
  Field(o, "now", RFC3339Nano(now));
  Field(o, "uptime", GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_time_)));
  Field(o, "cores", static_cast<int64_t>(std::thread::hardware_concurrency()));
  Field(o, "connections", s.connections);
  Field(o, "total_connections", s.total_connections);
  Field(o, "routes", s.routes);
  Field(o, "remotes", s.remotes);
  Field(o, "leafnodes", 0);
  Field(o, "in_msgs", s.in_msgs);
  Field(o, "out_msgs", s.out_msgs);
  Field(o, "in_bytes", s.in_bytes);
  Field(o, "out_bytes", s.out_bytes);
  Field(o, "slow_consumers", s.slow_consumers);
  Field(o, "subscriptions", s.subscriptions);
  o += "}";
  return o;
}

// Takes strong references under clients_mu_ and builds the text after releasing it, so a long page
// does not hold up Accept or ClientClosed. Clients that have already gone are skipped.
std::string Server::ConnzJSON() const {
  std::vector<std::shared_ptr<Client>> live;
  {
    std::lock_guard lock(clients_mu_);
    live.reserve(clients_.size());
    for (auto& [cid, w] : clients_)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  // Sorted by id, so the page has a steady order whatever order the map keeps.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a->cid() < b->cid(); });
  auto now = std::chrono::system_clock::now();
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string o = "{";
  Field(o, "server_id", id_);
  Field(o, "now", RFC3339Nano(now));
  Field(o, "num_connections", static_cast<int64_t>(live.size()));
  Field(o, "total", static_cast<int64_t>(live.size()));
  Field(o, "offset", 0);
  Field(o, "limit", static_cast<int64_t>(live.size()));
  o += ",\"connections\":[";
  bool first = true;
  for (auto& c : live) {
    ConnectionInfo ci = c->Info();
    if (!first) o += ",";
    first = false;
    // The pages show who is connected, never what a client presented to
    // get in: no password, token or subject.
    std::string ip = ci.remote.substr(0, ci.remote.rfind(':'));
    // The split is at the last colon because IPv6 addresses contain colons themselves:
    // "[::1]:4222" gives "[::1]", then "::1" without brackets, and port 4222. Text without a colon
    // is shown whole, with port 0.
    if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    int64_t port = 0;
    auto colon = ci.remote.rfind(':');
    if (colon != std::string::npos) port = std::atoll(ci.remote.c_str() + colon + 1);
    o += "{";
    Field(o, "cid", static_cast<int64_t>(ci.cid));
    Field(o, "kind", "Client");
    Field(o, "type", "nats");
    Field(o, "ip", ip);
    Field(o, "port", port);
    Field(o, "start", RFC3339FromUnixNanos(ci.start_unix_ns));
    Field(o, "last_activity", RFC3339FromUnixNanos(ci.last_activity_unix_ns));
    Field(o, "uptime", GoDuration(std::chrono::nanoseconds(now_ns - ci.start_unix_ns)));
    // Not below zero, because the client may have been active after now was read above.
    Field(o, "idle", GoDuration(std::chrono::nanoseconds(std::max<int64_t>(0, now_ns - ci.last_activity_unix_ns))));
    Field(o, "pending_bytes", ci.pending_bytes);
    Field(o, "in_msgs", ci.in_msgs);
    Field(o, "out_msgs", ci.out_msgs);
    Field(o, "in_bytes", ci.in_bytes);
    Field(o, "out_bytes", ci.out_bytes);
    Field(o, "subscriptions", ci.subscriptions);
    if (!ci.name.empty()) Field(o, "name", ci.name);
    if (!ci.lang.empty()) Field(o, "lang", ci.lang);
    if (!ci.version.empty()) Field(o, "version", ci.version);
    if (!ci.tls_version.empty()) {
      Field(o, "tls_version", ci.tls_version);
      Field(o, "tls_cipher_suite", ci.tls_cipher);
    }
    if (!ci.account.empty()) Field(o, "account", ci.account);
    o += "}";
  }
  o += "]}";
  return o;
}

std::string Server::SubszJSON() const {
  // Read once, so that the rate and num_matches below use the same figure. With no matches yet the
  // rate is 0, which avoids a division by zero; 3 hits in 4 matches give 0.75.
  uint64_t matches = sublist_.matches();
  double hit = matches ? static_cast<double>(sublist_.cache_hits()) / static_cast<double>(matches) : 0;
  std::string o = "{";
  Field(o, "server_id", id_);
  Field(o, "num_subscriptions", static_cast<int64_t>(sublist_.count()));
  Field(o, "num_cache", static_cast<int64_t>(sublist_.cache_size()));
  Field(o, "num_inserts", static_cast<int64_t>(sublist_.inserts()));
  Field(o, "num_removes", static_cast<int64_t>(sublist_.removes()));
  Field(o, "num_matches", static_cast<int64_t>(matches));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", hit);
  o += ",\"cache_hit_rate\":";
  o += buf;
  o += "}";
  return o;
}

// The ids are a snapshot in map order; a client may be gone by the time its id is used, which
// CloseClients allows for by skipping unknown ids.
std::vector<uint64_t> Server::ClientIDs() const {
  std::lock_guard lock(clients_mu_);
  std::vector<uint64_t> out;
  out.reserve(clients_.size());
  for (const auto& [cid, w] : clients_) {
    if (!w.expired()) out.push_back(cid);
  }
  return out;
}

// Closes the given clients as authorization violations. The result counts the clients found, not
// those already closed, as the closing happens later on their loops. Unknown ids are ignored.
size_t Server::CloseClients(const std::vector<uint64_t>& cids) {
  std::vector<std::shared_ptr<Client>> found;
  {
    std::lock_guard lock(clients_mu_);
    for (uint64_t cid : cids) {
      auto it = clients_.find(cid);
      if (it == clients_.end()) continue;
      if (auto c = it->second.lock()) found.push_back(std::move(c));
    }
  }
  for (auto& c : found) {
    // Close is posted to the client's own loop instead of being called from this thread. The
    // captured reference keeps the client alive until the task has run.
    c->loop().Post([c] { c->Close(CloseReason::kAuthViolation, "Authorization Violation"); });
  }
  return found.size();
}

}  // namespace vesk::natsserver
