/*
 * Pins the exact segments of small differences in tables, and judges longer or random inputs by
 * whether the segments rebuild both texts. Inputs go through DiffText or DiffGraph, Sides folds
 * the result back into the two originals, and Show renders it for failure messages. The graph
 * tests start from one parsed graph of three nodes, change its order or one letter, and depend on
 * the sorting that DiffGraph leaves in its arguments.
 */
#include "storage/graph_diff.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk::storage {
namespace {

using D = Diff;
constexpr DiffOp E = DiffOp::Equal, I = DiffOp::Insert, X = DiffOp::Delete;

// What the segments give on each side.
std::pair<std::string, std::string> Sides(const std::vector<Diff>& diffs) {
  // A deletion belongs to a alone, an insertion to b alone, equal text to both: =ab, -c, +X, =def
  // gives abcdef and abXdef.
  std::string a, b;
  for (const auto& d : diffs) {
    if (d.Op != DiffOp::Insert) a += d.Text;
    if (d.Op != DiffOp::Delete) b += d.Text;
  }
  return {a, b};
}

// Each segment gets a sign before it and a bar after it, so an equal "ab" and a deleted "c" read
// as =ab|-c|.
std::string Show(const std::vector<Diff>& diffs) {
  std::string s;
  for (const auto& d : diffs) s += (d.Op == E ? "=" : d.Op == I ? "+" : "-") + d.Text + "|";
  return s;
}

TEST(DiffText, SmallEdits) {
  struct {
    std::string a, b;
    std::vector<Diff> want;
  } cases[] = {
      {"abc", "abc", {{E, "abc"}}},
      {"", "", {}},
      {"", "abc", {{I, "abc"}}},
      {"abc", "", {{X, "abc"}}},
      {"abcdef", "abXdef", {{E, "ab"}, {X, "c"}, {I, "X"}, {E, "def"}}},
      {"abc", "abXc", {{E, "ab"}, {I, "X"}, {E, "c"}}},
      {"aXbc", "abc", {{E, "a"}, {X, "X"}, {E, "bc"}}},
      {"x", "abc", {{X, "x"}, {I, "abc"}}},
      {"abc", "xbcy", {{X, "a"}, {I, "x"}, {E, "bc"}, {I, "y"}}},
      // Code points, not bytes: é and è share their first byte.
      {"café\n", "cafè\n", {{E, "caf"}, {X, "é"}, {I, "è"}, {E, "\n"}}},
      {"a€b", "a€€b", {{E, "a€"}, {I, "€"}, {E, "b"}}},
      // Bytes that are not UTF-8 come back as they were.
      {"a\xff\xfe", "a\xfe", {{E, "a"}, {X, "\xff"}, {E, "\xfe"}}},
      {"ab\xc3", "ab\xc3\xa9", {{E, "ab"}, {X, "\xc3"}, {I, "é"}}},
  };
  for (const auto& c : cases) {
    auto got = DiffText(c.a, c.b);
    EXPECT_EQ(got, c.want) << c.a << " -> " << c.b << ": " << Show(got);
    // Guards the table too: a row whose expected segments do not rebuild both texts fails here
    // even when the line above passes.
    EXPECT_EQ(Sides(got), std::make_pair(c.a, c.b)) << Show(got);
  }
}

TEST(DiffText, BisectionFindsTheSharedCharacters) {
  const std::string a = "The quick brown fox jumps over the lazy dog.\nnodes:\n  - id: wörker\n";
  const std::string b = "A quick brown cat jumped over one lazy dog!\nnodes:\n  - id: worker2\n";
  auto got = DiffText(a, b);
  EXPECT_EQ(Sides(got), std::make_pair(a, b)) << Show(got);
  size_t equal = 0;
  for (const auto& d : got) {
    // Counted in bytes, the same unit as a.size() in the final check.
    if (d.Op == E) equal += d.Text.size();
    // Stepping back through the address works because vector elements are contiguous, and the
    // first one is skipped.
    if (&d != &got.front()) { EXPECT_NE(d.Op, (&d)[-1].Op) << Show(got); }  // neighbours merged
  }
  // Most of the text is kept; a lost bisection would keep only the suffix.
  EXPECT_GT(equal, a.size() / 2) << Show(got);
}

TEST(DiffText, RandomTextsComeBackWhole) {
  // Few letters, some of several bytes and a stray byte, so that edits
  // meet often and inside sequences.
  const std::vector<std::string> letters = {"a", "b", "\n", "é", "è", "€", "\xff"};
  // A fixed seed with plain remainders, not a distribution, gives the same 500 pairs on every
  // platform.
  std::mt19937 rng(42);
  auto text = [&]() {
    std::string s;
    // The length is drawn once, from 0 to 39 letters, so empty texts can occur.
    for (size_t n = rng() % 40; n > 0; --n) s += letters[rng() % letters.size()];
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    const std::string a = text(), b = text();
    auto got = DiffText(a, b);
    ASSERT_EQ(Sides(got), std::make_pair(a, b)) << Show(got);
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_FALSE(got[k].Text.empty()) << Show(got);
      if (k > 0) { ASSERT_NE(got[k].Op, got[k - 1].Op) << Show(got); }
      // A deletion never follows an insertion: one of each per change.
      if (k > 0) { ASSERT_FALSE(got[k - 1].Op == I && got[k].Op == X) << Show(got); }
    }
  }
}

