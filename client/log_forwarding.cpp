// Kept apart from the writer: it needs the client's "not connected" error,
// which the writer's own users (and tests) do not link.
#include "client/client.h"
#include "client/log_writer.h"

namespace vesk::client {

VeskLogFunc CurrentDirectorLog(std::function<std::shared_ptr<api::Client>()> current) {
  return [current = std::move(current)](const std::string& actor_id, const vesk::ActorLogRequest& req) {
    std::shared_ptr<api::Client> stubs = current ? current() : nullptr;
    if (!stubs || !stubs->Director) return ErrNotConnected;
    return stubs->Director->Log(actor_id, req);
  };
}

}  // namespace vesk::client
