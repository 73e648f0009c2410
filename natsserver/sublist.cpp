/*
 * Finds the subscriptions for a subject by walking a trie with one level per token, and remembers
 * results by subject. mu_ guards the trie and cache_mu_ the cache; no method holds both at once. A
 * change edits the trie and raises generation_ under mu_, and only then drops the cache entries it
 * may affect. Match reads the generation together with the trie and stores its result only if the
 * number is still the same, so a walk that raced with a change cannot leave an old result behind.
 */
#include "natsserver/sublist.h"

#include <algorithm>

#include "natsserver/subject.h"

namespace vesk::natsserver {

// The children for one token position. The transparent hash and comparison let lookups use a
// string_view; a string is built only when a new token is inserted.
struct Sublist::Level {
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> nodes;
  std::unique_ptr<Node> pwc;  // "*"
  std::unique_ptr<Node> fwc;  // ">"

  bool Empty() const;
};

// Holds the subscriptions whose subject ends at this token; longer subjects continue in `next`. A
// group in qsubs has at least one member, since RemoveLocked erases it with its last one, and
// Empty relies on that.
struct Sublist::Node {
  std::unique_ptr<Level> next;
  std::vector<SubscriptionPtr> psubs;
  std::vector<std::pair<std::string, std::vector<SubscriptionPtr>>> qsubs;

