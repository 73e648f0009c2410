#pragma once
// Differences between two graphs as texts: both are written in their YAML
// form, nodes and edges sorted first so that the order they were given in
// does not count, and compared character by character (code points, not
// bytes), so that a changed letter of a name shows as that letter.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "storage/graph.h"
#include "utils/error.h"

namespace vesk::storage {

enum class DiffOp { Delete = -1, Equal = 0, Insert = 1 };

// One segment of a difference from text A to text B; Text is UTF-8.
struct Diff {
  DiffOp Op = DiffOp::Equal;
  std::string Text;
  bool operator==(const Diff&) const = default;
};

// How long a comparison may search for the smallest difference; past it the
// part still undecided is given as one deletion and one insertion.
inline constexpr std::chrono::milliseconds kDiffTimeLimit{1000};

// The segments that turn a into b: the common prefix and suffix, then a
// middle found by bisection (no line mode). Equal texts give one equal
// segment (none when both are empty). Bytes that are not UTF-8 count as
// one character each and come back unchanged.
std::vector<Diff> DiffText(std::string_view a, std::string_view b,
                           std::chrono::steady_clock::duration limit = kDiffTimeLimit);

// Sorts the nodes of both graphs by ID and their edges by their text, in
// place (callers keep that order), and diffs their YAML forms: an empty A
// (no node, no edge) counts as the empty text, B is always written. Equal
// graphs give exactly one equal segment.
utils::Result<std::vector<Diff>> DiffGraph(Graph& a, Graph& b,
                                           std::chrono::steady_clock::duration limit = kDiffTimeLimit);

// True for exactly one equal segment.
bool DiffIsEqual(const std::vector<Diff>& diffs);

}  // namespace vesk::storage
