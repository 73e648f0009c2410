/*
 * Answers debug queries about the running daemon: a list of entries, a dump of thread states with
 * one stack, and command line or CPU profile data. debugInfoEntries is the table that ties each
 * name to its function, which writes its result through an OutputFormatter. Structured results are
 * built as Value trees and become YAML by way of Emit; TextFormatter puts them under headings or
 * into table rows. Profile bytes go to the formatter's Writer instead, and OctetSteamWriter cuts
 * bytes into numbered chunks for sending. The command line passes through MaskCommandLine before
 * it is written.
 */
#include "services/control/debug_info.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk::control {

Value Value::List(std::vector<Value> items) {
  Value v(int64_t{0});
  v.kind = Kind::List;
  v.list = std::move(items);
  return v;
}

Value Value::Map(std::vector<MapItem> items) {
  Value v(int64_t{0});
  v.kind = Kind::Map;
  v.map = std::move(items);
  return v;
}

// Cuts the data into messages of at most kOctetStreamChunkSize bytes. index_ is a member, so the
// numbering runs on across calls; empty data sends nothing and uses no index. When the context
// ends after the third chunk, the result reports the bytes of the first two together with the
// context's error.
WriteResult OctetSteamWriter::Write(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const size_t n = std::min(kOctetStreamChunkSize, data.size() - sent);
    OctetStreamList m;
    auto* c = m.add_chunks();
    c->set_data(data.data() + sent, n);
    c->set_index(index_);
    send_(m);
    // The chunk just sent is not counted: the caller may be gone.
    if (ctx_.Done()) return {sent, ctx_.Err()};
    sent += n;
    ++index_;
  }
  return {sent, {}};
}

// ---- YAML --------------------------------------------------------------

namespace {

// Tells whether a YAML reader could take the bare text for a null, boolean, number or merge key.
// Such text gets quotes: "no" and "1e3" do, "12ab" does not, because the number parse stops before
// its end.
bool ResolvesToNonText(std::string_view s) {
  static constexpr std::array<std::string_view, 36> kSpecial = {
      "~",     "null",  "Null",  "NULL", "true", "True", "TRUE",   "false", "False",  "FALSE", "yes",   "Yes",
      "YES",   "no",    "No",    "NO",   "on",   "On",   "ON",     "off",   "Off",    "OFF",   "y",     "Y",
      "n",     "N",     ".inf",  ".Inf", ".INF", "-.inf", "+.inf", ".nan",  ".NaN",   ".NAN",  "<<",    "="};
  if (std::find(kSpecial.begin(), kSpecial.end(), s) != kSpecial.end()) return true;
  // Numbers in any of the forms a reader would take as one.
  std::string t(s);
  // YAML 1.1 allows underscores inside numbers, so 1_000 has to be tested as 1000. Text of
  // underscores alone ends up empty and stays text.
  t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
  if (t.empty()) return false;
  const char* b = t.c_str();
  char* end = nullptr;
  errno = 0;
  std::strtod(b, &end);
  if (end != b && *end == '\0') return true;
  std::strtoll(b, &end, 0);
  return end != b && *end == '\0';
}

// Decides whether text can stand without quotes. The empty check comes first because front and
// back need a character; empty text is then written as a pair of quotes.
bool PlainAllowed(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (ResolvesToNonText(s)) return false;
  const char c = s.front();
  // strchr also matches the terminating NUL, so text that starts with a NUL byte is refused here
  // as well.
  if (std::strchr("[]{},#&*!|>'\"%@`", c) != nullptr) return false;
  // These are indicators only when alone or before a blank: "-x" stays plain, while "- x" would
  // open a list.
  if ((c == '-' || c == '?' || c == ':') && (s.size() == 1 || s[1] == ' ')) return false;
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  // ": " would turn the text into a mapping and " #" would cut it off as a comment; "a:b" and
  // "a#b" do neither.
  return s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
}

// A literal block needs lines without trailing blanks or control
// characters, and a first line that does not start with a blank.
bool LiteralAllowed(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  // A reader takes the block's indentation from its first line, so a blank there would be counted
  // as indentation.
  if (s.front() == ' ') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == '\n') {
      if (i > 0 && s[i - 1] == ' ') return false;
      continue;
    }
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return s.back() != ' ';
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because as signed chars the UTF-8 bytes from 0x80 up would be negative and be
  // escaped as control characters.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Scalar(std::string_view s) { return PlainAllowed(s) ? std::string(s) : DoubleQuoted(s); }

// The literal block of s: its header and then its lines at indent.
std::string Literal(std::string_view s, int indent) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  // The header tells the reader about final line feeds: "|-" has none, "|" one, "|+" keeps them
  // all. "a\nb\n\n" at indent 2 ends in two, so it becomes "|+", "  a", "  b" and one empty line.
  std::string out = trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
  std::string_view body = s.substr(0, s.size() - trailing);
  const std::string pad(static_cast<size_t>(indent), ' ');
  size_t start = 0;
  while (true) {
    const size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) out += pad;
    out += line;
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Starts at 1 because the last line of the body has already written the first of them.
  for (size_t i = 1; i < trailing; ++i) out += "\n";
  return out;
}

