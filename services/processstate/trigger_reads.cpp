#include "services/processstate/trigger_reads.h"

#include "client/api/vesk.pb.h"

namespace vesk::processstate {

TriggerReads::TriggerReads(Read read, Clock::duration max_age, size_t max_entries,
                           std::function<Clock::time_point()> now)
    : read_(std::move(read)), max_age_(max_age), max_entries_(max_entries), now_(std::move(now)) {}

bool TriggerReads::Whole(const storage::ReadEnvelopeResult& r) {
  // A read still short of the end (an envelope receiving, or a first
  // fragment cut by the budget) may give more on the next read.
  return !r.Err && r.Fragment && r.Fragment->last() && r.NextPos.Complete;
}

storage::ReadEnvelopeResult TriggerReads::Get(const utils::Context& ctx, const api::UUID& envelope, int64_t budget) {
  const Key key{envelope, budget};
  {
    std::lock_guard lk(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      if (now_() - it->second->loaded < max_age_) return it->second->read;
      entries_.erase(it->second);
      byKey_.erase(it);
    }
  }
  // The age counts from before the read: what it gives may be that old.
  const Clock::time_point started = now_();
  storage::ReadEnvelopeResult r = read_(ctx, envelope, budget);
  if (Whole(r)) keep(key, r, started);
  return r;
}

void TriggerReads::keep(const Key& key, const storage::ReadEnvelopeResult& r, Clock::time_point loaded) {
  std::lock_guard lk(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    entries_.erase(it->second);
    byKey_.erase(it);
  }
  const Clock::time_point now = now_();
  while (!entries_.empty() && (entries_.size() >= max_entries_ || now - entries_.front().loaded >= max_age_)) {
    byKey_.erase(entries_.front().key);
    entries_.pop_front();
  }
  entries_.push_back(Entry{key, r, loaded});
  byKey_[key] = std::prev(entries_.end());
}

void TriggerReads::Forget(const api::UUID& envelope) {
  std::lock_guard lk(mu_);
  for (auto it = byKey_.lower_bound(Key{envelope, INT64_MIN}); it != byKey_.end() && it->first.first == envelope;) {
    entries_.erase(it->second);
    it = byKey_.erase(it);
  }
}

size_t TriggerReads::Size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace vesk::processstate
