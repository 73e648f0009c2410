/*
 * Holds the steps shared by the actor commands. A command names its actor by flag or argument,
 * MustFindActor turns that into a record or ends the program, and the record's id bytes are
 * converted to a UUID for the client call. ChangeActorStatus runs this whole path for accept and
 * reject, while MustActorFromFlags builds a record from the flags alone without asking the daemon.
 * The flag readers depend on ActorGroupFlags having added the options to the group.
 */
#include "cmd/veskctl/actor.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "client/api/enum_text.h"
#include "client/api/uuid.h"
#include "client/client.h"
#include "client/control.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/text.h"
#include "utils/time.h"

namespace vesk::veskctl {

void ActorGroupFlags(config::Command& actor) {
  CLI::App& app = actor.app();
  // CLI11 throws when an option name is added twice, so --id stands as the marker for all four.
  if (app.get_option_no_throw("--id") != nullptr) return;
  app.add_option("--id", "Actor's ID");
  app.add_option("--name", "Actor's name");
  app.add_option("--role", "Actor's role");
  app.add_option("--type", "Actor's type (emitter, consumer)");
}

bool ActorFlagGiven(const config::Command& cmd, const std::string& name) {
  const CLI::Option* o = cmd.Flag(name);
  // Counts occurrences instead of looking at the value, which is how an empty value still counts
  // as given.
  return o != nullptr && o->count() > 0;
}

vesk::Actor MustFindActor(const client::Client& c, const std::string& identifier, int status) {
  auto actor = c.ActorFind(identifier);
  if (actor.ok()) return std::move(actor).value();
  if (actor.error().Is(client::ErrNotFound)) {
    Logger().Error().Msgf("actor not found: {}", identifier);
  } else {
    Logger().Error().Msgf("could not find actor: {}", actor.error().message());
  }
  Exit(status);
}

std::string ActorState(const vesk::Actor& actor) {
  if (!actor.online()) return "offline";
  // The unresponsive mark matters only for an online actor; offline has already returned.
  if (!actor.unresponsive()) return "online";
  const auto& seen = actor.lastseen();
  return "online, unresponsive (last seen: " +
         utils::Time::FromUnix(seen.seconds(), seen.nanos()).FormatRFC3339() + ")";
}

std::string fmtActor(const std::string& indent, const vesk::Actor& actor,
                     const std::vector<vesk::Account>& accounts) {
  std::string account;
  for (const auto& a : accounts) {
    // Without the empty check, an actor with no account would match an account record with no id.
    if (!actor.accountid().empty() && a.id() == actor.accountid()) {
      account = a.name();
      break;
    }
  }
  auto id = api::UUIDFromBytes(actor.id());
  return fmt::format("{0}ID: {1} ({2})\n{0}Name: {3}\n{0}Kind: {4}\n{0}Role: {5}\n{0}Account: {6}\n", indent,
                     id.ok() ? id->String() : std::string(), ActorState(actor), actor.name(),
                     api::String(actor.kind()), actor.roles().empty() ? std::string() : actor.roles(0), account);
}


int ChangeActorStatus(config::Command& cmd, const std::vector<std::string>& args, const char* verb,
                      ActorStatusChange change) {
  const auto& log = Logger();
  std::string identifier;
  // The flag wins: with both --id and an argument, the argument is not used.
  if (ActorFlagGiven(cmd, "id")) {
    identifier = cmd.FlagString("id");
  } else if (args.size() == 1) {
    identifier = args[0];
  } else {
    usage(cmd);
  }
  if (identifier.empty() && std::string_view(verb) == "reject") {
    log.Error().Msg("Please provide an actor identifier.");
    return 1;
  }
  auto c = MustGetConnectedClient();
  vesk::Actor actor = MustFindActor(*c, identifier, 1);
  auto id = api::UUIDFromBytes(actor.id());
  // The extra parentheses are needed because a call binds tighter than .* does.
  auto changed = id.ok() ? ((*c).*change)(*id) : utils::Result<vesk::Actor>(id.error());
  const std::string quoted = utils::Quote(identifier);
  if (!changed.ok()) {
    log.Error().Msgf("Could not {} the actor {}: {}", verb, quoted, changed.error().message());
    return 1;
  }
  // A call can succeed and still return a pending actor; that counts as failure, with status 1.
  if (changed->status() == vesk::Actor::PENDING) {
    log.Error().Msgf("Could not {} the actor {}: Still pending.", verb, quoted);
    return 1;
  }
  auto changed_id = api::UUIDFromBytes(changed->id());
  // The verb gets "ed" appended, so it must suit that: "accept" gives "accepted".
  log.Info().Msgf("Successfully {}ed the actor {} (ID {}).", verb, utils::Quote(changed->name()),
                  utils::Quote(changed_id.ok() ? changed_id->String() : id->String()));
  return 0;
}


vesk::Actor MustActorFromFlags(const config::Command& cmd, bool need_type) {
  vesk::Actor actor;
  // Text that is not a UUID leaves the id unset, without a message.
  if (auto id = api::UUIDFromString(cmd.FlagString("id")); id.ok()) actor.set_id(id->ToBytes());
  actor.set_name(cmd.FlagString("name"));
  // No role given is no role, not one empty role.
  if (std::string role = cmd.FlagString("role"); !role.empty()) actor.add_roles(role);
  std::string type = cmd.FlagString("type");
  // With need_type, an empty type is parsed too instead of being skipped.
  if (need_type || !type.empty()) {
    vesk::Actor_Kind kind = vesk::Actor::CONSUMER;
    if (utils::Error err = api::UnmarshalText(type, &kind)) {
      Logger().Error().Msgf("Error parsing type. Got {}", err.message());
      Exit(1);
    }
    actor.set_kind(kind);
  }
  return actor;
}

}  // namespace vesk::veskctl
