#pragma once
// What the attempts of a worker's job gave on its outputs, as the process
// log's receptions say. A job called again (its end was not recorded, or
// its actor died before it answered) sends its outputs anew as new
// envelopes: an output an earlier attempt gave whole is the re-run's to
// drop, one an earlier attempt left cut is given up for the re-run's.
#include <vector>

#include "client/api/uuid.h"
#include "storage/records.h"

namespace vesk::process {

// One envelope received on an output: the attempt that sent it and
// whether it came whole.
struct OutputGiven {
  api::UUID Envelope;
  unsigned Attempt = 0;
  bool Done = false;
};

// The envelopes `actor` sent on `source` (node, output), in log order.
std::vector<OutputGiven> OutputsGiven(const std::vector<storage::ProcessLogEntry>& entries, const api::UUID& actor,
                                      const storage::NodeOutputRef& source);

// Whether `envelope`, an output never received whole, was given up: a
// later attempt of the job that sent it sent another envelope on the same
// output. Its readers are to read that one instead.
bool SupersededByLaterAttempt(const std::vector<storage::ProcessLogEntry>& entries, const api::UUID& envelope);

}  // namespace vesk::process
