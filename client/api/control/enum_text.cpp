#include "client/api/control/enum_text.h"

namespace vesk::control {

// The control enumerations have no plain-text forms of their own; this
// unit makes sure the header compiles with the generated records.
static_assert(google::protobuf::is_proto_enum<StorageType>::value);
static_assert(google::protobuf::is_proto_enum<ProcessControlRequest_Command>::value);

}  // namespace vesk::control
