#pragma once
// Sample envelopes for the envelope storage tests and benchmark: events of
// items cut into fragments the way a sender does (the first fragment lists
// the events; each event's first part carries its type, item count and
// checksum).
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "client/api/checksum.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"

namespace vesk::sqlstorage::testing {

struct SampleEvent {
  api::UUID id;
  std::string type;
  std::vector<std::string> items;
};

inline api::UUID SampleUUID(uint32_t n, uint8_t tag) {
  api::UUID::Bytes b{};
  b[0] = tag;
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  b[6] = 0x40;
  b[8] = 0x80;
  return api::UUID(b);
}

// Items of the given sizes with bytes that depend on event and position.
inline std::vector<std::string> SampleItems(const std::vector<size_t>& sizes, char seed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string s(sizes[i], '\0');
    for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<char>(seed + i * 7 + j * 13);
    out.push_back(std::move(s));
  }
  return out;
}

// Fragments holding at most max_bytes of item data each (an item larger
// than that goes alone).
inline std::vector<vesk::Envelope> CutEnvelope(const api::UUID& envelope, const std::vector<SampleEvent>& events,
                                               size_t max_bytes) {
  std::vector<vesk::Envelope> out;
  std::map<size_t, uint64_t> next_index;
  vesk::Envelope cur;
  size_t cur_bytes = 0;
  auto start = [&] {
    cur = vesk::Envelope();
    cur.set_id(envelope.ToBytes());
    if (out.empty()) {
      for (const auto& e : events) cur.add_eventids(e.id.ToBytes());
    }
    cur_bytes = 0;
  };
  auto flush = [&] {
    out.push_back(cur);
    start();
  };
  start();
  std::map<size_t, vesk::Event*> parts;  // event -> its part in cur
  auto part_of = [&](size_t ei) -> vesk::Event* {
    auto it = parts.find(ei);
    if (it != parts.end()) return it->second;
    const SampleEvent& e = events[ei];
    vesk::Event* p = cur.add_events();
    p->set_id(e.id.ToBytes());
    uint64_t idx = ++next_index[ei];
    p->set_index(idx);
    if (idx == 1) {
      p->set_type(e.type);
      p->set_itemcount(e.items.size());
      api::Checksum c = api::EventChecksum(e.id, e.type);
      for (const auto& it2 : e.items) c = c.Update(it2);
      p->set_checksum(c.AsUint32());
    }
    parts[ei] = p;
    return p;
  };
  for (size_t ei = 0; ei < events.size(); ++ei) {
    if (events[ei].items.empty()) part_of(ei);
    for (const auto& item : events[ei].items) {
      if (cur_bytes > 0 && cur_bytes + item.size() > max_bytes) {
        flush();
        parts.clear();
      }
      part_of(ei)->add_items(item);
      cur_bytes += item.size();
    }
  }
  out.push_back(cur);
  if (!out.empty()) out.back().set_last(true);
  return out;
}

}  // namespace vesk::sqlstorage::testing
