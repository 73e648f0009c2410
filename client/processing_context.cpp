#include "client/processing_context.h"

#include <google/protobuf/util/time_util.h>

#include <chrono>

namespace vesk::client {

using vesk::utils::Error;

vesk::LogMessage ErrorLogMessage(const std::string& text) {
  vesk::LogMessage m;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  *m.mutable_time() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  m.set_level(vesk::ERROR);
  m.set_text(text);
  return m;
}

ActorProcessingContext::ActorProcessingContext(vesk::ActorProcessRequest request, vesk::utils::Context ctx,
                                               std::shared_ptr<client::Actor> actor, logger::Logger log,
                                               PushFunc send, ProcessingEndFunc processing_end)
    : Request(std::move(request)),
      Context(std::move(ctx)),
      Actor(std::move(actor)),
      Log(std::move(log)),
      send_(std::move(send)),
      processingEnd_(std::move(processing_end)) {
  *currentState_.mutable_context() = Request.context();
  currentState_.set_status(vesk::ActorProcessingState::RUNNING);
}

bool ActorProcessingContext::IsDone() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool ActorProcessingContext::IsDetached() const {
  std::lock_guard lk(mu_);
  return detached_;
}

void ActorProcessingContext::Detach() {
  std::lock_guard lk(mu_);
  detached_ = true;
}

void ActorProcessingContext::ActorLeaving() {
  std::lock_guard lk(mu_);
  currentState_.set_actorleaving(true);
}

void ActorProcessingContext::RequestEnded() {
  std::lock_guard lk(mu_);
  requestEnded_ = true;
}

vesk::ActorProcessingState ActorProcessingContext::CurrentState() const {
  std::lock_guard lk(mu_);
  return currentState_;
}

void ActorProcessingContext::Done() { Finish(vesk::ActorProcessingState::SUCCESS, false, {}, {}); }

void ActorProcessingContext::Error(const vesk::utils::Error& err) {
  Finish(vesk::ActorProcessingState::ERROR, true, {ErrorLogMessage(err.message())},
         {ErrorLogMessage("Error processing: " + err.message())});
}

void ActorProcessingContext::End(Status status, std::vector<vesk::LogMessage> messages) {
  auto copy = messages;
  Finish(status, true, std::move(messages), std::move(copy));
}

void ActorProcessingContext::Finish(Status status, bool set_messages, std::vector<vesk::LogMessage> state_messages,
                                    std::vector<vesk::LogMessage> end_messages) {
  vesk::ActorProcessingState state;
  bool detached;
  bool ended;
  {
    std::lock_guard lk(mu_);
    currentState_.set_status(status);
    // Done keeps the messages gathered so far; Error and End set them.
    if (set_messages) {
      currentState_.clear_messages();
      for (auto& m : state_messages) *currentState_.add_messages() = std::move(m);
    }
    done_ = true;
    detached = detached_;
    ended = requestEnded_;
    state = currentState_;
  }
  // Outside the lock: both may wait for the bus.
  if (detached) {
    if (!processingEnd_) return;
    if (auto err = processingEnd_(state.context(), status, end_messages)) {
      Log.Error().Err(err).Msg("error calling processingEnd");
    }
    return;
  }
  if (ended) {
    Log.Error().Msgf("job ended after its request was answered, without Detach(); the state is dropped: {}",
                     state.ShortDebugString());
    return;
  }
  if (send_) send_(state);
}

}  // namespace vesk::client
