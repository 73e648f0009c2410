/*
 * Both functions scan the process log linearly: OutputsGiven folds the receptions of one actor and
 * output into one record per envelope, and SupersededByLaterAttempt compares those records by
 * attempt number.
 */
#include "process/attempts.h"

#include <algorithm>

namespace vesk::process {

std::vector<OutputGiven> OutputsGiven(const std::vector<storage::ProcessLogEntry>& entries, const api::UUID& actor,
                                      const storage::NodeOutputRef& source) {
  std::vector<OutputGiven> out;
  for (const auto& e : entries) {
    if (!e.Reception) continue;
    const storage::Reception& r = *e.Reception;
    if (r.SourceActor != actor || r.SourceOutputRef != source) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const OutputGiven& g) { return g.Envelope == r.EnvelopeID; });
    if (it == out.end()) it = out.insert(out.end(), OutputGiven{r.EnvelopeID, r.Attempt, false});
    // An envelope seen under several attempts keeps the lowest: 2, then 0, gives 0. Done, once
    // set, stays set whatever later entries say.
    it->Attempt = std::min(it->Attempt, r.Attempt);
    if (e.ReceptionStatus == storage::ReceptionDone) it->Done = true;
  }
  return out;
}

bool SupersededByLaterAttempt(const std::vector<storage::ProcessLogEntry>& entries, const api::UUID& envelope) {
  for (const auto& e : entries) {
    if (!e.Reception || e.Reception->EnvelopeID != envelope) continue;
    const auto given = OutputsGiven(entries, e.Reception->SourceActor, e.Reception->SourceOutputRef);
    const auto self =
        std::find_if(given.begin(), given.end(), [&](const OutputGiven& g) { return g.Envelope == envelope; });
    // The entry that chose the actor and output passes the same filter in OutputsGiven, so self is
    // always found.
    if (self->Done) return false;
    return std::any_of(given.begin(), given.end(), [&](const OutputGiven& g) {
      return g.Envelope != envelope && g.Attempt > self->Attempt;
    });
  }
  return false;
}

}  // namespace vesk::process
