/*
 * Turns node references, edges, node types and match priorities into text and back. Edge parsing
 * splits at the arrow and hands each half to a reference parser, and both reference parsers go
 * through ParseNodeIO, so inputs and outputs share one grammar. Parsers return an error value for
 * bad text, and priorities are looked up in a pair of constant tables that serve both directions.
 * Nothing here keeps state between calls.
 */
#include "storage/graph.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "storage/errors.h"
#include "utils/text.h"

namespace vesk::storage {

namespace {

// Only the space character is trimmed; tabs stay part of the reference.
std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  // Text of spaces alone has no first non-space, and stopping here keeps npos out of the
  // arithmetic below.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Entry i here names entry i of kPriorityValues, so the two must change together. The order is not
// numeric: "high" sits at index 6 but stands for MatchPriorityHigh, which is 1.
constexpr std::array<std::string_view, 8> kPriorityNames{"none", "event/actor", "event/role", "event",
                                                         "actor", "role", "high", "low"};
constexpr std::array<MatchPriority, 8> kPriorityValues{MatchPriorityNone,       MatchPriorityEventActor,
                                                       MatchPriorityEventRole,  MatchPriorityEvent,
                                                       MatchPriorityActor,      MatchPriorityRole,
                                                       MatchPriorityHigh,       MatchPriorityLow};

}  // namespace

utils::Result<std::pair<std::string, std::string>> ParseNodeIO(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return utils::Error::New("invalid node reference: blank");
  std::vector<std::string> pieces = utils::Split(t, ".");
  if (pieces.size() > 2) {
    return utils::Error::New(fmt::format("invalid NodeInputRef '{}': expects at most one '.'", t));
  }
  // "a" gives {"a", "default"}, while "a." splits into two pieces and keeps its empty port.
  if (pieces.size() == 1) return std::pair<std::string, std::string>(std::move(pieces[0]), "default");
  return std::pair<std::string, std::string>(std::move(pieces[0]), std::move(pieces[1]));
}

utils::Result<NodeInputRef> NodeInputRefFromString(std::string_view text) {
  auto r = ParseNodeIO(text);
  if (!r) return r.error();
  return NodeInputRef{std::move(r->first), std::move(r->second)};
}

utils::Result<NodeOutputRef> NodeOutputRefFromString(std::string_view text) {
  auto r = ParseNodeIO(text);
  if (!r) return r.error();
  return NodeOutputRef{std::move(r->first), std::move(r->second)};
}

std::string Edge::String() const { return From.String() + "->" + To.String(); }

utils::Result<Edge> EdgeFromString(std::string_view text) {
  std::vector<std::string> pieces = utils::Split(text, "->");
  if (pieces.size() != 2) return utils::Error::New(fmt::format("invalid edge: {}", text));
  // Each half is trimmed on its own, so "a.x -> b" gives From a.x and To b.default. The inner
  // error is dropped in favour of one quoting the whole edge.
  auto from = NodeOutputRefFromString(pieces[0]);
  if (!from) return utils::Error::New(fmt::format("syntax error: output '{}'", text));
  auto to = NodeInputRefFromString(pieces[1]);
  if (!to) return utils::Error::New(fmt::format("syntax error: input: '{}'", text));
  return Edge{std::move(*from), std::move(*to)};
}

// ---- NodeType --------------------------------------------------------------

std::string String(NodeType t) {
  switch (t) {
    case EmitterNode: return "EmitterNode";
    case ConsumerNode: return "ConsumerNode";
    case WorkerNode: return "WorkerNode";
    case RequestorNode: return "RequestorNode";
  }
  return fmt::format("NodeType({})", static_cast<int>(t));
}

std::string Text(NodeType t) {
  switch (t) {
    case EmitterNode: return "emitter";
    case ConsumerNode: return "consumer";
    case WorkerNode: return "worker";
    case RequestorNode: return "requestor";
  }
  // No name: the lower-cased name form, "nodetype(9)", which no parse takes.
  return utils::ToLowerASCII(String(t));
}

utils::Result<NodeType> ParseNodeType(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kNames{"Emitter", "Consumer", "Worker", "Requestor"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    // The index is the enum number, so kNames must follow the order of NodeType: "worker" matches
    // at 2, which is WorkerNode.
    if (utils::EqualFoldASCII(kNames[i], text)) return static_cast<NodeType>(i);
  }
  return utils::Error::New(fmt::format("Invalid NodeType: '{}'", text));
}

// ---- MatchPriority ---------------------------------------------------------

std::string String(MatchPriority p) {
  for (size_t i = 0; i < kPriorityValues.size(); ++i) {
    if (kPriorityValues[i] == p) return std::string(kPriorityNames[i]);
  }
  return std::to_string(static_cast<int64_t>(p));
}

utils::Result<MatchPriority> MatchPriorityFromString(std::string_view text) {
  for (size_t i = 0; i < kPriorityNames.size(); ++i) {
    if (kPriorityNames[i] == text) return kPriorityValues[i];
  }
  // A decimal integer within 64 bits, with an optional sign.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Requiring digits only after one sign refuses "+-5", which would otherwise reach from_chars as
  // "-5" and pass.
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    // from_chars takes a minus but no plus, so only the plus is cut off: "+5" becomes 5,
    // MatchPriorityActor.
    std::string_view num = (!text.empty() && text.front() == '+') ? text.substr(1) : text;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v, 10);
    // A number past the int64_t range, such as 9223372036854775808, sets ec and falls through to
    // the error.
    if (ec == std::errc() && end == num.data() + num.size()) return static_cast<MatchPriority>(v);
  }
  // The cause keeps the error recognisable as ErrInvalidMatchPriority though its text also quotes
  // the input.
  return utils::Error::WithCause(fmt::format("{}: {}", ErrInvalidMatchPriority.message(), text),
                                 ErrInvalidMatchPriority);
}

std::string MarshalJSON(MatchPriority p) {
  // Priority names hold no character that JSON escapes.
  return "\"" + String(p) + "\"";
}

}  // namespace vesk::storage
