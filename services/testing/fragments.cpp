/*
 * Walks every item in order into one current envelope, which is pushed out and restarted when the
 * next item would pass the byte limit. An event spread over several fragments gets one part in
 * each, numbered from 1 across the fragments. The pointers in the parts map point into the current
 * envelope, so they are cleared whenever it is replaced.
 */
#include "services/testing/fragments.h"

#include <map>

#include "client/api/checksum.h"

namespace vesk::services::testing {

api::UUID NewID() { return api::UUIDV4().value(); }

std::vector<std::string> Items(size_t count, size_t size, char seed) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string s(size, '\0');
    // With seed 'a', item 0 begins with 'a', 'n' and item 1 begins with 'h'; larger sums wrap in
    // the cast.
    for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<char>(seed + i * 7 + j * 13);
    out.push_back(std::move(s));
  }
  return out;
}

TestEvent NewEvent(std::string type, std::vector<std::string> items) {
  return TestEvent{NewID(), std::move(type), std::move(items)};
}

std::vector<vesk::Envelope> Fragments(const api::UUID& envelope, const std::vector<TestEvent>& events,
                                      size_t max_bytes) {
  std::vector<vesk::Envelope> out;
  std::map<size_t, uint64_t> next_index;
  std::map<size_t, vesk::Event*> parts;  // event -> its part in cur
  vesk::Envelope cur;
  size_t cur_bytes = 0;
  auto start = [&] {
    cur = vesk::Envelope();
    cur.set_id(envelope.ToBytes());
    if (out.empty()) {
      for (const auto& e : events) cur.add_eventids(e.id.ToBytes());
    }
    cur_bytes = 0;
    parts.clear();
  };
  auto part_of = [&](size_t ei) -> vesk::Event* {
    if (auto it = parts.find(ei); it != parts.end()) return it->second;
    const TestEvent& e = events[ei];
    vesk::Event* p = cur.add_events();
    p->set_id(e.id.ToBytes());
    uint64_t idx = ++next_index[ei];
    p->set_index(idx);
    if (idx == 1) {
      p->set_type(e.type);
      p->set_itemcount(e.items.size());
      api::Checksum c = api::EventChecksum(e.id, e.type);
      for (const auto& item : e.items) c = c.Update(item);
      p->set_checksum(c.AsUint32());
    }
    parts[ei] = p;
    return p;
  };
  start();
  for (size_t ei = 0; ei < events.size(); ++ei) {
    // An event without items still needs a part, or its type, count and checksum would not be
    // sent.
    if (events[ei].items.empty()) part_of(ei);
    for (const auto& item : events[ei].items) {
      // Without the test for cur_bytes, an oversized first item would push out a fragment without
      // items.
      if (cur_bytes > 0 && cur_bytes + item.size() > max_bytes) {
        out.push_back(cur);
        start();
      }
      part_of(ei)->add_items(item);
      cur_bytes += item.size();
    }
  }
  out.push_back(cur);
  out.back().set_last(true);
  return out;
}

std::vector<vesk::Envelope> Fragments(const api::UUID& envelope, const std::string& type, size_t n,
                                      size_t item_size) {
  // The limit equals one item, so each item after the first forces a cut; with item_size 0
  // everything stays in one fragment.
  return Fragments(envelope, {NewEvent(type, Items(n, item_size))}, item_size);
}

std::vector<std::string> ItemsOf(const std::vector<vesk::Envelope>& fragments) {
  std::vector<std::string> out;
  for (const auto& f : fragments) {
    for (const auto& e : f.events()) {
      for (const auto& i : e.items()) out.push_back(i);
    }
  }
  return out;
}

}  // namespace vesk::services::testing
