/*
 * Keeps accounts in a map keyed by UUID and holds one mutex for the whole of each lookup or
 * change. Get goes straight to the key, while the lookups by API key, certificate and name share
 * Find, a scan in ID order. Callers get copies, so a change to a returned account reaches the map
 * through Update.
 */
#include <fmt/format.h>

#include "client/api/records.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"

namespace vesk::storage::memory {

// The first match in key order wins: where two accounts share a name, the one with the lower ID is
// given. The predicate runs with mu_ held and must not call back into this storage.
template <class Pred>
std::optional<vesk::Account> AccountStorage::Find(Pred p) {
  std::lock_guard lock(mu_);
  for (const auto& [id, a] : accounts_) {
    if (p(a)) return a;
  }
  return std::nullopt;
}

utils::Result<vesk::Account> AccountStorage::Create(const utils::Context&, const vesk::Account& account) {
  vesk::Account a = account;
  auto id = api::UUIDFromBytes(a.id());
  if (!id) return id.error();
  api::UUID key = *id;
  // A zero ID asks for a random one; the returned copy is how the caller learns it.
  if (key.IsZero()) key = api::UUIDV4().value();
  a.set_id(key.ToBytes());
  std::lock_guard lock(mu_);
  if (accounts_.count(key) != 0) return utils::Error::New(fmt::format("account {} already exists", key.String()));
  accounts_[key] = a;
  return a;
}

utils::Error AccountStorage::Delete(const utils::Context&, const vesk::Account& account) {
  std::lock_guard lock(mu_);
  // Erasing an ID that isn't stored does nothing, so a repeated delete succeeds as well.
  accounts_.erase(api::MustUUIDFromBytes(account.id()));
  return {};
}

std::optional<vesk::Account> AccountStorage::Get(const utils::Context&, const api::UUID& id) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::optional<vesk::Account> AccountStorage::GetByAPIKey(const utils::Context&, const std::string& key) {
  // Without this, an empty key would match the first account that has no API key set.
  if (key.empty()) return std::nullopt;
  return Find([&](const vesk::Account& a) { return a.apikey() == key; });
}

std::optional<vesk::Account> AccountStorage::GetByCert(const utils::Context&, const std::string& cert) {
  if (cert.empty()) return std::nullopt;
  return Find([&](const vesk::Account& a) { return a.cert() == cert; });
}

std::optional<vesk::Account> AccountStorage::GetByName(const utils::Context&, const std::string& name) {
  return Find([&](const vesk::Account& a) { return a.name() == name; });
}

std::vector<vesk::Account> AccountStorage::List(const utils::Context&) {
  std::lock_guard lock(mu_);
  std::vector<vesk::Account> out;
  for (const auto& [id, a] : accounts_) out.push_back(a);
  return out;
}

utils::Result<vesk::Account> AccountStorage::Update(const utils::Context&, const vesk::Account& account) {
  auto id = api::UUIDFromBytes(account.id());
  if (!id) return id.error();
  std::lock_guard lock(mu_);
  auto it = accounts_.find(*id);
  if (it == accounts_.end()) return NewNoSuchIDError("account", *id);
  // The record is replaced whole, not merged: a field unset in the argument is unset afterwards.
  it->second = account;
  return account;
}

}  // namespace vesk::storage::memory
