/*
 * Takes in envelopes fragment by fragment, checks them with one validator per envelope and gives
 * them back by read position. StoreEnvelope chains the fragments, each starting where the one
 * before ended, and ReadEnvelope follows that chain by comparing positions. An envelope begins as
 * receiving, becomes stalled when nothing arrives for too long, leaves that state with the next
 * new fragment, and goes on to complete or to error. Handlers are copied under the mutex and
 * called after its release, so that they can use the storage themselves.
 */
#include <fmt/format.h>

#include <thread>

#include "client/api/control/control.pb.h"
#include "client/api/records.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"

namespace vesk::storage::memory {

EnvelopeStorage::EnvelopeStorage(std::string name) : name_(std::move(name)) {}

EnvelopeState EnvelopeStorage::StateOf(const api::UUID& id, const Entry& e) const {
  EnvelopeState st;
  st.ID = id;
  st.TypesKnown = e.validator.EventTypesKnown;
  st.Status = e.status;
  st.Err = e.err;
  auto add = [&](const tools::EventValidator& v) {
    EventState es;
    es.ID = v.EventID;
    es.Type = v.Type;
    es.AvailableItems = v.CurrentItemCount;
    es.TotalItems = v.ItemCount;
    es.Status = v.Complete ? EnvelopeStorageReceptionComplete : EnvelopeStorageReceptionReceiving;
    es.ReadPos = EventReadPos{v.CurrentIndex, v.CurrentItemCount};
    st.Events.push_back(std::move(es));
  };
  // Events in the envelope's own order when it is known.
  std::set<api::UUID> done;
  for (const auto& eid : e.validator.ExpectedEvents) {
    auto it = e.validator.Events.find(eid);
    if (it == e.validator.Events.end()) continue;
    add(it->second);
    done.insert(eid);
  }
  // Events that ExpectedEvents doesn't list follow in ID order; `done` keeps those already added
  // from showing twice.
  for (const auto& [eid, v] : e.validator.Events) {
    if (done.count(eid) == 0) add(v);
  }
  return st;
}

StoreEnvelopeResult EnvelopeStorage::StoreEnvelope(const utils::Context&, const vesk::Envelope& fragment) {
  auto id = api::UUIDFromBytes(fragment.id());
  if (!id) return {{}, id.error()};
  StoreEnvelopeResult out;
  EnvelopeStorageEventHandler handler;
  bool new_data = false;
  {
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing entry as it is, so its validator keeps the progress made by
    // earlier fragments.
    auto [it, created] = envelopes_.try_emplace(*id);
    Entry& e = it->second;
    // An error is final: later fragments get the same error back, are not stored and call no
    // handler.
    if (e.status == EnvelopeStorageReceptionError) {
      return {StateOf(*id, e), e.err};
    }
    try {
      if (!e.validator.IsNext(fragment)) {
        // A fragment already stored brings nothing; any other is out of order.
        bool seen = true;
        for (const auto& part : fragment.events()) {
          auto ev = e.validator.Events.find(api::MustUUIDFromBytes(part.id()));
          // Each part must belong to a known event and have an index no higher than the last one
          // taken. With CurrentIndex 3, a resent part 2 counts as seen, while a part 5 makes the
          // fragment out of order.
          seen = seen && ev != e.validator.Events.end() && part.index() <= ev->second.CurrentIndex;
        }
        if (!seen) return {StateOf(*id, e), utils::Error::New("fragment out of order")};
      } else {
        utils::Error err = e.validator.Add(fragment);
        // A fragment that fails the check is still kept and reported to the handler as new data,
        // but ReadEnvelope refuses the envelope from then on.
        if (err) {
          e.status = EnvelopeStorageReceptionError;
          e.err = err;
        } else if (e.validator.Complete) {
          e.status = EnvelopeStorageReceptionComplete;
        } else if (e.status == EnvelopeStorageReceptionStalled) {
          e.status = EnvelopeStorageReceptionReceiving;
        }
        EnvelopeState st = StateOf(*id, e);
        Stored s;
        s.fragment = std::make_shared<const vesk::Envelope>(fragment);
        // If the first fragment ends at position P and the second at Q, the second is stored as P
        // to Q, and a reader that comes back with P gets the second one.
        s.pos = e.fragments.empty() ? EnvelopeReadPos::StartPos() : e.fragments.back().next_pos;
        // The positions of the events known so far go in, not just of those in this fragment,
        // because ReadEnvelope compares whole positions.
        for (const auto& ev : st.Events) s.next_pos.Events[ev.ID] = ev.ReadPos;
        s.next_pos.Complete = e.status == EnvelopeStorageReceptionComplete;
        e.size += static_cast<int64_t>(fragment.ByteSizeLong());
        e.fragments.push_back(std::move(s));
        new_data = true;
      }
    } catch (const utils::Exception& ex) {
      return {StateOf(*id, e), ex.error()};
    }
    // A resent fragment gets here too and so puts off a stall; one out of order has returned
    // before this.
    e.last_arrival = std::chrono::steady_clock::now();
    out.State = StateOf(*id, e);
    out.Err = out.State.AsError();
    handler = handler_;
  }
  if (handler) handler(*id, out.State.Status, new_data);
  return out;
}

ReadEnvelopeResult EnvelopeStorage::ReadEnvelope(const utils::Context&, const api::UUID& id,
                                                 const EnvelopeReadPos& pos, int64_t budget) {
  std::lock_guard lock(mu_);
  ++reads_;
  auto it = envelopes_.find(id);
  if (it == envelopes_.end()) return {nullptr, {}, NewNoSuchIDError(kDatatypeEnvelope, id)};
  const Entry& e = it->second;
  if (e.status == EnvelopeStorageReceptionError) return {nullptr, {}, e.err};
  for (const auto& s : e.fragments) {
    if (!s.pos.Equals(pos)) continue;
    auto size = static_cast<int64_t>(s.fragment->ByteSizeLong());
    // A fragment is given whole or not at all: 300 bytes against a budget of 200 is an error,
    // against 300 it passes.
    if (size > budget) {
      return {nullptr, {}, utils::Error::New(fmt::format("read budget {} below the next fragment ({} bytes)", budget, size))};
    }
    return {s.fragment, s.next_pos, {}};
  }
  // At the end of the chain the caller gets an envelope with just its ID, and its own position
  // back, so it can ask again from there. Without fragments, the start position is that end.
  if (e.fragments.empty() ? pos.Equals(EnvelopeReadPos::StartPos()) : e.fragments.back().next_pos.Equals(pos)) {
    // Nothing after this position yet (or ever, once complete).
    auto empty = std::make_shared<vesk::Envelope>();
    empty->set_id(id.ToBytes());
    return {std::move(empty), pos, {}};
  }
  return {nullptr, {}, utils::Error::New("unknown read position")};
}

bool EnvelopeStorage::CheckStalled(const utils::Context&, const api::UUID& id, std::chrono::nanoseconds d) {
  EnvelopeStorageEventHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = envelopes_.find(id);
    // A stalled envelope isn't receiving any more, so a second check of the same silence gives
    // false and raises no second event.
    if (it == envelopes_.end() || it->second.status != EnvelopeStorageReceptionReceiving) return false;
    if (std::chrono::steady_clock::now() - it->second.last_arrival <= d) return false;
    it->second.status = EnvelopeStorageReceptionStalled;
    handler = handler_;
  }
  if (handler) handler(id, EnvelopeStorageReceptionStalled, false);
  return true;
}

