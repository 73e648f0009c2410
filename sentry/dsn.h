#pragma once
// A Sentry DSN: <scheme>://<key>[:<secret>]@<host>[:<port>][/<path>]/<project>.
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::sentry {

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string secret_key;  // old DSNs only
  std::string host;
  int port = 0;            // 0: the scheme's default
  std::string path;        // prefix before the project, no trailing "/"
  std::string project_id;

  // <scheme>://<host>[:port]<path>/api/<project>/store/
  std::string StoreURL() const;
  // Value of the X-Sentry-Auth header.
  std::string AuthHeader() const;
};

// Error texts never repeat the DSN, which holds the key.
utils::Result<Dsn> ParseDsn(std::string_view text);

}  // namespace vesk::sentry
