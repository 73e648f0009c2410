/*
 * Converts identifier fields of bus records to UUIDs, merges envelope fragments and answers small
 * questions about records. The accessors are stamped out by two macros, one for single fields and
 * one for repeated fields. Merging builds an index of the target once, then folds in each fragment
 * in the order given, updating target and index together. Malformed identifiers surface as
 * exceptions from the UUID conversion, not as returned errors.
 */
#include "client/api/records.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vesk::api {

// The header undefines its own macros of these names, so they can be defined again here with a
// third argument, the generated getter's lower-case name. The null test comes first, so an absent
// record is never dereferenced.
#define VESK_API_UUID_ACCESSOR(Record, Name, field)             \
  UUID Get##Name##AsUUID(const vesk::Record* record) {          \
    if (record == nullptr) return UUID();                       \
    return MustUUIDFromBytes(record->field());                  \
  }
#define VESK_API_UUID_SLICE_ACCESSOR(Record, Name, field)       \
  UUIDSlice Get##Name##AsUUIDSlice(const vesk::Record* record) { \
    if (record == nullptr) return UUIDSlice();                  \
    return MustUUIDSliceFromBytesList(record->field());         \
  }

// Keep this list in step with the one in the header: a pair declared there but not defined here
// fails only at link time, once it is used.
VESK_API_UUID_ACCESSOR(Account, ID, id)
VESK_API_UUID_ACCESSOR(Actor, ID, id)
VESK_API_UUID_ACCESSOR(Actor, AccountID, accountid)
VESK_API_UUID_ACCESSOR(EnvelopeEvent, EnvelopeID, envelopeid)
VESK_API_UUID_ACCESSOR(ProcessNodeReadyEvent, ProcessID, processid)
VESK_API_UUID_ACCESSOR(ProcessNodeReadyEvent, ActorID, actorid)
VESK_API_UUID_ACCESSOR(EmitterEnvelopeState, ProcessID, processid)
VESK_API_UUID_ACCESSOR(Event, ID, id)
VESK_API_UUID_ACCESSOR(EventPosition, EventID, eventid)
VESK_API_UUID_ACCESSOR(AckResultRequest, ProcessID, processid)
VESK_API_UUID_ACCESSOR(GetEnvelopeStateRequest, ID, id)
VESK_API_UUID_ACCESSOR(EnvelopePosition, EnvelopeID, envelopeid)
VESK_API_UUID_ACCESSOR(ProcessingContext, ProcessID, processid)
VESK_API_UUID_ACCESSOR(Envelope, ID, id)
VESK_API_UUID_SLICE_ACCESSOR(Envelope, EventIDs, eventids)
VESK_API_UUID_ACCESSOR(EnvelopeAck, ID, id)
VESK_API_UUID_ACCESSOR(EnvelopeTarget, ActorID, actorid)
VESK_API_UUID_ACCESSOR(PipelineInfo, ID, id)
VESK_API_UUID_ACCESSOR(LogEntry, EnvelopeID, envelopeid)
VESK_API_UUID_ACCESSOR(LogEntry, ActorID, actorid)
VESK_API_UUID_ACCESSOR(LogEntry, ProcessID, processid)
VESK_API_UUID_ACCESSOR(Process, ID, id)
VESK_API_UUID_ACCESSOR(Process, GroupID, groupid)
VESK_API_UUID_ACCESSOR(Process, TriggerEmitterID, triggeremitterid)
VESK_API_UUID_ACCESSOR(Process, TriggerEnvelopeID, triggerenvelopeid)
VESK_API_UUID_ACCESSOR(Process, PipelineID, pipelineid)
VESK_API_UUID_ACCESSOR(Process, ReplayOf, replayof)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, ID, id)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, GroupID, groupid)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, TriggerEmitterID, triggeremitterid)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, TriggerEnvelopeID, triggerenvelopeid)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, PipelineID, pipelineid)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, EnvelopeID, envelopeid)
VESK_API_UUID_SLICE_ACCESSOR(ProcessFilter, ReplayOf, replayof)
VESK_API_UUID_ACCESSOR(Registration, ID, id)
VESK_API_UUID_ACCESSOR(ActorLogRequest, EnvelopeID, envelopeid)
VESK_API_UUID_ACCESSOR(ClientGetActorsRequest, ActorID, actorid)

