#pragma once
// The callbacks through which storages report changes. A storage calls them
// on the caller's thread, after its transaction has committed and never
// while holding a lock of its own, so a handler may call the storage again.
#include <functional>
#include <vector>

#include "client/api/uuid.h"
#include "storage/enums.h"

namespace vesk {
class Actor;
enum Process_Status : int;
}  // namespace vesk

namespace vesk::storage {

struct Process;
struct ProcessLogEntry;

// An actor went up, or went down (a storage holds one of each).
using ActorEventHandler = std::function<void(const vesk::Actor&)>;
// A fragment was stored (status after it, whether it brought new data), or
// an envelope was marked stalled (stalled, false). No no-op value: a storage
// simply does not call an absent one.
using EnvelopeStorageEventHandler =
    std::function<void(const api::UUID& envelope_id, EnvelopeStorageReceptionStatus status, bool new_data)>;
// SetStatus changed a process status (old, then new).
using ProcessEventStatusHandler =
    std::function<void(const Process& process, vesk::Process_Status old_status, vesk::Process_Status new_status)>;
// Process log entries were appended; each carries its ID.
using ProcessLogEntryHandler = std::function<void(const std::vector<ProcessLogEntry>& entries)>;

// The no-op values, installed in place of an absent handler. Inline, so
// that they are ready before any storage made during static initialisation.
inline const ActorEventHandler NoopActorEventHandler = [](const vesk::Actor&) {};
inline const ProcessEventStatusHandler NoOpProcessEventStatusHandler = [](const Process&, vesk::Process_Status,
                                                                          vesk::Process_Status) {};
inline const ProcessLogEntryHandler VoidProcessLogEntryHandler = [](const std::vector<ProcessLogEntry>&) {};

// Given a batch of stored envelope IDs, the sub-list of those to delete.
using EnvelopeFilter = std::function<std::vector<api::UUID>(const std::vector<api::UUID>& ids)>;

}  // namespace vesk::storage
