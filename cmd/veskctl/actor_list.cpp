// actor list [--id ID | --name NAME]: the actors with their account and
// state, by account name and then by name.
#include <algorithm>
#include <iostream>
#include <map>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "table/table.h"

namespace vesk::veskctl {
namespace {

// Fetches actors, joins them to account names and prints them as a table. The daemon applies the
// filter, while joining, sorting and layout happen here. If the account request fails, that is
// logged and the list still prints, with blank account cells and the UUID text as sort key. An ID
// that does not parse becomes empty text rather than an error.
std::string uuidText(const std::string& bytes) {
  auto id = api::UUIDFromBytes(bytes);
  return id.ok() ? id->String() : std::string();
}

// Puts each role on its own line within one table cell, with no break after the last; no roles
// give empty text.
std::string joinLines(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += "\n";
    out += s;
  }
  return out;
}

int doListActors(config::Command& cmd, const std::vector<std::string>&) {
  const auto& log = Logger();
  auto c = MustGetConnectedClient();
  vesk::Actor filter = MustActorFromFlags(cmd, false);
  // The daemon selects by ID or name only; anything else lists them all.
  std::vector<vesk::Actor> filters;
  if (!filter.id().empty() || !filter.name().empty()) filters.push_back(filter);
  auto actors = c->ActorList(filters);
  if (!actors.ok()) {
    log.Error().Msgf("Error: {}", actors.error().message());
    return 1;
  }
  if (actors->empty()) {
    std::cout << "No actors found\n" << std::flush;
    return 0;
  }
  std::map<std::string, std::string> accountNames;  // ID bytes to name
  auto accounts = c->AccountList();
  if (accounts.ok()) {
    for (const auto& a : *accounts) accountNames[a.id()] = a.name();
  } else {
    log.Error().Msgf("Could not load the accounts: {}", accounts.error().message());
  }
  auto accountOf = [&](const vesk::Actor& a) {
    auto it = accountNames.find(a.accountid());
    return it == accountNames.end() ? std::string() : it->second;
  };
  // An unknown or unnamed account sorts by its UUID text.
  auto sortKey = [&](const vesk::Actor& a) {
    std::string name = accountOf(a);
    return name.empty() ? uuidText(a.accountid()) : name;
  };
  // The sort key is computed once per actor. The pointers lead into *actors, which must stay
  // unchanged until the table is filled.
  std::vector<std::pair<std::string, const vesk::Actor*>> rows;
  for (const auto& a : *actors) rows.emplace_back(sortKey(a), &a);
  // The account key decides first, then the actor name, so acc/zz comes before beta/aa. Actors
  // equal in both keep the daemon's order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return x.second->name() < y.second->name();
  });
  table::Table t(table::Style::Bare);
  t.SetHeader({"id", "account", "name", "kind", "roles", "status", "state"});
  for (const auto& [key, a] : rows) {
    // The account is looked up again instead of being taken from the key, because the key may hold
    // UUID text where the account has no name.
    t.Append({uuidText(a->id()), accountOf(*a), a->name(), api::String(a->kind()), joinLines(a->roles()),
              api::String(a->status()), a->kind() == vesk::Actor::EMITTER ? std::string() : ActorState(*a)});
  }
  std::cout << t.Render() << std::flush;
  return 0;
}

void BuildActorList(config::Command& actor) {
  ActorGroupFlags(actor);
  actor.AddCommand("list", "").SetAction(doListActors);
}
VESKCTL_COMMANDS("actor", "list", BuildActorList);

}  // namespace
}  // namespace vesk::veskctl
