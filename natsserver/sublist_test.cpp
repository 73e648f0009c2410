/*
 * Exercises the subscription index through its public methods, then the subject checks it builds
 * on. Subscriptions are made without a client, and plain matches are compared as sorted sids, so
 * no test depends on the order of the trie walk. Several tests match a subject before changing the
 * index, so that the later match would show a cached result that was not dropped.
 */
#include "natsserver/sublist.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "natsserver/subject.h"

namespace vesk::natsserver {
namespace {

// The sid defaults to the subject, so the expected lists can name patterns directly.
SubscriptionPtr Sub(const std::string& subject, const std::string& queue = "", const std::string& sid = "") {
  auto s = std::make_shared<Subscription>();
  s->subject = subject;
  s->queue = queue;
  s->sid = sid.empty() ? subject : sid;
  return s;
}

std::vector<std::string> Plain(const SublistResultPtr& r) {
  std::vector<std::string> out;
  for (auto& s : r->psubs) out.push_back(s->sid);
  std::sort(out.begin(), out.end());
  return out;
}

// The wanted lists are in byte order, where "*" comes before ">" and both before letters. "b" is
// matched by ">" alone, since "b.>" needs a further token.
TEST(Sublist, MatchTable) {
  Sublist sl;
  for (const char* s : {"a", "a.b", "a.*", "a.>", "*.b", ">", "a.b.c", "a.*.c", "*.*.*", "b.>"}) sl.Insert(Sub(s));
  struct Case {
    const char* subject;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"a", {">", "a"}},
      {"a.b", {"*.b", ">", "a.*", "a.>", "a.b"}},
      {"a.b.c", {"*.*.*", ">", "a.*.c", "a.>", "a.b.c"}},
      {"a.x.c", {"*.*.*", ">", "a.*.c", "a.>"}},
      {"b", {">"}},
      {"b.c", {">", "b.>"}},
      {"c.d.e.f", {">"}},
  };
  for (int pass = 0; pass < 2; ++pass)  // the second pass comes from the cache
    for (auto& c : cases) EXPECT_EQ(Plain(sl.Match(c.subject)), c.want) << c.subject << " pass " << pass;
  EXPECT_EQ(sl.count(), 10u);
}

TEST(Sublist, QueueGroupsMergeAcrossPatterns) {
  Sublist sl;
  sl.Insert(Sub("jobs.*", "workers", "1"));
  sl.Insert(Sub("jobs.run", "workers", "2"));
  sl.Insert(Sub("jobs.run", "auditors", "3"));
  sl.Insert(Sub("jobs.run", "", "4"));
  auto r = sl.Match("jobs.run");
  ASSERT_EQ(r->psubs.size(), 1u);
  ASSERT_EQ(r->qsubs.size(), 2u);
  // The order of the groups depends on the walk, so the two-member one is looked up by size: sids
  // 1 and 2 from different patterns.
  size_t workers = r->qsubs[0].size() == 2 ? 0 : 1;
  EXPECT_EQ(r->qsubs[workers].size(), 2u);
  EXPECT_EQ(r->qsubs[1 - workers].size(), 1u);
}

TEST(Sublist, ChangesInvalidateCachedResults) {
  Sublist sl;
  auto wide = Sub("x.>");
  sl.Insert(wide);
  EXPECT_EQ(Plain(sl.Match("x.y")), std::vector<std::string>{"x.>"});
  // Caches an empty result too, which is a normal entry.
  EXPECT_EQ(Plain(sl.Match("z")), std::vector<std::string>{});
  uint64_t gen = sl.generation();
  auto narrow = Sub("x.y");
  // A literal insert drops just the entry for "x.y"; removing the wildcard below drops the whole
  // cache.
  sl.Insert(narrow);
  EXPECT_NE(sl.generation(), gen);
  EXPECT_EQ(Plain(sl.Match("x.y")), (std::vector<std::string>{"x.>", "x.y"}));
  EXPECT_TRUE(sl.Remove(wide));
  // A second removal must report false and leave the count alone, or the final check for 0 would
  // fail.
  EXPECT_FALSE(sl.Remove(wide));
  EXPECT_EQ(Plain(sl.Match("x.y")), std::vector<std::string>{"x.y"});
  EXPECT_TRUE(sl.Remove(narrow));
  EXPECT_EQ(Plain(sl.Match("x.y")), std::vector<std::string>{});
  EXPECT_EQ(sl.count(), 0u);
}

TEST(Sublist, RemoveBatchTakesOnlyWhatIsIn) {
  Sublist sl;
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < 20; ++i) subs.push_back(Sub("b." + std::to_string(i % 5) + ".*", i % 2 ? "q" : "", std::to_string(i)));
  for (auto& s : subs) sl.Insert(s);
  auto keep = Sub("b.>", "", "keep");
  sl.Insert(keep);
  // "b.1.*" comes from i = 1, 6, 11 and 16. The even ones, 6 and 16, are plain, and "keep" makes
  // three. This match also fills the cache for the check after the batch.
  EXPECT_EQ(sl.Match("b.1.x")->psubs.size(), 3u);
  subs.push_back(Sub("never.inserted"));
  // 21 are passed and 20 are in. More than 8 removed takes the branch that sweeps the whole cache.
  EXPECT_EQ(sl.RemoveBatch(subs), 20u);
  EXPECT_EQ(sl.count(), 1u);
  EXPECT_EQ(Plain(sl.Match("b.1.x")), std::vector<std::string>{"keep"}) << "the cache forgot the removed ones";
  EXPECT_TRUE(sl.Match("b.1.x")->qsubs.empty());
}

TEST(Sublist, CacheStaysBounded) {
  Sublist sl;
  sl.Insert(Sub(">"));
  // Each subject is new. The insert that finds 1024 entries first drops 256, so the size goes from
  // 1024 to 769.
  for (int i = 0; i < 5000; ++i) sl.Match("s." + std::to_string(i));
  EXPECT_LE(sl.cache_size(), Sublist::kMaxCache);
}

TEST(Subject, ValidityAndMatching) {
  struct Case {
    const char* s;
    bool valid, literal;
  };
  for (auto c : std::vector<Case>{{"a", true, true},
                                  {"a.b.c", true, true},
                                  {"a.*", true, false},
                                  {"a.>", true, false},
                                  {">", true, false},
                                  {"f*o", true, true},
                                  {"a..b", false, false},
                                  {".a", false, false},
                                  {"a.", false, false},
                                  {"", false, false},
                                  {"a.>.b", false, false},
                                  {"a b", false, false}}) {
    EXPECT_EQ(IsValidSubject(c.s), c.valid) << c.s;
    EXPECT_EQ(IsValidLiteralSubject(c.s), c.literal) << c.s;
  }
  EXPECT_TRUE(SubjectMatches("a.*", "a.b"));
  EXPECT_FALSE(SubjectMatches("a.*", "a.b.c"));
  EXPECT_TRUE(SubjectMatches("a.>", "a.b.c"));
  EXPECT_FALSE(SubjectMatches("a.>", "a"));
  EXPECT_FALSE(SubjectMatches("a.b", "a"));
  EXPECT_FALSE(SubjectMatches("a", "a.b"));
  EXPECT_TRUE(SubjectMatches("*.b", "a.b"));
}

}  // namespace
}  // namespace vesk::natsserver
