#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::sentry::testing {

struct StoreOptions {
  // Off: the socket listens but nothing is ever accepted, so connections
  // wait in the backlog (an endpoint that hangs).
  bool accept = true;
  // How long each post waits before it is recorded and answered.
  std::chrono::milliseconds delay{0};
};

// A stand-in for the Sentry store endpoint on 127.0.0.1: it reads one
// request per connection, records it and answers 200 "{}".
class StoreServer {
 public:
  struct Request {
    std::string method, path;
    std::string line;         // the request line
    std::string raw_headers;  // the header lines as sent, each after "\r\n"
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  explicit StoreServer(StoreOptions options = {});
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  int port() const { return port_; }
  std::string Dsn(std::string_view key = "public", int project = 42) const;

  // While holding, the first request is recorded but left unanswered until
  // Release (or the server ends).
  void Hold();
  void Release();

  std::vector<Request> Requests();
  std::vector<Request> WaitFor(size_t n, std::chrono::milliseconds timeout);
  // The bodies received, as JSON; a body that is not an object comes back
  // as {"unreadable": body}.
  std::vector<nlohmann::json> Events();
  std::vector<nlohmann::json> WaitForEvents(size_t n, std::chrono::milliseconds timeout);

 private:
  void Loop();
  void Serve(int c);

  StoreOptions options_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, hold_ = false;
  std::vector<Request> requests_;
};

// A loopback port nothing listened on at the moment of asking: connections
// to it are refused.
int UnusedPort();

}  // namespace vesk::sentry::testing
