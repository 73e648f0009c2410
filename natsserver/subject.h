#pragma once
// Subject rules: tokens separated by ".", "*" matches one token, ">" one or
// more trailing tokens.
#include <string_view>

namespace vesk::natsserver {

// A subscription subject: no empty token, no white space, ">" only last.
bool IsValidSubject(std::string_view subject);
// A publication subject: valid and without wildcard tokens.
bool IsValidLiteralSubject(std::string_view subject);
// Whether the literal subject `subject` is matched by the pattern `pattern`.
bool SubjectMatches(std::string_view pattern, std::string_view subject);

}  // namespace vesk::natsserver
