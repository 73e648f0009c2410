#include "natsserver/subject.h"

namespace vesk::natsserver {
namespace {

bool ValidTokens(std::string_view subject, bool allow_wildcards) {
  if (subject.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = subject.find('.', start);
    std::string_view tok = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (tok.empty()) return false;
    for (char c : tok)
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') return false;
    if (tok == "*" || tok == ">") {
      if (!allow_wildcards) return false;
      if (tok == ">" && dot != std::string_view::npos) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool IsValidSubject(std::string_view subject) { return ValidTokens(subject, true); }

bool IsValidLiteralSubject(std::string_view subject) { return ValidTokens(subject, false); }

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  size_t pi = 0, si = 0;
  while (true) {
    size_t pd = pattern.find('.', pi);
    size_t sd = subject.find('.', si);
    std::string_view pt = pattern.substr(pi, pd == std::string_view::npos ? std::string_view::npos : pd - pi);
    std::string_view st = subject.substr(si, sd == std::string_view::npos ? std::string_view::npos : sd - si);
    if (pt == ">") return true;
    if (pt != "*" && pt != st) return false;
    if (pd == std::string_view::npos || sd == std::string_view::npos) return pd == sd;
    pi = pd + 1;
    si = sd + 1;
  }
}

}  // namespace vesk::natsserver
