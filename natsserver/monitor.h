#pragma once
// The monitoring pages over HTTP and HTTPS, each on a port of its own:
// /varz, /connz, /subsz and /healthz. One thread serves both listeners
// with non-blocking sockets, so a client that sends its request slowly (or
// stalls in the TLS handshake) holds up nobody else; each connection has
// one deadline for its whole request and answer, and the number open at
// once is bounded.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "natsserver/tls.h"

namespace vesk::natsserver {

class Server;

class Monitor {
 public:
  // Longest time a connection may take from accept to the end of its answer.
  static constexpr std::chrono::milliseconds kRequestDeadline{5000};
  // Connections served at once; a new one beyond it ends the oldest.
  static constexpr size_t kMaxConnections = 64;

  explicit Monitor(Server& server);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // A port of 0 leaves that listener off; `https_ctx` is needed for HTTPS.
  bool Start(const std::string& host, int http_port, int https_port, SSL_CTX* https_ctx, std::string& error);
  void Stop();
  int http_port() const { return http_port_.load(); }
  int https_port() const { return https_port_.load(); }

 private:
  struct Conn;

  void Run();
  void AcceptAll(int listen_fd, bool tls);
  // Drives a connection as far as its socket allows; false when it is done.
  bool Advance(Conn& c);
  bool Handshake(Conn& c);
  bool ReadRequest(Conn& c);
  bool WriteAnswer(Conn& c);
  std::string Respond(const std::string& request);

  Server& server_;
  SSL_CTX* https_ctx_ = nullptr;
  int http_fd_ = -1;
  int https_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<int> http_port_{-1};
  std::atomic<int> https_port_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Owned by the monitor thread alone.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::chrono::milliseconds accept_backoff_{0};
};

}  // namespace vesk::natsserver
