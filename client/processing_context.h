#pragma once
// One job of an actor: the Process request as the actor's code sees it.
// It reads its named inputs (the head of each input envelope came with the
// request, the rest is fetched from the envelope storage), sends envelopes
// on its outputs, forwards inputs, closes outputs, and ends the job. A job
// is ended in the reply (the pushed state) while the request is open, or,
// once detached, later through the processing-end delivery; a detached
// context outlives the request, so it is always held by shared_ptr.
//
//   Error Process(std::shared_ptr<ActorProcessingContext> ctx) {
//     auto env = ctx->GetEnvelope("default");
//     ...
//     return ctx->Send("default", out);   // SUCCESS when the handler returns
//   }
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/envelope/envelope.h"
#include "client/envelope_receiver.h"
#include "client/envelope_sender.h"
#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client {

class Actor;

// "No such input": no input of the request bears that name.
extern const vesk::utils::Error ErrNoSuchInput;

class ActorProcessingContext : public std::enable_shared_from_this<ActorProcessingContext> {
 public:
  using Status = vesk::ActorProcessingState_Status;
  using Input = vesk::ActorProcessRequest::Input;
  // Publishes one state on the open request.
  using PushFunc = std::function<void(const vesk::ActorProcessingState&)>;
  // Ends a job through the Director (with persistence and retry).
  using ProcessingEndFunc = std::function<vesk::utils::Error(
      const vesk::ProcessingContext&, Status, const std::vector<vesk::LogMessage>&)>;
  // Receives an envelope from its head and position (Client::ReceiveEnvelope).
  using ReceiveFunc = std::function<vesk::utils::Result<ReceptionPtr>(
      const vesk::utils::Context& ctx, const std::string& clientKind, const std::string& clientID, FragmentPtr head,
      const vesk::EnvelopePosition* position, const api::UUID& envelopeID)>;
  // Closes an output of the job (Actor::CloseOutput).
  using CloseOutputFunc =
      std::function<vesk::utils::Error(const vesk::ProcessingContext&, const std::string& output)>;
  // Sends one fragment on an output of the job (Actor::SendEnvelope, which
  // refuses consumers).
  using SendFragmentFunc = std::function<SendResult(const vesk::utils::Context& ctx, const vesk::ProcessingContext&,
                                                    const std::string& output, FragmentPtr fragment)>;

  // What the context does on the bus; an empty one fails with "not connected".
  struct Operations {
    ReceiveFunc receiveEnvelope;
    CloseOutputFunc closeOutput;
    SendFragmentFunc sendFragment;
    ProcessingEndFunc processingEnd;
  };
  // The operations of the actor and its client (held weakly: a context kept
  // after its client went away fails with "not connected").
  static Operations ActorOperations(const std::shared_ptr<client::Actor>& actor);

  // The current state starts as RUNNING with the request's context. ctx is
  // the request's: the job's own context ends with it while the request is
  // open, and no longer once the job is detached.
  ActorProcessingContext(vesk::ActorProcessRequest request, const vesk::utils::Context& ctx,
                         std::shared_ptr<client::Actor> actor, logger::Logger log, PushFunc send, Operations ops);
  // The actor's operations, with that processing end.
  ActorProcessingContext(vesk::ActorProcessRequest request, const vesk::utils::Context& ctx,
                         std::shared_ptr<client::Actor> actor, logger::Logger log, PushFunc send,
                         ProcessingEndFunc processing_end);
  ~ActorProcessingContext();
  ActorProcessingContext(const ActorProcessingContext&) = delete;
  ActorProcessingContext& operator=(const ActorProcessingContext&) = delete;

  const vesk::ActorProcessRequest Request;
  // The job's context: cancelled when the daemon abandons the streamed
  // call before the job detached.
  const vesk::utils::Context Context;
  const std::shared_ptr<client::Actor> Actor;
  const logger::Logger Log;

  // ---- Inputs
  // The first input with exactly that name; none when no input bears it.
  const Input* GetInput(const std::string& name) const;
  // The rebuilder of the input's envelope, filled in the background with
  // the fragments after its head.
  vesk::utils::Result<ReceptionPtr> GetEnvelopeBuilder(const std::string& name);
  // The input's envelope, readable message by message while it arrives.
  vesk::utils::Result<envelope::EnvelopePtr> GetEnvelope(const std::string& name);
  // A receiver over the input's rebuilder, under the input's name.
  vesk::utils::Result<EnvelopeReceiverPtr> ReadEnvelope(const std::string& name);
  // The whole input envelope as one fragment, once it arrived within timeout.
  vesk::utils::Result<std::shared_ptr<vesk::Envelope>> CompleteEnvelope(const std::string& name,
                                                                        std::chrono::nanoseconds timeout);

  // ---- Outputs
  // Sends the envelope in fragments of at most 768000 bytes, with a
  // keep-alive every 10 s; none only when the broker accepted it whole.
  vesk::utils::Error Send(const std::string& output, const envelope::EnvelopePtr& env);
  vesk::utils::Error CloseOutput(const std::string& output);
  // One fragment with only the envelope's ID and the last flag: the broker
  // passes that stored envelope on.
  vesk::utils::Error ForwardEnvelope(const std::string& output, const api::UUID& envelopeID);
  vesk::utils::Error ForwardInput(const std::string& input, const std::string& output);

  // ---- Ending the job
  bool IsDone() const;
  bool IsDetached() const;
  // The job is no longer ended by the handler's return; Done, Error or End
  // must follow, from any thread. Call before the handler returns.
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
  // The job's context and its cancel function.
  struct JobContext {
    vesk::utils::Context ctx;
    vesk::utils::Context::CancelFunc cancel;
  };
  static JobContext NewJobContext();
  ActorProcessingContext(vesk::ActorProcessRequest request, const vesk::utils::Context& ctx, JobContext job,
                         std::shared_ptr<client::Actor> actor, logger::Logger log, PushFunc send, Operations ops);

  // Records the end; pushes it while attached, else delivers it.
  void Finish(Status status, bool set_messages, std::vector<vesk::LogMessage> state_messages,
              std::vector<vesk::LogMessage> end_messages);
  vesk::utils::Result<const Input*> input(const std::string& name) const;
  std::string actorID() const;

  PushFunc send_;
  Operations ops_;
  vesk::utils::Context::CancelFunc cancel_;
  vesk::utils::Context requestCtx_;
  uint64_t onRequestDone_ = 0;
  mutable std::mutex mu_;
  vesk::ActorProcessingState currentState_;
  bool detached_ = false;
  bool done_ = false;
  bool requestEnded_ = false;
};

// A LogMessage of level ERROR with the current time.
vesk::LogMessage ErrorLogMessage(const std::string& text);

}  // namespace vesk::client
