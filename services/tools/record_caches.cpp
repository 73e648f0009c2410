/*
 * Puts in-memory tables in front of a process storage and an actor storage and passes the
 * remaining calls on. A lookup that misses notes a change counter, reads the storage without
 * holding the lock, and keeps the result only if the counter has not moved since. Changes that
 * invalidate records drop them and bump the counter both before and after the storage call. The
 * two caches follow the same scheme, each with its own mutex and counter. The last function pairs
 * an actor cache with a second storage that reads past the tables but makes its changes through
 * that cache.
 */
#include "services/tools/record_caches.h"

#include "client/api/vesk.pb.h"

namespace vesk::services::tools {

// The storage must not be null, as the methods dereference it unchecked. With a max_age of zero
// every record found already counts as expired, so each GetProcess reads the storage.
ProcessRecordCache::ProcessRecordCache(std::shared_ptr<ProcessStorage> inner, Clock::duration max_age)
    : inner_(std::move(inner)), max_age_(max_age) {}

std::shared_ptr<ProcessStorage> NewProcessRecordCache(std::shared_ptr<ProcessStorage> inner) {
  return std::make_shared<ProcessRecordCache>(std::move(inner));
}

// An empty result means only that the table cannot answer, not that the process does not exist. A
// record exactly max_age_ old is already expired: at 2000 ms, one aged 1999 ms is served and one
// aged 2000 ms is erased.
std::optional<Process> ProcessRecordCache::find(const api::UUID& id) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  if (Clock::now() - it->second.loaded >= max_age_) {
    byID_.erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

// Locks mu_ itself, so the caller must not hold it: the mutex is not recursive.
void ProcessRecordCache::keep(const Process& p, Clock::time_point loaded, uint64_t changes) {
  // Until its pipeline is recorded a process record still changes.
  if (p.PipelineID.IsZero()) return;
  std::lock_guard lk(mu_);
  // A purge or a pipeline recorded meanwhile may make what was read stale.
  if (changes != changes_) return;
  const auto now = Clock::now();
  // A sweep at 10000 ms with a max age of 2000 ms sets the next for 12000 ms, and a full table
  // brings it forward. Sweeping on every insert would walk the whole table under the lock each
  // time.
  if (now >= next_sweep_ || byID_.size() >= kMaxRecords) {
    for (auto it = byID_.begin(); it != byID_.end();) {
      if (now - it->second.loaded < max_age_) {
        ++it;
        continue;
      }
      // erase returns the iterator after the removed entry. Advancing the erased one instead would
      // be undefined behaviour.
      it = byID_.erase(it);
    }
    // Still full means that all the entries are fresh. Emptying the table costs only new reads,
    // and it keeps the insert below from taking the size past kMaxRecords.
    if (byID_.size() >= kMaxRecords) byID_.clear();
    next_sweep_ = now + max_age_;
  }
  // Overlapping misses of one id can each get here, and the later one replaces the entry.
  byID_[p.ID] = Entry{p, loaded};
}

size_t ProcessRecordCache::Size() {
  std::lock_guard lk(mu_);
  return byID_.size();
}

// The counter moves even when the id is not held, because a read of it may be under way. It is
// shared by all ids, so a change to one process also stops an overlapping read of another from
// being kept, which costs no more than a later read.
void ProcessRecordCache::forget(const api::UUID& id) {
  std::lock_guard lk(mu_);
  ++changes_;
  byID_.erase(id);
}

// Drops the records before and after a change, whatever its outcome: a
// read that overlapped the change must not keep what it read.
struct ProcessRecordCache::Forgetting {
  // Only a reference to ids is stored, so the vector must outlive this object.
  Forgetting(ProcessRecordCache& c, const std::vector<api::UUID>& ids) : c(c), ids(ids) {
    for (const auto& id : ids) c.forget(id);
  }
  // Runs after the storage call, also when that throws. Say the counter is 4 and there is one id:
  // the constructor makes it 5, and a reader that starts now notes 5 and may still read the old
  // row. If it keeps that row before this point, the erase removes it. If it comes later, the
  // counter is 6 and keep refuses it.
  ~Forgetting() {
    for (const auto& id : ids) c.forget(id);
  }
  ProcessRecordCache& c;
  const std::vector<api::UUID>& ids;
};

std::optional<Process> ProcessRecordCache::GetProcess(const utils::Context& ctx, const api::UUID& process_id) {
  if (auto p = find(process_id)) return p;
  // Age counts from before the read, since the row may change right after the storage has looked
  // at it. A read that starts at 0 ms and takes 300 ms gives a record that expires at 2000 ms, not
  // 2300 ms.
  const auto started = Clock::now();
  uint64_t changes;
  {
    std::lock_guard lk(mu_);
    // Must be noted before the storage is read. Taken afterwards, the number would already include
    // a change made during the read, and the outdated copy would be kept.
    changes = changes_;
  }
  // Runs without mu_, so a slow read does not hold up hits on other records. Several callers
  // missing the same id may each read it.
  auto p = inner_->GetProcess(ctx, process_id);
  // An absent process is not remembered, so the next call asks the storage again.
  if (p) keep(*p, started, changes);
  return p;
}

std::optional<Process> ProcessRecordCache::GetProcessByTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                                               const api::UUID& envelope_id) {
  // Not kept: a replay makes a newer process of the same trigger.
  return inner_->GetProcessByTrigger(ctx, emitter, envelope_id);
}

void ProcessRecordCache::SetPipeline(const utils::Context& ctx, const api::UUID& process_id,
                                     const api::UUID& pipeline_id, const NodeOutputRef& source) {
  // Declared before f and so destroyed after it: the destructor of f still walks this vector.
  const std::vector<api::UUID> ids{process_id};
  Forgetting f(*this, ids);
  inner_->SetPipeline(ctx, process_id, pipeline_id, source);
}

utils::Result<bool> ProcessRecordCache::RecordFragment(const utils::Context& ctx, const storage::FragmentSteps& steps,
                                                       const ComputeTargetsFunc& compute) {
  // Without Bind the kept record and the counter are left alone, so these calls do not cost other
  // readers their entries.
  if (!steps.Bind) return inner_->RecordFragment(ctx, steps, compute);
  const std::vector<api::UUID> ids{steps.Received.ProcessID};
  Forgetting f(*this, ids);
  // The result is complete before f is destroyed, so the second drop comes after the storage has
  // finished.
  return inner_->RecordFragment(ctx, steps, compute);
}

utils::Result<std::vector<api::UUID>> ProcessRecordCache::PurgeProcess(const utils::Context& ctx,
                                                                       const std::vector<api::UUID>& process_ids) {
  // Drops the ids that were asked for, whatever list the storage returns. An empty request drops
  // nothing and leaves the counter as it is, but is still passed on.
  Forgetting f(*this, process_ids);
  return inner_->PurgeProcess(ctx, process_ids);
}

// This and the process methods after it neither drop records nor move the counter. A method that
// alters what GetProcess returns needs a Forgetting around its storage call, or the old copy can
// be served until it expires.
void ProcessRecordCache::AckResult(const utils::Context& ctx, const api::UUID& process_id) {
  inner_->AckResult(ctx, process_id);
}

// There is nothing to drop: misses are not stored, so an earlier empty answer cannot hide the new
// process.
utils::Result<api::UUID> ProcessRecordCache::CreateProcess(const utils::Context& ctx, const Process& process) {
  return inner_->CreateProcess(ctx, process);
}

utils::Result<bool> ProcessRecordCache::EnvelopeIsResponseFor(const utils::Context& ctx, const api::UUID& envelope_id,
                                                              const api::UUID& actor_id) {
  return inner_->EnvelopeIsResponseFor(ctx, envelope_id, actor_id);
}

std::map<api::UUID, api::UUID> ProcessRecordCache::FindProcessForEnvelope(const utils::Context& ctx,
                                                                          const std::vector<api::UUID>& envelope_ids) {
  return inner_->FindProcessForEnvelope(ctx, envelope_ids);
}

utils::Result<std::vector<ProcessNodeInput>> ProcessRecordCache::GetInputs(const utils::Context& ctx,
                                                                           const api::UUID& process_id,
                                                                           const ProcessNode& node) {
  return inner_->GetInputs(ctx, process_id, node);
}

PostMortemState ProcessRecordCache::GetPostMortemState(const utils::Context& ctx, const api::UUID& process_id) {
  return inner_->GetPostMortemState(ctx, process_id);
}

std::vector<ProcessLogEntry> ProcessRecordCache::GetProcessLogEntries(const utils::Context& ctx,
                                                                      const api::UUID& process_id) {
  return inner_->GetProcessLogEntries(ctx, process_id);
}

ProcessState ProcessRecordCache::GetState(const utils::Context& ctx, const api::UUID& process_id) {
  return inner_->GetState(ctx, process_id);
}

std::vector<ProcessExportRecord> ProcessRecordCache::GetProcessesForExport(const utils::Context& ctx,
                                                                           const std::vector<api::UUID>& ids) {
  return inner_->GetProcessesForExport(ctx, ids);
}

std::map<api::UUID, std::vector<ProcessLogEntry>> ProcessRecordCache::GetProcessLogEntriesOf(
    const utils::Context& ctx, const std::vector<api::UUID>& ids) {
  return inner_->GetProcessLogEntriesOf(ctx, ids);
}

std::unique_ptr<StateUpdater> ProcessRecordCache::GetStateUpdater(const utils::Context& ctx,
                                                                  const api::UUID& process_id) {
  return inner_->GetStateUpdater(ctx, process_id);
}

utils::Result<std::vector<vesk::EnvelopeTarget>> ProcessRecordCache::GetTargets(
    const utils::Context& ctx, const api::UUID& process_id, const NodeOutputRef& source, const api::UUID& envelope_id,
    bool no_record, const ComputeTargetsFunc& compute) {
  return inner_->GetTargets(ctx, process_id, source, envelope_id, no_record, compute);
}

utils::Error ProcessRecordCache::ApplyLogEntries(const utils::Context& ctx, const std::vector<ProcessLogEntry>& entries,
                                               const storage::ApplyEntriesFunc& apply) {
  return inner_->ApplyLogEntries(ctx, entries, apply);
}

std::vector<ProcessLogEntry> ProcessRecordCache::GetUnprocessedProcessLogEntries(const utils::Context& ctx) {
  return inner_->GetUnprocessedProcessLogEntries(ctx);
}

utils::Result<bool> ProcessRecordCache::EndJobNode(const utils::Context& ctx, storage::JobStorage& jobs,
                                                   const storage::JobID& id, const storage::JobState& state,
                                                   vesk::ActorProcessingState_Status status,
                                                   vesk::ActorProcessingState_Status* stored) {
  return inner_->EndJobNode(ctx, jobs, id, state, status, stored);
}

utils::Error ProcessRecordCache::ProcessNodeEnd(const utils::Context& ctx, const api::UUID& process_id,
                                                const ProcessNode& node, vesk::ActorProcessingState_Status status) {
  return inner_->ProcessNodeEnd(ctx, process_id, node, status);
}

// Results are not put into byID_, so a query does not speed up a later GetProcess.
std::vector<Process> ProcessRecordCache::Query(const utils::Context& ctx, const vesk::ProcessFilter& filter) {
  return inner_->Query(ctx, filter);
}

std::vector<Process> ProcessRecordCache::QueryPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                                         const std::vector<vesk::PMProcess_Status>& statuses) {
  return inner_->QueryPostMortem(ctx, level, statuses);
}

