// The YAML form of a graph: the pipeline file that users write and that
// the daemon writes back. Keys come in a fixed order and empty values are
// left out, so a written file reads like a hand-written one.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>

#include "storage/errors.h"
#include "storage/graph.h"
#include "utils/text.h"

namespace vesk::storage {

namespace {

// ---- writing ----

// The file is written directly rather than through a generic emitter: the
// layout is fixed and a large pipeline is written many times faster.

// True when a plain scalar with this text would read as a boolean or a
// number in YAML 1.1.
bool LooksTyped(std::string_view s) {
  // These match exactly, and the reader's own rule agrees: a mixed-case text such as "yEs" is in
  // neither, so it may be written plain and still is no boolean.
  static constexpr std::string_view kWords[] = {"y",    "Y",     "yes",   "Yes",   "YES", "n",   "N",  "no",
                                                "No",   "NO",    "true",  "True",  "TRUE", "false", "False",
                                                "FALSE", "on",   "On",    "ON",    "off", "Off", "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  if (s.empty()) return false;
  std::string_view t = s;
  if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
  // The infinities are compared after the sign is taken off, so "-.inf" counts as typed, while the
  // not-a-number words are compared with the whole text because they take no sign.
  if (t == ".inf" || t == ".Inf" || t == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t.front())) || t.front() == '.')) return false;
  // What follows the prefix is not examined: "0xyz" is reported as typed too, which costs only a
  // pair of quotes.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) return true;
  bool digit = false, dot = false, exp = false;
  // Walks the text as one number and gives up at the first character that cannot continue it.
  // "1.5e-3" passes digit, dot, digit, exponent with its sign, digit and is typed; "1.2.3" fails
  // at the second dot and "2024-01" at the dash.
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
      digit = digit || c != '_';
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digit && !exp) {
      exp = true;
      if (i + 1 < t.size() && (t[i + 1] == '+' || t[i + 1] == '-')) ++i;
    } else if (c == ':') {
      continue;  // sexagesimal numbers of YAML 1.1 ("1:30")
    } else {
      return false;
    }
  }
  // Without a digit it is no number: "." comes through the loop but ends here as false.
  return digit;
}

// Conservative: a text is written plain only when no YAML reader can take
// it for anything else; every other text is double-quoted.
bool PlainSafe(std::string_view s) {
  // An empty text has to be quoted, since a key with nothing after it reads back as null.
  if (s.empty() || LooksTyped(s)) return false;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return false;
  static constexpr std::string_view kFirst = "-?:,[]{}#&*!|>'\"%@`";
  // A first character from this set could start YAML syntax instead of text. A trailing space
  // would be stripped on reading, and a trailing colon would turn the text into a mapping key.
  if (kFirst.find(s.front()) != std::string_view::npos || s.back() == ' ' || s.back() == ':') return false;
  bool high = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // A leading space would be lost, and a space before '#' starts a comment: "a #b" is quoted
    // while "a#b" stays plain.
    if (c == ' ' && (i == 0 || (i + 1 < s.size() && s[i + 1] == '#'))) return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c >= 0x80) high = true;
  }
  // Only a text with a byte of 0x80 or above pays for the UTF-8 check.
  return !high || utils::ValidUTF8(s);
}

