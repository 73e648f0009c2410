/*
 * Builds larger process operations out of the narrower calls of the storage: collecting export
 * records, applying log entries, recording a received fragment and ending a job's node. Each is a
 * sequence of separate calls, so their order decides what a failure midway leaves behind.
 * ApplyLogEntries is the one that holds updaters over several processes while it works. The last
 * function stands apart and only judges whether a status may follow another.
 */
#include "storage/process_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "client/api/vesk.pb.h"
#include "storage/job_storage.h"
#include "storage/wire_enums.h"

namespace vesk::storage {

std::vector<ProcessExportRecord> ProcessStorage::GetProcessesForExport(const utils::Context& ctx,
                                                                       const std::vector<api::UUID>& ids) {
  std::vector<ProcessExportRecord> out;
  for (const auto& id : ids) {
    auto p = GetProcess(ctx, id);
    // Unknown IDs are skipped, so the result can be shorter than `ids` and must not be matched to
    // it by position.
    if (!p) continue;
    ProcessExportRecord r;
    r.process = std::move(*p);
    r.state = GetState(ctx, id);
    // Until a process has ended, pmState keeps its default value.
    if (r.state.Status == vesk::Process_Status_DONE || r.state.Status == vesk::Process_Status_ERROR) {
      r.pmState = GetPostMortemState(ctx, id);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ProcessExportRecord> ProcessStorage::QueryPostMortemRecords(
    const utils::Context& ctx, vesk::LogLevel level, const std::vector<vesk::PMProcess_Status>& statuses) {
  std::vector<ProcessExportRecord> out;
  for (auto& p : QueryPostMortem(ctx, level, statuses)) {
    ProcessExportRecord r;
    r.state = GetState(ctx, p.ID);
    r.pmState = GetPostMortemState(ctx, p.ID);
    // Moved last, because both lookups above still read p.ID.
    r.process = std::move(p);
    out.push_back(std::move(r));
  }
  return out;
}

std::map<api::UUID, std::vector<ProcessLogEntry>> ProcessStorage::GetProcessLogEntriesOf(
    const utils::Context& ctx, const std::vector<api::UUID>& ids) {
  std::map<api::UUID, std::vector<ProcessLogEntry>> out;
  for (const auto& id : ids) {
    auto entries = GetProcessLogEntries(ctx, id);
    // A process without entries gets no key, so look up with find rather than at.
    if (!entries.empty()) out[id] = std::move(entries);
  }
  return out;
}

utils::Error ProcessStorage::ApplyLogEntries(const utils::Context& ctx, const std::vector<ProcessLogEntry>& entries,
                                             const ApplyEntriesFunc& apply) {
  try {
    std::vector<api::UUID> order;  // by first entry
    std::map<api::UUID, std::vector<const ProcessLogEntry*>> given;
    for (const auto& e : entries) {
      auto& list = given[e.ProcessID];
      if (list.empty()) order.push_back(e.ProcessID);
      list.push_back(&e);
    }
    std::map<api::UUID, Process> records;
    std::map<api::UUID, std::unique_ptr<StateUpdater>> updaters;
    // Every call takes its updaters in the same order. Given B, A by one caller and A, B by
    // another, both start with A, so neither holds one the other needs while waiting for its own.
    for (const auto& [id, list] : given) {  // in the order of the IDs
      auto p = GetProcess(ctx, id);
      if (!p) continue;
      records.emplace(id, std::move(*p));
      updaters.emplace(id, GetStateUpdater(ctx, id));
    }
    // Read once the other appliers of these processes wait.
    std::set<std::string> unapplied;
    // Read any earlier, the list could still name an entry that another applier marks before our
    // updater is held, and it would be applied twice.
    for (const auto& e : GetUnprocessedProcessLogEntries(ctx)) unapplied.insert(e.ID);
    std::vector<PendingEntries> pending;
    for (const auto& id : order) {
      auto u = updaters.find(id);
      if (u == updaters.end()) continue;
      PendingEntries pe;
      pe.process = records.at(id);
      auto st = u->second->Get(ctx);
      if (!st.ok()) return st.error();
      pe.state = std::move(st).value();
      // erase gives 1 the first time and 0 after. With e1, e1, e2 given and only e1 unapplied, the
      // process gets a single e1.
      for (const auto* e : given.at(id)) {
        if (unapplied.erase(e->ID)) pe.entries.push_back(*e);  // once, should it be given twice
      }
      if (!pe.entries.empty()) pending.push_back(std::move(pe));
    }
    if (pending.empty()) return {};
    // Called once for all processes; it changes the pending items in place, and the loops below
    // read back state, inError and leave.
    apply(pending);
    for (const auto& pe : pending) {
      // A process left out gets neither a new state nor marks.
      if (pe.leave) continue;
      StateUpdater& u = *updaters.at(pe.process.ID);
      if (utils::Error err = u.Set(ctx, pe.state)) return err;
      for (size_t i = 0; i < pe.entries.size(); ++i) {
        // inError holds positions in pe.entries, after filtering, not entry IDs: {1} marks the
        // second pending entry as failed.
        const bool inError = std::find(pe.inError.begin(), pe.inError.end(), i) != pe.inError.end();
        if (utils::Error err = u.MarkLogEntry(ctx, pe.entries[i].ID, inError)) return err;
      }
    }
    // Unlocking starts only when every process is written, so an error above returns before any
    // updater is unlocked.
    for (const auto& pe : pending) {
      if (pe.leave) continue;
      if (utils::Error err = updaters.at(pe.process.ID)->Unlock()) return err;
    }
    return {};
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
}

utils::Result<bool> ProcessStorage::RecordFragment(const utils::Context& ctx, const FragmentSteps& steps,
                                                   const ComputeTargetsFunc& compute) {
  const Reception& r = steps.Received;
  if (steps.Bind) SetPipeline(ctx, r.ProcessID, steps.Bind->PipelineID, steps.Bind->Source);
  if (steps.Route) {
    auto targets = GetTargets(ctx, r.ProcessID, r.SourceOutputRef, r.EnvelopeID, false, compute);
    if (!targets.ok()) return targets.error();
  }
  // The receive status comes last: if routing fails, the fragment is not recorded as received.
  // False can only come from this branch.
  if (steps.Once) return UpdateReceiveStatusOnce(ctx, r, steps.Status);
  if (auto err = UpdateReceiveStatus(ctx, r, steps.Status)) return err;
  return true;
}

utils::Result<bool> ProcessStorage::EndJobNode(const utils::Context& ctx, JobStorage& jobs, const JobID& id,
                                               const JobState& state, vesk::ActorProcessingState_Status status,
                                               vesk::ActorProcessingState_Status* stored) {
  auto found = jobs.FindState(ctx, id);
  if (!found) return utils::Error::New("no such job: " + id.String());
  if (found->Status == vesk::ActorProcessingState_Status_SUCCESS ||
      found->Status == vesk::ActorProcessingState_Status_ERROR) {
    // A finished job keeps its first outcome; the caller learns it through `stored`, which may be
    // null.
    if (stored) *stored = found->Status;
    return false;
  }
  // A node end that could not be appended is a failure of the storage, not
  // a refusal: the caller tries again.
  if (utils::Error err = ProcessNodeEnd(ctx, id.ProcessID, id.Node, status)) throw utils::Exception(err);
  // Must follow the node end. If the job were marked finished first and appending then failed, a
  // retry would stop at the check above and the node end would never be written.
  jobs.SetState(ctx, id, state);
  return true;
}

utils::Error CheckProcessStatusTransition(vesk::Process_Status current, vesk::Process_Status next) {
  bool ok = false;
  switch (current) {
    case vesk::Process_Status_NOSTATUS:
    case vesk::Process_Status_INITIAL:
    case vesk::Process_Status_RUNNING:
      // Relies on the numeric order of the enum: only forward steps pass, so RUNNING to INITIAL is
      // refused, and so is RUNNING to RUNNING.
      ok = next > current && next <= vesk::Process_Status_ERROR;
      break;
    case vesk::Process_Status_PAUSED:
      ok = next == vesk::Process_Status_RUNNING || next == vesk::Process_Status_PAUSED ||
           next == vesk::Process_Status_DONE || next == vesk::Process_Status_ERROR;
      break;
    case vesk::Process_Status_DONE:
    case vesk::Process_Status_ERROR:
      // An ended process accepts only its own status again, so repeating the final update is no
      // error.
      ok = next == current;
      break;
    default:
      break;
  }
  if (ok) return {};
  return utils::Error::New(
      fmt::format("invalid state transition: {} -> {}", detail::WireName(current), detail::WireName(next)));
}

}  // namespace vesk::storage
