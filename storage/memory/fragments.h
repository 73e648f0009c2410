#pragma once
// Envelopes cut into fragments, for tests and benchmarks: one event whose
// items are spread over the fragments, the last fragment carrying the item
// count and the checksum.
#include <cstddef>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"

namespace vesk::storage::memory {

struct FragmentSpec {
  api::UUID envelope{};
  api::UUID event{};
  std::string type = "test.event";
  size_t fragments = 1;
  size_t items_per_fragment = 1;
  size_t item_size = 16;
};

// Random IDs when the spec's are zero; item bytes vary with their index.
std::vector<vesk::Envelope> MakeFragments(FragmentSpec spec);

}  // namespace vesk::storage::memory
