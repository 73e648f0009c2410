#pragma once
// The service framework of the daemon: every bus and control service is a
// class derived from BaseService, used through the Service interface, and
// started and stopped in order by a Manager.
#include <chrono>
#include <memory>
#include <string>

#include "client/api/busrpc/conn.h"
#include "client/logger/logger.h"
#include "utils/error.h"

namespace vesk::services {

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string GetName() const = 0;
  virtual utils::Error Shutdown() = 0;
  virtual utils::Error Startup() = 0;
};

// A request dispatcher of the remote-procedure layer serving one subject.
class RPCHandler {
 public:
  virtual ~RPCHandler() = default;
  virtual void Handler(busrpc::Msg msg) = 0;
  // The subject listened to (wildcards allowed).
  virtual std::string Subject() const = 0;
};

// One subscription still to be made.
struct SubscriptionDef {
  std::string Subject;
  // Every daemon subscribing the subject in this group shares its messages.
  std::string Queue;
  busrpc::MsgHandler Handler;
};

struct Options {
  // The daemon's one connection, shared by all services; its owner closes
  // it after the services stopped, a service never does.
  std::shared_ptr<busrpc::NatsConn> Conn;
  logger::BaseLogger Logger;
  // How long Shutdown lets running tasks go on before the service context
  // is cancelled; zero stands for 5 seconds.
  std::chrono::nanoseconds ShutdownTimeout{0};
};

inline constexpr std::chrono::seconds kDefaultShutdownTimeout{5};

}  // namespace vesk::services
