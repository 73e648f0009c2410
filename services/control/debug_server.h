#pragma once
// The Debug control method, a view of the control service: Info writes one
// debug information entry into the reply stream.
#include "client/api/control/control.services.h"
#include "services/control/service.h"

namespace vesk::control {

class debugServer final : public DebugServer {
 public:
  explicit debugServer(Service* s) : s_(s) {}

  // Runs the entry named by the request (none: an empty stream); counted
  // as a running task, so that the service's shut-down waits for it.
  utils::Error Info(const utils::Context& ctx, const DebugInfoRequest& request,
                    const std::function<void(const OctetStreamList&)>& send) override;

 private:
  Service* s_;
};

}  // namespace vesk::control
