#pragma once
// The subscription index: a trie of subject tokens with "*" and ">" nodes,
// and a bounded cache of match results that changes invalidate.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::natsserver {

class Client;

struct Subscription {
  std::shared_ptr<Client> client;
  std::string subject;
  std::string queue;  // empty: a plain subscriber
  std::string sid;
  std::atomic<int64_t> max{-1};  // auto-unsubscribe after this many; -1 none
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> closed{false};
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

struct SublistResult {
  std::vector<SubscriptionPtr> psubs;
  std::vector<std::vector<SubscriptionPtr>> qsubs;  // one list per queue group
};

using SublistResultPtr = std::shared_ptr<const SublistResult>;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Sublist {
 public:
  static constexpr size_t kMaxCache = 1024;

  Sublist();
  ~Sublist();
  Sublist(const Sublist&) = delete;
  Sublist& operator=(const Sublist&) = delete;

  // The subject must be valid (IsValidSubject).
  void Insert(const SubscriptionPtr& sub);
  // Returns false when the subscription was not in the index.
  bool Remove(const SubscriptionPtr& sub);
  // Removes many at once (a closing client); returns how many were in.
  size_t RemoveBatch(const std::vector<SubscriptionPtr>& subs);
  SublistResultPtr Match(std::string_view subject);

  // Changes on every insert and remove, so holders of results can tell
  // when theirs may be stale.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  size_t count() const { return count_.load(std::memory_order_relaxed); }
  size_t cache_size() const;
  // Totals since start, for the monitoring pages.
  uint64_t inserts() const { return inserts_.load(std::memory_order_relaxed); }
  uint64_t removes() const { return removes_.load(std::memory_order_relaxed); }
  uint64_t matches() const { return matches_.load(std::memory_order_relaxed); }
  uint64_t cache_hits() const { return cache_hits_.load(std::memory_order_relaxed); }

 private:
  struct Level;
  struct Node;

  SublistResultPtr MatchUncached(std::string_view subject) const;
  bool RemoveLocked(const SubscriptionPtr& sub);  // mu_ held
  void InvalidateCache(std::string_view pattern);

  mutable std::shared_mutex mu_;
  std::unique_ptr<Level> root_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> inserts_{0}, removes_{0}, matches_{0}, cache_hits_{0};

  mutable std::mutex cache_mu_;
  std::unordered_map<std::string, SublistResultPtr, StringHash, std::equal_to<>> cache_;
};

}  // namespace vesk::natsserver
