#pragma once
// Subject rules: tokens separated by ".", "*" matches one token, ">" one or
// more trailing tokens.
#include <string>
#include <string_view>

namespace vesk::natsserver {

// A subscription subject: no empty token, no white space, ">" only last.
bool IsValidSubject(std::string_view subject);
// A publication subject: valid and without wildcard tokens.
bool IsValidLiteralSubject(std::string_view subject);
// Whether the literal subject `subject` is matched by the pattern `pattern`.
bool SubjectMatches(std::string_view pattern, std::string_view subject);
// `s` in double quotes as the standard server writes it in -ERR texts:
// quotes, backslashes, control and invalid bytes escaped.
std::string QuoteForError(std::string_view s);

}  // namespace vesk::natsserver
