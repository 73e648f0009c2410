#pragma once
// The process state engine: how one process log entry moves a process
// state on. Ports (each input and output of a node) take statuses from the
// entries, a node's ports combine into an input and an output status, the
// pair gives the node status through a fixed table, and the node statuses
// give the process status. A pure computation: it reads and stores nothing.
#include <string>
#include <vector>

#include "storage/graph.h"
#include "storage/records.h"
#include "utils/error.h"

namespace vesk::logger {
class BaseLogger;
}

namespace vesk::process {

struct NextStateResult {
  storage::ProcessState State;
  utils::Error Err;
};

// Applies one entry to a copy of `state`. On failure the result holds the
// caller's state unchanged and "error calculating next state: <text>\n<trace>",
// the trace naming the engine operations that led to the failure. A null
// pipeline fails every entry but a result acknowledgement. The logger is
// not used.
NextStateResult NextState(const storage::Pipeline* pipeline, const storage::ProcessState& state,
                          const storage::ProcessLogEntry& entry, const logger::BaseLogger& log);
inline NextStateResult NextState(const storage::Pipeline& pipeline, const storage::ProcessState& state,
                                 const storage::ProcessLogEntry& entry, const logger::BaseLogger& log) {
  return NextState(&pipeline, state, entry, log);
}

// The combined status of the named ports (a port missing from the map is
// pending). A port holding a status that no single port can have gives
// "Invalid io status for single io".
utils::Result<storage::ProcessNodeIOStatus> CombineIOStatus(const std::vector<std::string>& names,
                                                            const storage::ProcessNodeIOStatusMap& statuses);

// Node status of a non-requestor node: row = combined output, column =
// combined input. Requestor nodes look at the combined output alone. A
// value outside the enumeration gives error.
storage::ProcessNodeStatus IOStatusMatrix(storage::ProcessNodeIOStatus output, storage::ProcessNodeIOStatus input);
storage::ProcessNodeStatus RequestorIOStatusMatrix(storage::ProcessNodeIOStatus output);

// A node ready to run: active, and no input pending (combined input
// started, not allstarted).
inline bool NodeReady(const storage::ProcessNodeState& s) {
  return s.Status == storage::ProcessNodeActive && s.Input == storage::ProcessNodeIOStarted;
}

}  // namespace vesk::process
