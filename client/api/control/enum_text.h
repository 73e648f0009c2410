#pragma once
// Text forms of the control schema's enumerations: String gives the schema
// name of a declared value and the decimal number otherwise.
#include "client/api/control/control.pb.h"
#include "client/api/enum_text.h"

namespace vesk::control {

using vesk::api::String;

}  // namespace vesk::control
