#pragma once
// The state and the orderly life of every daemon service: its name, its own
// context, a logger tagged "service", the shared connection, its
// subscriptions and a count of its running tasks.
//
//   class Core : public BaseService {
//    public:
//     Core(utils::Context root, Options o) : BaseService(NewBaseService(root, "core", o)) {}
//     utils::Error Startup() override {
//       BaseService::Startup();
//       return SubscribeAll({HandlerQueueSubscribe(dispatcher, "core")});
//     }
//     utils::Error Shutdown() override { return BaseService::Shutdown(); }
//   };
//
// Shutdown removes the subscriptions first, then waits without limit for the
// running tasks, and cancels Ctx when they are done or when the time-out
// expires, whichever comes first. Call Shutdown before destroying a service
// that has subscriptions.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/service.h"
#include "services/tasks.h"
#include "utils/context.h"

namespace vesk {
class CoreEvent;
}

namespace vesk::services {

// What a service passes to the BaseService it derives from.
struct BaseServiceParams {
  utils::Context root;
  std::string name;
  Options opts;
};
inline BaseServiceParams NewBaseService(utils::Context root, std::string name, Options opts) {
  return BaseServiceParams{std::move(root), std::move(name), std::move(opts)};
}

class BaseService : public Service {
 public:
  explicit BaseService(BaseServiceParams params);
  ~BaseService() override;
  BaseService(const BaseService&) = delete;
  BaseService& operator=(const BaseService&) = delete;

  std::string GetName() const override { return Name; }
  // Makes Ctx and watches the root context (its end shuts the service
  // down). Always succeeds.
  utils::Error Startup() override;
  // Unsubscribes, waits for the running tasks, cancels Ctx; gives the
  // error of the unsubscribing. Safe to call again.
  utils::Error Shutdown() override;
  // Shutdown, logging "shutdown failed" when it fails (for a service whose
  // own start failed after it subscribed).
  void BlindShutdown();

  // A subscription made by other means, removed by Shutdown too; its
  // subject joins the connection's served subjects.
  void AddSubscription(std::unique_ptr<busrpc::Subscription> sub);
  // The Process core events, each handed to `handle` on the subscription's
  // thread with no pending limit: a handler that reads the database or
  // calls a service must not make the library drop the events behind it.
  // Removed by Shutdown too.
  utils::Error SubscribeProcessEvents(std::function<void(const vesk::CoreEvent&)> handle);
  // The handler's subject (asked now) in the queue group, with a callback
  // that counts each call as a running task. Subscribes nothing.
  SubscriptionDef HandlerQueueSubscribe(std::shared_ptr<RPCHandler> handler, std::string queue);
  // Subscribes in order; stops at the first failure, keeping those made
  // so far for Shutdown to remove. The subjects join the connection's
  // served subjects, and a request whose reply subject falls under one of
  // them is dropped with a warning before its handler runs.
  utils::Error SubscribeAll(const std::vector<SubscriptionDef>& defs);
  // Removes every subscription; gives the last failure.
  utils::Error UnsubscribeAll();

  void TaskAdd() { Tasks.Add(); }
  void TaskDone() { Tasks.Done(); }
  // The last step of a counted background task: logs the exception that
  // ended it, if any ("caught panic in Tasks.Done()" with "stack" and
  // "error"), and counts the task finished.
  void SafeTaskDone(std::exception_ptr ep = nullptr);
  // Counts a background task and runs it on a thread of its own, ended
  // with SafeTaskDone; the thread is joined by Shutdown.
  void Go(std::string thread_name, std::function<void()> body);

  const std::string Name;
  // The service context; cancelled by Shutdown. Live only after Startup.
  utils::Context Ctx;
  const logger::BaseLogger Log;
  const std::shared_ptr<busrpc::NatsConn> Conn;
  TaskCounter Tasks;

  std::chrono::nanoseconds ShutdownTimeout() const { return shutdown_timeout_; }
  size_t SubscriptionCount() const;

 private:
  void JoinThreads();
  busrpc::MsgHandler RefusingReflectedRequests(busrpc::MsgHandler handler);

  utils::Context root_ctx_;
  std::function<void()> stop_;
  std::chrono::nanoseconds shutdown_timeout_;
  uint64_t root_watch_ = 0;
  bool watching_ = false;

  std::recursive_mutex shutdown_mu_;  // one Shutdown at a time
  mutable std::mutex mu_;             // subs_, retired_, threads_, emergency_, closing_
  std::vector<std::unique_ptr<busrpc::Subscription>> subs_;
  // Removed subscriptions, destroyed once the tasks are done (destroying
  // one waits for its running callback).
  std::vector<std::unique_ptr<busrpc::Subscription>> retired_;
  std::vector<std::thread> threads_;
  std::thread emergency_;
  bool closing_ = false;  // set by the destructor
};

}  // namespace vesk::services
