// debug info: a debug entry of the daemon, its text streamed to standard
// output until it ends or an interrupt stops it.
#include <signal.h>

#include "client/api/control/services/client.h"
#include "client/client.h"
#include "client/utils/signal_context.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/io.h"

namespace vesk::veskctl {
namespace {

int debugInfoCmd(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) usage(cmd);
  auto withSignal = client::utils::CtxWithSignal(utils::Context::Background(), {SIGINT});
  const utils::Context ctx = withSignal.first;
  const utils::Context::CancelFunc cancel = withSignal.second;
  const logger::Logger& log = Logger();
  auto c = GetConnectedClient();
  if (!c.ok()) {
    cancel();
    log.Fatal().Err(c.error()).Msg("could not get debug info");
    return 1;
  }
  auto ctl = (*c)->Control();
  if (!ctl || !ctl->Debug) {
    cancel();
    log.Fatal().Err(client::ErrNotConnected).Msg("could not get debug info");
    return 1;
  }
  control::DebugInfoRequest req;
  req.set_entry(args[0]);
  for (size_t i = 1; i < args.size(); ++i) req.add_args(args[i]);
  req.set_format("text");
  utils::FdWriter out(1);
  bool writeFailed = false;
  utils::Error err = ctl->Debug->Info(ctx, req, [&](const utils::Context&, const control::OctetStreamList& reply) {
    if (writeFailed) return;
    for (const auto& chunk : reply.chunks()) {
      if (auto w = out.Write(chunk.data()); w.err) {
        writeFailed = true;
        log.Error().Err(w.err).Msg("could not get debug info");
        cancel();
        return;
      }
    }
  });
  if (err) {
    cancel();
    log.Fatal().Err(err).Msg("could not get debug info");
    return 1;
  }
  cancel();
  return 0;
}

void BuildDebugInfo(config::Command& debug) {
  auto& info = debug.AddCommand("info <entry> [ arg [ arg [...] ] ]", "Show debug info");
  info.AcceptArgs();
  info.SetAction(debugInfoCmd);
}
VESKCTL_COMMANDS("debug", "info", BuildDebugInfo);

}  // namespace
}  // namespace vesk::veskctl
