#pragma once
// How a job's row is found and saved, shared by the storages that write the
// table job (the job storage, and the process storage's node end that saves
// its job). For storage/sql only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "storage/records.h"
#include "storage/sql/db/params.h"
#include "utils/error.h"

namespace vesk::sqlstorage::detail {

// The row of the job given as $1, $2, $3 by JobSaveParams.
inline constexpr std::string_view kJobKey = "process_id = $1 AND actor_id = $2 and node_id = $3";
// What a save writes besides the detached flag ($4) and the status ($5).
// The attempt count never goes back: a writer that read the job before a
// call raised it (an end from the actor, a late save) keeps the raise.
inline constexpr std::string_view kJobSaveColumns =
    "envelope_ids = $6, firstattempt_at = $7, attempt_count = GREATEST(attempt_count, $8)";

inline std::string JobStatusText(vesk::ActorProcessingState_Status s) {
  auto t = api::MarshalText(s);
  if (!t.ok()) throw utils::Exception(t.error());
  return t.value();
}

// Envelope or process IDs as one uuid[] parameter.
inline sqldb::TextArray UUIDArray(const std::vector<api::UUID>& ids) {
  sqldb::TextArray a;
  a.items.reserve(ids.size());
  for (const auto& id : ids) a.items.emplace_back(id.String());
  return a;
}

// $1 to $8 of a save: the key, the detached flag, the status, then
// kJobSaveColumns. A first attempt never made is stored as NULL.
inline sqldb::Params JobSaveParams(const storage::JobID& id, const storage::JobState& state) {
  std::optional<utils::Time> first;
  if (!state.FirstAttempt.IsZero()) first = state.FirstAttempt.UTC();
  return {id.ProcessID,          id.Node.ActorID,  id.Node.NodeID, state.Detached, JobStatusText(state.Status),
          UUIDArray(state.EnvelopeIDs), first, static_cast<int64_t>(state.AttemptCount)};
}

}  // namespace vesk::sqlstorage::detail
