#pragma once
// Processes at the point where the director takes over, for the director's
// tests and benchmarks: the trigger envelope stored and received, the
// process bound to its pipeline and routed from the emitter to its targets.
#include <string>
#include <vector>

#include "client/api/vesk.pb.h"
#include "process/process.h"
#include "utils/error.h"

namespace vesk::services::testing {

struct Storages;

// An actor stored ENABLED, attached to no account.
utils::Result<vesk::Actor> StoreActor(Storages& s, const std::string& name, vesk::Actor_Kind kind);

// A process triggered by the emitter's envelope (`fragments`, all stored
// here, of events of `event_type`), bound to the active pipeline for that
// type, routed on the emitter's output "default" and with its trigger
// received: the nodes behind the emitter then have their inputs.
utils::Result<process::Process> RoutedProcess(Storages& s, const vesk::Actor& emitter,
                                              const std::vector<vesk::Envelope>& fragments,
                                              const std::string& event_type);

}  // namespace vesk::services::testing
