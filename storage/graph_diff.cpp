// The character diff behind DiffGraph: Myers' bisection on code points with
// a deadline, after the common prefix and suffix are set aside.
#include "storage/graph_diff.h"

#include "utils/text.h"

#include <algorithm>

namespace vesk::storage {

namespace {

using Clock = std::chrono::steady_clock;
using U32Text = std::u32string;
using U32View = std::u32string_view;

// Working form of a Diff, in code points so that a cut never falls inside a multi-byte character;
// DiffText encodes it at the end.
struct CDiff {
  DiffOp op;
  U32Text text;
};
using CDiffs = std::vector<CDiff>;

// Bytes that do not start a valid sequence become U+DC80..U+DCFF, which no
// valid UTF-8 decodes to, so that Encode gives the same bytes back.
constexpr char32_t kRawByte = 0xDC00;

U32Text Decode(std::string_view s) {
  U32Text out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // min is the lowest code point that needs this many bytes. It refuses overlong forms: C0 80
    // decodes to 0, below 0x80.
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // len stays 0 for a stray continuation byte or a lead of F8 and above. The length test comes
    // first so the loop cannot read past the end.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refusing surrogates also keeps U+DC80..U+DCFF free for raw bytes.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      // Only one byte is consumed, and the next is tried afresh: a text ending in E2 82 gives
      // U+DCE2, then U+DC82.
      out.push_back(kRawByte + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string Encode(U32View t) {
  std::string out;
  out.reserve(t.size());
  for (char32_t cp : t) {
    if (cp >= kRawByte + 0x80 && cp <= kRawByte + 0xFF) {
      out.push_back(static_cast<char>(cp - kRawByte));
    } else {
      utils::AppendUTF8(out, cp);
    }
  }
  return out;
}

size_t CommonPrefix(U32View a, U32View b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t CommonSuffix(U32View a, U32View b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

void Append(CDiffs& out, DiffOp op, U32View t) {
  if (!t.empty()) out.push_back({op, U32Text(t)});
}

// Declared early because Main, Compute, Bisect and BisectSplit call each other in a ring.
CDiffs Main(U32View a, U32View b, Clock::time_point deadline);

// Solves the parts before and after the meeting point (x, y) separately. Both get the same
// absolute deadline, so recursion does not extend the time allowed.
CDiffs BisectSplit(U32View a, U32View b, size_t x, size_t y, Clock::time_point deadline) {
  CDiffs out = Main(a.substr(0, x), b.substr(0, y), deadline);
  CDiffs rest = Main(a.substr(x), b.substr(y), deadline);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

// The middle snake of the two texts, searched from both ends at once; the
// deadline or no overlap gives the whole of a deleted and b inserted.
CDiffs Bisect(U32View a, U32View b, Clock::time_point deadline) {
  const long n1 = static_cast<long>(a.size()), n2 = static_cast<long>(b.size());
  // Each search makes about half the edits, rounded up. Compute passes only texts of two or more
  // code points, so max_d is at least 2 and the slot v_offset + 1 seeded below exists.
  const long max_d = (n1 + n2 + 1) / 2;
  const long v_offset = max_d, v_length = 2 * max_d;
  std::vector<long> v1(static_cast<size_t>(v_length), -1), v2(static_cast<size_t>(v_length), -1);
  v1[static_cast<size_t>(v_offset + 1)] = 0;
  v2[static_cast<size_t>(v_offset + 1)] = 0;
  // Maps diagonals between the searches: forward k1 faces reverse delta - k1. Sizes 5 and 3 give
  // delta 2, so k1 = 2 faces k2 = 0.
  const long delta = n1 - n2;
  // With an odd delta the forward path meets the reverse one.
  const bool front = (delta % 2 != 0);
  // These shrink the range of diagonals once a path has left the grid, so later rounds skip them.
  long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (long d = 0; d < max_d; ++d) {
    if (Clock::now() > deadline) break;
    for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const long k1_offset = v_offset + k1;
      long x1;
      // Comes down from diagonal k1 + 1 (an insertion, x unchanged) or across from k1 - 1 (a
      // deletion, x + 1), whichever reaches further. At -d and d only one neighbour exists.
      if (k1 == -d || (k1 != d && v1[k1_offset - 1] < v1[k1_offset + 1])) {
        x1 = v1[k1_offset + 1];
      } else {
        x1 = v1[k1_offset - 1] + 1;
      }
      long y1 = x1 - k1;
      while (x1 < n1 && y1 < n2 && a[x1] == b[y1]) ++x1, ++y1;
      v1[k1_offset] = x1;
      if (x1 > n1) {
        k1end += 2;
      } else if (y1 > n2) {
        k1start += 2;
      } else if (front) {
        const long k2_offset = v_offset + delta - k1;
        if (k2_offset >= 0 && k2_offset < v_length && v2[k2_offset] != -1) {
          // v2 counts from the end of a, so it is turned into a position from the start before
          // comparing.
          const long x2 = n1 - v2[k2_offset];
          if (x1 >= x2) return BisectSplit(a, b, static_cast<size_t>(x1), static_cast<size_t>(y1), deadline);
        }
      }
    }
    for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const long k2_offset = v_offset + k2;
      long x2;
      if (k2 == -d || (k2 != d && v2[k2_offset - 1] < v2[k2_offset + 1])) {
        x2 = v2[k2_offset + 1];
      } else {
        x2 = v2[k2_offset - 1] + 1;
      }
      long y2 = x2 - k2;
      while (x2 < n1 && y2 < n2 && a[n1 - x2 - 1] == b[n2 - y2 - 1]) ++x2, ++y2;
      v2[k2_offset] = x2;
      if (x2 > n1) {
        k2end += 2;
      } else if (y2 > n2) {
        k2start += 2;
      } else if (!front) {
        const long k1_offset = v_offset + delta - k2;
        if (k1_offset >= 0 && k1_offset < v_length && v1[k1_offset] != -1) {
          const long x1 = v1[k1_offset];
          // Same as x1 - k1, since k1_offset is v_offset + k1.
          const long y1 = v_offset + x1 - k1_offset;
          if (x1 >= n1 - x2) return BisectSplit(a, b, static_cast<size_t>(x1), static_cast<size_t>(y1), deadline);
        }
      }
    }
  }
  CDiffs out;
  Append(out, DiffOp::Delete, a);
  Append(out, DiffOp::Insert, b);
  return out;
}

// Texts with no common prefix or suffix.
CDiffs Compute(U32View a, U32View b, Clock::time_point deadline) {
  CDiffs out;
  if (a.empty() || b.empty()) {
    Append(out, DiffOp::Delete, a);
    Append(out, DiffOp::Insert, b);
    return out;
  }
  const bool aLonger = a.size() > b.size();
  U32View longer = aLonger ? a : b, shorter = aLonger ? b : a;
  // Whole containment needs no search: a "xaby" against b "ab" gives delete "x", equal "ab",
  // delete "y".
  if (size_t i = longer.find(shorter); i != U32View::npos) {
    const DiffOp op = aLonger ? DiffOp::Delete : DiffOp::Insert;
    Append(out, op, longer.substr(0, i));
    Append(out, DiffOp::Equal, shorter);
    Append(out, op, longer.substr(i + shorter.size()));
    return out;
  }
  if (shorter.size() == 1) {
    // Not found above: the one character is not in the other text.
    Append(out, DiffOp::Delete, a);
    Append(out, DiffOp::Insert, b);
    return out;
  }
  return Bisect(a, b, deadline);
}

CDiffs Main(U32View a, U32View b, Clock::time_point deadline) {
  CDiffs out;
  if (a == b) {
    Append(out, DiffOp::Equal, a);
    return out;
  }
  const size_t pre = CommonPrefix(a, b);
  U32View prefix = a.substr(0, pre);
  a.remove_prefix(pre);
  b.remove_prefix(pre);
  // Measured after the prefix is gone, so the two cannot overlap: "aa" against "aaa" takes prefix
  // 2, suffix 0 and leaves one "a" inserted.
  const size_t suf = CommonSuffix(a, b);
  U32View suffix = a.substr(a.size() - suf);
  a.remove_suffix(suf);
  b.remove_suffix(suf);
  Append(out, DiffOp::Equal, prefix);
  CDiffs mid = Compute(a, b, deadline);
  out.insert(out.end(), std::make_move_iterator(mid.begin()), std::make_move_iterator(mid.end()));
  Append(out, DiffOp::Equal, suffix);
  return out;
}

// Joins neighbours of one kind, gives each run of edits between two equal
// segments one deletion then one insertion, and moves what those two share
// at their ends into the equal segments around them.
CDiffs Merge(CDiffs in) {
  CDiffs out;
  U32Text del, ins;
  auto flush = [&]() {
    if (!del.empty() && !ins.empty()) {
      // del "abc" and ins "abd" share "ab", which joins the equal segment before them and leaves
      // "c" against "d".
      size_t p = CommonPrefix(del, ins);
      if (p > 0) {
        if (!out.empty() && out.back().op == DiffOp::Equal) {
          out.back().text.append(del, 0, p);
        } else {
          out.push_back({DiffOp::Equal, del.substr(0, p)});
        }
        del.erase(0, p);
        ins.erase(0, p);
      }
      size_t s = CommonSuffix(del, ins);
      U32Text tail;
      if (s > 0) {
        tail = del.substr(del.size() - s);
        del.resize(del.size() - s);
        ins.resize(ins.size() - s);
      }
      Append(out, DiffOp::Delete, del);
      Append(out, DiffOp::Insert, ins);
      // When flush runs ahead of an equal segment, that segment is then appended to this tail, so
      // no two equal neighbours arise.
      if (!tail.empty()) out.push_back({DiffOp::Equal, std::move(tail)});
    } else {
      Append(out, DiffOp::Delete, del);
      Append(out, DiffOp::Insert, ins);
    }
    del.clear();
    ins.clear();
  };
  for (auto& d : in) {
    if (d.text.empty()) continue;
    if (d.op == DiffOp::Delete) {
      del += d.text;
    } else if (d.op == DiffOp::Insert) {
      ins += d.text;
    } else {
      flush();
      if (!out.empty() && out.back().op == DiffOp::Equal) {
        out.back().text += d.text;
      } else {
        out.push_back(std::move(d));
      }
    }
  }
  // Edits after the last equal segment are still held in del and ins.
  flush();
  return out;
}

}  // namespace

std::vector<Diff> DiffText(std::string_view a, std::string_view b, Clock::duration limit) {
  std::vector<Diff> out;
  // Equal texts give one Equal entry, or none when both are empty.
  if (a == b) {
    if (!a.empty()) out.push_back({DiffOp::Equal, std::string(a)});
    return out;
  }
  const U32Text ta = Decode(a), tb = Decode(b);
  CDiffs diffs = Merge(Main(ta, tb, Clock::now() + limit));
  out.reserve(diffs.size());
  for (const auto& d : diffs) out.push_back({d.op, Encode(d.text)});
  return out;
}

// Sorts the caller's graphs in place, so both come back reordered by node ID and edge text. Stable
// sorting keeps nodes with the same ID in their given order.
utils::Result<std::vector<Diff>> DiffGraph(Graph& a, Graph& b, Clock::duration limit) {
  // Byte order of the texts (std::string compares as unsigned char).
  for (Graph* g : {&a, &b}) {
    std::stable_sort(g->Nodes.begin(), g->Nodes.end(), [](const Node& x, const Node& y) { return x.ID < y.ID; });
    std::stable_sort(g->Edges.begin(), g->Edges.end(),
                     [](const Edge& x, const Edge& y) { return x.String() < y.String(); });
  }
  // An empty first graph becomes empty text, so the whole YAML of b shows as inserted; b is
  // written out even when it is empty.
  const std::string ta = a.Nodes.empty() && a.Edges.empty() ? std::string() : MarshalYAML(a);
  const std::string tb = MarshalYAML(b);
  return DiffText(ta, tb, limit);
}

// Relies on DiffText giving a single Equal entry for identical texts; an empty list counts as not
// equal.
bool DiffIsEqual(const std::vector<Diff>& diffs) { return diffs.size() == 1 && diffs[0].Op == DiffOp::Equal; }

}  // namespace vesk::storage
