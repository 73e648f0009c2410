#pragma once
// For the tests of the metrics endpoint (GET with server/testing/http.h): a
// free port to give a daemon, and the value of one exposition sample.
#include <string>

#include "testutils/free_port.h"

namespace vesk::services::testing {

using testutils::FreePort;

// The value of the sample line that starts with `series` (name and labels
// as written); -1 when there is none.
double Sample(const std::string& text, const std::string& series);

}  // namespace vesk::services::testing
