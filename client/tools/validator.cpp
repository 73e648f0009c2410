/*
 * Checks envelopes that arrive in pieces and decides when they are whole and match their
 * checksums. EventValidator::Update turns one event's state and a part into the next state;
 * EnvelopeValidator::Add runs it for each part, stores the results in Events and then works out
 * Complete and Valid again. The queue and the sorter both ask IsNext before they call that Add,
 * which is how they restore order.
 */
#include "client/tools/validator.h"

#include <fmt/format.h>

#include "client/api/vesk.pb.h"

namespace vesk::tools {

// One shared value, so a caller can recognise this failure with Is instead of comparing text.
const utils::Error ErrWrongEnvelope = utils::Error::New("Wrong envelope");

namespace {

// The starting state for an event not seen before; Update is const and works on a copy, so sharing
// it is fine.
const EventValidator kFreshEvent{};

}  // namespace

// A checksum mismatch is not a failed result here: the state comes back with Error set, and
// EnvelopeValidator::Add turns that into a failure.
utils::Result<EventValidator> EventValidator::Update(const vesk::Event& part) const {
  EventValidator n = *this;
  // Index 0 means no part was applied yet. Only this first part supplies the ID and the type,
  // which also seed the running checksum before any item.
  if (n.CurrentIndex == 0) {
    api::UUID id = api::MustUUIDFromBytes(part.id());
    if (id.IsZero()) return utils::Error::New("First Event must have an ID");
    if (part.type().empty()) return utils::Error::New("First Event must have a Type");
    n.EventID = id;
    n.Type = part.type();
    n.CurrentChecksum = api::EventChecksum(id, part.type());
  }
  // Indexes start at 1 and have no gaps or repeats: after part 2 only index 3 is accepted.
  if (part.index() != n.CurrentIndex + 1) {
    return utils::Error::New(fmt::format("Invalid event {} index. Expected {}, got {}", n.EventID.String(),
                                         n.CurrentIndex + 1, part.index()));
  }
  // A part without items is still accepted after completion and moves the index on.
  if (n.Complete && part.items_size() > 0) {
    return utils::Error::New(
        "Event validator already complete. Next events can only contains ItemCount & Checksum, not Items");
  }
  if (!part.type().empty() && part.type() != n.Type) {
    return utils::Error::New(fmt::format("Event type changed. Previously had {}, and got {} at index {}", n.Type,
                                         part.type(), part.index()));
  }
  // 0 stands for "not announced". The first other value is fixed, and later parts may leave it out
  // or repeat it, not change it.
  if (part.itemcount() != 0) {
    if (n.ItemCount == 0) {
      n.ItemCount = part.itemcount();
    } else if (n.ItemCount != part.itemcount()) {
      return utils::Error::New(fmt::format("Inconsistent ItemCount at index {}. Previously had {}, got {}",
                                           part.index(), n.ItemCount, part.itemcount()));
    }
  }
  if (part.checksum() != 0) {
    if (n.Checksum.AsUint32() == 0) {
      n.Checksum = api::Checksum(part.checksum());
    } else if (n.Checksum.AsUint32() != part.checksum()) {
      return utils::Error::New(fmt::format("Inconsistent Checksum at index {}. Previously had 0x{:x}, got 0x{:x}",
                                           part.index(), n.Checksum.AsUint32(), part.checksum()));
    }
  }
  // The copy advances only after every check above has passed.
  n.CurrentIndex += 1;
  n.CurrentItemCount += static_cast<uint64_t>(part.items_size());
  for (const auto& item : part.items()) n.CurrentChecksum = n.CurrentChecksum.Update(item);

  // Equality is required: with 2 announced, going from 1 item to 3 in one part never completes the
  // event.
  if (n.ItemCount != 0 && n.ItemCount == n.CurrentItemCount) n.Complete = true;
  // An event without items is complete once a matching checksum comes.
  if (n.ItemCount == 0 && n.CurrentItemCount == 0 && n.Checksum.AsUint32() != 0 &&
      n.Checksum == n.CurrentChecksum) {
    n.Complete = true;
    n.Valid = true;
  }
  // A count reached before any checksum was announced compares against 0 and so normally ends as
  // "Expected 0x0".
  if (n.Complete) {
    if (n.Checksum == n.CurrentChecksum) {
      n.Valid = true;
    } else {
      n.Error = utils::Error::New(fmt::format("Checksum error. Expected 0x{:x}, got 0x{:x}", n.Checksum.AsUint32(),
                                              n.CurrentChecksum.AsUint32()));
    }
  }
  return n;
}

EnvelopeValidator NewEnvelopeValidator() { return EnvelopeValidator{}; }

utils::Error EnvelopeValidator::Add(const vesk::Envelope& fragment) {
  api::UUID id = api::MustUUIDFromBytes(fragment.id());
  // A fresh validator adopts the first fragment's id; from then on another id is refused before
  // any event is touched.
  if (EnvelopeID.IsZero()) EnvelopeID = id;
  if (id != EnvelopeID) return ErrWrongEnvelope;
  if (fragment.eventids_size() > 0) ExpectedEvents = api::MustUUIDSliceFromBytesList(fragment.eventids());

  for (const auto& part : fragment.events()) {
    api::UUID eid = api::MustUUIDFromBytes(part.id());
    auto it = Events.find(eid);
    auto next = (it != Events.end() ? it->second : kFreshEvent).Update(part);
    // Both early returns skip the recomputation below, so Complete and Valid keep their earlier
    // values.
    if (!next.ok()) return next.error();
    // A checksum failure is reported and the failing state kept out.
    if (next->Error) return next->Error;
    Events[eid] = std::move(next).value();
  }

  if (!EventTypesKnown && !ExpectedEvents.empty() && Events.size() == ExpectedEvents.size()) {
    bool typed = true;
    for (const auto& [_, ev] : Events) typed = typed && !ev.Type.empty();
    if (typed) EventTypesKnown = true;
  }
  // Worked out anew on each call, since a fragment may bring a longer list and make a complete
  // envelope incomplete again.
  Complete = false;
  Valid = false;
  if (!ExpectedEvents.empty()) {
    bool complete = true;
    bool valid = true;
    for (const auto& eid : ExpectedEvents) {
      auto it = Events.find(eid);
      if (it == Events.end() || !it->second.Complete) {
        complete = false;
        break;
      }
      valid = valid && it->second.Valid;
    }
    Complete = complete;
    Valid = complete && valid;
  }
  // Completion looks at the listed events only; Check then catches extra ones, such as 3 events
  // where 2 were listed.
  if (Complete) return Check();
  return {};
}

// Each part is compared with the stored index, not with other parts of the same fragment. The
// envelope's id is left to Add.
bool EnvelopeValidator::IsNext(const vesk::Envelope& fragment) const {
  for (const auto& part : fragment.events()) {
    auto it = Events.find(api::MustUUIDFromBytes(part.id()));
    uint64_t current = it != Events.end() ? it->second.CurrentIndex : 0;
    if (part.index() != current + 1) return false;
  }
  return true;
}

// The event count is judged first, so a mismatch is reported even when Valid is set.
utils::Error EnvelopeValidator::Check() const {
  if (!ExpectedEvents.empty() && ExpectedEvents.size() != Events.size()) {
    return utils::Error::New(fmt::format("Expecting {} events, got {}", ExpectedEvents.size(), Events.size()));
  }
  if (Valid) return {};
  if (Complete) return utils::Error::New("Checksum error");
  return utils::Error::New("Incomplete error");
}

EnvelopeValidatorWithQueue NewEnvelopeValidatorWithQueue() { return EnvelopeValidatorWithQueue{}; }

utils::Error EnvelopeValidatorWithQueue::Queue(FragmentPtr fragment) {
  if (!fragment) return utils::Error::New("no fragment to queue");
  if (IsNext(*fragment)) {
    if (auto err = Add(*fragment)) return err;
  } else {
    queue_.push_back(std::move(fragment));
  }
  // One applied fragment can make a later one next, so pass again until a
  // pass applies nothing.
  for (;;) {
    // Example: parts 3 and 2 wait in that order when 1 arrives. The first pass skips 3 and applies
    // 2, the second applies 3, and the third applies nothing and ends the loop.
    std::vector<FragmentPtr> kept;
    bool applied = false;
    for (const auto& f : queue_) {
      if (IsNext(*f)) {
        if (auto err = Add(*f)) return err;
        applied = true;
      } else {
        kept.push_back(f);
      }
    }
    if (!applied) return {};
    queue_ = std::move(kept);
  }
}

EnvelopeFragmentSorter NewEnvelopeFragmentSorter() { return EnvelopeFragmentSorter{}; }

void EnvelopeFragmentSorter::Add(FragmentPtr fragment) {
  if (fragment) queue_.push_back(std::move(fragment));
}

// True also means "this one failed": the caller learns of the failure from Get, and the following
// call returns false.
bool EnvelopeFragmentSorter::Next() {
  if (err_) return false;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!IsNext(**it)) continue;
    // Holds its own reference, because erase destroys the queue's pointer.
    FragmentPtr f = *it;
    // Qualified, since the plain name would pick the overload that queues.
    err_ = EnvelopeValidator::Add(*f);
    if (err_) {
      current_.reset();
    } else {
      queue_.erase(it);
      current_ = std::move(f);
    }
    return true;
  }
  return false;
}

namespace {

// Every alphabet is ASCII, so a byte outside ASCII (part of a multi-byte
// character or of no character at all) is never in it.
bool validate(std::string_view alphabet, std::string_view text) {
  // Needed because the loop alone would accept an empty text.
  if (text.empty()) return false;
  for (char c : text) {
    if (alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

constexpr std::string_view kEventTypeAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
constexpr std::string_view kAccountNameAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

}  // namespace

bool ValidateEventType(std::string_view text) { return validate(kEventTypeAlphabet, text); }
bool ValidateAccountName(std::string_view text) { return validate(kAccountNameAlphabet, text); }

}  // namespace vesk::tools
