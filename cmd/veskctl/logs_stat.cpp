// logs stat: the statistics of the actor log storage.
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

int logsStat(config::Command& cmd, const std::vector<std::string>& args) {
  // Surplus arguments are refused before any connection is attempted.
  if (int st = NoArgs(cmd, args)) return st;
  auto c = MustGetConnectedClient();
  auto ctl = c->Control();
  // Both the control client and its Logs part can be null, so each is tested before the call below
  // uses them.
  if (!ctl || !ctl->Logs) {
    Logger().Error().Msg(client::ErrNotConnected.message());
    return 1;
  }
  auto stat = ctl->Logs->GetStorageStat();
  if (!stat.ok()) {
    Logger().Error().Msg(stat.error().message());
    return 1;
  }
  // The text already ends its last line, and a storage without entries prints nothing at all.
  std::cout << FmtStorageStat(*stat) << std::flush;
  return 0;
}

void BuildLogsStat(config::Command& logs) {
  auto& stat = logs.AddCommand("stat", "Print stats of the log storage content");
  stat.AcceptArgs();
  stat.SetAction(logsStat);
}
VESKCTL_COMMANDS("logs", "stat", BuildLogsStat);

}  // namespace
}  // namespace vesk::veskctl
