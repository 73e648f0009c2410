#pragma once
// A loopback HTTP/1.1 client for tests and benchmarks: one kept-alive
// connection, opened again when the server closed it; every wait is
// bounded, so a test fails instead of hanging.
//
//   http::testing::Conn c(port);
//   auto r = c.Do({.method = "POST", .target = "/e/output", .headers = {{"Vesk-API-Key", key}}, .body = "{}"});
//   EXPECT_EQ(r.status, 200);
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Call {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;
  std::string body;
};

// Calls without designated initializers (which warn about omitted members).
inline Call Get(std::string target, Headers headers = {}) {
  return Call{"GET", std::move(target), std::move(headers), {}};
}
inline Call Send(std::string method, std::string target, std::string body, Headers headers = {}) {
  return Call{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

struct Reply {
  int status = -1;  // -1: no answer (see error)
  Headers headers;
  std::string body;
  std::string error;
  // The first value of a header (without case); empty when absent.
  std::string Header(std::string_view name) const;
};

class Conn {
 public:
  explicit Conn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(90));
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Reply Do(const Call& call);
  void Close();

 private:
  bool Open(std::string& error);
  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;  // bytes read past the last reply
};

// One call on a connection of its own.
Reply Fetch(int port, const Call& call);

}  // namespace vesk::http::testing
