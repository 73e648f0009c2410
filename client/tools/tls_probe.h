#pragma once
// What the NATS client does not give out: the certificate a server shows.
// A short probe of its own reads the server's INFO line, does the TLS
// handshake without verification, takes the certificate and hangs up.
#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::tools {

// The DER bytes of the server's certificate at host:port; the whole probe
// takes at most `timeout`.
utils::Result<std::string> ProbeServerCertificate(const std::string& host, int port,
                                                  std::chrono::milliseconds timeout);

// SHA-256 of the bytes as upper-case hex pairs joined by colons.
std::string SHA256Fingerprint(std::string_view der);

}  // namespace vesk::tools
