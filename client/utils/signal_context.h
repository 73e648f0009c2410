#pragma once
// A context that ends when the process receives one of the signals; while
// it lives, those signals no longer end the program.
#include <utility>
#include <vector>

#include "utils/context.h"

namespace vesk::client::utils {

// The derived context and its cancel function, which also stops the
// delivery of the signals to it.
std::pair<vesk::utils::Context, vesk::utils::Context::CancelFunc> CtxWithSignal(const vesk::utils::Context& parent,
                                                                                const std::vector<int>& signals);

}  // namespace vesk::client::utils
