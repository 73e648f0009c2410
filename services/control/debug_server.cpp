#include "services/control/debug_server.h"

#include <optional>
#include <string>
#include <vector>

#include "services/control/debug_info.h"

namespace vesk::control {

utils::Error debugServer::Info(const utils::Context& ctx, const DebugInfoRequest& request,
                               const std::function<void(const OctetStreamList&)>& send) {
  auto task = s_->countTask();
  // Profiles record for seconds.
  std::optional<LongCallPlaces::Place> place;
  if (request.entry() == "pprof") {
    auto taken = s_->longDebugCalls().Take();
    if (!taken.ok()) return taken.error();
    place.emplace(std::move(taken).value());
  }
  OctetSteamWriter w(send, ctx);
  TextFormatter f(w);
  const std::vector<std::string> args(request.args().begin(), request.args().end());
  for (const auto& e : debugInfoEntries()) {
    if (e.Name == request.entry()) return e.Run(ctx, args, f);
  }
  return {};
}

}  // namespace vesk::control