#undef VESK_API_UUID_ACCESSOR
#undef VESK_API_UUID_SLICE_ACCESSOR

ItemSlice GetItemsAsItemSlice(const vesk::Event* event) {
  if (event == nullptr) return {};
  return ChunksAsItems(event->items());
}

namespace {

// Indexes of the target, kept up to date while fragments are merged, so
// that a run of many fragments stays linear in their size.
struct MergeIndex {
  // Keyed by UUID rather than by raw bytes, so a nil identifier sent as no bytes and one sent as
  // sixteen zero bytes count as the same event.
  std::unordered_set<UUID> eventIDs;
  // Holds positions, not pointers, so entries stay correct while events are appended; removing or
  // reordering events during a merge would break them.
  std::unordered_map<UUID, int> firstPart;  // event UUID -> index in events()

  // Converts all identifiers the target already holds, so a malformed one raises before the target
  // is changed.
  explicit MergeIndex(const vesk::Envelope& target) {
    for (const auto& b : target.eventids()) eventIDs.insert(MustUUIDFromBytes(b));
    for (int i = 0; i < target.events_size(); ++i) {
      // If the target holds an event twice, try_emplace keeps the lower position, and later items
      // go to that first part.
      firstPart.try_emplace(MustUUIDFromBytes(target.events(i).id()), i);
    }
  }
};

void MergeOne(vesk::Envelope* target, const vesk::Envelope& f, MergeIndex& idx) {
  if (f.last()) target->set_last(true);
  for (const auto& b : f.eventids()) {
    UUID id = MustUUIDFromBytes(b);
    // The insert tells whether the UUID is new. ToBytes writes the normalized form, so a nil UUID
    // received as sixteen zero bytes is stored as no bytes.
    if (idx.eventIDs.insert(id).second) target->add_eventids(id.ToBytes());
  }
  for (const auto& p : f.events()) {
    UUID id = MustUUIDFromBytes(p.id());
    // The size before the append is the position the new part will get: with two events present, a
    // new one is indexed as 2. The next part of that event in the same fragment then finds it.
    auto [it, added] = idx.firstPart.try_emplace(id, target->events_size());
    if (added) {
      *target->add_events() = p;
      continue;
    }
    vesk::Event* part = target->mutable_events(it->second);
    for (const auto& item : p.items()) part->add_items(item);
    // Zero and empty mean that the fragment did not carry the value, so what is already known
    // stays; otherwise the latest fragment wins.
    if (p.checksum() != 0) part->set_checksum(p.checksum());
    if (!p.type().empty()) part->set_type(p.type());
    if (p.itemcount() != 0) part->set_itemcount(p.itemcount());
  }
}

}  // namespace

utils::Error Merge(vesk::Envelope* target, std::span<const vesk::Envelope* const> fragments) {
  MergeIndex idx(*target);
  for (const vesk::Envelope* f : fragments) {
    // The copy is made when the target's turn comes, so it includes whatever earlier fragments in
    // the list have added.
    if (f == target) {
      // Merging the target into itself would read what it writes.
      vesk::Envelope copy = *f;
      MergeOne(target, copy, idx);
    } else {
      MergeOne(target, *f, idx);
    }
  }
  return {};
}

vesk::EnvelopeAck NewEnvelopeAckError(const utils::Error& err, const UUID& envelopeID) {
  vesk::EnvelopeAck ack;
  ack.set_id(envelopeID.ToBytes());
  ack.set_status(vesk::EnvelopeAck_ReceptionStatus_ERROR);
  ack.set_reason(err.message());
  return ack;
}

std::string GetConfigEntry(const vesk::Actor& actor, std::string_view key) {
  // A linear search in stored order; an entry with an empty value gives the same result as a
  // missing key.
  for (const auto& e : actor.config()) {
    if (e.key() == key) return e.value();
  }
  return {};
}

bool IsZero(const vesk::TimeRange* range) {
  if (range == nullptr) return true;
  // A bound of 0 seconds and 5 nanoseconds counts as unset, one of -1 seconds as set. Both bounds
  // must be unset for the range to be zero.
  auto unset = [](bool has, const google::protobuf::Timestamp& t) { return !has || t.seconds() == 0; };
  return unset(range->has_from(), range->from()) && unset(range->has_to(), range->to());
}

}  // namespace vesk::api
