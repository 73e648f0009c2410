#pragma once
// One envelope put into the bus by an emitter, followed to the end of the
// process it triggered: a task of its own sends the envelope in fragments
// on the emitter's output ("default", or "request" for a request);
// WaitCompletion waits for the process to end DONE or ERROR, and
// GetResponse fetches the response envelope the pipeline attached to it.
// A message still being written is sent as it comes; its writer waits
// while envelope::SenderIntakeBound bytes of it are unsent.
//
//   auto em = actor->Emit(ctx, env);           // accepted by the broker
//   if (!em.ok()) ...;
//   if (auto err = (*em)->WaitCompletion()) ...;   // ErrProcessFailed on ERROR
//   (*em)->Close();
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/api/vesk.pb.h"
#include "client/envelope/envelope.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::client {

class Actor;

// The failure of a process that ended ERROR: its text is "Process failed: "
// followed by the texts of the process's error messages joined by "; ".
// err.As<ErrProcessFailed>() gives the messages back.
struct ErrProcessFailed : vesk::utils::ErrorNode {
  std::string msg;
  std::vector<vesk::LogMessage> errors;
};
vesk::utils::Error NewErrProcessFailed(std::vector<vesk::LogMessage> errors);

class Emission {
 public:
  // Closes the emission when its send still runs; an emission whose send
  // ended keeps its context, so that a response still arriving goes on.
  ~Emission();
  Emission(const Emission&) = delete;
  Emission& operator=(const Emission&) = delete;

  // The send result, once: on the first call waits for the sending task or
  // for the end of the emission's context (the envelope then fails with
  // the context's error, which is the result). Later calls return the same
  // ready value at once.
  std::shared_future<vesk::utils::Error> Done();
  // The send result (Done's value).
  vesk::utils::Error Wait();
  // Waits for the end of the process the envelope triggered: none when it
  // ended DONE, an ErrProcessFailed when it ended ERROR, the context's
  // error when the emission's context ended first, or the failure of the
  // subscription or of the state request. A process that ended before the
  // call is found by the state request. After a reconnection of the client
  // (or a state request lost with the daemon) the state is asked again.
  vesk::utils::Error WaitCompletion();
  // The response envelope of the ended process, still arriving in the
  // background: "Process is not terminated" before WaitCompletion saw the
  // end, "Process has no response attached" when there is none.
  vesk::utils::Result<envelope::EnvelopePtr> GetResponse();
  // Cancels the emission (a send still running stops, and a wait) and
  // waits for its sending task.
  void Close();

  const std::string& Output() const { return output_; }
  const envelope::EnvelopePtr& Envelope() const { return envelope_; }
  // The state that ended the process, once WaitCompletion saw it.
  std::optional<vesk::EmitterEnvelopeState> FinalState() const;

 private:
  friend std::shared_ptr<Emission> NewEmission(const vesk::utils::Context& ctx, std::shared_ptr<Actor> actor,
                                               envelope::EnvelopePtr env, bool request);
  Emission() = default;
  struct SendState;

  vesk::utils::Context ctx_;
  vesk::utils::Context::CancelFunc cancel_;
  std::shared_ptr<Actor> actor_;
  envelope::EnvelopePtr envelope_;
  std::string output_;
  std::shared_ptr<SendState> send_;
  std::mutex threadMu_;
  std::thread sender_;
  mutable std::mutex mu_;  // finalState_
  std::optional<vesk::EmitterEnvelopeState> finalState_;
  std::mutex doneMu_;  // done_, held while Done waits
  std::optional<std::shared_future<vesk::utils::Error>> done_;
};
using EmissionPtr = std::shared_ptr<Emission>;

// A started emission of env by actor on "request" (request) or "default";
// its context is a child of ctx.
EmissionPtr NewEmission(const vesk::utils::Context& ctx, std::shared_ptr<Actor> actor, envelope::EnvelopePtr env,
                        bool request);

}  // namespace vesk::client