std::string TextScalar(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return std::to_string(v.integer);
    case Value::Kind::Bool: return v.boolean ? "true" : "false";
    default: return Scalar(v.text);
  }
}

bool IsCollection(const Value& v) { return v.kind == Value::Kind::List || v.kind == Value::Kind::Map; }
bool IsEmptyCollection(const Value& v) {
  return (v.kind == Value::Kind::List && v.list.empty()) || (v.kind == Value::Kind::Map && v.map.empty());
}

// Declared ahead: Emit and EmitAfterIndicator call each other, one level of nesting at a time.
void Emit(const Value& v, int indent, std::string& out);

// The value after "key:" or "-": on the same line, or below it.
void EmitAfterIndicator(const Value& v, int indent, bool in_list, std::string& out) {
  // A bare "key:" would read as null, so empty collections are spelled out in brackets.
  if (IsEmptyCollection(v)) {
    out += v.kind == Value::Kind::List ? " []\n" : " {}\n";
    return;
  }
  if (v.kind == Value::Kind::Text && LiteralAllowed(v.text)) {
    out += " " + Literal(v.text, indent + 2);
    return;
  }
  if (!IsCollection(v)) {
    out += " " + TextScalar(v) + "\n";
    return;
  }
  if (in_list) {
    // A collection inside a list starts on the dash's line.
    std::string inner;
    Emit(v, indent + 2, inner);
    // Emit padded the first line by indent + 2, the width that the dash and its blank take up. At
    // indent 0 a map of a and b comes back as "  a: 1", "  b: 2" and ends up as "- a: 1", "  b:
    // 2".
    out += " " + inner.substr(static_cast<size_t>(indent + 2));
    return;
  }
  // Under the key k, the list [1] gives "k:" then "- 1", and the map {a: 1} gives "k:" then "  a:
  // 1".
  out += "\n";
  // Lists under a key are not indented further.
  Emit(v, v.kind == Value::Kind::List ? indent : indent + 2, out);
}

void Emit(const Value& v, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  switch (v.kind) {
    case Value::Kind::Map:
      if (v.map.empty()) {
        out += pad + "{}\n";
        return;
      }
      for (const auto& item : v.map) {
        out += pad + Scalar(item.Key) + ":";
        EmitAfterIndicator(item.Val, indent, false, out);
      }
      return;
    case Value::Kind::List:
      if (v.list.empty()) {
        out += pad + "[]\n";
        return;
      }
      for (const auto& item : v.list) {
        out += pad + "-";
        EmitAfterIndicator(item, indent, true, out);
      }
      return;
    case Value::Kind::Text:
      if (LiteralAllowed(v.text)) {
        out += pad + Literal(v.text, indent + 2);
        return;
      }
      [[fallthrough]];
    default: out += pad + TextScalar(v) + "\n";
  }
}

}  // namespace

std::string EncodeYAML(const Value& v) {
  std::string out;
  Emit(v, 0, out);
  return out;
}