std::vector<ProcessExportRecord> ProcessRecordCache::QueryPostMortemRecords(
    const utils::Context& ctx, vesk::LogLevel level, const std::vector<vesk::PMProcess_Status>& statuses) {
  return inner_->QueryPostMortemRecords(ctx, level, statuses);
}

utils::Result<ProcessSummary> ProcessRecordCache::QuerySummary(const utils::Context& ctx,
                                                               const vesk::ProcessFilter& filter) {
  return inner_->QuerySummary(ctx, filter);
}

void ProcessRecordCache::SetEventHandlers(ProcessEventStatusHandler handler) {
  inner_->SetEventHandlers(std::move(handler));
}

void ProcessRecordCache::SetPostMortemState(const utils::Context& ctx, const api::UUID& process_id,
                                            const PostMortemState& state) {
  inner_->SetPostMortemState(ctx, process_id, state);
}

void ProcessRecordCache::SetProcessLogEntryHandler(ProcessLogEntryHandler handler) {
  inner_->SetProcessLogEntryHandler(std::move(handler));
}

utils::Error ProcessRecordCache::SetStatus(const utils::Context& ctx, const api::UUID& process_id,
                                           vesk::Process_Status status, const std::string& reason) {
  return inner_->SetStatus(ctx, process_id, status, reason);
}

