#pragma once
// The monitoring pages over HTTP and HTTPS, each on a port of its own:
// /varz, /connz, /subsz and /healthz. One thread serves both listeners, a
// request at a time with short socket time-outs: the pages are small and
// read by the operator's tools, not by the bus's clients.
#include <atomic>
#include <string>
#include <thread>

#include "natsserver/tls.h"

namespace vesk::natsserver {

class Server;

class Monitor {
 public:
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
  void Run();
  void Serve(int fd, bool tls);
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
};

}  // namespace vesk::natsserver
