#pragma once
// Envelopes for the service tests, cut into fragments the way a sender
// does: the first fragment lists the event IDs, each event's first part
// carries its type, item count and checksum, the last fragment is marked.
#include <cstddef>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"

namespace vesk::services::testing {

struct TestEvent {
  api::UUID id;
  std::string type;
  std::vector<std::string> items;
};

// A new random UUID.
api::UUID NewID();
// `count` items of `size` bytes whose content depends on `seed` and position.
std::vector<std::string> Items(size_t count, size_t size, char seed = 'a');
TestEvent NewEvent(std::string type, std::vector<std::string> items);

// Fragments of at most `max_bytes` of item data each (a bigger item goes
// alone).
std::vector<vesk::Envelope> Fragments(const api::UUID& envelope, const std::vector<TestEvent>& events,
                                      size_t max_bytes);
// An envelope of one event, cut into `n` fragments of about equal size (n
// items of `item_size` bytes).
std::vector<vesk::Envelope> Fragments(const api::UUID& envelope, const std::string& type, size_t n, size_t item_size);

// The items of the fragments, in order, per event (for comparing what a
// reader got with what was sent).
std::vector<std::string> ItemsOf(const std::vector<vesk::Envelope>& fragments);

}  // namespace vesk::services::testing
