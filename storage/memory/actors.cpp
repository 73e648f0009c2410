/*
 * Stores actors in a map under one mutex and reports when one goes online or offline. The lists
 * and the lookup by name pass through Filter, which copies the matches in ID order. SetOnline is
 * the method that calls the up and down handlers: it changes the record under the lock, releases
 * it, refreshes the last-seen time through JustSeen when going online, and then calls out.
 * JustSeen and MarkUnresponsive pull the same mark in opposite directions, and the last-seen time
 * decides whether a late verdict still counts.
 */
#include <algorithm>

#include "client/api/records.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"

namespace vesk::storage::memory {

namespace {
// Both parts come from a single reading of the clock; two readings could straddle a second and
// give a time that never was.
void SetNow(google::protobuf::Timestamp* ts) {
  auto now = utils::Time::Now();
  ts->set_seconds(now.Unix());
  ts->set_nanos(now.Nanosecond());
}
utils::Time FromTimestamp(const google::protobuf::Timestamp& ts) { return utils::Time::FromUnix(ts.seconds(), ts.nanos()); }
}  // namespace

ActorStorage::ActorStorage() : up_(NoopActorEventHandler), down_(NoopActorEventHandler) {}

template <class Pred>
std::vector<vesk::Actor> ActorStorage::Filter(Pred p) {
  std::lock_guard lock(mu_);
  std::vector<vesk::Actor> out;
  for (const auto& [id, a] : actors_) {
    if (p(a)) out.push_back(a);
  }
  return out;
}

utils::Result<vesk::Actor> ActorStorage::Create(const utils::Context&, const vesk::Actor& actor) {
  vesk::Actor a = actor;
  auto id = api::UUIDFromBytes(a.id());
  if (!id) return id.error();
  api::UUID key = *id;
  if (key.IsZero()) key = api::UUIDV4().value();
  // Written back into the copy, so that the map key and the ID in the record agree.
  a.set_id(key.ToBytes());
  std::lock_guard lock(mu_);
  if (actors_.count(key) != 0) return utils::Error::New("actor " + key.String() + " already exists");
  actors_[key] = a;
  return a;
}

void ActorStorage::Delete(const utils::Context&, const api::UUID& id) {
  std::lock_guard lock(mu_);
  actors_.erase(id);
}

std::optional<vesk::Actor> ActorStorage::Get(const utils::Context&, const api::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = actors_.find(id);
  if (it == actors_.end()) return std::nullopt;
  return it->second;
}

std::optional<vesk::Actor> ActorStorage::GetByName(const utils::Context&, const std::string& name) {
  auto l = Filter([&](const vesk::Actor& a) { return a.name() == name; });
  if (l.empty()) return std::nullopt;
  return l.front();
}

utils::Error ActorStorage::JustSeen(const utils::Context&, const api::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = actors_.find(id);
  if (it == actors_.end()) return NewNoSuchIDError("actor", id);
  SetNow(it->second.mutable_lastseen());
  it->second.set_unresponsive(false);
  return {};
}

std::vector<vesk::Actor> ActorStorage::List(const utils::Context&) {
  return Filter([](const vesk::Actor&) { return true; });
}

std::vector<vesk::Actor> ActorStorage::ListAccount(const utils::Context&, const api::UUID& account_id) {
  return Filter([&](const vesk::Actor& a) { return api::GetAccountIDAsUUID(a) == account_id; });
}

std::vector<vesk::Actor> ActorStorage::ListKind(const utils::Context&, vesk::Actor_Kind kind) {
  return Filter([&](const vesk::Actor& a) { return a.kind() == kind; });
}

std::vector<vesk::Actor> ActorStorage::ListRole(const utils::Context&, vesk::Actor_Kind kind, const std::string& role) {
  return Filter([&](const vesk::Actor& a) {
    return a.kind() == kind && std::find(a.roles().begin(), a.roles().end(), role) != a.roles().end();
  });
}

utils::Error ActorStorage::MarkUnresponsive(const utils::Context&, const api::UUID& id, const utils::Time& decision) {
  std::lock_guard lock(mu_);
  auto it = actors_.find(id);
  if (it == actors_.end()) return NewNoSuchIDError("actor", id);
  // An actor seen after the decision has answered in the meantime, so the verdict is dropped:
  // decided at 10:00:05 and last seen at 10:00:06, the record stays as it was. Last seen at
  // exactly 10:00:05, it is marked, and so is an actor without a last-seen time.
  if (it->second.has_lastseen() && FromTimestamp(it->second.lastseen()).After(decision)) return {};
  it->second.set_unresponsive(true);
  return {};
}

void ActorStorage::SetEventHandlers(ActorEventHandler up, ActorEventHandler down) {
  std::lock_guard lock(mu_);
  up_ = up ? std::move(up) : NoopActorEventHandler;
  down_ = down ? std::move(down) : NoopActorEventHandler;
}

utils::Error ActorStorage::SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) {
  ActorEventHandler handler;
  vesk::Actor stored;
  {
    std::lock_guard lock(mu_);
    auto it = actors_.find(id);
    if (it == actors_.end()) return NewNoSuchIDError("actor", id);
    vesk::Actor& a = it->second;
    // No change of the flag means no event: going online twice calls the up handler once. The
    // repeat still clears the unresponsive mark, but leaves the last-seen time alone.
    if (a.online() == online) {
      if (online && a.unresponsive()) a.set_unresponsive(false);
      return {};
    }
    a.set_online(online);
    stored = a;
    // Copied under the lock, since SetEventHandlers may replace up_ and down_ at the same time.
    handler = online ? up_ : down_;
  }
  // After the "commit": the handler may call back into the storage.
  if (online) {
    // JustSeen and Get take mu_ themselves, so they have to wait until the block above has
    // released it. If the actor was deleted in between, the handler still gets the copy taken at
    // the change.
    if (JustSeen(ctx, id).ok()) {
      if (auto a = Get(ctx, id)) stored = *a;
    }
  }
  handler(stored);
  return {};
}

utils::Result<vesk::Actor> ActorStorage::Update(const utils::Context&, const vesk::Actor& actor) {
  auto id = api::UUIDFromBytes(actor.id());
  if (!id) return id.error();
  std::lock_guard lock(mu_);
  auto it = actors_.find(*id);
  if (it == actors_.end()) return NewNoSuchIDError("actor", *id);
  it->second = actor;
  return actor;
}

}  // namespace vesk::storage::memory
