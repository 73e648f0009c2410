#pragma once
// The PMProcess control methods, a view of the control service: the
// processes on the post-mortem list (ended with an error or with warnings)
// and the operator's open, close and comment of one of them.
#include <string>

#include "client/api/control/control.services.h"
#include "services/control/service.h"

namespace vesk::storage {
struct ProcessState;
}

namespace vesk::control {

// A post-mortem reply is sent once its list holds more than this many.
inline constexpr int kPMProcessReplyMax = 100;

class pmprocessServer final : public PMProcessServer {
 public:
  explicit pmprocessServer(Service* s) : s_(s) {}

  // NEW and OPENED processes of the level (and CLOSED ones when asked), in
  // replies of 101; the request's process IDs and returnLogs are not used.
  utils::Error Query(const utils::Context& ctx, const PMProcessQueryRequest& request,
                     const std::function<void(const PMProcessQueryReply&)>& send) override;
  // Keeps the level; sets the status and the comment (an empty one too).
  utils::Error SetStatus(const utils::Context& ctx, const PMProcessSetStatusRequest& request) override;

 private:
  Service* s_;
};

}  // namespace vesk::control
