#pragma once
// Incremental checkers of a stream of envelope fragments: event order, item
// counts, checksums and completion, without ever holding the whole envelope.
// The daemon stores their state with each envelope as JSON.
//
// Malformed identifiers in a fragment (bytes fields of neither 0 nor 16
// bytes) raise "Invalid UUID" as a utils::Exception from Update, Add,
// IsNext, Queue and Next; callers outside a request handler catch it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/checksum.h"
#include "client/api/uuid.h"
#include "utils/error.h"

namespace vesk {
class Envelope;
class Event;
}  // namespace vesk

namespace vesk::tools {

// "Wrong envelope": a fragment of another envelope than the validator's.
extern const utils::Error ErrWrongEnvelope;

// A fragment kept by a queue or sorter: referred to, never copied.
using FragmentPtr = std::shared_ptr<const vesk::Envelope>;

// The state of one event, a plain value.
struct EventValidator {
  api::UUID EventID;
  std::string Type;
  uint64_t ItemCount = 0;      // announced count; 0 while none announced
  api::Checksum Checksum;      // announced checksum; 0 while none announced
  uint64_t CurrentIndex = 0;   // index of the last part applied
  uint64_t CurrentItemCount = 0;
  api::Checksum CurrentChecksum;  // over the UUID, the type and the items so far
  bool Complete = false;
  bool Valid = false;
  utils::Error Error;  // the checksum failure found at completion

  // Applies one event part to a copy of this state; on failure the
  // returned error is set and no state comes back.
  utils::Result<EventValidator> Update(const vesk::Event& part) const;

  // One line without blanks, keys in a fixed order; "Error" only when set.
  std::string MarshalJSON() const;
  // Sets the fields whose keys are present; any other key fails.
  utils::Error UnmarshalJSON(std::string_view json);
};

utils::Result<EventValidator> LoadEventValidator(std::string_view json);
utils::Result<std::string> DumpEventValidator(const EventValidator& v);

// The state of one envelope, a plain value.
struct EnvelopeValidator {
  api::UUID EnvelopeID;
  api::UUIDSlice ExpectedEvents;  // from the last fragment that listed them
  bool EventTypesKnown = false;   // set once, never cleared
  std::map<api::UUID, EventValidator> Events;
  bool Complete = false;
  bool Valid = false;

  // Applies a fragment part by part; a failure leaves the earlier parts of
  // that fragment applied.
  utils::Error Add(const vesk::Envelope& fragment);
  // True when every event part of the fragment is the next part of its
  // event (a fragment without parts is next).
  bool IsNext(const vesk::Envelope& fragment) const;
  // The final verdict.
  utils::Error Check() const;
  EnvelopeValidator Clone() const { return *this; }

  // The stored form: every field, in declaration order.
  std::string MarshalJSON() const;
  utils::Error UnmarshalJSON(std::string_view json);
};

EnvelopeValidator NewEnvelopeValidator();

// A validator that holds back fragments arriving before their turn.
class EnvelopeValidatorWithQueue : public EnvelopeValidator {
 public:
  // Applies the fragment when it is next, else queues it; then applies
  // queued fragments as they become next.
  utils::Error Queue(FragmentPtr fragment);
  const std::vector<FragmentPtr>& queue() const { return queue_; }

 private:
  std::vector<FragmentPtr> queue_;
};

EnvelopeValidatorWithQueue NewEnvelopeValidatorWithQueue();

// Puts fragments that come in any order back into their order: Add them
// all, then call Next until it returns false, taking each applied
// fragment with Get and stopping at the first failure.
class EnvelopeFragmentSorter : public EnvelopeValidator {
 public:
  struct Got {
    FragmentPtr fragment;  // none after a failure or before the first Next
    utils::Error err;
  };

  // Appends the fragment itself to the queue; never fails. It hides the
  // validator's Add, which Next calls.
  void Add(FragmentPtr fragment);
  // Applies the first queued fragment that is next; false when there is
  // none or an earlier Next failed.
  bool Next();
  Got Get() const { return {current_, err_}; }
  const std::vector<FragmentPtr>& queue() const { return queue_; }

 private:
  std::vector<FragmentPtr> queue_;
  FragmentPtr current_;
  utils::Error err_;
};

EnvelopeFragmentSorter NewEnvelopeFragmentSorter();

// Event types: not empty, only ASCII letters, digits, "-", "_" and ".".
bool ValidateEventType(std::string_view text);
// Account names: the same without the dot.
bool ValidateAccountName(std::string_view text);

}  // namespace vesk::tools
