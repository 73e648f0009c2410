#pragma once
// Starts the daemon's services in order and stops those that started in
// the reverse order. Used from one thread (start-up and shut-down).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/service.h"

namespace vesk::services {

class Manager {
 public:
  explicit Manager(logger::BaseLogger log) : Log(std::move(log)) {}

  void Add(std::shared_ptr<Service> s) { services.push_back(std::move(s)); }
  // Starts each service in list order; at the first failure gives "could
  // not start service <name>: <error>" and starts nothing more (the ones
  // already started stay running for Shutdown to stop).
  utils::Error Startup();
  // Stops the running services, latest started first; a failure is logged
  // and the others still stop; gives the failure of the earliest-started
  // service that failed.
  utils::Error Shutdown();
  const std::vector<std::shared_ptr<Service>>& Running() const { return running; }

  std::vector<std::shared_ptr<Service>> services;  // start order
  logger::BaseLogger Log;
  // For tests: called with each service's name before it starts.
  std::function<void(const std::string& name)> BeforeStart;

 private:
  std::vector<std::shared_ptr<Service>> running;  // latest started first
};

}  // namespace vesk::services
