#include "services/tools/actor_map.h"

#include <pthread.h>

#include "client/api/services/client.h"
#include "client/api/vesk.services.h"

namespace vesk::services::tools {

ActorMap::ActorMap(const utils::Context& ctx, logger::BaseLogger log)
    : Events(std::make_shared<servicekit::RecordChan<ActorState>>()), log_(std::move(log)) {
  auto [c, cancel] = utils::Context::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  // The loop waits on its inbox; the context's end must wake it there.
  on_done_ = ctx_.OnDone([this] {
    std::lock_guard lk(in_mu_);
    stopped_ = true;
    in_cv_.notify_all();
  });
}

ActorMap::~ActorMap() {
  Close();
  ctx_.RemoveOnDone(on_done_);
}

std::pair<bool, bool> ActorMap::IsOnline(const api::UUID& id) const {
  std::lock_guard lk(m_);
  auto it = actors_.find(id);
  if (it == actors_.end()) return {false, false};
  return {it->second.Online && !downs_.count(id), true};
}

std::vector<api::UUID> ActorMap::ListOnline() const {
  std::lock_guard lk(m_);
  std::vector<api::UUID> out;
  for (const auto& [id, a] : actors_) {
    if (a.Online && !downs_.count(id)) out.push_back(id);
  }
  return out;
}

std::vector<ActorState> ActorMap::List() const {
  std::lock_guard lk(m_);
  std::vector<ActorState> out;
  out.reserve(actors_.size());
  for (const auto& [id, a] : actors_) out.push_back(a);
  return out;
}

void ActorMap::SetOnline(const api::UUID& id, bool online) {
  vesk::CoreEvent ev;
  ev.set_name(online ? "up" : "down");
  ev.mutable_actor()->set_id(id.ToBytes());
  if (!online) {
    std::lock_guard lk(m_);
    downs_[id]++;
  }
  std::lock_guard lk(in_mu_);
  setOnline_.push_back(std::move(ev));
  in_cv_.notify_all();
}

std::optional<ActorState> ActorMap::apply(const vesk::CoreEvent& ev, bool correction) {
  bool online;
  if (ev.name() == "up") {
    online = true;
  } else if (ev.name() == "down") {
    online = false;
  } else {
    return std::nullopt;
  }
  auto id = api::UUIDFromBytes(ev.actor().id());
  if (!id.ok()) {
    log_.Error().Err(id.error()).Msg("actor event with an invalid actor ID");
    return std::nullopt;
  }
  std::lock_guard lk(m_);
  if (correction && !online) {
    if (auto d = downs_.find(*id); d != downs_.end() && --d->second <= 0) downs_.erase(d);
  }
  auto it = actors_.find(*id);
  if (it == actors_.end()) {
    ActorState a{*id, ev.actor().name(), ev.actor().kind(), online};
    actors_.emplace(*id, a);
    return a;
  }
  if (it->second.Online == online) return std::nullopt;
  it->second.Online = online;
  return it->second;
}

void ActorMap::deliver(vesk::CoreEvent ev) {
  std::unique_lock lk(in_mu_);
  if (stopped_) return;
  if (filling_) {
    collected_events_.push_back(ev);
    lk.unlock();
    if (collected_) collected_(ev);
    return;
  }
  // One event at a time, handed over to the loop: the delivery waits, so
  // nothing is lost and the order is kept.
  in_cv_.wait(lk, [&] { return stopped_ || !event_; });
  if (stopped_) return;
  event_ = std::move(ev);
  uint64_t mine = ++event_put_;
  in_cv_.notify_all();
  in_cv_.wait(lk, [&] { return stopped_ || event_taken_ >= mine; });
}

void ActorMap::mainLoop() {
  pthread_setname_np(pthread_self(), "actor-map");
  for (;;) {
    vesk::CoreEvent ev;
    bool correction = false;
    {
      std::unique_lock lk(in_mu_);
      in_cv_.wait(lk, [&] { return stopped_ || event_ || !setOnline_.empty(); });
      if (stopped_) break;
      // Either may go first when both are ready; corrections keep their
      // own order.
      if (event_) {
        ev = std::move(*event_);
        event_.reset();
        ++event_taken_;
        in_cv_.notify_all();
      } else {
        ev = std::move(setOnline_.front());
        setOnline_.pop_front();
        correction = true;
      }
    }
    if (auto change = apply(ev, correction)) {
      // Waits for the owner; Close wakes it by closing Events.
      if (!Events->Put(*change)) break;
    }
  }
  if (eventSub_) {
    if (auto err = eventSub_->Unsubscribe()) log_.Error().Err(err).Msg("Error unsubscribing from actor events");
  }
}

void ActorMap::Close() {
  std::call_once(close_once_, [this] {
    cancel_();
    {
      std::lock_guard lk(in_mu_);
      stopped_ = true;
      in_cv_.notify_all();
    }
    // A loop waiting for the owner to take a change gives up here.
    Events->Close();
    if (loop_.joinable()) loop_.join();
    // Waits for a delivery still running in the subscription's callback.
    eventSub_.reset();
  });
}

utils::Result<std::unique_ptr<ActorMap>> NewActorMap(const utils::Context& ctx, const api::Client& client,
                                                     logger::BaseLogger log, CollectedHook collected) {
  std::unique_ptr<ActorMap> m(new ActorMap(ctx, std::move(log)));
  m->collected_ = std::move(collected);
  ActorMap* raw = m.get();
  if (!client.CoreEvents || !client.Sentinel)
    return utils::Error::New("the bus client has no core events or sentinel stub");
  auto sub = client.CoreEvents->ActorSubscribe([raw](vesk::CoreEvent ev) { raw->deliver(std::move(ev)); });
  if (!sub.ok()) {
    m->Close();
    return sub.error();
  }
  m->eventSub_ = std::move(sub).value();
  // The delivery blocks until the loop takes its event: the library's
  // pending limit must not drop what waits behind it.
  if (auto err = m->eventSub_->SetPendingLimits(-1, -1)) {
    m->Close();
    return err;
  }

  utils::Error err =
      client.Sentinel->ListActors(m->ctx_, [raw](const utils::Context&, const vesk::ClientGetActorsReply& r) {
        std::lock_guard lk(raw->m_);
        for (const auto& a : r.actors()) {
          auto id = api::UUIDFromBytes(a.id());
          if (!id.ok()) continue;
          raw->actors_[*id] = ActorState{*id, a.name(), a.kind(), a.online()};
        }
      });

  std::vector<vesk::CoreEvent> meanwhile;
  {
    std::lock_guard lk(raw->in_mu_);
    raw->filling_ = false;
    meanwhile.swap(raw->collected_events_);
  }
  if (err) {
    m->Close();
    return err;
  }
  // Events that came during the listing win over it, unreported.
  for (const auto& ev : meanwhile) raw->apply(ev);
  raw->loop_ = std::thread([raw] { raw->mainLoop(); });
  return m;
}

}  // namespace vesk::services::tools
