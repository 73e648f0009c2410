#pragma once
// Actors for the tests: a worker or consumer of an account that serves
// `Process` of its ActorAgent over the account's TLS connection, as a
// client program does (its own queue group, one job at a time), with a
// behaviour the test picks and may change between calls.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "services/testing/connect.h"
#include "utils/error.h"

namespace vesk::busrpc {
class Subscription;
class RPCWorkerPool;
}  // namespace vesk::busrpc

namespace vesk::api {
class ActorAgentHandler;
}

namespace vesk::services::testing {

enum class Behaviour {
  kEcho,      // reads each input whole (Retrieve after the first fragment), emits it on "default", ends SUCCESS
  kSucceed,   // ends SUCCESS without reading (a consumer)
  kRead,      // reads each input whole as kEcho does, ends SUCCESS without emitting (a consumer)
  kDetach,    // answers RUNNING and ends the call; the test ends the job later with End
  kEndEarly,  // ends the job SUCCESS through the Director, then answers RUNNING and ends the call
  kSilent,    // never answers: the request is dropped before the handler
  kTooBusy,   // answers the error SERVERTOOBUSY with the busy reason
  kLeave,     // answers RUNNING with ActorLeaving, announces it is leaving, holds the call
  kHold,      // takes the call and holds it, with no reply, until released or cancelled
  kFail,      // ends ERROR with one ERROR message, the failure text
  kSucceedThenCut,  // answers SUCCESS, then nothing more goes out of its replies (as if its
                    // connection died): no end of the stream, no heartbeat, until Set
};

// One call the actor received and what it made of it.
struct ActorCall {
  vesk::ActorProcessRequest request;
  Behaviour behaviour;
  // Item data of the first fragment of the first input, and of the whole
  // first input as read (echo and read only).
  size_t first_bytes = 0;
  size_t read_bytes = 0;
  std::vector<std::string> items;  // of the first input, in order (echo and read only)
  api::UUID output;                // the envelope emitted (echo only)
  std::string failure;             // why the call failed, if it did
};

// How a test actor serves: calls taken at once (a client program takes
// one), and whether each call is kept for Calls (off for long runs, which
// keep only the failed calls; the counts stay).
struct ActorServing {
  size_t workers = 1;
  bool keep_calls = true;
};

class TestActor {
 public:
  // Serves Process of actor `actor` on the account's connection and
  // announces the actor ready.
  static utils::Result<std::unique_ptr<TestActor>> Start(const BusClient& bus, const api::UUID& actor,
                                                         Behaviour behaviour, ActorServing serving);
  static utils::Result<std::unique_ptr<TestActor>> Start(const BusClient& bus, const api::UUID& actor,
                                                         Behaviour behaviour) {
    return Start(bus, actor, behaviour, ActorServing{});
  }
  ~TestActor();
  TestActor(const TestActor&) = delete;
  TestActor& operator=(const TestActor&) = delete;

  // The next calls behave so; a held call is released.
  void Set(Behaviour behaviour);
  void SetBusyReason(std::string reason);
  // The message a failing call ends with.
  void SetFailure(std::string text);
  // Releases a held call (it then ends with no end reported).
  void Release();

  // Sentinel announcements for the actor.
  utils::Error Ready() const;
  utils::Error Leave() const;

  // Director calls as the actor.
  utils::Error End(const vesk::ProcessingContext& context, vesk::ActorProcessingState_Status status,
                   const std::vector<std::string>& messages = {}) const;
  utils::Result<std::vector<vesk::ActorProcessRequest>> RunningRequests() const;

  // Calls received so far (a silent actor counts the dropped ones); only
  // the failed ones when the calls are not kept.
  std::vector<ActorCall> Calls() const;
  size_t CallCount() const;
  // Waits until n calls were done with (Calls has them) / taken (a held
  // call counts as soon as it began).
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitForTaken(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  const api::UUID& ID() const { return actor_; }

  // Unsubscribes and ends the held call; the destructor does it too.
  void Stop();

 private:
  class Agent;
  TestActor() = default;

  class CutConn;
  std::shared_ptr<busrpc::NatsConn> nc_;
  std::shared_ptr<tools::CustomInboxPrefixConn> conn_;
  std::unique_ptr<api::Client> api_;
  api::UUID actor_;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<busrpc::RPCWorkerPool> pool_;
  std::unique_ptr<api::ActorAgentHandler> handler_;
  std::unique_ptr<busrpc::Subscription> sub_;
  std::function<void()> cancel_;
};

// The requests of a producer: OutputRequest of the fragment on output
// "default" (no processing context), and the emission of every fragment
// in turn through the emitter's Broker; fails at the first refused ack.
vesk::OutputRequest OutputOf(const vesk::Envelope& fragment, const std::string& output = "default");
utils::Error Emit(const api::BrokerClient& broker, const std::vector<vesk::Envelope>& fragments);

}  // namespace vesk::services::testing
