#pragma once
// A live view of the bus's actors and of whether each is online: filled
// from the sentinel's list, then kept up to date by the actor core events
// ("up", "down") and by its owner's corrections. Every change of an online
// flag is handed to the owner on Events, one at a time; the map takes the
// next event only once the owner has received the change.
//
//   auto m = NewActorMap(ctx, api::NewClient(conn), log);
//   while (auto change = (*m)->Events->Take()) { ... }
//   (*m)->Close();
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "client/api/servicekit/servicekit.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::api {
class Client;
}

namespace vesk::services::tools {

struct ActorState {
  api::UUID ID;
  std::string Name;
  vesk::Actor_Kind Kind = vesk::Actor::CONSUMER;
  bool Online = false;
  bool operator==(const ActorState&) const = default;
};

// For tests: called on the subscription's thread with each actor event
// kept aside while the sentinel's list is read.
using CollectedHook = std::function<void(const vesk::CoreEvent&)>;

class ActorMap {
 public:
  ~ActorMap();
  ActorMap(const ActorMap&) = delete;
  ActorMap& operator=(const ActorMap&) = delete;

  // The actor's flag and whether the map knows it at all.
  std::pair<bool, bool> IsOnline(const api::UUID& id) const;
  std::vector<api::UUID> ListOnline() const;
  std::vector<ActorState> List() const;
  // A local correction, applied by the map's loop after the events and
  // corrections before it. Never waits: the owner may call it from any
  // thread, also while a change waits on Events. Not after Close. A down
  // reads offline at once, before the loop applies it: whoever marks an
  // actor down must not find it online just after.
  void SetOnline(const api::UUID& id, bool online);
  // Stops the map and closes Events; returns even when a change is waiting
  // with no receiver. Called once, by the owner; safe to call again.
  void Close();

  // One value per change of an online flag, in the order applied; Take
  // gives none once the map is closed.
  const std::shared_ptr<servicekit::RecordChan<ActorState>> Events;

 private:
  friend utils::Result<std::unique_ptr<ActorMap>> NewActorMap(const utils::Context& ctx, const api::Client& client,
                                                              logger::BaseLogger log, CollectedHook collected);
  ActorMap(const utils::Context& ctx, logger::BaseLogger log);

  // The event rule: the change it makes, if any.
  std::optional<ActorState> apply(const vesk::CoreEvent& ev, bool correction = false);
  // Called by the subscription for each actor event.
  void deliver(vesk::CoreEvent ev);
  void mainLoop();

  utils::Context ctx_;
  utils::Context::CancelFunc cancel_;
  uint64_t on_done_ = 0;
  logger::BaseLogger log_;
  CollectedHook collected_;

  mutable std::mutex m_;  // actors_, downs_
  std::map<api::UUID, ActorState> actors_;
  // Down corrections not applied yet, per actor.
  std::map<api::UUID, int> downs_;

  // The loop's inbox: the event a subscription delivery waits to hand
  // over, the local corrections, and the events kept aside while filling.
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  bool filling_ = true;
  bool stopped_ = false;
  std::vector<vesk::CoreEvent> collected_events_;
  std::optional<vesk::CoreEvent> event_;
  uint64_t event_put_ = 0, event_taken_ = 0;
  std::deque<vesk::CoreEvent> setOnline_;

  std::unique_ptr<busrpc::Subscription> eventSub_;
  std::thread loop_;
  std::once_flag close_once_;
};

// Subscribes to the actor events, reads the sentinel's list of actors over
// `client`, applies the events that came meanwhile (unreported) and starts
// the loop. A failure of either step is returned, with the subscription
// released.
utils::Result<std::unique_ptr<ActorMap>> NewActorMap(const utils::Context& ctx, const api::Client& client,
                                                     logger::BaseLogger log, CollectedHook collected = nullptr);

}  // namespace vesk::services::tools