// Writes one scalar value, plain if PlainSafe allows it and otherwise in double quotes with
// escapes. It adds no space or newline around the value; callers do that.
void AppendText(std::string& out, std::string_view s) {
  if (PlainSafe(s)) {
    out.append(s);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : s) {
    // The cast matters where char is signed: a UTF-8 byte would be negative, pass the "< 0x20"
    // test below and index kHex out of range.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two hex digits, high half first: byte 0x1B gives kHex[1] and kHex[11], written as
          // \x1B.
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The key is written as it is, without quoting, so it must be a text that is valid as a plain key;
// the callers pass fixed names. It stops after the colon, and the caller adds either a space and a
// value or a newline.
void AppendKey(std::string& out, int indent, std::string_view key) {
  out.append(static_cast<size_t>(indent), ' ');
  out.append(key);
  out.push_back(':');
}

// An empty list writes not even its key; reading then leaves the field of a fresh Node at its
// empty default, so nothing is lost.
void AppendTextList(std::string& out, int indent, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  AppendKey(out, indent, key);
  out.push_back('\n');
  for (const auto& s : list) {
    out.append(static_cast<size_t>(indent + 2), ' ');
    out.append("- ");
    AppendText(out, s);
    out.push_back('\n');
  }
}

// One node as a sequence entry: "  - id: x" and its other keys under it.
void AppendNode(std::string& out, const Node& n) {
  // Four columns put the other keys exactly under "id", which follows the four characters "  - ".
  // A different value would break the mapping of the node. Both id and type are written even when
  // their text is empty.
  constexpr int kIndent = 4;
  out.append("  - id: ");
  AppendText(out, n.ID);
  out.push_back('\n');
  AppendKey(out, kIndent, "type");
  out.push_back(' ');
  AppendText(out, Text(n.Type));
  out.push_back('\n');
  if (!n.ActorIDs.empty()) {
    AppendKey(out, kIndent, "actorids");
    out.push_back('\n');
    for (const auto& id : n.ActorIDs) {
      out.append(kIndent + 2, ' ');
      out.append("- ");
      out.append(id.String());
      out.push_back('\n');
    }
  }
  AppendTextList(out, kIndent, "actors", n.Actors);
  AppendTextList(out, kIndent, "roles", n.Roles);
  if (n.RoleBroadcast) {
    AppendKey(out, kIndent, "rolebroadcast");
    out.append(" true\n");
  }
  if (n.SourceMatch) {
    const SourceMatch& m = *n.SourceMatch;
    AppendKey(out, kIndent, "sourcematch");
    // A bare key would read back as null, for which ReadNode resets SourceMatch. The braces make
    // it an empty mapping, so the difference between an absent and an empty match survives a round
    // trip.
    if (m.EventTypes.empty() && !m.ByActor && m.Priority == MatchPriorityNone) {
      out.append(" {}\n");  // present though empty
    } else {
      out.push_back('\n');
      AppendTextList(out, kIndent + 2, "eventtypes", m.EventTypes);
      if (m.ByActor) {
        AppendKey(out, kIndent + 2, "byactor");
        out.append(" true\n");
      }
      if (m.Priority != MatchPriorityNone) {
        AppendKey(out, kIndent + 2, "priority");
        out.push_back(' ');
        AppendText(out, MarshalYAML(m.Priority));
        out.push_back('\n');
      }
    }
  }
  AppendTextList(out, kIndent, "inputs", n.Inputs);
  AppendTextList(out, kIndent, "outputs", n.Outputs);
}

// ---- reading ----

// The document is read from the parser's events into this small tree: the
// generic node tree of yaml-cpp costs more than the parse itself on large
// pipelines. Map items hold keys and values alternately.
struct LNode {
  // The default kind makes an untouched LNode a null, which is how a text without any document
  // ends up as the empty graph.
  enum Kind { kNull, kScalar, kSeq, kMap } kind = kNull;
  std::string scalar;
  std::vector<LNode> items;
  // Counted from zero as yaml-cpp does, with -1 for a value without a position; the error messages
  // add one.
  int line = -1;

  bool IsNull() const { return kind == kNull; }
  bool IsScalar() const { return kind == kScalar; }
  bool IsSequence() const { return kind == kSeq; }
  bool IsMap() const { return kind == kMap; }
};

// Builds the tree bottom up. A start event pushes an unfinished container on open_, scalars and
// finished containers are appended to the innermost open one, and an end event pops it. For
// {nodes: [a]} the map is pushed, "nodes" goes into it, the sequence is pushed and gets "a", then
// it closes into the map, which closes into root_. Event order is what makes map items alternate
// between key and value.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Moves the tree out, so it is to be called once, after the parser has delivered the whole
  // document.
  LNode TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Add(Leaf(LNode::kNull, {}, mark), anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An alias becomes a full copy of the anchored node and keeps that node's line, so an error in
    // it points at the anchor. An alias inside the container it names finds nothing recorded yet
    // and reads as null. The 0 means the copy registers no anchor of its own.
    Add(it == anchors_.end() ? Leaf(LNode::kNull, {}, mark) : it->second, 0);
  }
  // The tag is dropped, so a quoted "true" and a plain true are the same scalar to the readers
  // below.
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    Add(Leaf(LNode::kScalar, value, mark), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({Leaf(LNode::kSeq, {}, mark), anchor});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({Leaf(LNode::kMap, {}, mark), anchor});
  }
  void OnMapEnd() override { Close(); }

 private:
  static LNode Leaf(LNode::Kind kind, const std::string& value, const YAML::Mark& mark) {
    LNode n;
    n.kind = kind;
    n.scalar = value;
    n.line = mark.line;
    return n;
  }
  void Add(LNode n, YAML::anchor_t anchor) {
    // The copy must be taken before the moves below empty n. Anchor 0 stands for a node without an
    // anchor.
    if (anchor != 0) anchors_[anchor] = n;
    if (open_.empty()) {
      root_ = std::move(n);
    } else {
      open_.back().node.items.push_back(std::move(n));
    }
  }
  void Close() {
    // The container leaves the stack before Add runs, so that open_.back() is then its parent;
    // with the stack empty it becomes the root.
    Open o = std::move(open_.back());
    open_.pop_back();
    Add(std::move(o.node), o.anchor);
  }

  struct Open {
    LNode node;
    YAML::anchor_t anchor;
  };
  std::vector<Open> open_;
  std::map<YAML::anchor_t, LNode> anchors_;
  LNode root_;
};

// Copies a yaml-cpp node tree into LNodes recursively, so that both ways in share the same
// readers. An undefined node gives a null without a line; a null node keeps its line.
LNode FromYAMLNode(const YAML::Node& n) {
  LNode out;
  if (!n) return out;
  out.line = n.Mark().is_null() ? -1 : n.Mark().line;
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      out.kind = LNode::kScalar;
      out.scalar = n.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out.kind = LNode::kSeq;
      for (const auto& item : n) out.items.push_back(FromYAMLNode(item));
      break;
    case YAML::NodeType::Map:
      out.kind = LNode::kMap;
      for (const auto& kv : n) {
        out.items.push_back(FromYAMLNode(kv.first));
        out.items.push_back(FromYAMLNode(kv.second));
      }
      break;
    default:
      break;
  }
  return out;
}

