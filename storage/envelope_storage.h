#pragma once
// Envelopes stored in fragments, read back from a position. Absence is a
// result (NoSuchIDError of kind "envelope"); database failures are raised.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "storage/callbacks.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Envelope;
namespace control {
class StorageStat_Entry;
}
}  // namespace vesk

namespace vesk::storage {

// A fragment handed out by a storage: shared and never changed, so a cache
// can give out what it keeps without a copy.
using EnvelopePtr = std::shared_ptr<const vesk::Envelope>;

// What StoreEnvelope gives: the envelope's state after the fragment, and the
// failure when the fragment could not be accepted (the state may still say
// something then).
struct StoreEnvelopeResult {
  EnvelopeState State;
  utils::Error Err;
};

// What ReadEnvelope gives: the fragment, the position just after it, or the
// failure (the other two may be empty then).
struct ReadEnvelopeResult {
  EnvelopePtr Fragment;
  EnvelopeReadPos NextPos;
  utils::Error Err;
};

using StorageStatEntries = std::vector<vesk::control::StorageStat_Entry>;

// A store of a fragment made ready to be written by a process storage on
// the same database, in the transaction that records the fragment's
// reception (FragmentSteps::Store): the envelope and its reception are
// then committed together or not at all.
class PreparedStore {
 public:
  virtual ~PreparedStore() = default;
  // What StoreEnvelope answers for the fragment once it is written.
  virtual const StoreEnvelopeResult& Result() const = 0;
  // What a storage does after its StoreEnvelope commits (a handler told, a
  // cache filled), done in the order given.
  void AfterCommit(std::function<void()> f) { after_.push_back(std::move(f)); }
  // Called by the storage that wrote it, once committed, before it
  // returns: sets Written, then does what AfterCommit was given.
  void Committed() {
    Written = true;
    for (auto& f : after_) f();
  }
  bool Written = false;

 private:
  std::vector<std::function<void()>> after_;
};

class EnvelopeStorage {
 public:
  virtual ~EnvelopeStorage() = default;
  // Still receiving and nothing new for longer than `d`: marks it stalled,
  // calls the handler (stalled, false) and gives true.
  virtual bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) = 0;
  // CheckStalled of every envelope still receiving, readers or none: marks
  // those with nothing new for longer than `d` stalled, calls the handler
  // for each and gives how many. A storage that cannot list its envelopes
  // marks none.
  virtual size_t MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d);
  // The event types, found only once all of them are known.
  virtual std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& ctx, const api::UUID& id) = 0;
  // Hands the stored IDs to the filter in batches (not on the caller's
  // thread) and deletes what it gives back; failures are raised together at
  // the end as "failed to purge. Got error(s): ...".
  virtual void Purge(const utils::Context& ctx, const EnvelopeFilter& filter) = 0;
  // The next stored fragment after `pos`, of at most `budget` bytes, and the
  // position after it; an envelope in error gives an error.
  virtual ReadEnvelopeResult ReadEnvelope(const utils::Context& ctx, const api::UUID& id, const EnvelopeReadPos& pos,
                                          int64_t budget) = 0;
  virtual utils::Result<EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& ctx,
                                                                        const api::UUID& id) = 0;
  // An absent handler is allowed: it is then not called.
  virtual void SetEventHandler(EnvelopeStorageEventHandler handler) = 0;
  // One or more entries: name, implementation, count, estimated size.
  virtual utils::Result<StorageStatEntries> Stat(const utils::Context& ctx) = 0;
  // Stores one fragment; after commit the handler is called.
  virtual StoreEnvelopeResult StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) = 0;
  // The store of a fragment that is a new envelope whole (its first and
  // last fragment, received complete), made ready for a process storage
  // to write with its reception, where this storage can (none by default).
  // Nothing is written here; what the store would raise is raised. The
  // fragment outlives the store prepared.
  virtual std::unique_ptr<PreparedStore> PrepareStore(const vesk::Envelope& fragment) {
    (void)fragment;
    return nullptr;
  }
};

// "failed to purge. Got error(s): " and the failures, or no error for none.
utils::Error PurgeErrors(const std::vector<utils::Error>& errs);

}  // namespace vesk::storage
