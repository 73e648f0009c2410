#pragma once
// Throw-away authorities and signing requests for tests.
#include <string>

#include "utils/time.h"

namespace vesk::testutils {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-521 authority; `hosts` ("localhost,127.0.0.1") become its
// alternative names, as for the daemon's server CA. Raises on failure.
KeyPair MakeCA(const std::string& hosts = "", bool server_auth = true);
// The same, valid until not_after (in the past: already expired) from 60
// days before it.
KeyPair MakeCAUntil(utils::Time not_after, const std::string& hosts = "", bool server_auth = true);
// A fresh P-521 key ("EC PRIVATE KEY").
std::string MakeKey();
// A signing request for the subject CN=cn, O=Vesk, signed by key_pem.
std::string MakeCSR(const std::string& key_pem, const std::string& cn);

}  // namespace vesk::testutils