utils::Error Refuse(const LNode& n, std::string_view what) {
  if (n.line < 0) return utils::Error::New(fmt::format("yaml: cannot read {}", what));
  return utils::Error::New(fmt::format("yaml: line {}: cannot read {}", n.line + 1, what));
}

// A key the format does not know: a typo would otherwise be dropped
// without a word ("eventtype" for "eventtypes" matches nothing).
utils::Error UnknownKey(const LNode& key, std::string_view what, std::string_view known) {
  std::string text = fmt::format("unknown key {} in {} (known keys: {})", utils::Quote(key.scalar), what, known);
  if (key.line < 0) return utils::Error::New("yaml: " + text);
  return utils::Error::New(fmt::format("yaml: line {}: {}", key.line + 1, text));
}

// Calls f(key, value) for each member of a mapping whose key is one of
// `known`; any other key is refused.
template <class F>
utils::Error ForEachMember(const LNode& n, std::string_view what, const std::vector<std::string>& known, F&& f) {
  if (!n.IsMap()) return Refuse(n, fmt::format("{} as a mapping", what));
  // Items are taken in pairs in file order, and the first error ends the walk, with earlier
  // members already applied. A key given twice reaches f twice; texts and lists are replaced, so
  // the later one wins.
  for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const LNode& k = n.items[i];
    if (!k.IsScalar()) return Refuse(k, fmt::format("a key of {} as a text", what));
    if (std::find(known.begin(), known.end(), k.scalar) == known.end()) {
      return UnknownKey(k, what, utils::Join(known, ", "));
    }
    if (auto err = f(k.scalar, n.items[i + 1])) return err;
  }
  return {};
}

// A scalar as its text; null reads as the empty text.
utils::Error ReadText(const LNode& n, std::string& out, std::string_view what) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return Refuse(n, fmt::format("{} as a text", what));
  out = n.scalar;
  return {};
}

