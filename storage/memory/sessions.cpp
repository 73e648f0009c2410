/*
 * Keeps sessions in a map keyed by token. Each operation holds mu_ until it returns, so none sees
 * another's half-made change, and reads hand out copies that stay usable after the lock is gone.
 * Reads don't look at ValidUntil: an expired session is found until DeleteOlderThan erases it.
 */
#include <fmt/format.h>

#include "storage/errors.h"
#include "storage/memory/memory.h"

namespace vesk::storage::memory {

utils::Error SessionStorage::Delete(const utils::Context&, const std::string& token) {
  std::lock_guard lock(mu_);
  // An unknown token erases nothing and still succeeds, so a delete can be repeated.
  sessions_.erase(token);
  return {};
}

utils::Error SessionStorage::DeleteOlderThan(const utils::Context&, const utils::Time& t) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ValidUntil.Before(t); });
  return {};
}

utils::Result<Session> SessionStorage::Get(const utils::Context&, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  // The token stays out of the message.
  if (it == sessions_.end()) return utils::Error::Wrap("no such session", ErrNotExist);
  return it->second;
}

utils::Result<std::vector<Session>> SessionStorage::List(const utils::Context&) {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  for (const auto& [t, s] : sessions_) out.push_back(s);
  return out;
}

utils::Error SessionStorage::Set(const utils::Context&, const Session& session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session.Token);
  if (it != sessions_.end()) {
    if (it->second.AccountID != session.AccountID) {
      return utils::Error::New(fmt::format("session token of account {} cannot be set for account {}",
                                           it->second.AccountID.String(), session.AccountID.String()));
    }
    // A repeated Set only moves the expiry; the other fields stay as first stored.
    it->second.ValidUntil = session.ValidUntil;
    return {};
  }
  sessions_[session.Token] = session;
  return {};
}

}  // namespace vesk::storage::memory
