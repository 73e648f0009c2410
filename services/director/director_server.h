#pragma once
// The daemon's side of the Director bus service: actors end the jobs they
// were given, write into a process's log and, after reconnecting, fetch the
// jobs they took but did not end yet. The job runner calls ProcessingEnd and
// Log directly for the ends and warnings it produces itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "client/logger/logger.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::process {
class Manager;
}
namespace vesk::storage {
class EnvelopeStorage;
class JobStorage;
class LogStorage;
class ProcessStorage;
}  // namespace vesk::storage

namespace vesk::services::director {

// Only the first fragment of each input travels in a job request.
inline constexpr int64_t kFirstFragmentBudget = 102400;

struct ServerDeps {
  logger::BaseLogger Log;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  std::shared_ptr<storage::LogStorage> LogStorage;
  std::shared_ptr<storage::JobStorage> JobStorage;
  std::shared_ptr<process::Manager> ProcessManager;
};

// Returned errors reach a bus caller as CLIENT errors, raised ones
// (database failures, malformed identifiers) as SERVER errors.
class DirectorServer : public api::DirectorServer {
 public:
  explicit DirectorServer(ServerDeps deps);

  // The actor's end: an end of an ended job with its own status is
  // answered as done and changes nothing; an end of an ended job with
  // another status, or of a PENDING job never offered, is refused. The
  // node end is recorded before the job is saved ended, so that a retry
  // after a failure finds the job still open.
  utils::Error ProcessingEnd(const utils::Context& ctx, const std::string& actorID,
                             const vesk::ActorProcessingState& request) override;
  // The runner's end of the job it runs (the end in its call's reply, or a
  // failure of its own): the node end, unless the actor ended the job
  // already. The job itself is the runner's to save; but given `job` (the
  // runner's state of it, with the end's status), an end without messages
  // saves it with the node end, in one write, and sets *saved.
  utils::Error RunEnd(const utils::Context& ctx, const std::string& actorID,
                      const vesk::ActorProcessingState& request, const storage::JobState* job = nullptr,
                      bool* saved = nullptr);
  utils::Error Log(const utils::Context& ctx, const std::string& actorID,
                   const vesk::ActorLogRequest& request) override;
  utils::Error GetRunningActorRequestList(const utils::Context& ctx, const std::string& actorID,
                                          const std::function<void(const vesk::ActorProcessRequest&)>& send) override;

 private:
  // The checks both ends share before the job's own: the actor, the
  // process and the status; the job's key in *id.
  utils::Error checkEnd(const utils::Context& ctx, const std::string& actorID,
                        const vesk::ActorProcessingState& request, storage::JobID* id);
  void logEndDropped(const storage::JobID& id, vesk::ActorProcessingState_Status stored,
                     vesk::ActorProcessingState_Status end);
  void logMessages(const utils::Context& ctx, const storage::JobID& id, const vesk::ActorProcessingState& request);
  // Raises when the node end could not be recorded.
  void endNode(const utils::Context& ctx, const storage::JobID& id, vesk::ActorProcessingState_Status status);

  ServerDeps deps_;
};

// Whether one of a job's input envelopes was given up: cut by an attempt
// of its producer's job that a later attempt replaced with another. The
// job then runs again on the new one instead of failing on the cut one.
bool InputGivenUp(const utils::Context& ctx, storage::ProcessStorage& processes, const api::UUID& processID,
                  const std::vector<api::UUID>& envelopeIDs);

// The inputs of a job's node as a job request carries them: each input's
// name, the first fragment of its envelope (at most kFirstFragmentBudget
// bytes) and the position after it; of an input given two envelopes, the
// one given up for a later attempt's is left out. `envelope_ids` gets the
// input envelope UUIDs in input order. A read failure is logged as "could not read
// envelope" with "envelope-id" on `log` and returned as
// "could not read envelope <uuid>: <failure>". `known`, when given, is the
// node's inputs as GetInputs gives them, read just before; else they are
// read here.
utils::Result<std::vector<vesk::ActorProcessRequest_Input>> LoadInputs(
    const utils::Context& ctx, storage::ProcessStorage& processes, storage::EnvelopeStorage& envelopes,
    const storage::JobID& job, const logger::BaseLogger& log, std::vector<api::UUID>* envelope_ids = nullptr,
    const std::vector<storage::ProcessNodeInput>* known = nullptr);

}  // namespace vesk::services::director
