#pragma once
// A logger carried by a context, for operations that log on behalf of
// whoever started them.
#include "client/logger/logger.h"
#include "utils/context.h"

namespace vesk::logger {

utils::Context ContextWithLogger(const utils::Context& parent, BaseLogger log);
// The carried logger, or one that writes nothing.
BaseLogger LoggerFromContext(const utils::Context& ctx);

}  // namespace vesk::logger