size_t EnvelopeStorage::MarkStalled(const utils::Context&, std::chrono::nanoseconds d) {
  std::vector<api::UUID> marked;
  EnvelopeStorageEventHandler handler;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, e] : envelopes_) {
      if (e.status != EnvelopeStorageReceptionReceiving || now - e.last_arrival <= d) continue;
      e.status = EnvelopeStorageReceptionStalled;
      marked.push_back(id);
    }
    handler = handler_;
  }
  // A new fragment may have arrived since the lock was released; the handler still hears of the
  // stall.
  if (handler) {
    for (const auto& id : marked) handler(id, EnvelopeStorageReceptionStalled, false);
  }
  return marked.size();
}

std::optional<std::vector<std::string>> EnvelopeStorage::GetEventTypes(const utils::Context&, const api::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = envelopes_.find(id);
  if (it == envelopes_.end()) return std::nullopt;
  EnvelopeState st = StateOf(id, it->second);
  // An unknown envelope and one whose types aren't known yet both give nullopt.
  if (!st.TypesKnown) return std::nullopt;
  return st.EventTypes();
}

void EnvelopeStorage::Purge(const utils::Context&, const EnvelopeFilter& filter) {
  std::vector<api::UUID> ids;
  {
    // Only the IDs are copied here. The lock can't be kept while the filter runs: a filter that
    // used this storage would wait for mu_ on its thread while this one waited in join.
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : envelopes_) ids.push_back(id);
  }
  std::vector<utils::Error> errs;
  // With 250 IDs and a batch of 100 the filter sees 100, 100 and 50. purge_batch has to be above
  // zero for the loop to advance.
  for (size_t at = 0; at < ids.size(); at += purge_batch) {
    std::vector<api::UUID> batch(ids.begin() + static_cast<ptrdiff_t>(at),
                                 ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + purge_batch)));
    // The filter runs on a task of its own, as it does with the SQL storage.
    std::vector<api::UUID> doomed;
    std::exception_ptr failure;
    std::thread t([&] {
      try {
        doomed = filter(batch);
      } catch (...) {
        // An exception that leaves the function of a std::thread ends the program, so it is
        // carried over to the calling thread.
        failure = std::current_exception();
      }
    });
    t.join();
    if (failure) {
      errs.push_back(utils::ErrorFromException(failure));
      // A failed filter costs just its own batch, whose envelopes stay. The other batches are
      // still purged, and the errors are raised together at the end.
      continue;
    }
    std::lock_guard lock(mu_);
    for (const auto& id : doomed) envelopes_.erase(id);
  }
  if (auto err = PurgeErrors(errs)) throw utils::Exception(err);
}

utils::Result<EnvelopeStorageReceptionStatus> EnvelopeStorage::ReceptionStatus(const utils::Context&,
                                                                                const api::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = envelopes_.find(id);
  if (it == envelopes_.end()) return NewNoSuchIDError(kDatatypeEnvelope, id);
  return it->second.status;
}

void EnvelopeStorage::SetEventHandler(EnvelopeStorageEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

utils::Result<StorageStatEntries> EnvelopeStorage::Stat(const utils::Context&) {
  std::lock_guard lock(mu_);
  vesk::control::StorageStat_Entry e;
  e.set_name(name_);
  e.set_implementation("memory");
  e.set_count(envelopes_.size());
  uint64_t size = 0;
  for (const auto& [id, en] : envelopes_) size += static_cast<uint64_t>(en.size);
  e.set_estimatedsize(size);
  return StorageStatEntries{e};
}

uint64_t EnvelopeStorage::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace vesk::storage::memory
