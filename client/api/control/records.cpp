/*
 * Defines the pointer overloads that turn the identifier bytes of control records into UUIDs; the
 * reference overloads in the header forward to them. Two macros generate the bodies, one for a
 * single identifier and one for a list, and are undefined at the end.
 */
#include "client/api/control/records.h"

namespace vesk::control {

// The null test must come before the field is read. The third argument is the generated accessor's
// lower-case name.
#define VESK_CONTROL_UUID_ACCESSOR(Record, Name, field)           \
  UUID Get##Name##AsUUID(const Record* record) {                  \
    if (record == nullptr) return UUID();                         \
    return vesk::api::MustUUIDFromBytes(record->field());         \
  }
#define VESK_CONTROL_UUID_SLICE_ACCESSOR(Record, Name, field)     \
  UUIDSlice Get##Name##AsUUIDSlice(const Record* record) {        \
    if (record == nullptr) return UUIDSlice();                    \
    return vesk::api::MustUUIDSliceFromBytesList(record->field()); \
  }

// Each line needs its counterpart in the header, with the same record and name.
VESK_CONTROL_UUID_ACCESSOR(AccountIDRequest, AccountID, accountid)
VESK_CONTROL_UUID_ACCESSOR(AccountPasswordSetRequest, AccountID, accountid)
VESK_CONTROL_UUID_ACCESSOR(PMProcessSetStatusRequest, ProcessID, processid)
VESK_CONTROL_UUID_ACCESSOR(ProcessControlRequest, ProcessID, processid)
VESK_CONTROL_UUID_ACCESSOR(ProcessSummary_Entry, PipelineID, pipelineid)
VESK_CONTROL_UUID_ACCESSOR(ProcessSummary_Entry, EmitterID, emitterid)
VESK_CONTROL_UUID_SLICE_ACCESSOR(PMProcessQueryRequest, ProcessIDs, processids)
VESK_CONTROL_UUID_SLICE_ACCESSOR(ProcessExportRequest, ProcessIDs, processids)
VESK_CONTROL_UUID_SLICE_ACCESSOR(ProcessPurgeRequest, ProcessIDs, processids)

#undef VESK_CONTROL_UUID_ACCESSOR
#undef VESK_CONTROL_UUID_SLICE_ACCESSOR

}  // namespace vesk::control