// ---- Text formatter ----------------------------------------------------

utils::Error TextFormatter::OpenSection(std::string_view title) {
  ++chapterDepth;
  // One "#" per open level: depth 2 gives "##". The lower bound of 0 matters because a negative
  // depth cast to size_t would ask for a huge string.
  std::string s(static_cast<size_t>(std::max(chapterDepth, 0)), '#');
  s += " ";
  s += title;
  s += "\n\n";
  return write(s);
}

utils::Error TextFormatter::CloseSection() {
  --chapterDepth;
  return write("\n\n");
}

utils::Error TextFormatter::OpenTable(std::vector<std::string> columns) {
  inTable = true;
  tableColumns = std::move(columns);
  return {};
}

utils::Error TextFormatter::CloseTable() {
  if (auto err = write("\n")) return err;
  inTable = false;
  return {};
}

// Outside a table, text goes out unchanged and other values as YAML. Inside one, each value
// becomes a "* " item, and a list is treated as a row whose cells are paired with the names kept
// by OpenTable.
utils::Error TextFormatter::AddValue(const Value& v) {
  if (!inTable) return write(v.kind == Value::Kind::Text ? v.text : EncodeYAML(v));
  std::string s;
  if (v.kind == Value::Kind::Text) {
    s = v.text;
  } else if (v.kind == Value::Kind::List) {
    // A longer row would index past the column names. A shorter one is accepted, and its missing
    // columns are left out.
    if (v.list.size() > tableColumns.size()) {
      return utils::Error::New("a row of " + std::to_string(v.list.size()) + " values in a table of " +
                               std::to_string(tableColumns.size()) + " columns");
    }
    MapSlice row;
    for (size_t i = 0; i < v.list.size(); ++i) row.push_back({tableColumns[i], v.list[i]});
    s = EncodeYAML(Value::Map(std::move(row)));
  } else {
    s = EncodeYAML(v);
  }
  // Continuation lines are moved under the bullet: "a: 1\nb: 2\n" comes out as "* a: 1", "  b: 2"
  // and a line of two blanks.
  std::string indented;
  indented.reserve(s.size() + 8);
  for (char c : s) {
    indented.push_back(c);
    if (c == '\n') indented += "  ";
  }
  return write("* " + indented + "\n");
}

utils::Error TextFormatter::Raw(std::string_view, std::string_view bytes) { return write(bytes); }

// ---- Command line ------------------------------------------------------

namespace {

constexpr std::string_view kMask = "****";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The secret keywords of a connection string (libpq's names).
bool SecretKey(std::string_view k) { return EqualFold(k, "password") || EqualFold(k, "sslpassword"); }

// The secret values of a keyword string ("host=h password='x y'"), read
// as libpq reads them: a value is quoted (with "\" escapes) or runs to the
// next space that no "\" escapes, and a key may follow a quoted value with
// no space. A key also counts after "=", so that a flag joined to its
// value ("--database-dsn=password=x") is covered.
std::string MaskKeywords(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A key can start only here, so the tail of "mypassword=x" is not taken for "password".
    // "host=h password='x y' user=u" becomes "host=h password=**** user=u".
    const bool at_word = i == 0 || Space(s[i - 1]) || s[i - 1] == '=' || s[i - 1] == '\'';
    size_t k = i;
    while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '_')) ++k;
    size_t j = k;
    while (j < s.size() && Space(s[j])) ++j;
    if (!at_word || k == i || j >= s.size() || s[j] != '=' || !SecretKey(s.substr(i, k - i))) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    ++j;
    while (j < s.size() && Space(s[j])) ++j;
    out.append(s.substr(i, j - i));
    size_t end = j;
    if (end < s.size() && s[end] == '\'') {
      // A backslash steps over two characters, so an escaped quote does not close the value. That
      // step can overshoot the text, which the min below corrects; a quote that is never closed
      // masks everything to the end.
      ++end;
      while (end < s.size() && s[end] != '\'') end += s[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, s.size());
    } else {
      while (end < s.size() && !Space(s[end])) end += s[end] == '\\' ? 2 : 1;
      end = std::min(end, s.size());
    }
    if (end > j) out += kMask;
    i = end;
  }
  return out;
}

