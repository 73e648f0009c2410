/*
 * Counts failed logins in two tables, one by address and one by user name, and works out when the
 * next check may run. Admit asks both tables and reserves the slot it grants, Failed raises both
 * counts, and Succeeded removes both entries. Each table pairs a list, most recently used first,
 * with an index into it, and the two must change together. One mutex covers both tables; find and
 * take expect the caller to hold it.
 */
#include "auth/password_throttle.h"

#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <string>

namespace vesk::auth {

namespace {

// A salt of this process: names chosen to collide in the table's hash
// cannot be prepared in advance.
const std::string& Salt() {
  static const std::string salt = [] {
    unsigned char b[16] = {};
    if (RAND_bytes(b, sizeof b) != 1) {
      const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      return std::to_string(t);
    }
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
  }();
  return salt;
}

uint64_t KeyOf(std::string_view name) {
  std::string text = Salt();
  text.append(name);
  return std::hash<std::string>{}(text);
}

}  // namespace

std::string_view PasswordThrottle::AddressOf(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    return end == std::string_view::npos ? remote : remote.substr(1, end - 1);
  }
  auto colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

std::chrono::milliseconds PasswordThrottle::delayAfter(int failures, std::chrono::milliseconds max) const {
  if (limits_.delay.count() <= 0 || failures <= limits_.free_failures) return std::chrono::milliseconds(0);
  // With the default limits the third failure gives 1 s, the fifth 4 s, and the eighth 32 s, cut
  // to 30 s for an address. The cap of 30 on the doublings keeps the shift within 64 bits.
  const int doublings = std::min(failures - limits_.free_failures - 1, 30);
  const auto d = limits_.delay * (int64_t{1} << doublings);
  return std::min(d, std::max(max, limits_.delay));
}

PasswordThrottle::Entry* PasswordThrottle::find(Table& t, uint64_t key, Clock::time_point now) {
  auto it = t.index.find(key);
  if (it == t.index.end()) return nullptr;
  if (now - it->second->last_failure >= limits_.forget_after) {
    t.order.erase(it->second);
    t.index.erase(it);
    return nullptr;
  }
  // splice moves the node without copying it, so the iterator held in the index stays valid.
  t.order.splice(t.order.begin(), t.order, it->second);
  return &*it->second;
}

PasswordThrottle::Entry& PasswordThrottle::take(Table& t, uint64_t key, Clock::time_point now) {
  if (Entry* e = find(t, key, now)) return *e;
  // The forgotten go first, then the one seen longest ago.
  while (!t.order.empty() &&
         (t.order.size() >= std::max<size_t>(limits_.kept, 1) || now - t.order.back().last_failure >= limits_.forget_after)) {
    t.index.erase(t.order.back().key);
    t.order.pop_back();
  }
  t.order.push_front(Entry{key, 0, {}, now});
  t.index[key] = t.order.begin();
  return t.order.front();
}

std::optional<PasswordThrottle::Clock::time_point> PasswordThrottle::Admit(std::string_view user,
                                                                           std::string_view address,
                                                                           Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry* a = find(addresses_, KeyOf(address), now);
  Entry* u = find(users_, KeyOf(user), now);
  Clock::time_point at = now;
  if (a) at = std::max(at, a->blocked_until);
  if (u) at = std::max(at, u->blocked_until);
  // With a window open until 1.0 s and a hold of 1 s, a login at 0.4 s is granted 1.0 s. If the
  // delay is 1 s, the window then moves to 2.0 s, so another login at 0.5 s would have to wait 1.5
  // s and is turned away.
  if (at - now > limits_.hold) return std::nullopt;
  if (a) {
    if (auto d = delayAfter(a->failures, limits_.address_delay_max); d.count() > 0) a->blocked_until = at + d;
  }
  if (u) {
    if (auto d = delayAfter(u->failures, limits_.user_delay_max); d.count() > 0) u->blocked_until = at + d;
  }
  return at;
}

PasswordThrottle::Delays PasswordThrottle::Failed(std::string_view user, std::string_view address,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  Delays out;
  auto count = [&](Table& t, std::string_view name, std::chrono::milliseconds max, int& failures,
                   std::chrono::milliseconds& delay) {
    Entry& e = take(t, KeyOf(name), now);
    // The count stops at 1 << 20 so that it cannot overflow.
    e.failures = std::min(e.failures + 1, 1 << 20);
    e.last_failure = now;
    delay = delayAfter(e.failures, max);
    // Taking the later time keeps a window that Admit has already reserved from being shortened.
    e.blocked_until = std::max(e.blocked_until, now + delay);
    failures = e.failures;
  };
  count(addresses_, address, limits_.address_delay_max, out.address_failures, out.address);
  count(users_, user, limits_.user_delay_max, out.user_failures, out.user);
  return out;
}

void PasswordThrottle::Succeeded(std::string_view user, std::string_view address) {
  std::lock_guard lock(mu_);
  for (auto [t, name] : {std::pair{&addresses_, address}, std::pair{&users_, user}}) {
    auto it = t->index.find(KeyOf(name));
    if (it == t->index.end()) continue;
    t->order.erase(it->second);
    t->index.erase(it);
  }
}

std::pair<size_t, size_t> PasswordThrottle::Size() const {
  std::lock_guard lock(mu_);
  return {addresses_.order.size(), users_.order.size()};
}

}  // namespace vesk::auth
