#pragma once
// A database host that hangs: a loopback TCP listener that accepts every
// connection and never answers, for the tests of what waits on a server.
//
//   testutils::SilentListener hang;
//   std::string dsn = "host=127.0.0.1 port=" + std::to_string(hang.port());
//   ... start the attempt ...
//   ASSERT_TRUE(hang.WaitAccepted(1, std::chrono::seconds(30)));
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::testutils {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // True once n connections were accepted, false after the timeout.
  bool WaitAccepted(int n, std::chrono::milliseconds timeout);

 private:
  void Loop();

  int fd_ = -1, port_ = 0, wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> accepted_;  // held open, never read
};

}  // namespace vesk::testutils