// The secret parameters of a URI's query. libpq knows no fragment: a "#"
// belongs to the value it is in.
std::string MaskQuery(std::string_view q) {
  std::string out;
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view param = q.substr(i, amp - i);
    const size_t eq = param.find('=');
    // Only a value that is present is replaced: "a=b&password=x" gives "a=b&password=****", while
    // "password=" stays as it is.
    if (eq != std::string_view::npos && SecretKey(param.substr(0, eq)) && eq + 1 < param.size()) {
      out.append(param.substr(0, eq + 1));
      out += kMask;
    } else {
      out.append(param);
    }
    if (amp == q.size()) break;
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

// Where the authority of a URI in s starts and ends; npos when s holds
// no URI.
std::pair<size_t, size_t> Authority(std::string_view s) {
  const size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  const size_t a = scheme + 3;
  size_t end = s.find_first_of("/?#", a);
  if (end == std::string_view::npos) end = s.size();
  return {a, end};
}

// The whole user information of a URI (the Sentry key, with its secret
// when there is one); a value that is no URI is masked whole.
std::string MaskSentryDSN(std::string_view v) {
  auto [a, end] = Authority(v);
  if (a == std::string_view::npos) return v.empty() ? std::string() : std::string(kMask);
  const size_t at = v.substr(a, end - a).rfind('@');
  if (at == std::string_view::npos) return std::string(v);
  return std::string(v.substr(0, a)) + std::string(kMask) + std::string(v.substr(a + at));
}

}  // namespace

std::string MaskConnectionString(std::string_view s) {
  const size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return MaskKeywords(s);
  const size_t a = scheme + 3;
  std::string out(s.substr(0, a));
  // libpq looks for the user information up to the first "/" only, so a
  // "?" or "#" before the "@" is part of the password.
  size_t slash = s.find('/', a);
  if (slash == std::string_view::npos) slash = s.size();
  size_t rest = a;
  // The last "@" counts, so one inside the password is masked with it.
  const size_t at = s.substr(a, slash - a).rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = s.substr(a, at);
    const size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1));
      out += kMask;
    } else {
      out.append(userinfo);
    }
    rest = a + at;
  }
  const size_t q = s.find('?', rest);
  if (q == std::string_view::npos) {
    out.append(s.substr(rest));
    return out;
  }
  out.append(s.substr(rest, q + 1 - rest));
  out += MaskQuery(s.substr(q + 1));
  return out;
}

std::vector<std::string> MaskCommandLine(const std::vector<std::string>& args) {
  constexpr std::string_view kSentry = "--sentry.dsn";
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const size_t eq = a.find('=');
    // The Sentry forms are tested before the general ones because MaskConnectionString keeps a
    // user name without a password, and in a Sentry DSN that name is the key. The value is taken
    // together with its flag, hence the extra step of i.
    if (a == kSentry && i + 1 < args.size()) {
      out.push_back(a);
      out.push_back(MaskSentryDSN(args[++i]));
    } else if (StartsWith(a, std::string(kSentry) + "=")) {
      out.push_back(std::string(kSentry) + "=" + MaskSentryDSN(std::string_view(a).substr(kSentry.size() + 1)));
    } else if (a.size() > 2 && StartsWith(a, "-d") && a[2] != '-') {
      // The short database flag with its value attached.
      out.push_back("-d" + MaskConnectionString(std::string_view(a).substr(2)));
    } else if (StartsWith(a, "--") && eq != std::string::npos) {
      // A long flag joined to its value ("--database-dsn=..."): the value
      // is read on its own, as the flag's parser hands it on.
      out.push_back(a.substr(0, eq + 1) + MaskConnectionString(std::string_view(a).substr(eq + 1)));
    } else {
      // Covers a connection string that stands as its own argument after its flag; a flag without
      // a value passes through unchanged.
      out.push_back(MaskConnectionString(a));
    }
  }
  return out;
}