utils::Error ProcessRecordCache::UpdateReceiveStatus(const utils::Context& ctx, const Reception& reception,
                                                     ReceptionStatus status) {
  return inner_->UpdateReceiveStatus(ctx, reception, status);
}

utils::Result<bool> ProcessRecordCache::UpdateReceiveStatusOnce(const utils::Context& ctx, const Reception& reception,
                                                                ReceptionStatus status) {
  return inner_->UpdateReceiveStatusOnce(ctx, reception, status);
}

// ---- actors

ActorRecordCache::ActorRecordCache(std::shared_ptr<storage::ActorStorage> inner, Clock::duration max_age)
    : inner_(std::move(inner)), max_age_(max_age) {}

std::shared_ptr<storage::ActorStorage> NewActorRecordCache(std::shared_ptr<storage::ActorStorage> inner) {
  return std::make_shared<ActorRecordCache>(std::move(inner));
}

// Locks mu_ itself, so it must be called without it. The counter is bumped ahead of the early
// return, so that clearing everything also stops reads under way from being kept.
void ActorRecordCache::changed(const api::UUID* id) {
  std::lock_guard lk(mu_);
  ++changes_;
  if (id == nullptr) {
    byID_.clear();
    byName_.clear();
    return;
  }
  byID_.erase(*id);
  const std::string bytes = id->ToBytes();
  // byName_ is keyed by name and the id does not tell the name, so each entry is compared by the
  // id in its record. An actor fetched both ways has an entry in each table, and one left here
  // would go on answering GetByName with the old record.
  for (auto it = byName_.begin(); it != byName_.end();) {
    it = it->second.record->id() == bytes ? byName_.erase(it) : std::next(it);
  }
}

