#pragma once
// A plain HTTP/1.0 GET on the loopback, for the daemon's HTTP endpoints.
#include <string>

namespace vesk::server::testing {

struct HTTPReply {
  int status = -1;  // -1: no answer
  std::string body;
};

HTTPReply HTTPGet(int port, const std::string& path);

}  // namespace vesk::server::testing