TEST(DiffText, TimeLimitGivesOneDeletionAndOneInsertion) {
  const std::string a = "head\nxaxbxcx\ntail", b = "head\nyaybycy\ntail";
  // A zero limit stops the bisection, but the common prefix and suffix are still split off, which
  // leaves xaxbxcx against yaybycy.
  auto coarse = DiffText(a, b, std::chrono::nanoseconds(0));
  EXPECT_EQ(coarse, (std::vector<Diff>{{E, "head\n"}, {X, "xaxbxcx"}, {I, "yaybycy"}, {E, "\ntail"}}))
      << Show(coarse);
  auto fine = DiffText(a, b);
  EXPECT_EQ(Sides(fine), std::make_pair(a, b)) << Show(fine);
  // With time to search, the shared a, b and c stay as equal segments between the changed letters,
  // hence more than four segments.
  EXPECT_GT(fine.size(), coarse.size()) << Show(fine);
  // Equal texts need no search at all.
  EXPECT_EQ(DiffText(a, a, std::chrono::nanoseconds(0)), (std::vector<Diff>{{E, a}}));
}

// Nodes come as w, e, c and edges as w before e, so sorting visibly moves them. A parse failure is
// reported with EXPECT, since ASSERT needs a void function, and gives an empty graph instead of
// dereferencing an error.
Graph ThreeNodes() {
  auto g = UnmarshalGraphYAML(
      "nodes:\n"
      "  - id: w\n    type: worker\n    actors: [W]\n    inputs: [default]\n    outputs: [default]\n"
      "  - id: e\n    type: emitter\n    actors: [E]\n    outputs: [default]\n"
      "  - id: c\n    type: consumer\n    actors: [C]\n    inputs: [default]\n"
      "edges:\n  - w -> c\n  - e -> w\n");
  EXPECT_TRUE(g.ok()) << g.error().message();
  return g.ok() ? *g : Graph{};
}

TEST(DiffGraph, OneGraphInTwoOrdersIsOneEqualSegment) {
  Graph a = ThreeNodes(), b = ThreeNodes();
  // Reversing puts b in sorted order already (c, e, w), so it is a that has to be rearranged.
  std::reverse(b.Nodes.begin(), b.Nodes.end());
  std::reverse(b.Edges.begin(), b.Edges.end());
  auto d = DiffGraph(a, b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->size(), 1u) << Show(*d);
  EXPECT_TRUE(DiffIsEqual(*d));
  EXPECT_EQ((*d)[0].Text, MarshalYAML(a));
  // Both sorted in place.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Nodes[0].ID, "c");
  EXPECT_EQ(a.Edges[0].String(), "e.default->w.default");
}

TEST(DiffGraph, OneChangedNonASCIICharacter) {
  Graph a = ThreeNodes(), b = ThreeNodes();
  // Index 0 is still the node w here; once DiffGraph has sorted, it is the last one.
  a.Nodes[0].Actors = {"Wälder"};
  b.Nodes[0].Actors = {"Wölder"};
  auto d = DiffGraph(a, b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // The text up to W, the two letters, and the rest. The letters share their first UTF-8 byte,
  // which must not end up in the equal part.
  ASSERT_EQ(d->size(), 4u) << Show(*d);
  EXPECT_EQ((*d)[1], (Diff{X, "ä"}));
  EXPECT_EQ((*d)[2], (Diff{I, "ö"}));
  EXPECT_FALSE(DiffIsEqual(*d));
}

TEST(DiffGraph, AnEmptyGraphIsTheEmptyText) {
  Graph empty, b = ThreeNodes();
  auto d = DiffGraph(empty, b);
  ASSERT_TRUE(d.ok());
  // The expected text is written after the call, when b is already in sorted order.
  EXPECT_EQ(*d, (std::vector<Diff>{{I, MarshalYAML(b)}}));
  // B is always written, even empty.
  Graph e1, e2;
  d = DiffGraph(e1, e2);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (std::vector<Diff>{{I, "nodes: []\nedges: []\n"}}));
}

}  // namespace
}  // namespace vesk::storage
