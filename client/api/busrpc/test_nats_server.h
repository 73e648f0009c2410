#pragma once
// A real NATS server for tests, on a free loopback port. Which server runs
// is switchable: by default the embedded server of natsserver/, in this
// process; VESK_TEST_NATS=system starts the system's nats-server program;
// VESK_TEST_NATS=url:<nats-url> uses a server that is already running.
// Restricting() is always an embedded server: it admits the users given to
// Restrict under their subject allow lists, as the daemon admits accounts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "natsserver/admission.h"
#include "natsserver/server.h"

namespace vesk::busrpc::testing {

// Admits a user given to Restrict under its allow lists, every other client
// without restriction.
class RestrictingAdmission : public natsserver::Admission {
 public:
  void Restrict(const std::string& user, natsserver::Permissions p) {
    std::lock_guard lk(mu_);
    users_[user] = std::move(p);
  }
  natsserver::AdmissionDecision Check(const natsserver::AdmissionRequest& r) override {
    std::lock_guard lk(mu_);
    auto it = users_.find(r.user);
    if (it == users_.end()) return natsserver::AdmissionDecision::Unrestricted();
    return natsserver::AdmissionDecision::Account(r.user, it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::string, natsserver::Permissions> users_;
};

class TestNatsServer {
 public:
  // One server per test program, started on first use.
  static TestNatsServer& Shared() {
    static TestNatsServer server;
    return server;
  }
  static TestNatsServer& Restricting() {
    static TestNatsServer server(std::make_shared<RestrictingAdmission>());
    return server;
  }
  // The admission of Restricting(), null for Shared().
  RestrictingAdmission* Admission() const { return admission_.get(); }

  const std::string& Url() const { return url_; }
  // The embedded server, when that is the one running.
  natsserver::Server* Embedded() const { return embedded_.get(); }

  ~TestNatsServer() {
    if (embedded_) embedded_->Shutdown();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  explicit TestNatsServer(std::shared_ptr<RestrictingAdmission> admission = nullptr)
      : admission_(std::move(admission)) {
    const char* mode = std::getenv("VESK_TEST_NATS");
    std::string m = mode && !admission_ ? mode : "embedded";
    if (m.rfind("url:", 0) == 0) {
      url_ = m.substr(4);
      return;
    }
    if (m == "embedded") {
      natsserver::Options o;
      o.host = "127.0.0.1";
      o.port = 0;
      o.admission = admission_;
      std::string err;
      embedded_ = natsserver::Server::Create(o, &err);
      if (!embedded_) throw std::runtime_error("embedded server: " + err);
      if (!embedded_->Start() || !embedded_->ReadyForConnections(std::chrono::seconds(10))) {
        throw std::runtime_error("embedded server did not start: " + embedded_->start_error());
      }
      url_ = embedded_->ClientURL();
      return;
    }
    int port = FreePort();
    std::string port_s = std::to_string(port);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execl("/usr/sbin/nats-server", "nats-server", "-a", "127.0.0.1", "-p", port_s.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    url_ = "nats://127.0.0.1:" + port_s;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!CanConnect(port)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("nats-server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }

  static bool CanConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::shared_ptr<RestrictingAdmission> admission_;
  std::unique_ptr<natsserver::Server> embedded_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace vesk::busrpc::testing
