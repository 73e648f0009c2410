#pragma once
// The options a client declares in CONNECT, and the small JSON reader for
// them (the library depends on nothing but the standard library).
#include <string>
#include <string_view>

namespace vesk::natsserver {

struct ConnectOptions {
  // Before CONNECT a client is treated as verbose and pedantic, as the
  // standard server does; CONNECT fields that are absent keep these values.
  bool verbose = true;
  bool pedantic = true;
  bool tls_required = false;
  bool echo = true;
  bool headers = false;
  bool no_responders = false;
  int protocol = 0;
  std::string name;
  std::string lang;
  std::string version;
  std::string user;
  std::string pass;
  std::string auth_token;
};

// Fills `opts` from the JSON object `json`; unknown fields are ignored.
// Returns false on text that is not a JSON object or on a field of the
// wrong type.
bool ParseConnectOptions(std::string_view json, ConnectOptions& opts);

// Appends `s` as a JSON string literal (with quotes) to `out`; each byte
// that begins no well-formed UTF-8 sequence is written as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vesk::natsserver
