#pragma once
// The JSON forms kept inside database columns: process node states,
// process log entries and route sources. Keys are the record field names,
// in field order; times are RFC 3339 with fractional seconds; storage
// enumerations use their text forms and wire enumerations their upper-case
// names. This is database content: change it only with a migration.
#include <string>
#include <string_view>

#include "storage/graph.h"
#include "storage/records.h"
#include "utils/error.h"

namespace vesk::storage {

std::string ToStoredJSON(const ProcessNodeStateMap& states);
std::string ToStoredJSON(const ProcessNodeState& state);
// The ID is written as it stands (empty before the entry is stored); the
// reception status is left out when pending.
std::string ToStoredJSON(const ProcessLogEntry& entry);
std::string ToStoredJSON(const NodeOutputRef& ref);
std::string ToStoredJSON(const EnvelopeReadPos& pos);
// A process state as the daemon's events and answers carry it (not stored):
// its record fields in order, the node states in their stored form.
std::string ToStateJSON(const ProcessState& state);

// Readers: on failure `out` is left untouched.
utils::Error FromStoredJSON(std::string_view json, ProcessNodeStateMap& out);
utils::Error FromStoredJSON(std::string_view json, ProcessNodeState& out);
utils::Error FromStoredJSON(std::string_view json, ProcessLogEntry& out);
utils::Error FromStoredJSON(std::string_view json, NodeOutputRef& out);
utils::Error FromStoredJSON(std::string_view json, EnvelopeReadPos& out);

}  // namespace vesk::storage