  bool Empty() const { return psubs.empty() && qsubs.empty() && (!next || next->Empty()); }
};

bool Sublist::Level::Empty() const { return nodes.empty() && !pwc && !fwc; }

namespace {

// Calls `f` at least once, even for an empty subject, and passes true with the last token only.
template <typename F>
void ForEachToken(std::string_view subject, F&& f) {
  size_t start = 0;
  while (true) {
    size_t dot = subject.find('.', start);
    if (dot == std::string_view::npos) {
      f(subject.substr(start), true);
      return;
    }
    f(subject.substr(start, dot - start), false);
    start = dot + 1;
  }
}

}  // namespace

// Constructor and destructor are defined here because unique_ptr needs the complete Level to
// destroy it, and the header only declares that type.
Sublist::Sublist() : root_(std::make_unique<Level>()) {}
Sublist::~Sublist() = default;

void Sublist::Insert(const SubscriptionPtr& sub) {
  {
    std::unique_lock lock(mu_);
    Level* level = root_.get();
    Node* node = nullptr;
    ForEachToken(sub->subject, [&](std::string_view tok, bool last) {
      std::unique_ptr<Node>* slot;
      if (tok == "*") {
        slot = &level->pwc;
      } else if (tok == ">") {
        slot = &level->fwc;
      } else {
        auto it = level->nodes.find(tok);
        if (it == level->nodes.end()) it = level->nodes.emplace(std::string(tok), nullptr).first;
        slot = &it->second;
      }
      if (!*slot) *slot = std::make_unique<Node>();
      node = slot->get();
      if (!last) {
        if (!node->next) node->next = std::make_unique<Level>();
        level = node->next.get();
      }
    });
    // Duplicates are not looked for: the same pointer inserted twice is delivered twice in
    // results, and each removal takes one entry out.
    if (sub->queue.empty()) {
      node->psubs.push_back(sub);
    } else {
      auto it = std::find_if(node->qsubs.begin(), node->qsubs.end(), [&](auto& q) { return q.first == sub->queue; });
      if (it == node->qsubs.end()) node->qsubs.emplace_back(sub->queue, std::vector<SubscriptionPtr>{sub});
      else it->second.push_back(sub);
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    inserts_.fetch_add(1, std::memory_order_relaxed);
    // Raised while mu_ is still held, so a reader under the shared lock sees a number that belongs
    // to the trie it walks.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Has to follow the raise of generation_. Done earlier, a concurrent Match could put the old
  // result back after the erase and still find the generation unchanged.
  InvalidateCache(sub->subject);
}

bool Sublist::Remove(const SubscriptionPtr& sub) {
  {
    std::unique_lock lock(mu_);
    if (!RemoveLocked(sub)) return false;
    count_.fetch_sub(1, std::memory_order_relaxed);
    removes_.fetch_add(1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  InvalidateCache(sub->subject);
  return true;
}

size_t Sublist::RemoveBatch(const std::vector<SubscriptionPtr>& subs) {
  size_t removed = 0;
  {
    std::unique_lock lock(mu_);
    for (const auto& sub : subs)
      if (RemoveLocked(sub)) ++removed;
    // Nothing changed, so generation_ and the cached results stay as they are.
    if (removed == 0) return 0;
    count_.fetch_sub(removed, std::memory_order_relaxed);
    removes_.fetch_add(removed, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // A closing client with many subscriptions: one sweep, not one per subject.
  if (removed > 8) {
    // Declared before the guard, so it is destroyed after the unlock and freeing the old results
    // does not hold up other threads.
    std::unordered_map<std::string, SublistResultPtr, StringHash, std::equal_to<>> dropped;
    std::lock_guard lock(cache_mu_);
    dropped.swap(cache_);
  } else {
    for (const auto& sub : subs) InvalidateCache(sub->subject);
  }
  return removed;
}

bool Sublist::RemoveLocked(const SubscriptionPtr& sub) {
  bool found = false;
  {
    // Walk down, remembering the path so that empty nodes can be pruned.
    struct Step {
      Level* level;
      std::string_view tok;
    };
    std::vector<Step> path;
    Level* level = root_.get();
    Node* node = nullptr;
    bool missing = false;
    ForEachToken(sub->subject, [&](std::string_view tok, bool last) {
      // ForEachToken cannot be stopped early, so the remaining tokens are skipped here.
      if (missing) return;
      Node* n = nullptr;
      if (tok == "*") n = level->pwc.get();
      else if (tok == ">") n = level->fwc.get();
      else {
        auto it = level->nodes.find(tok);
        if (it != level->nodes.end()) n = it->second.get();
      }
      if (!n || (!last && !n->next)) {
        missing = true;
        return;
      }
      path.push_back({level, tok});
      node = n;
      if (!last) level = n->next.get();
    });
    if (missing || !node) return false;
    if (sub->queue.empty()) {
      auto it = std::find(node->psubs.begin(), node->psubs.end(), sub);
      if (it != node->psubs.end()) {
        node->psubs.erase(it);
        found = true;
      }
    } else {
      auto q = std::find_if(node->qsubs.begin(), node->qsubs.end(), [&](auto& e) { return e.first == sub->queue; });
      if (q != node->qsubs.end()) {
        auto it = std::find(q->second.begin(), q->second.end(), sub);
        if (it != q->second.end()) {
          q->second.erase(it);
          found = true;
          if (q->second.empty()) node->qsubs.erase(q);
        }
      }
    }
    if (!found) return false;
    // Prune from the leaf up.
    for (auto s = path.rbegin(); s != path.rend(); ++s) {
      std::unique_ptr<Node>* slot;
      if (s->tok == "*") slot = &s->level->pwc;
      else if (s->tok == ">") slot = &s->level->fwc;
      else slot = &s->level->nodes.find(s->tok)->second;
      Node* n = slot->get();
      if (n->next && n->next->Empty()) n->next.reset();
      if (!n->Empty()) break;
      if (s->tok == "*") s->level->pwc.reset();
      else if (s->tok == ">") s->level->fwc.reset();
      else s->level->nodes.erase(s->level->nodes.find(s->tok));
    }
  }
  return true;
}

namespace {

struct Collector {
  SublistResult* out;
  void Add(const std::vector<SubscriptionPtr>& psubs, const std::vector<std::pair<std::string, std::vector<SubscriptionPtr>>>& qsubs,
           std::vector<std::string_view>& qnames) {
    out->psubs.insert(out->psubs.end(), psubs.begin(), psubs.end());
    for (auto& [name, members] : qsubs) {
      // qnames runs parallel to out->qsubs: the position of a name is the index of its group. This
      // merges one group subscribed through several patterns into one list. The names are views
      // into the trie, so they hold only while mu_ does.
      auto it = std::find(qnames.begin(), qnames.end(), std::string_view(name));
      if (it == qnames.end()) {
        qnames.push_back(name);
        out->qsubs.push_back(members);
      } else {
        auto& group = out->qsubs[it - qnames.begin()];
        group.insert(group.end(), members.begin(), members.end());
      }
    }
  }
};

}  // namespace

SublistResultPtr Sublist::MatchUncached(std::string_view subject) const {
  auto result = std::make_shared<SublistResult>();
  Collector c{result.get()};
  std::vector<std::string_view> qnames;
  std::vector<std::string_view> toks;
  ForEachToken(subject, [&](std::string_view tok, bool) { toks.push_back(tok); });

  // Depth-first over the levels; at most the "*" branches fan out.
  struct Frame {
    const Level* level;
    size_t idx;
  };
  std::vector<Frame> stack{{root_.get(), 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Level* level = f.level;
    size_t i = f.idx;
    // Token i still exists in each frame, so ">" here covers at least one token. A node's next
    // level is pushed only when tokens remain, which is why "a.>" does not match "a".
    if (level->fwc) c.Add(level->fwc->psubs, level->fwc->qsubs, qnames);
    bool last = i + 1 == toks.size();
    auto visit = [&](const Node* n) {
      if (last) c.Add(n->psubs, n->qsubs, qnames);
      else if (n->next) stack.push_back({n->next.get(), i + 1});
    };
    if (level->pwc) visit(level->pwc.get());
    auto it = level->nodes.find(toks[i]);
    if (it != level->nodes.end()) visit(it->second.get());
  }
  return result;
}

SublistResultPtr Sublist::Match(std::string_view subject) {
  matches_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(subject);
    if (it != cache_.end()) {
      cache_hits_.fetch_add(1, std::memory_order_relaxed);
      // The result is shared and const. It outlives its cache entry, so a holder may still see
      // subscriptions removed since.
      return it->second;
    }
  }
  SublistResultPtr result;
  uint64_t gen;
  {
    std::shared_lock lock(mu_);
    gen = generation_.load(std::memory_order_acquire);
    result = MatchUncached(subject);
  }
  std::lock_guard lock(cache_mu_);
  // A change since the walk may have made the result stale: do not keep it.
  if (gen == generation_.load(std::memory_order_acquire)) {
    if (cache_.size() >= kMaxCache) {
      // Drop a quarter, in the map's order: cheap and good enough.
      size_t drop = kMaxCache / 4;
      for (auto it = cache_.begin(); it != cache_.end() && drop > 0; --drop) it = cache_.erase(it);
    }
    // Two threads may have walked for the same subject; emplace keeps the entry that got in first,
    // and both are current.
    cache_.emplace(std::string(subject), result);
  }
  return result;
}

void Sublist::InvalidateCache(std::string_view pattern) {
  // A literal subject can only be its own cache entry. A wildcard could be
  // any of them: the whole cache goes, dropped outside the lock that every
  // Match takes rather than scanned under it.
  bool literal = IsValidLiteralSubject(pattern);
  std::unordered_map<std::string, SublistResultPtr, StringHash, std::equal_to<>> dropped;
  std::lock_guard lock(cache_mu_);
  if (literal) {
    auto it = cache_.find(pattern);
    if (it != cache_.end()) cache_.erase(it);
    return;
  }
  dropped.swap(cache_);
}

size_t Sublist::cache_size() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

}  // namespace vesk::natsserver
