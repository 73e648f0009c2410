#pragma once
// The embedded NATS server: created from Options, started on threads of its
// own, stopped with Shutdown. It installs no signal handlers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "natsserver/logger.h"
#include "natsserver/options.h"
#include "natsserver/stats.h"
#include "natsserver/sublist.h"
#include "natsserver/tls.h"
#include "natsserver/worker_pool.h"

namespace vesk::natsserver {

class Admission;
class Client;
class EventLoop;
class Monitor;

// Open while the server and its loops are there. An admission check that
// shut-down stopped waiting for looks at it, under its lock, before it
// touches either.
struct AdmissionGate {
  std::mutex mu;
  bool open = true;
};

// The version the server announces; semantic so that clients can compare it.
inline constexpr std::string_view kServerVersion = "2.9.0-vesk";
inline constexpr int kProtocolVersion = 1;

class Server {
 public:
  // Returns null with the reason in `error` when the options are unusable.
  static std::unique_ptr<Server> Create(const Options& options, std::string* error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Start; debug and trace lines are made only when switched on.
  void SetLogger(std::shared_ptr<Logger> logger, bool debug, bool trace);

  // Binds the listener and starts the I/O threads. Returns false (and logs
  // the reason, see start_error) when the listener cannot be opened.
  bool Start();
  // Waits until the server accepts connections, at most `timeout`; with
  // clients_wait_for_open, on the start-up port.
  bool ReadyForConnections(std::chrono::milliseconds timeout);
  // With clients_wait_for_open: starts taking clients on the client port
  // and closes the start-up port. Returns false (see start_error) when the
  // port cannot listen or the server is not running; true when open already.
  bool OpenForClients();
  // Closes clients, listener and threads. Safe before Start and twice.
  void Shutdown();

  std::string start_error() const;
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const Options& options() const { return opts_; }
  // The client port (bound, and listening once open), or -1 when there is
  // none.
  int port() const { return port_.load(); }
  // The start-up port while it is open, else -1.
  int startup_port() const { return startup_port_.load(); }
  const std::string& host() const { return opts_.host; }
  std::string ClientURL() const;  // "nats://host:port"

  Stats Varz() const;
  // The monitoring pages' bodies (JSON), also served over HTTP(S).
  std::string VarzJSON() const;
  std::string ConnzJSON() const;
  std::string SubszJSON() const;
  // Monitoring ports in use, -1 when off.
  int http_port() const;
  int https_port() const;

  // Used by the connections.
  Sublist& sublist() { return sublist_; }
  std::string InfoLine(uint64_t cid, std::string_view client_ip) const;
  // `subject` as log lines may show it.
  std::string LogSubject(std::string_view subject) const;
  bool debug() const { return debug_; }
  bool trace() const { return trace_; }
  void LogNotice(std::string_view line) const;
  void LogWarn(std::string_view line) const;
  void LogError(std::string_view line) const;
  void LogDebug(std::string_view line) const;
  void LogTrace(std::string_view line) const;

  // Null unless clients must use TLS.
  SSL_CTX* tls_context() const { return tls_ctx_.get(); }
  std::chrono::milliseconds tls_timeout() const { return tls_timeout_; }
  Admission* admission() const { return opts_.admission.get(); }
  const std::shared_ptr<Admission>& shared_admission() const { return opts_.admission; }
  const std::shared_ptr<AdmissionGate>& admission_gate() const { return admission_gate_; }
  // Queues an admission job on the pool.
  WorkerPool::SubmitResult SubmitAdmission(std::function<void()> job);

  // The connections open now, by ID (any thread).
  std::vector<uint64_t> ClientIDs() const;
  // Closes these connections, each with "-ERR 'Authorization Violation'"
  // first, on their own loops: an admission whose grounds have gone away
  // (any thread). Returns how many were open.
  size_t CloseClients(const std::vector<uint64_t>& cids);

  // Called by the loop that accepted a socket; `startup`: on the start-up
  // port.
  void Accept(int fd, std::string remote, bool startup = false);
  void ClientClosed(Client& client, bool slow_consumer);
  // One of the anonymous connections' places for a client from `ip`; false
  // when the total or that address's share is taken.
  bool TakeAnonymousPlace(const std::string& ip);

  // Any thread: the most bytes waiting for one subscriber of `subject`
  // among the connections admitted with restrictions; -1 when none of them
  // subscribes (or every one was cut off). Lets a producer in the embedding
  // program go no faster than its reader.
  int64_t PendingFor(std::string_view subject);
  void CountSlowConsumer() { slow_consumers_.fetch_add(1, std::memory_order_relaxed); }

 private:
  Server(const Options& options, SslCtxPtr tls_ctx);
  // Binds (host, port) and, when `listen`, listens; the socket into fd.
  bool Bind(int port, bool listen, int& fd, std::string& error);
  bool Listen(std::string& error);
  // The sockets not (or no longer) handed to a loop; under state_mu_ once
  // started.
  void CloseListeners();
  std::shared_ptr<Logger> logger() const;

  Options opts_;
  std::string id_;
  std::string name_;
  std::string info_prefix_;

  mutable std::mutex log_mu_;
  std::shared_ptr<Logger> logger_;
  bool debug_ = false;
  bool trace_ = false;

  SslCtxPtr tls_ctx_;
  std::chrono::milliseconds tls_timeout_{4000};
  std::unique_ptr<WorkerPool> admission_pool_;
  std::shared_ptr<AdmissionGate> admission_gate_ = std::make_shared<AdmissionGate>();
  std::unique_ptr<Monitor> monitor_;
  SslCtxPtr monitor_ctx_;
  std::chrono::system_clock::time_point start_time_{};

  // Live clients, for the connection page.
  mutable std::mutex clients_mu_;
  std::unordered_map<uint64_t, std::weak_ptr<Client>> clients_;

  Sublist sublist_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_loop_{0};
  int listen_fd_ = -1;
  std::atomic<int> port_{-1};
  // Held here, bound, until OpenForClients hands it to the first loop.
  int waiting_fd_ = -1;
  std::atomic<int> startup_port_{-1};
  bool open_ = false;

  mutable std::mutex state_mu_;
  std::condition_variable ready_cv_;
  bool started_ = false;
  bool ready_ = false;
  bool shut_down_ = false;
  std::string start_error_;

  std::atomic<uint64_t> next_cid_{0};
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> total_connections_{0};
  std::atomic<int64_t> slow_consumers_{0};

  std::mutex anonymous_mu_;
  int64_t anonymous_ = 0;
  std::unordered_map<std::string, int> anonymous_by_ip_;
};

}  // namespace vesk::natsserver
