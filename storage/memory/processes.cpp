/*
 * Holds processes, their states, recorded routes and a numbered log behind one mutex. Changes are
 * written under the mutex, and the handler is copied there but called once the mutex is free, so
 * it may use the storage again. GetTargets runs its compute function without the mutex for the
 * same reason. State updaters add a longer hold per process: the constructor waits for it, Set and
 * MarkLogEntry only collect, and Unlock applies everything at once, or the destructor drops it.
 * That hold works between updaters; the other methods take only the mutex.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "client/api/records.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"
#include "utils/text.h"

namespace vesk::storage::memory {

namespace {

utils::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return utils::Time::FromUnix(ts.seconds(), ts.nanos());
}

// Both ends belong to the range, and a missing end leaves that side open.
bool InRange(const utils::Time& t, const vesk::TimeRange& r) {
  if (r.has_from() && t.Before(FromTimestamp(r.from()))) return false;
  if (r.has_to() && t.After(FromTimestamp(r.to()))) return false;
  return true;
}

// An empty list matches any value, so a filter field that was left out excludes nothing.
template <class List, class T>
bool AnyOf(const List& l, const T& v) {
  return l.empty() || std::find(l.begin(), l.end(), v) != l.end();
}

utils::Error NoSuchProcess(const api::UUID& id) { return utils::Error::New("no such process: " + id.String()); }

}  // namespace

// Held by shared pointer, so a state updater can outlive the ProcessStorage it came from and still
// release its hold.
struct ProcessStorage::Impl {
  struct Rec {
    Process process;
    ProcessState state;
    // Stays empty until SetPostMortemState, which is how QueryPostMortem knows the processes to
    // leave out.
    std::optional<PostMortemState> pm;
  };
  struct LogRow {
    ProcessLogEntry entry;
    bool processed = false;
    // Set together with processed. It does not keep the entry in the unprocessed list.
    bool processing_error = false;
  };
  struct RouteKey {
    api::UUID process;
    std::string source;
    api::UUID envelope;
    // Compares process, then source, then envelope. GetInputs walks the map and so returns its
    // inputs sorted by source and envelope.
    auto operator<=>(const RouteKey&) const = default;
  };

  std::mutex mu;
  // Used with mu and signalled whenever an updater releases a process.
  std::condition_variable unlocked;
  std::set<api::UUID> locked;  // processes held by a StateUpdater
  std::map<api::UUID, Rec> processes;
  // The map above sorts by ID, so results in creation order need this list. The two must change
  // together: Query looks up each listed ID with at(), which throws on a missing one.
  std::vector<api::UUID> order;  // creation order
  // Keyed by serial number, so walking the map gives the entries in the order they were stored.
  std::map<uint64_t, LogRow> log;
  // The last number handed out; the first entry gets 1. A purge does not make numbers available
  // again.
  uint64_t serial = 0;
  std::map<RouteKey, std::vector<vesk::EnvelopeTarget>> routes;
  // The setters replace a null handler with a no-op, so both handlers are called without a check.
  ProcessEventStatusHandler status_handler = NoOpProcessEventStatusHandler;
  ProcessLogEntryHandler log_handler = VoidProcessLogEntryHandler;

  // Throws for an unknown ID. Call it under mu and drop the reference before unlocking, since a
  // purge may erase the record.
  Rec& Must(const api::UUID& id) {
    auto it = processes.find(id);
    if (it == processes.end()) throw utils::Exception(NoSuchProcess(id));
    return it->second;
  }

  // Under mu: stamps and numbers the entries and keeps them.
  std::vector<ProcessLogEntry> Append(std::vector<ProcessLogEntry> entries) {
    auto now = utils::Time::Now().UTC();
    for (auto& e : entries) {
      e.Timestamp = now;
      e.ID = std::to_string(++serial);
      // Copied after time and ID are set, so the stored row and the entry given to the handler
      // agree.
      log[serial] = LogRow{e};
    }
    return entries;
  }

  // Appends one entry and hands it to the handler after the "commit".
  void AppendAndNotify(ProcessLogEntry entry) {
    std::vector<ProcessLogEntry> stored;
    ProcessLogEntryHandler handler;
    {
      std::lock_guard lock(mu);
      stored = Append({std::move(entry)});
      // Copied under the lock because a setter on another thread may replace it at any time.
      handler = log_handler;
    }
    handler(stored);
  }

  // Fields are joined by AND, the values within a field by OR: statuses DONE and ERROR with one
  // group ID select the processes of that group that have either status. Call it under mu, as it
  // also reads the routes.
  bool Selects(const Rec& r, const vesk::ProcessFilter& f) const {
    const Process& p = r.process;
    if (!AnyOf(api::GetIDAsUUIDSlice(f), p.ID)) return false;
    if (!AnyOf(api::GetGroupIDAsUUIDSlice(f), p.GroupID)) return false;
    if (!AnyOf(api::GetReplayOfAsUUIDSlice(f), p.ReplayOf)) return false;
    if (!AnyOf(api::GetTriggerEmitterIDAsUUIDSlice(f), p.TriggerEmitterID)) return false;
    if (!AnyOf(api::GetTriggerEnvelopeIDAsUUIDSlice(f), p.TriggerEnvelopeID)) return false;
    if (!AnyOf(api::GetPipelineIDAsUUIDSlice(f), p.PipelineID)) return false;
    if (!AnyOf(f.status(), r.state.Status)) return false;
    if (!AnyOf(f.resultacked(), r.state.ResultAcked)) return false;
    if (f.has_createdat() && !InRange(p.CreatedAt, f.createdat())) return false;
    if (f.has_statuschanged() && !InRange(r.state.StatusChanged, f.statuschanged())) return false;
    if (f.has_statuschangedfrom() && r.state.StatusChanged.Before(FromTimestamp(f.statuschangedfrom()))) return false;
    if (f.has_statuschangedto() && r.state.StatusChanged.After(FromTimestamp(f.statuschangedto()))) return false;
    auto envelopes = api::GetEnvelopeIDAsUUIDSlice(f);
    // An envelope belongs to a process as its trigger or through a recorded route. An empty list
    // would pass anyway, and testing for it saves the walk over the routes.
    if (!envelopes.empty()) {
      bool found = AnyOf(envelopes, p.TriggerEnvelopeID);
      for (const auto& [k, t] : routes) found = found || (k.process == p.ID && AnyOf(envelopes, k.envelope));
      if (!found) return false;
    }
    return true;
  }
};

namespace {

class MemoryStateUpdater : public StateUpdater {
 public:
  MemoryStateUpdater(std::shared_ptr<ProcessStorage::Impl> impl, api::UUID id) : impl_(std::move(impl)), id_(id) {
    std::unique_lock lock(impl_->mu);
    // wait() frees mu while it sleeps, so the current holder can get in to release. A thread that
    // asks for a second updater of a process it already holds waits for itself.
    impl_->unlocked.wait(lock, [&] { return impl_->locked.count(id_) == 0; });
    // Read after the wait, so it includes what the previous holder applied. A process purged in
    // the meantime throws here as well.
    state_ = impl_->Must(id_).state;  // raises for an unknown process, before taking the lock
    impl_->locked.insert(id_);
  }
  ~MemoryStateUpdater() override {
    // After Unlock there is nothing to give back, and releasing again could free a process that
    // another updater holds by now.
    if (!held_) return;
    std::lock_guard lock(impl_->mu);  // rolled back: nothing is applied
    Release();
  }

  utils::Result<ProcessState> Get(const utils::Context&) override {
    if (!held_) return utils::Error::New("state updater already unlocked");
    return state_;
  }
  utils::Error Set(const utils::Context&, const ProcessState& state) override {
    if (!held_) return utils::Error::New("state updater already unlocked");
    state_ = state;
    // Lets Unlock tell the two uses apart: an updater that only marks entries leaves the stored
    // state alone.
    set_ = true;
    return {};
  }
  utils::Error MarkLogEntry(const utils::Context&, const std::string& id, bool processing_error) override {
    if (!held_) return utils::Error::New("state updater already unlocked");
    uint64_t serial = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), serial);
    // from_chars stops at the first character that does not fit, so "12a" gives 12 with end at the
    // 'a'. Comparing end with the end of the string refuses such an ID, and ec reports a number
    // too large for 64 bits.
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
      return utils::Error::New(fmt::format("invalid log entry id: {}", utils::Quote(id)));
    }
    // Not looked up yet. A number without a row is skipped at Unlock.
    marks_.emplace_back(serial, processing_error);
    return {};
  }
  utils::Error Unlock() override {
    if (!held_) return utils::Error::New("state updater already unlocked");
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(id_);
    // PurgeProcess does not wait for updaters, so the process may be gone by now. Then the state
    // has nowhere to go, but the hold must still be released.
    if (it != impl_->processes.end() && set_) it->second.state = state_;
    for (const auto& [serial, perr] : marks_) {
      auto row = impl_->log.find(serial);
      if (row == impl_->log.end()) continue;
      row->second.processed = true;
      row->second.processing_error = perr;
    }
    Release();
    return {};
  }

 private:
  void Release() {  // under mu
    held_ = false;
    impl_->locked.erase(id_);
    // Waiters for different processes share this condition variable. Waking just one could pick a
    // thread that waits for another process and leave the right one asleep.
    impl_->unlocked.notify_all();
  }

  std::shared_ptr<ProcessStorage::Impl> impl_;
  api::UUID id_;
  ProcessState state_;
  bool set_ = false;
  bool held_ = true;
  std::vector<std::pair<uint64_t, bool>> marks_;
};

}  // namespace

ProcessStorage::ProcessStorage() : impl_(std::make_shared<Impl>()) {}
ProcessStorage::~ProcessStorage() = default;

// Writes a log entry only. ResultAcked in the state changes when it is set through a state
// updater.
void ProcessStorage::AckResult(const utils::Context&, const api::UUID& process_id) {
  ProcessLogEntry e;
  e.ProcessID = process_id;
  e.ResultAck = true;
  impl_->AppendAndNotify(std::move(e));
}

utils::Result<api::UUID> ProcessStorage::CreateProcess(const utils::Context&, const Process& process) {
  std::lock_guard lock(impl_->mu);
  // There is one original process per trigger: a repeated emitter and envelope return the ID
  // already there, and the rest of the argument is ignored. Replays skip the search and are not
  // matched by it.
  if (process.ReplayOf.IsZero()) {
    for (const auto& [id, r] : impl_->processes) {
      if (r.process.ReplayOf.IsZero() && r.process.TriggerEmitterID == process.TriggerEmitterID &&
          r.process.TriggerEnvelopeID == process.TriggerEnvelopeID) {
        return id;
      }
    }
  }
  Impl::Rec r;
  r.process = process;
  // An ID or creation time given by the caller is kept; only zero values are filled in.
  if (r.process.ID.IsZero()) r.process.ID = api::UUIDV4().value();
  if (r.process.CreatedAt.IsZero()) r.process.CreatedAt = utils::Time::Now().UTC();
  // Copied out first, since r is moved from in the next line.
  api::UUID id = r.process.ID;
  impl_->processes.emplace(id, std::move(r));
  impl_->order.push_back(id);
  return id;
}

// True if a recorded route of this envelope, in whichever process, has the actor as a target on
// the input "response".
utils::Result<bool> ProcessStorage::EnvelopeIsResponseFor(const utils::Context&, const api::UUID& envelope_id,
                                                          const api::UUID& actor_id) {
  std::lock_guard lock(impl_->mu);
  for (const auto& [k, targets] : impl_->routes) {
    if (k.envelope != envelope_id) continue;
    for (const auto& t : targets) {
      if (api::GetActorIDAsUUID(t) == actor_id && t.input() == "response") return true;
    }
  }
  return false;
}

std::map<api::UUID, api::UUID> ProcessStorage::FindProcessForEnvelope(const utils::Context&,
                                                                      const std::vector<api::UUID>& envelope_ids) {
  std::lock_guard lock(impl_->mu);
  std::map<api::UUID, api::UUID> out;
  for (const auto& env : envelope_ids) {
    for (const auto& [id, r] : impl_->processes) {
      if (r.process.TriggerEnvelopeID == env) out[env] = id;
    }
    // Routes are read after triggers and overwrite them, so for an envelope found both ways the
    // routed process is returned. An ID found in neither gets no key.
    for (const auto& [k, t] : impl_->routes) {
      if (k.envelope == env) out[env] = k.process;
    }
  }
  return out;
}

utils::Result<std::vector<ProcessNodeInput>> ProcessStorage::GetInputs(const utils::Context&,
                                                                       const api::UUID& process_id,
                                                                       const ProcessNode& node) {
  std::lock_guard lock(impl_->mu);
  std::vector<ProcessNodeInput> out;
  for (const auto& [k, targets] : impl_->routes) {
    if (k.process != process_id) continue;
    for (const auto& t : targets) {
      if (api::GetActorIDAsUUID(t) == node.ActorID && t.nodeid() == node.NodeID) {
        out.push_back(ProcessNodeInput{t.input(), k.envelope});
      }
    }
  }
  return out;
}

PostMortemState ProcessStorage::GetPostMortemState(const utils::Context&, const api::UUID& process_id) {
  std::lock_guard lock(impl_->mu);
  const auto& r = impl_->Must(process_id);
  // A known process without a post-mortem record gives a default one, whereas an unknown ID
  // throws.
  return r.pm.value_or(PostMortemState{});
}

std::optional<Process> ProcessStorage::GetProcess(const utils::Context&, const api::UUID& process_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->processes.find(process_id);
  if (it == impl_->processes.end()) return std::nullopt;
  return it->second.process;
}

std::optional<Process> ProcessStorage::GetProcessByTrigger(const utils::Context&, const vesk::Actor& emitter,
                                                           const api::UUID& envelope_id) {
  api::UUID emitter_id = api::GetIDAsUUID(emitter);
  std::lock_guard lock(impl_->mu);
  // The first process of the trigger: the original, not one of its replays.
  for (const auto& id : impl_->order) {
    const auto& p = impl_->processes.at(id).process;
    if (p.TriggerEmitterID == emitter_id && p.TriggerEnvelopeID == envelope_id) return p;
  }
  return std::nullopt;
}

std::vector<ProcessLogEntry> ProcessStorage::GetProcessLogEntries(const utils::Context&, const api::UUID& process_id) {
  std::lock_guard lock(impl_->mu);
  std::vector<ProcessLogEntry> out;
  for (const auto& [serial, row] : impl_->log) {
    if (row.entry.ProcessID == process_id) out.push_back(row.entry);
  }
  return out;
}

ProcessState ProcessStorage::GetState(const utils::Context&, const api::UUID& process_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->Must(process_id).state;
}

// Blocks until the current updater of this process is unlocked or destroyed.
std::unique_ptr<StateUpdater> ProcessStorage::GetStateUpdater(const utils::Context&, const api::UUID& process_id) {
  return std::make_unique<MemoryStateUpdater>(impl_, process_id);
}

// Looks for the route, computes it without the lock if it is missing, and looks again before
// recording. Two callers may therefore both run compute, but only the first to record emits
// entries.
utils::Result<std::vector<vesk::EnvelopeTarget>> ProcessStorage::GetTargets(
    const utils::Context&, const api::UUID& process_id, const NodeOutputRef& source, const api::UUID& envelope_id,
    bool no_record, const ComputeTargetsFunc& compute) {
  Impl::RouteKey key{process_id, source.String(), envelope_id};
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->routes.find(key);
    if (it != impl_->routes.end()) return it->second;
  }
  // The compute function may call the storages, this one included.
  ComputedTargets c = compute();
  if (c.Err) return c.Err;
  // Skips the recording only. A route recorded earlier has already been returned above, whatever
  // this flag says.
  if (no_record) return c.Targets;

  std::vector<ProcessLogEntry> stored;
  ProcessLogEntryHandler handler;
  {
    std::lock_guard lock(impl_->mu);
    // Another caller may have recorded them meanwhile: its targets stand.
    auto it = impl_->routes.find(key);
    if (it != impl_->routes.end()) return it->second;
    // Throws for an unknown process before anything has changed, so no route is recorded for it.
    auto& rec = impl_->Must(process_id);
    if (c.IsResponse) rec.state.ResponseEnvelopeID = envelope_id;
    impl_->routes[key] = c.Targets;
    std::vector<ProcessLogEntry> entries;
    for (const auto& t : c.Targets) {
      ProcessLogEntry e;
      e.ProcessID = process_id;
      e.Emission = Emission{process_id, envelope_id, api::GetActorIDAsUUID(t), NodeInputRef{t.nodeid(), t.input()}};
      e.EmissionPosition = EnvelopeReadPos::StartPos();
      entries.push_back(std::move(e));
    }
    // Added under the same lock as the route, so no other thread sees a route without its entries.
    stored = impl_->Append(std::move(entries));
    handler = impl_->log_handler;
  }
  // A route without targets is recorded too, which saves computing it again, but there is nothing
  // to report.
  if (!stored.empty()) handler(stored);
  return c.Targets;
}

std::vector<ProcessLogEntry> ProcessStorage::GetUnprocessedProcessLogEntries(const utils::Context&) {
  std::lock_guard lock(impl_->mu);
  std::vector<ProcessLogEntry> out;
  for (const auto& [serial, row] : impl_->log) {
    if (!row.processed) out.push_back(row.entry);
  }
  return out;
}

utils::Error ProcessStorage::ProcessNodeEnd(const utils::Context&, const api::UUID& process_id, const ProcessNode& node,
                                            vesk::ActorProcessingState_Status status) {
  ProcessLogEntry e;
  e.ProcessID = process_id;
  e.ProcessNodeEnd = storage::ProcessNodeEnd{node, status};
  impl_->AppendAndNotify(std::move(e));
  return {};
}

utils::Result<std::vector<api::UUID>> ProcessStorage::PurgeProcess(const utils::Context&,
                                                                   const std::vector<api::UUID>& process_ids) {
  std::lock_guard lock(impl_->mu);
  std::vector<api::UUID> purged;
  for (const auto& id : process_ids) {
    auto it = impl_->processes.find(id);
    if (it == impl_->processes.end()) continue;
    auto st = it->second.state.Status;
    if (st != vesk::Process_Status_DONE && st != vesk::Process_Status_ERROR) continue;
    impl_->processes.erase(it);
    // The list, the log and the routes must go with the record. Query would throw on an ID left in
    // the list, and a route left behind would still be found by its envelope.
    std::erase(impl_->order, id);
    std::erase_if(impl_->log, [&](const auto& kv) { return kv.second.entry.ProcessID == id; });
    std::erase_if(impl_->routes, [&](const auto& kv) { return kv.first.process == id; });
    purged.push_back(id);
  }
  return purged;
}

std::vector<Process> ProcessStorage::Query(const utils::Context&, const vesk::ProcessFilter& filter) {
  std::lock_guard lock(impl_->mu);
  std::vector<Process> out;
  for (const auto& id : impl_->order) {
    const auto& r = impl_->processes.at(id);
    if (impl_->Selects(r, filter)) out.push_back(r.process);
  }
  return out;
}

std::vector<Process> ProcessStorage::QueryPostMortem(const utils::Context&, vesk::LogLevel level,
                                                     const std::vector<vesk::PMProcess_Status>& statuses) {
  std::lock_guard lock(impl_->mu);
  std::vector<Process> out;
  for (const auto& id : impl_->order) {
    const auto& r = impl_->processes.at(id);
    if (!r.pm || !AnyOf(statuses, r.pm->Status)) continue;
    // Only ERROR narrows the result. With another level, a record of whichever level passes.
    if (level == vesk::ERROR && r.pm->Level != vesk::ERROR) continue;
    out.push_back(r.process);
  }
  return out;
}

utils::Result<ProcessSummary> ProcessStorage::QuerySummary(const utils::Context&, const vesk::ProcessFilter& filter) {
  std::lock_guard lock(impl_->mu);
  ProcessSummary out;
  for (const auto& id : impl_->order) {
    const auto& r = impl_->processes.at(id);
    if (!impl_->Selects(r, filter)) continue;
    // The first four fields are the group key. Groups appear in the order in which their first
    // matching process was created.
    ProcessSummaryEntry key{r.process.PipelineID, r.process.TriggerEmitterID, r.state.Status, r.state.ResultAcked, 0};
    auto it = std::find_if(out.begin(), out.end(), [&](const ProcessSummaryEntry& e) {
      return e.PipelineID == key.PipelineID && e.EmitterID == key.EmitterID && e.Status == key.Status &&
             e.ResultAcked == key.ResultAcked;
    });
    // insert may move the elements, so the iterator it returns is taken over. The count starts at
    // 0 and is raised for a new group too.
    if (it == out.end()) it = out.insert(out.end(), key);
    ++it->Count;
  }
  return out;
}

void ProcessStorage::SetEventHandlers(ProcessEventStatusHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->status_handler = handler ? std::move(handler) : NoOpProcessEventStatusHandler;
}

void ProcessStorage::SetPipeline(const utils::Context&, const api::UUID& process_id, const api::UUID& pipeline_id,
                                 const NodeOutputRef& source) {
  std::lock_guard lock(impl_->mu);
  auto& r = impl_->Must(process_id);
  r.process.PipelineID = pipeline_id;
  r.process.SourceOutput = source;
}

void ProcessStorage::SetPostMortemState(const utils::Context&, const api::UUID& process_id,
                                        const PostMortemState& state) {
  std::lock_guard lock(impl_->mu);
  impl_->Must(process_id).pm = state;
}

void ProcessStorage::SetProcessLogEntryHandler(ProcessLogEntryHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->log_handler = handler ? std::move(handler) : VoidProcessLogEntryHandler;
}

utils::Error ProcessStorage::SetStatus(const utils::Context&, const api::UUID& process_id,
                                       vesk::Process_Status status, const std::string& reason) {
  Process p;
  vesk::Process_Status old{};
  ProcessEventStatusHandler handler;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process_id);
    if (it == impl_->processes.end()) return NoSuchProcess(process_id);
    auto& st = it->second.state;
    // Checked under the lock that also covers the write, so no other change of status comes
    // between them.
    if (auto err = CheckProcessStatusTransition(st.Status, status)) return err;
    old = st.Status;
    st.Status = status;
    st.StatusReason = reason;
    st.StatusChanged = utils::Time::Now().UTC();
    // Copied because the handler runs without the lock, when a purge may already have erased the
    // record.
    p = it->second.process;
    handler = impl_->status_handler;
  }
  // Another thread may have changed the status again by now, so the handler is given both statuses
  // of this change.
  handler(p, old, status);
  return {};
}

utils::Error ProcessStorage::UpdateReceiveStatus(const utils::Context&, const Reception& reception,
                                                 storage::ReceptionStatus status) {
  ProcessLogEntry e;
  e.ProcessID = reception.ProcessID;
  e.Reception = reception;
  e.ReceptionStatus = status;
  impl_->AppendAndNotify(std::move(e));
  return {};
}

utils::Result<bool> ProcessStorage::UpdateReceiveStatusOnce(const utils::Context&, const Reception& reception,
                                                            storage::ReceptionStatus status) {
  ProcessLogEntry e;
  e.ProcessID = reception.ProcessID;
  e.Reception = reception;
  e.ReceptionStatus = status;
  std::vector<ProcessLogEntry> stored;
  ProcessLogEntryHandler handler;
  {
    std::lock_guard lock(impl_->mu);
    // The scan and the append share one hold of the lock, so of two callers with the same
    // reception and status one gets true and the other false. The same reception with a different
    // status is a new entry, and entries written by UpdateReceiveStatus count as earlier ones.
    for (const auto& [serial, row] : impl_->log) {
      const ProcessLogEntry& old = row.entry;
      if (old.Reception && *old.Reception == reception && old.ReceptionStatus == status) return false;
    }
    stored = impl_->Append({std::move(e)});
    handler = impl_->log_handler;
  }
  handler(stored);
  return true;
}

}  // namespace vesk::storage::memory
