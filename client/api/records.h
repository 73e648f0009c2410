#pragma once
// Helpers over the generated bus records: identifier fields as UUIDs,
// merging of envelope fragments, the error answer to a fragment, an
// actor's configuration lookup, items and time ranges.
//
// The identifier accessors take a pointer so that an absent record reads as
// the nil UUID (or an empty list), like the generated getters; a field of a
// length other than 0 or 16 raises "Invalid UUID" (utils::Exception).
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::api {

#define VESK_API_UUID_ACCESSOR(Record, Name)                  \
  UUID Get##Name##AsUUID(const vesk::Record* record);         \
  inline UUID Get##Name##AsUUID(const vesk::Record& record) { \
    return Get##Name##AsUUID(&record);                        \
  }
#define VESK_API_UUID_SLICE_ACCESSOR(Record, Name)                 \
  UUIDSlice Get##Name##AsUUIDSlice(const vesk::Record* record);    \
  inline UUIDSlice Get##Name##AsUUIDSlice(const vesk::Record& record) { \
    return Get##Name##AsUUIDSlice(&record);                        \
  }

VESK_API_UUID_ACCESSOR(Account, ID)
VESK_API_UUID_ACCESSOR(Actor, ID)
VESK_API_UUID_ACCESSOR(Actor, AccountID)
VESK_API_UUID_ACCESSOR(EnvelopeEvent, EnvelopeID)
VESK_API_UUID_ACCESSOR(ProcessNodeReadyEvent, ProcessID)
VESK_API_UUID_ACCESSOR(ProcessNodeReadyEvent, ActorID)
VESK_API_UUID_ACCESSOR(EmitterEnvelopeState, ProcessID)
VESK_API_UUID_ACCESSOR(Event, ID)
VESK_API_UUID_ACCESSOR(EventPosition, EventID)
VESK_API_UUID_ACCESSOR(AckResultRequest, ProcessID)
VESK_API_UUID_ACCESSOR(GetEnvelopeStateRequest, ID)
VESK_API_UUID_ACCESSOR(EnvelopePosition, EnvelopeID)
VESK_API_UUID_ACCESSOR(ProcessingContext, ProcessID)
VESK_API_UUID_ACCESSOR(Envelope, ID)
VESK_API_UUID_SLICE_ACCESSOR(Envelope, EventIDs)
VESK_API_UUID_ACCESSOR(EnvelopeAck, ID)
VESK_API_UUID_ACCESSOR(EnvelopeTarget, ActorID)
VESK_API_UUID_ACCESSOR(PipelineInfo, ID)
VESK_API_UUID_ACCESSOR(LogEntry, EnvelopeID)
VESK_API_UUID_ACCESSOR(LogEntry, ActorID)
VESK_API_UUID_ACCESSOR(LogEntry, ProcessID)
VESK_API_UUID_ACCESSOR(Process, ID)
VESK_API_UUID_ACCESSOR(Process, GroupID)
VESK_API_UUID_ACCESSOR(Process, TriggerEmitterID)
VESK_API_UUID_ACCESSOR(Process, TriggerEnvelopeID)
VESK_API_UUID_ACCESSOR(Process, PipelineID)
VESK_API_UUID_ACCESSOR(Process, ReplayOf)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, ID)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, GroupID)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, TriggerEmitterID)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, TriggerEnvelopeID)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, PipelineID)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, EnvelopeID)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, ReplayOf)
VESK_API_UUID_ACCESSOR(Registration, ID)
VESK_API_UUID_ACCESSOR(ActorLogRequest, EnvelopeID)
VESK_API_UUID_ACCESSOR(ClientGetActorsRequest, ActorID)

#undef VESK_API_UUID_ACCESSOR
#undef VESK_API_UUID_SLICE_ACCESSOR

// One item of an event: a view of bytes owned by the record it came from.
class Item {
 public:
  constexpr Item() = default;
  constexpr explicit Item(std::string_view bytes) : bytes_(bytes) {}
  constexpr std::string_view bytes() const { return bytes_; }
  // The bytes as a text, so that YAML shows the item as text.
  std::string MarshalYAML() const { return std::string(bytes_); }
  friend bool operator==(const Item& a, const Item& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string_view bytes_;
};
using ItemSlice = std::vector<Item>;

// Items referring to the given byte strings, in order; valid while the
// strings live unchanged.
template <class Range>
ItemSlice ChunksAsItems(const Range& chunks) {
  ItemSlice out;
  out.reserve(std::size(chunks));
  for (const auto& c : chunks) out.emplace_back(std::string_view(c));
  return out;
}

// The part's items, sharing their bytes with the record; empty for an
// absent record.
ItemSlice GetItemsAsItemSlice(const vesk::Event* event);
inline ItemSlice GetItemsAsItemSlice(const vesk::Event& event) { return GetItemsAsItemSlice(&event); }

// Merges fragments into `target`, in order: `last` is or-ed, new event
// UUIDs are appended once, the items of a part whose event the target
// already holds are appended to the target's first part of that event
// (which takes a non-zero checksum and item count and a non-empty type, and
// keeps its index), other parts are appended. Always gives no error; a
// malformed UUID on either side raises "Invalid UUID" and may leave the
// target partly merged.
utils::Error Merge(vesk::Envelope* target, std::span<const vesk::Envelope* const> fragments);
inline utils::Error Merge(vesk::Envelope* target, std::initializer_list<const vesk::Envelope*> fragments) {
  return Merge(target, std::span<const vesk::Envelope* const>(fragments.begin(), fragments.size()));
}
inline utils::Error Merge(vesk::Envelope* target, const vesk::Envelope& fragment) {
  return Merge(target, {&fragment});
}

// The broker's answer to a failed fragment: status ERROR, the error's text
// as reason, and the envelope's UUID (no bytes for the nil UUID).
vesk::EnvelopeAck NewEnvelopeAckError(const utils::Error& err, const UUID& envelopeID);

// The value of the actor's first configuration entry whose key equals
// `key` exactly; empty when there is none.
std::string GetConfigEntry(const vesk::Actor& actor, std::string_view key);

// True for an absent range, and for one with no bound whose seconds are
// non-zero (nanoseconds are not looked at).
bool IsZero(const vesk::TimeRange* range);
inline bool IsZero(const vesk::TimeRange& range) { return IsZero(&range); }

}  // namespace vesk::api