utils::Error ReadTextList(const LNode& n, std::vector<std::string>& out, std::string_view what) {
  // Cleared before any check, so a null value gives an empty list and a refused one does not leave
  // old entries behind.
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Refuse(n, fmt::format("{} as a sequence", what));
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    std::string s;
    // A null item is kept as an empty string: [a, ~] gives two entries, "a" and "".
    if (auto err = ReadText(item, s, what)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

// The YAML 1.1 booleans, in lower, upper or capitalised case.
std::optional<bool> ParseYAMLBool(std::string_view s) {
  static constexpr std::pair<std::string_view, bool> kWords[] = {
      {"y", true}, {"yes", true}, {"true", true}, {"on", true}, {"n", false}, {"no", false}, {"false", false}, {"off", false}};
  std::string lower = utils::ToLowerASCII(s);
  // The last test compares everything after the first letter with the lower-case form: "Yes"
  // passes with "es", "yES" does not. The emptiness test guards substr(1), which throws on an
  // empty text.
  bool case_ok = s == lower || s == utils::ToUpperASCII(s) ||
                 (!s.empty() && std::string_view(lower).substr(1) == s.substr(1));
  if (!case_ok) return std::nullopt;
  for (const auto& [w, v] : kWords) {
    if (lower == w) return v;
  }
  return std::nullopt;
}

utils::Error ReadBool(const LNode& n, bool& out, std::string_view what) {
  // Null therefore means false, and a refused value leaves false as well.
  out = false;
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Refuse(n, fmt::format("{} as a boolean", what));
  auto b = ParseYAMLBool(n.scalar);
  if (!b) return Refuse(n, fmt::format("{} {} as a boolean", what, utils::Quote(n.scalar)));
  out = *b;
  return {};
}

// Reads a scalar and hands its text to parse. Null arrives there as the empty text, so parse
// decides whether that is acceptable. out changes only on success, and an error from parse is
// passed on without a line number.
template <class T, class Parse>
utils::Error ReadParsed(const LNode& n, T& out, std::string_view what, Parse&& parse) {
  std::string text;
  if (auto err = ReadText(n, text, what)) return err;
  auto r = parse(text);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

utils::Error ReadPriority(const LNode& n, MatchPriority& out) {
  if (n.IsNull()) return {};  // an empty value leaves the priority unset
  // Every scalar reads as text (an integer too, which the parse accepts);
  // anything else is neither text nor a number.
  if (!n.IsScalar()) return ErrInvalidMatchPriority;
  auto p = MatchPriorityFromString(n.scalar);
  if (!p) return p.error();
  out = *p;
  return {};
}

utils::Error ReadSourceMatch(const LNode& n, SourceMatch& m) {
  // This list and the branches below must change together: a key missing here is refused before
  // its branch is reached, and a key listed without a branch is accepted and ignored.
  static const std::vector<std::string> kKeys = {"eventtypes", "byactor", "priority"};
  return ForEachMember(n, "sourcematch", kKeys,
                       [&](const std::string& key, const LNode& v) -> utils::Error {
    if (key == "eventtypes") return ReadTextList(v, m.EventTypes, key);
    if (key == "byactor") return ReadBool(v, m.ByActor, key);
    if (key == "priority") return ReadPriority(v, m.Priority);
    return {};
  });
}

utils::Error ReadNode(const LNode& n, Node& node) {
  static const std::vector<std::string> kKeys = {"id",    "type",          "actorids",    "actors", "roles",
                                                 "rolebroadcast", "sourcematch", "inputs", "outputs"};
  return ForEachMember(n, "a node", kKeys,
                       [&](const std::string& key, const LNode& v) -> utils::Error {
    if (key == "id") return ReadText(v, node.ID, key);
    if (key == "type") {
      // Returning here keeps the empty text away from ParseNodeType, which ReadParsed would
      // otherwise call for a null.
      if (v.IsNull()) return {};  // an empty value leaves the zero type
      return ReadParsed(v, node.Type, key, ParseNodeType);
    }
    if (key == "actorids") {
      std::vector<std::string> ids;
      // The IDs are read as texts first and then converted one by one. The first that fails
      // refuses the node, and a null item is converted as an empty text.
      if (auto err = ReadTextList(v, ids, key)) return err;
      node.ActorIDs.clear();
      node.ActorIDs.reserve(ids.size());
      for (const auto& s : ids) {
        auto id = api::UUIDFromString(s);
        if (!id) return id.error();
        node.ActorIDs.push_back(*id);
      }
      return {};
    }
    if (key == "actors") return ReadTextList(v, node.Actors, key);
    if (key == "roles") return ReadTextList(v, node.Roles, key);
    if (key == "rolebroadcast") return ReadBool(v, node.RoleBroadcast, key);
    if (key == "sourcematch") {
      if (v.IsNull()) {
        node.SourceMatch.reset();
        return {};
      }
      // Filled apart from the node, so a failed read does not touch node.SourceMatch. An empty
      // mapping still ends in a present, default match.
      SourceMatch m;
      if (auto err = ReadSourceMatch(v, m)) return err;
      node.SourceMatch = std::move(m);
      return {};
    }
    if (key == "inputs") return ReadTextList(v, node.Inputs, key);
    if (key == "outputs") return ReadTextList(v, node.Outputs, key);
    return {};
  });
}

utils::Result<Graph> ReadGraph(const LNode& doc) {
  Graph g;
  if (doc.IsNull()) return g;
  // A pipeline file also names its version (veskctl pipeline set-all and
  // get-all, vesk-fullenv): those keys are the file's, not the graph's.
  static const std::vector<std::string> kKeys = {"nodes", "edges", "id", "name", "description", "version", "status"};
  utils::Error err = ForEachMember(doc, "a pipeline", kKeys,
                                   [&](const std::string& key, const LNode& v) -> utils::Error {
    // "nodes:" or "edges:" with nothing after it counts as if the key were absent.
    if (v.IsNull()) return {};
    if (key == "nodes") {
      if (!v.IsSequence()) return Refuse(v, "nodes as a sequence");
      g.Nodes.clear();
      g.Nodes.reserve(v.items.size());
      for (const auto& item : v.items) {
        Node node;
        // An empty list entry is refused here, because a null is not a mapping.
        if (auto e = ReadNode(item, node)) return e;
        g.Nodes.push_back(std::move(node));
      }
    } else if (key == "edges") {
      if (!v.IsSequence()) return Refuse(v, "edges as a sequence");
      g.Edges.clear();
      g.Edges.reserve(v.items.size());
      for (const auto& item : v.items) {
        Edge edge;
        if (auto e = ReadParsed(item, edge, "an edge", EdgeFromString)) return e;
        g.Edges.push_back(std::move(edge));
      }
    }
    // The keys that belong to the file end here with their values unread, whatever kind those are.
    return {};
  });
  // On an error the partly filled graph is dropped; the caller gets a complete graph or none.
  if (err) return err;
  return g;
}

}  // namespace

std::string MarshalYAML(const NodeInputRef& r) { return r.String(); }
std::string MarshalYAML(const NodeOutputRef& r) { return r.String(); }
std::string MarshalYAML(const Edge& e) { return e.String(); }
std::string MarshalYAML(MatchPriority p) { return String(p); }

// An undefined or null node is given to the reference parser as the empty text.
utils::Error UnmarshalYAML(const YAML::Node& n, NodeInputRef& out) {
  return ReadParsed(FromYAMLNode(n), out, "a node input", NodeInputRefFromString);
}

utils::Error UnmarshalYAML(const YAML::Node& n, NodeOutputRef& out) {
  return ReadParsed(FromYAMLNode(n), out, "a node output", NodeOutputRefFromString);
}

utils::Error UnmarshalYAML(const YAML::Node& n, Edge& out) {
  return ReadParsed(FromYAMLNode(n), out, "an edge", EdgeFromString);
}

// A null or undefined node succeeds and leaves out as the caller had it.
utils::Error UnmarshalYAML(const YAML::Node& n, MatchPriority& out) { return ReadPriority(FromYAMLNode(n), out); }

std::string MarshalYAML(const Graph& g) {
  std::string out;
  // A first guess to avoid regrowth, not a limit: 10 nodes and 9 edges reserve 64 + 1600 + 360 =
  // 2024 bytes.
  out.reserve(64 + g.Nodes.size() * 160 + g.Edges.size() * 40);
  // Unlike the lists inside a node, both top-level keys are written even when empty.
  if (g.Nodes.empty()) {
    out.append("nodes: []\n");
  } else {
    out.append("nodes:\n");
    for (const auto& n : g.Nodes) AppendNode(out, n);
  }
  if (g.Edges.empty()) {
    out.append("edges: []\n");
  } else {
    out.append("edges:\n");
    for (const auto& e : g.Edges) {
      out.append("  - ");
      AppendText(out, e.String());
      out.push_back('\n');
    }
  }
  return out;
}

utils::Result<Graph> UnmarshalGraphYAML(const YAML::Node& n) { return ReadGraph(FromYAMLNode(n)); }

utils::Result<Graph> UnmarshalGraphYAML(std::string_view text) {
  try {
    // The parser reads from this stream while it works, so the stream is declared first and
    // outlives it.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder tree;
    // Only the first document is read; what follows a further "---" is not looked at.
    parser.HandleNextDocument(tree);  // an empty text gives no document: the empty graph
    return ReadGraph(tree.TakeRoot());
  } catch (const YAML::Exception& ex) {
    // Only yaml-cpp's own errors arrive here as exceptions; ReadGraph returns its refusals as
    // errors.
    return utils::Error::New("yaml: " + ex.msg + fmt::format(" (line {})", ex.mark.line + 1));
  }
}

}  // namespace vesk::storage
