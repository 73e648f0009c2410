#pragma once
// Identifier fields of control records as UUIDs. As for the bus records, an
// absent record reads as the nil UUID (or an empty list) and a field of a
// length other than 0 or 16 raises "Invalid UUID" (utils::Exception).
#include "client/api/control/control.pb.h"
#include "client/api/uuid.h"

namespace vesk::control {

using vesk::api::UUID;
using vesk::api::UUIDSlice;

#define VESK_CONTROL_UUID_ACCESSOR(Record, Name)                                 \
  UUID Get##Name##AsUUID(const Record* record);                                  \
  inline UUID Get##Name##AsUUID(const Record& record) { return Get##Name##AsUUID(&record); }
#define VESK_CONTROL_UUID_SLICE_ACCESSOR(Record, Name)                           \
  UUIDSlice Get##Name##AsUUIDSlice(const Record* record);                        \
  inline UUIDSlice Get##Name##AsUUIDSlice(const Record& record) {                \
    return Get##Name##AsUUIDSlice(&record);                                      \
  }

VESK_CONTROL_UUID_ACCESSOR(AccountIDRequest, AccountID)
VESK_CONTROL_UUID_ACCESSOR(AccountPasswordSetRequest, AccountID)
VESK_CONTROL_UUID_ACCESSOR(PMProcessSetStatusRequest, ProcessID)
VESK_CONTROL_UUID_ACCESSOR(ProcessControlRequest, ProcessID)
VESK_CONTROL_UUID_ACCESSOR(ProcessSummary_Entry, PipelineID)
VESK_CONTROL_UUID_ACCESSOR(ProcessSummary_Entry, EmitterID)
VESK_CONTROL_UUID_SLICE_ACCESSOR(PMProcessQueryRequest, ProcessIDs)
VESK_CONTROL_UUID_SLICE_ACCESSOR(ProcessExportRequest, ProcessIDs)
VESK_CONTROL_UUID_SLICE_ACCESSOR(ProcessPurgeRequest, ProcessIDs)

#undef VESK_CONTROL_UUID_ACCESSOR
#undef VESK_CONTROL_UUID_SLICE_ACCESSOR

}  // namespace vesk::control