std::vector<std::string> OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    // A last argument without its NUL still counts. Two NULs in a row give an empty argument, so
    // positions are kept.
    if (nul == std::string::npos) nul = all.size();
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// ---- Entries -----------------------------------------------------------

const std::string_view kPprofUsage =
    "Usage: pprof [--debug] [--gc] [--seconds=N] <profile>\n"
    "\n"
    "Profiles:\n"
    "  cmdline: the command line of the daemon, its secrets masked (served)\n"
    "  profile: a CPU profile in the pprof format, 30 s by default (served)\n"
    "  trace: an execution trace, 1 s by default (not supported by this daemon)\n"
    "  heap: sampled allocations of live objects (not served)\n"
    "  allocs: sampled past allocations (not served)\n"
    "  threadcreate: stacks that created new threads (not served)\n"
    "  block: stacks that blocked on synchronisation (not served)\n"
    "  mutex: holders of contended mutexes (not served)\n"
    "  tasks: stacks of all running tasks (not served; see the \"stack\" entry)\n"
    "\n"
    "Options:\n"
    "  --debug: cmdline joined by spaces with a final line feed instead of NUL bytes\n"
    "  --gc: collect unreferenced memory first (nothing to collect in this daemon)\n"
    "  --seconds=N: how long profile and trace record (0: their defaults of 30 s and 1 s)";

namespace {

utils::Error RunList(const utils::Context&, const std::vector<std::string>&, OutputFormatter& f) {
  if (auto err = f.OpenSection("Available info")) return err;
  utils::Error err = f.OpenTable({"name", "description", "help"});
  // The table is closed only if it was opened, the section in either case. The results of closing
  // are dropped so that the first error is the one returned.
  const bool opened = !err;
  if (opened) {
    for (const auto& e : debugInfoEntries()) {
      err = f.AddValue(Value::List({e.Name, e.Description, e.Help}));
      if (err) break;
    }
    (void)f.CloseTable();
  }
  (void)f.CloseSection();
  return err;
}

std::string_view StateName(char c) {
  switch (c) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "unknown";
  }
}

// A file that cannot be opened gives an empty string; StackText relies on this for threads that
// end while it reads.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

// One line per thread of the daemon (id, name, state), then the stack of
// the calling thread.
std::string StackText() {
  std::vector<long> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0') tids.push_back(tid);
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  std::string out = "threads: " + std::to_string(tids.size()) + "\n";
  const long self = static_cast<long>(::gettid());
  for (long tid : tids) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::string name = ReadSmallFile(dir + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string stat = ReadSmallFile(dir + "/stat");
    // The thread name stands in parentheses and may itself hold ")" or blanks, so the last one is
    // sought. In "42 (a) b) S 1" the state S is two characters after it.
    const size_t paren = stat.rfind(')');
    // A thread that ended while we read has no stat left.
    std::string_view state = "ended";
    if (paren != std::string::npos && paren + 2 < stat.size()) state = StateName(stat[paren + 2]);
    out += "thread " + std::to_string(tid) + " [" + name + "]: " + std::string(state);
    if (tid == self) out += " (this request)";
    out += "\n";
  }
  out += "\nstack of the calling thread:\n";
  // Doubling the frame buffer until the whole stack fits.
  std::vector<void*> frames(64);
  int n = 0;
  while (true) {
    n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    // backtrace stops when the buffer is full, so a count equal to its size may mean a cut stack:
    // 64 frames of 64 are taken again with room for 128.
    if (static_cast<size_t>(n) < frames.size()) break;
    frames.resize(frames.size() * 2);
  }
  char** names = ::backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

utils::Error RunStack(const utils::Context&, const std::vector<std::string>&, OutputFormatter& f) {
  if (auto err = f.OpenSection("Stacks")) return err;
  utils::Error err = f.AddValue(StackText());
  (void)f.CloseSection();
  return err;
}

// Read as a decimal integer; the message names the text.
utils::Error ParseSeconds(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  // from_chars takes no plus sign, so one is dropped: "+5" gives 5. A lone "+" stays and fails as
  // invalid syntax.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    return utils::Error::New("parsing \"" + std::string(s) + "\": value out of range");
  }
  if (ec != std::errc() || p != end || digits.empty()) {
    return utils::Error::New("parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return {};
}

// Records a CPU profile of the whole daemon into a temporary file (the
// profiler writes only to a path) and streams the file.
utils::Error CPUProfile(const utils::Context& ctx, int64_t seconds, ByteWriter& w) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-cpuprofile-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return utils::Error::New("could not enable CPU profiling: temporary file: " + std::string(std::strerror(errno)));
  }
  // Runs on every return after this point, so the descriptor is closed and a running profile is
  // stopped however the function ends.
  struct Cleanup {
    int fd;
    bool profiling = false;
    ~Cleanup() {
      if (profiling) ProfilerStop();
      ::close(fd);
    }
  } cleanup{fd};
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return utils::Error::New("could not enable CPU profiling: the profiler is busy or cannot write its file");
  }
  cleanup.profiling = true;
  // The profiler holds its own descriptor; the name is no longer needed.
  ::unlink(path.c_str());
  // A true result means that the context ended during the wait; Cleanup then stops the profiler.
  if (seconds > 0 && ctx.WaitFor(std::chrono::seconds(seconds))) return ctx.Err();
  // Stopping makes the profiler write out what it has buffered, so the file is complete only
  // afterwards. The flag is then cleared so that Cleanup does not stop a profile started meanwhile
  // by another request.
  ProfilerStop();
  cleanup.profiling = false;

  std::vector<char> buf(1 << 20);
  off_t off = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Error::New("reading the CPU profile: " + std::string(std::strerror(errno)));
    }
    if (n == 0) return {};
    if (auto r = w.Write(std::string_view(buf.data(), static_cast<size_t>(n))); r.err) return r.err;
    off += n;
  }
}

