/*
 * Decides whether a subject lies within a connection's allow lists by comparing it with one entry
 * after another, token by token, until an entry covers it. Subscribe checks are worked out each
 * time; publish answers are kept by subject, which holds because the lists do not change after
 * construction. An empty list allows no valid subject.
 */
#include "natsserver/permissions.h"

#include "natsserver/subject.h"

namespace vesk::natsserver {
namespace {

constexpr size_t kPublishCacheMax = 128;
// Longer subjects are checked every time rather than kept.
constexpr size_t kCacheSubjectMax = 256;

}  // namespace

bool SubjectIsSubset(std::string_view entry, std::string_view subject) {
  size_t ei = 0, si = 0;
  while (true) {
    size_t ed = entry.find('.', ei);
    size_t sd = subject.find('.', si);
    std::string_view et = entry.substr(ei, ed == std::string_view::npos ? std::string_view::npos : ed - ei);
    std::string_view st = subject.substr(si, sd == std::string_view::npos ? std::string_view::npos : sd - si);
    if (et == ">") return true;
    if (et == "*") {
      if (st == ">") return false;
    } else if (et != st) {
      return false;
    }
    // Both must run out of tokens together: a.* against a.b.c leaves c over and fails, and a.>
    // against a ends before the ">" gets a token.
    if (ed == std::string_view::npos || sd == std::string_view::npos) return ed == sd;
    ei = ed + 1;
    si = sd + 1;
  }
}

ConnectionPermissions::ConnectionPermissions(const Permissions& p) {
  // An entry that is no valid subject can match nothing: leave it out.
  for (const auto& e : p.publish)
    if (IsValidSubject(e)) publish_.push_back(e);
  for (const auto& e : p.subscribe)
    if (IsValidSubject(e)) subscribe_.push_back(e);
}

bool ConnectionPermissions::Covered(const std::vector<std::string>& entries, std::string_view subject) {
  for (const auto& e : entries)
    if (SubjectIsSubset(e, subject)) return true;
  return false;
}

bool ConnectionPermissions::CanPublish(std::string_view subject) {
  auto it = pub_cache_.find(subject);
  if (it != pub_cache_.end()) return it->second;
  // A subject that is not a literal is refused later as invalid.
  bool ok = !IsValidLiteralSubject(subject) || Covered(publish_, subject);
  if (subject.size() > kCacheSubjectMax) return ok;
  // A full cache is emptied whole, so it never holds more than 128 answers.
  if (pub_cache_.size() >= kPublishCacheMax) pub_cache_.clear();
  pub_cache_.emplace(std::string(subject), ok);
  return ok;
}

bool ConnectionPermissions::CanSubscribe(std::string_view subject) const {
  return IsValidSubject(subject) && Covered(subscribe_, subject);
}

}  // namespace vesk::natsserver
