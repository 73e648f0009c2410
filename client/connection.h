#pragma once
// The pieces of a client's connection that depend on its options alone:
// the name it declares, the identifier it asks WhoAmI about, and the URL
// and subjects in the forms that may be logged.
#include <string>
#include <string_view>

#include "client/options.h"

namespace vesk::client {

// "<account>@3.0", then "<that>(<ClientName>@<ClientVersion>)" when either
// package value is set.
std::string ConnectionName(const std::string& account_name);

// The account name; for a GATEWAY account the connection token less its
// "webhook:" prefix, unless the token is empty or "gateway".
std::string WhoAmIIdentifier(const COptions& options);

// The URL without its user information ("nats://u:p@h:1" -> "nats://h:1").
std::string URLWithoutUserInfo(std::string_view url);
// Host and port of a NATS URL; 4222 when it names no port. The brackets of
// an IPv6 host are taken off.
struct HostPort {
  std::string host;
  int port = 4222;
};
HostPort URLHostPort(std::string_view url);

// text with every occurrence of secret replaced by "***"; text itself when
// secret is empty.
std::string MaskSecret(std::string_view text, std::string_view secret);

}  // namespace vesk::client