// Reads the options in any order, then runs one profile. Text that is no known option counts as
// the profile name, so "--foo" ends in "no such profile" and a second name is refused. When
// --seconds is repeated, the last one holds.
utils::Error RunPprof(const utils::Context& ctx, const std::vector<std::string>& args, OutputFormatter& f) {
  bool debug = false;
  int64_t seconds = 0;
  std::string profile;
  for (const auto& a : args) {
    if (a == "--debug") {
      debug = true;
    } else if (a == "--gc") {
      // Memory is freed when it is released; there is nothing to collect.
    } else if (StartsWith(a, "--seconds=")) {
      if (auto err = ParseSeconds(std::string_view(a).substr(10), seconds)) {
        return utils::Error::WithCause("--seconds expected an integer: " + err.message(), err);
      }
    } else if (!profile.empty()) {
      return utils::Error::New("cannot get multiple profiles");
    } else {
      profile = a;
    }
  }
  if (profile.empty()) return utils::Error::New("no profile selected");
  if (profile == "trace") return utils::Error::New("could not enable tracing: not supported");
  if (profile == "cmdline") {
    const auto masked = MaskCommandLine(OwnCommandLine());
    std::string out;
    for (size_t i = 0; i < masked.size(); ++i) {
      // Separators go between arguments: "a" and "b" give "a\0b", or "a b" and a line feed with
      // --debug.
      if (i > 0) out.push_back(debug ? ' ' : '\0');
      out += masked[i];
    }
    if (debug) out.push_back('\n');
    return f.Writer().Write(out).err;
  }
  // 0 is also the value when --seconds was not given, so both mean 30 seconds.
  if (profile == "profile") return CPUProfile(ctx, seconds == 0 ? 30 : seconds, f.Writer());
  return utils::Error::New("no such profile: " + profile);
}

}  // namespace

const std::vector<DebugInfoEntry>& debugInfoEntries() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. An entry added here is listed by RunList without further change.
  static const std::vector<DebugInfoEntry> entries{
      {"list", "List the available info entries", "", RunList},
      {"stack", "Return all the server routine stacks", "", RunStack},
      {"pprof", "Return a pprof profile", std::string(kPprofUsage), RunPprof},
  };
  return entries;
}

}  // namespace vesk::control