// Serves both Get and GetByName: map is byID_ or byName_, both guarded by mu_, and read is the
// matching storage call. The lock is taken twice with read in between, so the caller must not hold
// it.
template <class Key, class Read>
std::optional<vesk::Actor> ActorRecordCache::lookup(std::map<Key, Entry>& map, const Key& key, Read&& read) {
  uint64_t changes;
  {
    std::lock_guard lk(mu_);
    auto it = map.find(key);
    if (it != map.end()) {
      // The actor is copied out while the lock is held, so the caller's copy is independent of the
      // entry.
      if (Clock::now() - it->second.loaded < max_age_) return *it->second.record;
      map.erase(it);
    }
    // Noted under the same lock as the miss and before the read, so a change from here on is
    // noticed by the comparison below.
    changes = changes_;
  }
  const auto started = Clock::now();
  std::optional<vesk::Actor> a = read();
  // An unknown actor is not remembered, so one created later is found on the next call.
  if (!a) return a;
  std::lock_guard lk(mu_);
  // A change through the cache meanwhile may make what was read stale.
  if (changes != changes_) return a;
  // There is no periodic sweep here: an expired entry goes when its own key is asked for, when its
  // actor changes, or when the table is cleared. The limit applies to each table separately.
  if (map.size() >= kMaxRecords) map.clear();
  // Only the table that was asked is filled, so a GetByName after a Get of the same actor still
  // reads the storage once.
  map[key] = Entry{std::make_shared<const vesk::Actor>(*a), started};
  return a;
}

std::optional<vesk::Actor> ActorRecordCache::Get(const utils::Context& ctx, const api::UUID& id) {
  return lookup(byID_, id, [&] { return inner_->Get(ctx, id); });
}

std::optional<vesk::Actor> ActorRecordCache::GetByName(const utils::Context& ctx, const std::string& name) {
  return lookup(byName_, name, [&] { return inner_->GetByName(ctx, name); });
}

// A null id empties both tables, any other drops one actor's entries. The deduced return type lets
// the same code wrap calls that return a value and Delete, which returns none.
template <class F>
auto ActorRecordCache::change(const api::UUID* id, F&& f) {
  // Before and after, whatever the outcome: a read that overlapped the
  // change must not keep what it read.
  changed(id);
  // The destructor runs once f has returned or thrown, so one call moves the counter by two, for
  // example from 7 to 9. The id pointer must stay valid until then, which holds for callers
  // passing the address of their own parameter.
  struct After {
    ActorRecordCache* c;
    const api::UUID* id;
    ~After() { c->changed(id); }
  } after{this, id};
  return f();
}

utils::Result<vesk::Actor> ActorRecordCache::Create(const utils::Context& ctx, const vesk::Actor& actor) {
  return change(nullptr, [&] { return inner_->Create(ctx, actor); });
}

void ActorRecordCache::Delete(const utils::Context& ctx, const api::UUID& id) {
  // No id is passed to change, so the records of all actors go, not just those of the deleted one.
  change(nullptr, [&] { inner_->Delete(ctx, id); });
}

utils::Error ActorRecordCache::JustSeen(const utils::Context& ctx, const api::UUID& id) {
  // Each call drops this actor's entries, so its next Get reads the storage. Other actors keep
  // theirs.
  return change(&id, [&] { return inner_->JustSeen(ctx, id); });
}

