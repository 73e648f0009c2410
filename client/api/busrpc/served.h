#pragma once
// The subjects a connection subscribed to for serving requests. An answer
// published on one of them would reach the server itself as a request of
// its own, sent with the server's rights: a request that names such a
// subject as its reply is not served, and no answer goes out on one.
#include <atomic>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::busrpc {

// Whether a message on the literal `subject` reaches a subscription on
// `pattern`: "*" stands for one token, a final ">" for one or more.
bool SubjectMatches(std::string_view pattern, std::string_view subject);

// Safe for use from any thread; checks are cheap while nothing is served.
class ServedSubjects {
 public:
  // Kept for the connection's life: a subject served once stays closed to
  // answers even after its subscription ends (another server may serve it).
  void Add(std::string_view subject);
  // The first served subject that `subject` falls under; empty for none.
  std::string Match(std::string_view subject) const;

 private:
  std::atomic<bool> any_{false};
  mutable std::shared_mutex mu_;
  std::vector<std::string> subjects_;
};

}  // namespace vesk::busrpc
