#pragma once
// Standard base64 (RFC 4648) with padding, as the JSON forms carry binary
// items.
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::client::utils {

void AppendBase64(std::string& out, std::string_view data);
std::string EncodeBase64(std::string_view data);

// Padding is required; line feeds and carriage returns are ignored.
// Failures read "illegal base64 data at input byte <n>".
vesk::utils::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace vesk::client::utils
