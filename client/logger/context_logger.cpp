/*
 * Carries a logger through a context value and hands out copies of it.
 */
#include "client/logger/context_logger.h"

#include <memory>

namespace vesk::logger {

namespace {
// Only its address matters: both functions use it as the lookup key.
const char loggerKey = 0;
}  // namespace

utils::Context ContextWithLogger(const utils::Context& parent, BaseLogger log) {
  return utils::Context::WithValue(parent, &loggerKey, std::make_shared<const BaseLogger>(std::move(log)));
}

BaseLogger LoggerFromContext(const utils::Context& ctx) {
  auto l = ctx.ValueAs<BaseLogger>(&loggerKey);
  return l ? *l : BaseLogger();
}

}  // namespace vesk::logger
