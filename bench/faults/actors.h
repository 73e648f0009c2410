#pragma once
// The soak's actors, served by this program when it is started as the
// vesk-client of an account ("register", "serve"): "soak.copy" reads its
// input whole and sends a copy of it on "default", "soak.consume" reads its
// input whole. Each call is written to the file named by
// VESK_FAULT_SOAK_CALLS as it begins, one "<microseconds since the epoch>
// <process> <node>" a line, so that a call survives a kill of its actor.
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::bench::faults {

inline constexpr char kCallsVariable[] = "VESK_FAULT_SOAK_CALLS";
// The soak's process ID: an actor whose parent is another ends at once.
inline constexpr char kParentVariable[] = "VESK_FAULT_SOAK_PARENT";

// Whether argv asks for the vesk-client of an actor account.
bool IsClientCommand(int argc, char** argv);
// Runs the vesk-client command with the soak's actor services; does not
// return.
[[noreturn]] void ClientMain(int argc, char** argv);

// One call of an actor as its file has it.
struct Call {
  int64_t at_us = 0;
  std::string process, node;
};
// The calls of a file; a line cut by a kill is left out.
std::vector<Call> ReadCalls(const std::string& path);

}  // namespace vesk::bench::faults
