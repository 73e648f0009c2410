#include "client/utils/signal_context.h"

#include "utils/signals.h"

namespace vesk::client::utils {

std::pair<vesk::utils::Context, vesk::utils::Context::CancelFunc> CtxWithSignal(const vesk::utils::Context& parent,
                                                                                const std::vector<int>& signals) {
  auto [ctx, cancel] = vesk::utils::Context::WithCancel(parent);
  // The signal child stops listening as soon as ctx ends.
  return {vesk::utils::ContextWithSignals(ctx, signals), cancel};
}

}  // namespace vesk::client::utils
