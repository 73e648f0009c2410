// envelope stat: the statistics of the envelope storage.
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

int envelopeStat(config::Command& cmd, const std::vector<std::string>& args) {
  if (int st = NoArgs(cmd, args)) return st;
  auto c = MustGetConnectedClient();
  auto ctl = c->Control();
  if (!ctl || !ctl->Envelope) {
    Logger().Error().Msg(client::ErrNotConnected.message());
    return 1;
  }
  auto stat = ctl->Envelope->GetStorageStat();
  if (!stat.ok()) {
    Logger().Error().Msg(stat.error().message());
    return 1;
  }
  std::cout << FmtStorageStat(*stat) << std::flush;
  return 0;
}

void BuildEnvelopeStat(config::Command& envelope) {
  auto& stat = envelope.AddCommand("stat", "Print stats of the envelope storage content");
  stat.AcceptArgs();
  stat.SetAction(envelopeStat);
}
VESKCTL_COMMANDS("envelope", "stat", BuildEnvelopeStat);

}  // namespace
}  // namespace vesk::veskctl
