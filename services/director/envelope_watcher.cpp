/*
 * Keeps each subscription in a plain list and in a map from envelope to subscriptions, both
 * changed under one mutex. Watch fills the two and Unsubscribe clears them. PushEvent looks in the
 * map alone and calls the handlers from a copy of the list it finds.
 */
#include "services/director/envelope_watcher.h"

#include <algorithm>

namespace vesk::services::director {

namespace {

// Removes `sub` from the list, the last element taking its place.
void RemoveFrom(std::vector<std::shared_ptr<Subscription>>& list, const Subscription* sub) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.get() == sub; });
  if (it == list.end()) return;
  *it = std::move(list.back());
  list.pop_back();
}

}  // namespace

// The watcher is held by raw pointer, so it must still exist at this call.
void Subscription::Unsubscribe() { watcher_->Unsubscribe(this); }

std::shared_ptr<Subscription> EnvelopeWatcher::Watch(EnvelopeEventHandler fn, std::vector<api::UUID> ids) {
  auto sub = std::make_shared<Subscription>(this, std::move(fn), std::move(ids));
  std::lock_guard lk(m_);
  subscriptions_.push_back(sub);
  // Reads the subscription's own ids, since the parameter was moved from above.
  for (const auto& id : sub->ids_) {
    auto& list = subscriptionIndex_[id];
    // An envelope listed twice by one job is watched once.
    if (std::find(list.begin(), list.end(), sub) == list.end()) list.push_back(sub);
  }
  return sub;
}

void EnvelopeWatcher::Unsubscribe(const Subscription* sub) {
  if (!sub) return;
  std::lock_guard lk(m_);
  RemoveFrom(subscriptions_, sub);
  for (const auto& id : sub->ids_) {
    auto it = subscriptionIndex_.find(id);
    if (it == subscriptionIndex_.end()) continue;
    RemoveFrom(it->second, sub);
    // An entry goes with its last watcher. For a sole watcher of {1, 1} the first pass erases the
    // entry and the second finds none.
    if (it->second.empty()) subscriptionIndex_.erase(it);
  }
}

void EnvelopeWatcher::PushEvent(const vesk::EnvelopeEvent& ev) {
  auto id = api::UUIDFromBytes(ev.envelopeid());
  if (!id.ok()) return;
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(m_);
    auto it = subscriptionIndex_.find(*id);
    if (it == subscriptionIndex_.end()) return;
    // The copied pointers keep the subscriptions alive while their handlers run unlocked.
    subs = it->second;
  }
  for (const auto& s : subs) {
    if (s->fn_) s->fn_(ev);
  }
}

size_t EnvelopeWatcher::SubscriptionCount() const {
  std::lock_guard lk(m_);
  return subscriptions_.size();
}

size_t EnvelopeWatcher::IndexedEnvelopes() const {
  std::lock_guard lk(m_);
  return subscriptionIndex_.size();
}

}  // namespace vesk::services::director
