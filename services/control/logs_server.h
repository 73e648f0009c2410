#pragma once
// The Logs control methods, a view of the control service: purge the log
// entries older than a time, and the log storage's statistics.
#include "client/api/control/control.services.h"
#include "services/control/service.h"

namespace vesk::control {

class logsServer final : public LogsServer {
 public:
  explicit logsServer(Service* s) : s_(s) {}

  // An absent `before` reads as the start of 1970, which deletes nothing
  // older.
  utils::Error Purge(const utils::Context& ctx, const LogsPurgeRequest& request,
                     const std::function<void(const LogsPurgeReply&)>& send) override;
  utils::Result<StorageStat> GetStorageStat(const utils::Context& ctx) override;

 private:
  Service* s_;
};

}  // namespace vesk::control
