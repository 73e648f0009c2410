/*
 * Resolves accounts and carries out status changes for the account commands. Failures take two
 * routes: the Must functions print an error and end the program, while findAccountID and
 * AccountActors hand the error back to their caller. ChangeAccountStatus connects, turns the
 * identifier into an ID, runs the change it was given and converts the outcome into an exit
 * status.
 */
#include "cmd/veskctl/account.h"

#include "client/client.h"
#include "client/control.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/text.h"

namespace vesk::veskctl {

void NeedAnArgument(config::Command& cmd, const std::vector<std::string>& args) {
  if (!args.empty()) return;
  Logger().Error().Msgf("Not enough arguments; {} argument is required.", 1);
  usage(cmd);
}

void NeedArgs(config::Command& cmd, const std::vector<std::string>& args, size_t n) {
  if (args.size() != n) usage(cmd);
}

utils::Result<api::UUID> findAccountID(const client::Client& c, const std::string& identifier) {
  // A text that parses as a UUID returns here, so success does not show that such an account
  // exists; callers learn that from their next request.
  if (auto id = api::UUIDFromString(identifier); id.ok()) return id;
  auto account = c.AccountFind(identifier);
  if (!account.ok()) return account.error();
  return api::UUIDFromBytes(account->id());
}

vesk::Account MustFindAccount(const client::Client& c, const std::string& identifier) {
  auto account = c.AccountFind(identifier);
  if (!account.ok()) {
    Logger().Error().Msgf("Could not find account {}: {}", identifier, account.error().message());
    Exit(1);
  }
  return std::move(account).value();
}

utils::Result<std::vector<vesk::Actor>> AccountActors(const client::Client& c, const vesk::Account& account) {
  vesk::Actor filter;
  filter.set_accountid(account.id());
  return c.ActorList({filter});
}


int ChangeAccountStatus(const std::string& identifier, const char* verb, const utils::Time& expire,
                        AccountStatusChange change) {
  const auto& log = Logger();
  auto c = MustGetConnectedClient();
  auto id = findAccountID(*c, identifier);
  if (!id.ok()) {
    if (id.error().Is(client::ErrNotFound)) {
      log.Error().Msgf("No such account: {}", identifier);
    } else {
      log.Error().Msgf("{}", id.error().message());
    }
    return 1;
  }
  // From here on messages show the resolved UUID, even when the user typed a name.
  const std::string quoted = utils::Quote(id->String());
  auto account = change(*c, *id, expire);
  if (!account.ok()) {
    log.Error().Msgf("Could not {} the account {}: {}", verb, quoted, account.error().message());
    return 1;
  }
  // A change that returns no error but leaves the account PENDING still counts as a failure, with
  // status 1.
  if (account->status() == vesk::Account::PENDING) {
    log.Error().Msgf("Could not {} the account {}: Still pending.", verb, quoted);
    return 1;
  }
  // The verb must form its past tense with a plain "ed": "accept" gives "accepted", but "delete"
  // would give "deleteed".
  log.Info().Msgf("Successfully {}ed the account {}.", verb, quoted);
  return 0;
}


std::shared_ptr<control::Client> MustAccountStub(const client::Client& c) {
  auto ctl = c.Control();
  if (!ctl || !ctl->Account) {
    Logger().Error().Msgf("Cannot connect to the NATS server: {}", client::ErrNotConnected.message());
    Exit(1);
  }
  return ctl;
}

}  // namespace vesk::veskctl
