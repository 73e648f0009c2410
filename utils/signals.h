#pragma once
// Process signals as context cancellations. The signals are blocked in
// main before any thread starts (StartSignalWaiter), so that no library
// thread ever receives them, and one thread waits for them (sigwait) and
// hands each to the contexts that asked for it.
#include <string>
#include <vector>

#include "utils/context.h"

namespace vesk::utils {

// Blocks the signals in the calling thread (threads started afterwards
// inherit the mask) and starts the waiting thread once. Call it first in
// main. A waited-for signal that no context ever asked for keeps its
// default action (an interrupt still ends a program that does not watch
// for it).
void StartSignalWaiter(const std::vector<int>& signals);

// A child of parent that ends when the parent ends or when one of the
// signals arrives; then its Cause() is "caught signal: <name>". Starts the
// waiter for these signals when StartSignalWaiter did not (they are then
// blocked only in the calling thread).
Context ContextWithSignals(const Context& parent, const std::vector<int>& signals);

// "interrupt", "terminated", "quit", "hangup", ...
std::string SignalName(int sig);

}  // namespace vesk::utils
