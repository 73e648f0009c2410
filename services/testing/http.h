#pragma once
// Plain HTTP for the tests of the metrics endpoint: one GET on 127.0.0.1,
// a free port to give a daemon, and the value of one exposition sample.
#include <string>

namespace vesk::services::testing {

struct HttpReply {
  int status = 0;  // 0: no connection
  std::string body;
};

HttpReply HttpGet(int port, const std::string& path);

// A port free on 127.0.0.1 a moment ago.
int FreePort();

// The value of the sample line that starts with `series` (name and labels
// as written); -1 when there is none.
double Sample(const std::string& text, const std::string& series);

}  // namespace vesk::services::testing
