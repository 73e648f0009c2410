/*
 * Builds the fragments in one pass, with the checksum and the item counter running on across
 * fragment borders, since both describe the whole event and are known once its last item is made.
 */
#include "storage/memory/fragments.h"

#include "client/api/checksum.h"

namespace vesk::storage::memory {

std::vector<vesk::Envelope> MakeFragments(FragmentSpec spec) {
  if (spec.envelope.IsZero()) spec.envelope = api::UUIDV4().value();
  if (spec.event.IsZero()) spec.event = api::UUIDV4().value();
  api::Checksum sum = api::EventChecksum(spec.event, spec.type);
  std::vector<vesk::Envelope> out;
  size_t item = 0;
  for (size_t f = 0; f < spec.fragments; ++f) {
    vesk::Envelope env;
    env.set_id(spec.envelope.ToBytes());
    env.add_eventids(spec.event.ToBytes());
    auto* ev = env.add_events();
    ev->set_id(spec.event.ToBytes());
    ev->set_type(spec.type);
    ev->set_index(f + 1);
    for (size_t i = 0; i < spec.items_per_fragment; ++i, ++item) {
      // Two fragments of three items hold a, b, c and d, e, f, which makes the count 6; item 26
      // starts again at a.
      std::string bytes(spec.item_size, static_cast<char>('a' + item % 26));
      // Has to come before the move below, which may leave `bytes` empty.
      sum = sum.Update(bytes);
      ev->add_items(std::move(bytes));
    }
    out.push_back(std::move(env));
  }
  // Needs a spec with at least one fragment: back() of an empty vector is undefined.
  auto& last = out.back();
  last.mutable_events(0)->set_itemcount(item);
  last.mutable_events(0)->set_checksum(sum.AsUint32());
  last.set_last(true);
  return out;
}

}  // namespace vesk::storage::memory
