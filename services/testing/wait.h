#pragma once
// Waiting in tests for a condition, with a bounded poll.
#include "server/testing/wait.h"

namespace vesk::services::testing {

using server::testing::Eventually;

}  // namespace vesk::services::testing
