#pragma once
// The storage's own small enumerations. Each has a name form (the constant
// name, or "<Type>(<n>)" for a value without a name) and a text form, which
// is what files, JSON and the database hold: the constant name without the
// part shared by its sisters, in lower case. Text parses compare without
// regard to case, except ReceptionStatus, whose parse is exact.
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::storage {

// State of an envelope or of an event in the envelope storage.
enum EnvelopeStorageReceptionStatus : int {
  EnvelopeStorageReceptionUnknown = 0,
  EnvelopeStorageReceptionReceiving = 1,
  EnvelopeStorageReceptionComplete = 2,
  EnvelopeStorageReceptionError = 3,
  EnvelopeStorageReceptionStalled = 4,
};

// Status of one input or output of a node, and the combined status of all.
enum ProcessNodeIOStatus : int {
  ProcessNodeIOPending = 0,
  ProcessNodeIOStarted = 1,
  ProcessNodeIOAllStarted = 2,
  ProcessNodeIOClosed = 3,
  ProcessNodeIODone = 4,
  ProcessNodeIOError = 5,
};

// Status of a node. The shared part is "ProcessNode", so value 0 reads
// "statuspending".
enum ProcessNodeStatus : int {
  ProcessNodeStatusPending = 0,
  ProcessNodeActive = 1,
  ProcessNodeDone = 2,
  ProcessNodeUnreachable = 3,
  ProcessNodeError = 4,
};

// How far an envelope has arrived on a node output (process log).
enum ReceptionStatus : int {
  ReceptionPending = 0,
  ReceptionOngoing = 1,
  ReceptionDone = 2,
  ReceptionError = 3,
  ReceptionClosed = 4,
};

// Name forms ("EnvelopeStorageReceptionComplete", "ProcessNodeIOStatus(9)").
std::string String(EnvelopeStorageReceptionStatus v);
std::string String(ProcessNodeIOStatus v);
std::string String(ProcessNodeStatus v);
// ReceptionStatus: the lower-case word, empty outside 0..4.
std::string String(ReceptionStatus v);

// Text forms ("complete", "status(9)"; "pending" or "" for ReceptionStatus).
std::string Text(EnvelopeStorageReceptionStatus v);
std::string Text(ProcessNodeIOStatus v);
std::string Text(ProcessNodeStatus v);
std::string Text(ReceptionStatus v);

// Text parses. Failures: "Invalid EnvelopeStorageReceptionStatus: '%s'",
// "Invalid ProcessNodeIOStatus: '%s'", "Invalid ProcessNodeStatus: '%s'",
// and "invalid ReceptionStatus: %s" (exact comparison).
utils::Result<EnvelopeStorageReceptionStatus> ParseEnvelopeStorageReceptionStatus(std::string_view text);
utils::Result<ProcessNodeIOStatus> ParseProcessNodeIOStatus(std::string_view text);
utils::Result<ProcessNodeStatus> ParseProcessNodeStatus(std::string_view text);
utils::Result<ReceptionStatus> ParseReceptionStatus(std::string_view text);

}  // namespace vesk::storage
