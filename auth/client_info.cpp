/*
 * Turns the name a client connects with into a name, a protocol version and an optional program
 * with its own version. ParseClientInfo splits the text with one pattern and hands the version
 * part to ParseProtocolVersion, whose error it passes on. apiVersion runs the same parser once
 * over the built-in text and keeps the result for later calls.
 */
#include "auth/client_info.h"

#include <re2/re2.h>

#include <charconv>

#include "utils/text.h"

namespace vesk::auth {

std::string ProtocolVersion::String() const { return std::to_string(Major) + "." + std::to_string(Minor); }

const ProtocolVersion& apiVersion() {
  static const ProtocolVersion v = [] {
    auto r = ParseProtocolVersion(kAPIVersionText);
    return r.ok() ? *r : ProtocolVersion{3, 0};
  }();
  return v;
}

utils::Result<ProtocolVersion> ParseProtocolVersion(std::string_view text) {
  auto parts = utils::Split(text, ".");
  if (parts.size() != 2) return utils::Error::New("invalid protocol version: " + std::string(text));
  int values[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& p = parts[i];
    // Decimal digits only: from_chars alone would take a sign and leave
    // trailing bytes unread.
    bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string::npos;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), values[i]);
    if (!digits || ec != std::errc() || ptr != p.data() + p.size()) {
      return utils::Error::New("invalid protocol version: " + std::string(text) + ". '" + p +
                               "' is not a valid number");
    }
  }
  return ProtocolVersion{values[0], values[1]};
}

utils::Result<ClientInfo> ParseClientInfo(std::string_view text) {
  static const RE2 re{std::string(kClientInfoPattern)};
  std::string name, version, g3, client, g5, client_version;
  re2::StringPiece input(text.data(), text.size());
  if (!RE2::PartialMatch(input, re, &name, &version, &g3, &client, &g5, &client_version)) {
    return utils::Error::New("client info should match '" + std::string(kClientInfoPattern) + "' - got '" +
                             std::string(text) + "'");
  }
  auto v = ParseProtocolVersion(version);
  if (!v.ok()) return v.error();
  return ClientInfo{std::move(name), *v, std::move(client), std::move(client_version)};
}

}  // namespace vesk::auth
