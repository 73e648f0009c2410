/*
 * Handlers that take their arguments and do nothing, so code holding one can call it without first
 * testing for an empty function.
 */
#include "storage/callbacks.h"

namespace vesk::storage {

const ActorEventHandler NoopActorEventHandler = [](const vesk::Actor&) {};
const ProcessEventStatusHandler NoOpProcessEventStatusHandler = [](const Process&, vesk::Process_Status,
                                                                   vesk::Process_Status) {};
const ProcessLogEntryHandler VoidProcessLogEntryHandler = [](const std::vector<ProcessLogEntry>&) {};

}  // namespace vesk::storage
