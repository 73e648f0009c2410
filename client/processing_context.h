#pragma once
// One job of an actor: the Process request as the actor's code sees it,
// and the ways to end the job. A job is ended in the reply (the pushed
// state) while the request is open, or, once detached, later through the
// processing-end delivery; a detached context outlives the request, so it
// is always held by shared_ptr.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client {

class Actor;

class ActorProcessingContext : public std::enable_shared_from_this<ActorProcessingContext> {
 public:
  using Status = vesk::ActorProcessingState_Status;
  // Publishes one state on the open request.
  using PushFunc = std::function<void(const vesk::ActorProcessingState&)>;
  // Ends a job through the Director (with persistence and retry).
  using ProcessingEndFunc = std::function<vesk::utils::Error(
      const vesk::ProcessingContext&, Status, const std::vector<vesk::LogMessage>&)>;

  // The current state starts as RUNNING with the request's context.
  ActorProcessingContext(vesk::ActorProcessRequest request, vesk::utils::Context ctx,
                         std::shared_ptr<client::Actor> actor, logger::Logger log, PushFunc send,
                         ProcessingEndFunc processing_end);

  const vesk::ActorProcessRequest Request;
  // Cancelled when the daemon abandons the streamed call.
  const vesk::utils::Context Context;
  const std::shared_ptr<client::Actor> Actor;
  const logger::Logger Log;

  bool IsDone() const;
  bool IsDetached() const;
  // The job is no longer ended by the handler's return; Done, Error or End
  // must follow, from any thread.
  void Detach();
  void ActorLeaving();
  void Done();
  void Error(const vesk::utils::Error& err);
  void End(Status status, std::vector<vesk::LogMessage> messages);
  // A copy of the state that was (or will be) reported.
  vesk::ActorProcessingState CurrentState() const;
  // Called once the request was answered: a state can no longer be pushed
  // (an attached context ended later is logged and dropped).
  void RequestEnded();

 private:
  // Records the end; pushes it while attached, else delivers it.
  void Finish(Status status, bool set_messages, std::vector<vesk::LogMessage> state_messages,
              std::vector<vesk::LogMessage> end_messages);

  PushFunc send_;
  ProcessingEndFunc processingEnd_;
  mutable std::mutex mu_;
  vesk::ActorProcessingState currentState_;
  bool detached_ = false;
  bool done_ = false;
  bool requestEnded_ = false;
};

// A LogMessage of level ERROR with the current time.
vesk::LogMessage ErrorLogMessage(const std::string& text);

}  // namespace vesk::client