std::vector<vesk::Actor> ActorRecordCache::List(const utils::Context& ctx) { return inner_->List(ctx); }

std::vector<vesk::Actor> ActorRecordCache::ListAccount(const utils::Context& ctx, const api::UUID& account_id) {
  return inner_->ListAccount(ctx, account_id);
}

std::vector<vesk::Actor> ActorRecordCache::ListKind(const utils::Context& ctx, vesk::Actor_Kind kind) {
  return inner_->ListKind(ctx, kind);
}

std::vector<vesk::Actor> ActorRecordCache::ListRole(const utils::Context& ctx, vesk::Actor_Kind kind,
                                                    const std::string& role) {
  return inner_->ListRole(ctx, kind, role);
}

utils::Error ActorRecordCache::MarkUnresponsive(const utils::Context& ctx, const api::UUID& id,
                                                const utils::Time& decision) {
  return change(&id, [&] { return inner_->MarkUnresponsive(ctx, id, decision); });
}

void ActorRecordCache::SetEventHandlers(storage::ActorEventHandler up, storage::ActorEventHandler down) {
  inner_->SetEventHandlers(std::move(up), std::move(down));
}

utils::Error ActorRecordCache::SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) {
  return change(&id, [&] { return inner_->SetOnline(ctx, id, online); });
}

utils::Result<vesk::Actor> ActorRecordCache::Update(const utils::Context& ctx, const vesk::Actor& actor) {
  // A rename moves a name: every record goes.
  return change(nullptr, [&] { return inner_->Update(ctx, actor); });
}

namespace {

// Changes have to go through c_ and not through inner(): a direct write would leave the old record
// in the cache's tables until it expired.
class UncachedActors final : public storage::ActorStorage {
 public:
  explicit UncachedActors(std::shared_ptr<ActorRecordCache> c) : c_(std::move(c)) {}
  std::optional<vesk::Actor> Get(const utils::Context& ctx, const api::UUID& id) override {
    return c_->inner().Get(ctx, id);
  }
  std::optional<vesk::Actor> GetByName(const utils::Context& ctx, const std::string& name) override {
    return c_->inner().GetByName(ctx, name);
  }
  // The cache's own lists already read the storage, so calling them here gives stored data without
  // going through inner().
  std::vector<vesk::Actor> List(const utils::Context& ctx) override { return c_->List(ctx); }
  std::vector<vesk::Actor> ListAccount(const utils::Context& ctx, const api::UUID& account_id) override {
    return c_->ListAccount(ctx, account_id);
  }
  std::vector<vesk::Actor> ListKind(const utils::Context& ctx, vesk::Actor_Kind kind) override {
    return c_->ListKind(ctx, kind);
  }
  std::vector<vesk::Actor> ListRole(const utils::Context& ctx, vesk::Actor_Kind kind,
                                    const std::string& role) override {
    return c_->ListRole(ctx, kind, role);
  }
  utils::Result<vesk::Actor> Create(const utils::Context& ctx, const vesk::Actor& actor) override {
    return c_->Create(ctx, actor);
  }
  void Delete(const utils::Context& ctx, const api::UUID& id) override { c_->Delete(ctx, id); }
  utils::Error JustSeen(const utils::Context& ctx, const api::UUID& id) override { return c_->JustSeen(ctx, id); }
  utils::Error MarkUnresponsive(const utils::Context& ctx, const api::UUID& id, const utils::Time& decision) override {
    return c_->MarkUnresponsive(ctx, id, decision);
  }
  void SetEventHandlers(storage::ActorEventHandler up, storage::ActorEventHandler down) override {
    c_->SetEventHandlers(std::move(up), std::move(down));
  }
  utils::Error SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) override {
    return c_->SetOnline(ctx, id, online);
  }
  utils::Result<vesk::Actor> Update(const utils::Context& ctx, const vesk::Actor& actor) override {
    return c_->Update(ctx, actor);
  }

 private:
  // Shared ownership keeps the cache and the storage behind it alive for as long as this object is
  // in use, even if the other pointer has been released.
  std::shared_ptr<ActorRecordCache> c_;
};

}  // namespace

ActorRecordCaches NewActorRecordCaches(std::shared_ptr<storage::ActorStorage> inner) {
  // Both members must refer to this one object. A second ActorRecordCache would have its own
  // tables and counter, and a change made through it would leave stale records in the first.
  auto cached = std::make_shared<ActorRecordCache>(std::move(inner));
  return {cached, std::make_shared<UncachedActors>(cached)};
}

}  // namespace vesk::services::tools
