// envelope purge: the daemon removes the envelopes that no process refers
// to, with its progress shown as it goes.
#include <fmt/format.h>
#include <signal.h>

#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/signals.h"

namespace vesk::veskctl {
namespace {

int envelopePurge(config::Command& cmd, const std::vector<std::string>& args) {
  if (int st = NoArgs(cmd, args)) return st;
  auto c = MustGetConnectedClient();
  utils::Context ctx = utils::ContextWithSignals(utils::Context::Background(), {SIGINT});
  std::cout << "\nPurge: " << std::flush;
  uint32_t progression = 0, max = 0;
  utils::Error err = c->EnvelopePurge(ctx, [&](uint32_t p, uint32_t m) {
    progression = p;
    max = m;
    std::cout << fmt::format("\rPurge: {} ({}...)", p, m) << std::flush;
  });
  std::cout << "\r" << std::flush;
  if (err) {
    Logger().Error().Msg(err.message());
    return 1;
  }
  Logger().Info().Msgf("Purged {} envelope(s) out of {}", progression, max);
  return 0;
}

void BuildEnvelopePurge(config::Command& envelope) {
  auto& purge = envelope.AddCommand("purge", "Remove envelopes that are not in an existing process");
  purge.AcceptArgs();
  purge.SetAction(envelopePurge);
}
VESKCTL_COMMANDS("envelope", "purge", BuildEnvelopePurge);

}  // namespace
}  // namespace vesk::veskctl
