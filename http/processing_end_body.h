#pragma once
// The body of "/{actor}/processingend": a job's end as plain-record JSON
// (not the bus JSON form). Keys match without regard to case, unknown keys
// are ignored; "context" holds "processID" (standard base64 of the 16
// bytes) and "nodeID"; "status" and a message's "level" are names;
// "messages" hold "time" ({"seconds", "nanos"}), "level" and "Text";
// "ActorLeaving" is a boolean. The older "result" ("success" or "error")
// overrides the status.
#include <string>
#include <string_view>

#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::http {

struct ProcessingEndBody {
  vesk::ActorProcessingState State;
  std::string Result;
};

vesk::utils::Result<ProcessingEndBody> DecodeProcessingEndBody(std::string_view body);

}  // namespace vesk::http
