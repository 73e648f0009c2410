#pragma once
// What a failed bus call came back with: the error record a service
// replied.
#include <string>

#include "client/api/busrpc/rpc.h"
#include "utils/error.h"

namespace vesk::services::testing {

// "TYPE: message" of the error record ("not an error record: ..." for a
// failure of another kind).
std::string RPCFailure(const utils::Error& err);
// The failure is an error reply of this type with exactly this text.
void ExpectRefused(const utils::Error& err, ::busrpc::Error::Type type, const std::string& text);

}  // namespace vesk::services::testing
