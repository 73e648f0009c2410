#pragma once
// The process-state service tells an emitter what became of its envelopes:
// at every status change of a process it publishes the emitter's envelope
// state on "vesk.default.processstate.envelopestates.<emitter>.<envelope>"
// (protobuf, then the same subject + ".json"), and it answers
// GetEnvelopeState, AckResult and List for the emitters.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/api/uuid.h"
#include "services/base_service.h"

namespace vesk {
class CoreEvent;
class EmitterEnvelopeState;
class EmitterEnvelopeStateList;
class GetEnvelopeStateRequest;
class AckResultRequest;
class ProcessFilter;
namespace api {
class Client;
class ProcessStateHandler;
}
}  // namespace vesk
namespace vesk::process {
class Manager;
}
namespace vesk::storage {
class ActorStorage;
class EnvelopeStorage;
class LogStorage;
struct ReadEnvelopeResult;
}  // namespace vesk::storage

namespace vesk::processstate {

class TriggerReads;

// Read budgets of the first fragment of the trigger and response envelopes.
inline constexpr int64_t kSmallRead = 102400;
inline constexpr int64_t kLargeRead = 524288;
// A List batch is pushed at this many states, or earlier when the next
// state would take its encoded size past kListBatchBytes (a NATS message
// holds at most 1 MB).
inline constexpr size_t kListBatchSize = 200;
inline constexpr size_t kListBatchBytes = 524288;

// The largest encoded state published or answered. A NATS message holds
// at most 1 MiB, and the JSON form writes bytes in base64, a third longer.
inline constexpr size_t kMaxStateBytes = 700 * 1024;

// Leaves out of `state` what would take it past kMaxStateBytes: the
// response's first fragment, then the trigger's (each keeps a start
// position, so the reader gets the envelope through Retrieve), then the
// last error messages. The status always stays.
void FitState(vesk::EmitterEnvelopeState& state);

// The response envelope named by the `state` text of a Process event (the
// state the core computed); none when the event carries no state.
std::optional<api::UUID> ResponseIn(const std::string& stateText);

struct Options {
  services::Options Common;
  std::shared_ptr<storage::LogStorage> LogStorage;
  // Also the way to the process storage.
  std::shared_ptr<process::Manager> ProcessManager;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);
  ~Service() override;

  // The ProcessState handler (protobuf then json), the Process core-event
  // subscription, then the request subscription.
  utils::Error Startup() override;

  // The publication of one Process core event. Never raises: what fails
  // is logged and left out of the state.
  void handleCoreEventsProcess(const vesk::CoreEvent& ev);

  utils::Result<vesk::EmitterEnvelopeState> GetEnvelopeState(const utils::Context& ctx, const std::string& emitterID,
                                                              const vesk::GetEnvelopeStateRequest& request);
  utils::Error AckResult(const utils::Context& ctx, const std::string& emitterID,
                         const vesk::AckResultRequest& request);
  // Ends with the request context's error when that context ends first.
  utils::Error List(const utils::Context& ctx, const std::string& emitterID, const vesk::ProcessFilter& filter,
                    const std::function<void(const vesk::EmitterEnvelopeStateList&)>& push);

 private:
  void publish(const vesk::CoreEvent& ev);
  utils::Error list(const utils::Context& ctx, const vesk::ProcessFilter& own,
                    const std::function<void(const vesk::EmitterEnvelopeStateList&)>& push);
  // The parts of a state, as the table of each operation asks for them.
  // Read failures are logged; database failures are raised.
  void setTrigger(vesk::EmitterEnvelopeState& state, const api::UUID& processID, const api::UUID& envelopeID,
                  const storage::ReadEnvelopeResult& r);
  void setResponse(const utils::Context& ctx, vesk::EmitterEnvelopeState& state, const api::UUID& processID,
                   const api::UUID& envelopeID, int64_t budget);
  void addErrors(const utils::Context& ctx, vesk::EmitterEnvelopeState& state, const api::UUID& processID);

  Options o;
  std::unique_ptr<api::Client> api;
  std::shared_ptr<api::ProcessStateHandler> processState;
  // The small reads of trigger envelopes, made again for every state of a
  // process.
  std::unique_ptr<TriggerReads> triggers;
};

inline std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

}  // namespace vesk::processstate
