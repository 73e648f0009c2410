#pragma once
// The connection name in which every client declares its name and the
// protocol version it speaks: "name@3.0" or "name@3.0(program@version)".
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::auth {

struct ProtocolVersion {
  int Major = 0;
  int Minor = 0;
  // "3.0"
  std::string String() const;
  bool operator==(const ProtocolVersion&) const = default;
};

// The protocol version of this system.
const ProtocolVersion& apiVersion();
inline constexpr std::string_view kAPIVersionText = "3.0";

// Exactly two decimal parts separated by ".".
utils::Result<ProtocolVersion> ParseProtocolVersion(std::string_view text);

struct ClientInfo {
  std::string Name;
  ProtocolVersion Version;
  std::string Client;
  std::string ClientVersion;
};

// The pattern is searched anywhere in the text, not anchored.
inline constexpr std::string_view kClientInfoPattern = R"(([^@]*)@([0-9]*\.[0-9]*)(\(([^@]*)(@([^\)]*))?\))?)";
utils::Result<ClientInfo> ParseClientInfo(std::string_view text);

}  // namespace vesk::auth
