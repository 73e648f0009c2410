#pragma once
// The error-capture service reports every process that fails to Sentry:
// on each Process core event with status ERROR it exports the process
// through the daemon's Process control service and captures one event at
// level "error", named after the pipeline (or the emitter) and the error,
// tagged with the emitter, the failing actor and the pipeline, and with
// the whole export in its extra values.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api/uuid.h"
#include "services/base_service.h"

namespace vesk {
class CoreEvent;
}
namespace vesk::sentry {
class Hub;
}

namespace vesk::sentrycapture {

struct Options {
  services::Options Common;
  std::shared_ptr<const sentry::Hub> Hub;
};

// What the export tells of one failed process, once read.
struct Report {
  std::string message;
  std::map<std::string, std::string> tags;
  nlohmann::json extra = nlohmann::json::object();
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);

  // Subscribes to the Process core events; every daemon gets every event.
  utils::Error Startup() override;

  // Reports the process when the event says it failed. Never raises: a
  // failure is logged and only this report is lost.
  void handleCoreEventsProcess(const vesk::CoreEvent& ev);

  // The report of an export (a JSON array of one process object); nothing
  // when it cannot be read, which is logged.
  std::optional<Report> readExport(const std::string& exported);

  // The actor's name, reloading the list once when it is not known; the
  // identifier's text when no listing has it.
  std::string getActorName(const api::UUID& id);
  void refreshActorNames();

 private:
  Options o;
  // Only touched on the subscription's delivery thread.
  std::map<api::UUID, std::string> actorNames;
};

inline std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

// The value at the path of keys through nested objects; null when a key is
// missing or a value on the way is not an object.
const nlohmann::json* extractVar(const nlohmann::json& value, std::initializer_list<const char*> path);

}  // namespace vesk::sentrycapture
