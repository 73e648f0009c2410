#pragma once
// The error reporter as the programs hold it: a client (may be absent, then
// nothing is reported) and the scope whose tags every event carries.
#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sentry/client.h"
#include "sentry/event.h"

namespace vesk::sentry {

struct Scope {
  std::map<std::string, std::string> tags{};
};

// Immutable once made, so every thread may capture through it.
class Hub {
 public:
  Hub(std::shared_ptr<Client> client, Scope scope) : client_(std::move(client)), scope_(std::move(scope)) {}

  const std::shared_ptr<Client>& client() const { return client_; }
  const Scope& scope() const { return scope_; }

  // Adds the scope's tags the event does not set itself and queues it;
  // the event's identifier, or empty when there is no client or it was
  // dropped. Never blocks.
  std::string CaptureEvent(Event e) const;
  // The same with an event made only when the client has room for it.
  std::string CaptureEvent(const std::function<std::optional<Event>()>& make) const;
  // Waits at most timeout for the queued events; true when none is left
  // (and always without a client).
  bool Flush(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Client> client_;
  Scope scope_;
};

}  // namespace vesk::sentry
