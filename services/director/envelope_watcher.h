#pragma once
// Lets running jobs react to the Envelope core events of their input
// envelopes: a job watches its inputs for the length of its attempts, and
// each event of a watched envelope reaches the job's handler. One watcher
// serves every actor handler of the director.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"

namespace vesk::services::director {

using EnvelopeEventHandler = std::function<void(const vesk::EnvelopeEvent&)>;

class EnvelopeWatcher;

class Subscription {
 public:
  Subscription(EnvelopeWatcher* watcher, EnvelopeEventHandler fn, std::vector<api::UUID> ids)
      : watcher_(watcher), fn_(std::move(fn)), ids_(std::move(ids)) {}
  // Same as EnvelopeWatcher::Unsubscribe of this subscription.
  void Unsubscribe();
  const std::vector<api::UUID>& IDs() const { return ids_; }

 private:
  friend class EnvelopeWatcher;
  EnvelopeWatcher* watcher_;
  EnvelopeEventHandler fn_;
  std::vector<api::UUID> ids_;
};

class EnvelopeWatcher {
 public:
  std::shared_ptr<Subscription> Watch(EnvelopeEventHandler fn, std::vector<api::UUID> ids);
  // Harmless for a subscription already removed.
  void Unsubscribe(const Subscription* sub);
  // Calls the handlers of the event's envelope, in the order they came,
  // without holding the lock: a handler may unsubscribe. The handler may
  // run once more after its Unsubscribe returned, so it must not depend on
  // state owned by whoever unsubscribes. An identifier of the wrong length
  // drops the event.
  void PushEvent(const vesk::EnvelopeEvent& ev);

  // For tests and diagnostics.
  size_t SubscriptionCount() const;
  size_t IndexedEnvelopes() const;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  std::map<api::UUID, std::vector<std::shared_ptr<Subscription>>> subscriptionIndex_;
};

}  // namespace vesk::services::director
