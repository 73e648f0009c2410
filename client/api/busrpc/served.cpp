/*
 * Compares subjects token by token and keeps the patterns a connection serves; Add locks
 * exclusively, while Match shares the lock after testing a flag.
 */
#include "client/api/busrpc/served.h"

#include <algorithm>
#include <mutex>

namespace vesk::busrpc {

bool SubjectMatches(std::string_view pattern, std::string_view subject) {
  size_t pi = 0, si = 0;
  while (true) {
    size_t pd = pattern.find('.', pi);
    size_t sd = subject.find('.', si);
    std::string_view pt = pattern.substr(pi, pd == std::string_view::npos ? std::string_view::npos : pd - pi);
    std::string_view st = subject.substr(si, sd == std::string_view::npos ? std::string_view::npos : sd - si);
    if (pt == ">") return pd == std::string_view::npos && !st.empty();
    if (pt == "*" ? st.empty() : pt != st) return false;
    // Both sides must end together: "a.*" against "a.b.c" agrees on two tokens, then only the
    // pattern is finished.
    if (pd == std::string_view::npos || sd == std::string_view::npos) return pd == sd;
    pi = pd + 1;
    si = sd + 1;
  }
}

void ServedSubjects::Add(std::string_view subject) {
  std::unique_lock lk(mu_);
  if (std::find(subjects_.begin(), subjects_.end(), subject) == subjects_.end()) subjects_.emplace_back(subject);
  // Set after the insert and not reset, so Match skips the lock only until the first Add.
  any_.store(true, std::memory_order_release);
}

std::string ServedSubjects::Match(std::string_view subject) const {
  if (!any_.load(std::memory_order_acquire)) return {};
  std::shared_lock lk(mu_);
  for (const auto& s : subjects_)
    if (SubjectMatches(s, subject)) return s;
  return {};
}

}  // namespace vesk::busrpc
