// logs purge --older <duration>: the daemon removes the actor log entries
// older than the given age.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/signals.h"
#include "utils/text.h"
#include "utils/time.h"

namespace vesk::veskctl {
namespace {

// A duration that cannot be parsed returns 255 with the usage text; one that parses but is zero or
// negative returns 1 with a log entry only.
int logsPurge(config::Command& cmd, const std::vector<std::string>&) {
  // The age first: a wrong invocation never reaches the daemon.
  const std::string text = cmd.FlagString("older");
  auto older = utils::ParseDuration(text);
  if (!older.ok()) {
    return ArgsError(cmd, "invalid argument " + utils::Quote(text) + " for \"--older\" flag: " +
                              older.error().message());
  }
  if (older->count() <= 0) {
    Logger().Error().Msg("Please specify a positive and non-null age");
    return 1;
  }
  auto c = MustGetConnectedClient();
  // The age becomes a fixed point in time by this machine's clock: 24h given at noon yields noon
  // of the day before. The daemon receives that time, not the duration.
  const utils::Time before = utils::Time::Now().Add(-*older);
  Logger().Info().Msgf("Will purged logs before {}", before.FormatRFC3339());
  utils::Context ctx = utils::ContextWithSignals(utils::Context::Background(), {SIGINT});
  std::cout << "\nPurge: " << std::flush;
  auto r = c->LogsPurge(ctx, before);
  if (r.err) {
    Logger().Error().Msgf("Error: {}", r.err.message());
    return 1;
  }
  Logger().Info().Msgf("Purged {} log entries", r.count);
  return 0;
}

void BuildLogsPurge(config::Command& logs) {
  auto& purge = logs.AddCommand("purge", "Purge logs");
  purge.AcceptArgs();
  // The default of zero makes the flag required in effect, since logsPurge refuses an age that is
  // not positive.
  purge.app().add_option("--older", "Select logs older that the passed duration")->default_str("0s");
  purge.SetAction(logsPurge);
}
VESKCTL_COMMANDS("logs", "purge", BuildLogsPurge);

}  // namespace
}  // namespace vesk::veskctl
