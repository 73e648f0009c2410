#pragma once
// A local HTTP endpoint on 127.0.0.1 for the webhook tests: every request
// is answered by a script and recorded, with its arrival time, in order.
//
//   Endpoint ep([](const Post& p, size_t i) { return Answer{i == 0 ? 503 : 204}; });
//   ... url = ep.URL("/hook") ...
//   ep.WaitForPosts(2, 10s);
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::http::testing {

struct Post {
  std::string method;
  std::string target;
  // Names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// An ActorProcessingState answer in the bus's JSON form.
Answer StateAnswer(const std::string& status_name);

class Endpoint {
 public:
  // The script gets each request and its index among all requests.
  using Script = std::function<Answer(const Post& post, size_t index)>;

  explicit Endpoint(Script script);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" followed by the path.
  std::string URL(const std::string& path) const;
  void SetScript(Script script);

  std::vector<Post> Posts() const;
  size_t Count() const;
  // True once n requests arrived within the limit.
  bool WaitForPosts(size_t n, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http::testing
