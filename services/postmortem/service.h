#pragma once
// The post-mortem service gives every process that ends its post-mortem
// level and status: an ERROR, or a DONE after warnings, goes on the list as
// NEW; a clean DONE gets NOTICE and DEFAULT, which keeps it off the list.
#include <memory>

#include "services/base_service.h"

namespace vesk {
class CoreEvent;
}
namespace vesk::process {
class Manager;
}
namespace vesk::storage {
class LogStorage;
}

namespace vesk::postmortem {

struct Options {
  services::Options Common;
  std::shared_ptr<storage::LogStorage> LogStorage;
  std::shared_ptr<process::Manager> ProcessManager;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);

  // The Process core-event subscription; every daemon gets every event.
  utils::Error Startup() override;

  // Writes the state of an ended process. Never raises: a failure is
  // logged and the next event goes on.
  void handleCoreEventProcess(const vesk::CoreEvent& ev);

 private:
  Options o;
};

inline std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

}  // namespace vesk::postmortem
