/*
 * Reads a flat JSON object of connection options into a ConnectOptions and, in the other
 * direction, writes strings out as JSON literals. ParseConnectOptions drives a Reader, a cursor
 * that moves forward over the text; the field's key picks the value reader, and a key it does not
 * know has its value checked and skipped. Errors travel up as false and end the parse, so nothing
 * rewinds the cursor. AppendJSONString shares no state with the reader and checks UTF-8 itself,
 * because the reader copies bytes of 0x80 and above unchecked.
 */
#include "natsserver/connect.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vesk::natsserver {
namespace {

// A strict reader over one JSON text; nesting is bounded so hostile input
// cannot exhaust the stack.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipWS() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool AtEnd() {
    SkipWS();
    return i_ == s_.size();
  }
  // On a mismatch only whitespace has been skipped, so a caller can go on to try another character
  // or value at the same place.
  bool Consume(char c) {
    SkipWS();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Returns NUL at the end of the text, which matches no branch in Skip and so fails there in
  // Number.
  char Peek() {
    SkipWS();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  // On failure `out` keeps whatever was decoded up to that point.
  bool String(std::string& out) {
    out.clear();
    if (!Consume('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo = 0;
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Bool(bool& out) {
    SkipWS();
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  bool Number(double& out) {
    SkipWS();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      size_t frac = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == frac) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t exp = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == exp) return false;
    }
    // strtod needs a terminating NUL, which a view into the middle of the text does not have,
    // hence the copy. The scan above has already fixed the extent, so forms such as "inf" or hex
    // never reach it.
    std::string text(s_.substr(start, i_ - start));
    out = std::strtod(text.c_str(), nullptr);
    return true;
  }

  // Skips any value.
  bool Skip(int depth) {
    // The caller starts at depth 0, so a value at depth 32 is still read and one at depth 33
    // fails.
    if (depth > 32) return false;
    char c = Peek();
    if (c == '"') {
      std::string tmp;
      return String(tmp);
    }
    if (c == 't' || c == 'f') {
      bool b;
      return Bool(b);
    }
    if (c == 'n') {
      if (s_.substr(i_, 4) != "null") return false;
      i_ += 4;
      return true;
    }
    if (c == '{') {
      Consume('{');
      if (Consume('}')) return true;
      // A comma must be followed by another key, so {"a":1,} fails in String.
      do {
        std::string key;
        if (!String(key) || !Consume(':') || !Skip(depth + 1)) return false;
      } while (Consume(','));
      return Consume('}');
    }
    if (c == '[') {
      Consume('[');
      if (Consume(']')) return true;
      do {
        if (!Skip(depth + 1)) return false;
      } while (Consume(','));
      return Consume(']');
    }
    double d;
    return Number(d);
  }

  bool Null() {
    SkipWS();
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return true;
    }
    return false;
  }

 private:
  // Reads exactly four hex digits, either case; the cursor stands just after the 'u'.
  bool Hex4(uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= h - '0';
      else if (h >= 'a' && h <= 'f') out |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') out |= h - 'A' + 10;
      else return false;
    }
    return true;
  }
  // The caller has already replaced lone surrogates, and a joined pair is at most 0x10FFFF, so
  // four bytes suffice. Example: 0xE9 becomes 0xC3 0xA9.
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Only a view: the text must outlive the reader. `i_` never passes its size, which keeps the
  // substr calls from throwing.
  std::string_view s_;
  size_t i_ = 0;
};

// null leaves the option at the value it had, unlike a string field, which null empties.
bool ReadBoolField(Reader& r, bool& out) {
  if (r.Null()) return true;
  return r.Bool(out);
}

bool ReadStringField(Reader& r, std::string& out) {
  if (r.Null()) {
    out.clear();
    return true;
  }
  return r.String(out);
}

}  // namespace

// Fields are stored as they are met, so after a false return `opts` may be partly filled. When a
// key is repeated, the later value overwrites the earlier one.
bool ParseConnectOptions(std::string_view json, ConnectOptions& opts) {
  Reader r(json);
  if (!r.Consume('{')) return false;
  if (!r.Consume('}')) {
    do {
      std::string key;
      if (!r.String(key) || !r.Consume(':')) return false;
      bool ok;
      if (key == "verbose") ok = ReadBoolField(r, opts.verbose);
      else if (key == "pedantic") ok = ReadBoolField(r, opts.pedantic);
      else if (key == "tls_required") ok = ReadBoolField(r, opts.tls_required);
      else if (key == "echo") ok = ReadBoolField(r, opts.echo);
      else if (key == "headers") ok = ReadBoolField(r, opts.headers);
      else if (key == "no_responders") ok = ReadBoolField(r, opts.no_responders);
      else if (key == "name") ok = ReadStringField(r, opts.name);
      else if (key == "lang") ok = ReadStringField(r, opts.lang);
      else if (key == "version") ok = ReadStringField(r, opts.version);
      else if (key == "user") ok = ReadStringField(r, opts.user);
      else if (key == "pass") ok = ReadStringField(r, opts.pass);
      else if (key == "auth_token") ok = ReadStringField(r, opts.auth_token);
      else if (key == "protocol") {
        double d = 0;
        ok = r.Null() || r.Number(d);
        // The range is tested before the cast because converting a double that does not fit an int
        // is undefined. 1.9 gives 1; null, -1, 1e6 and an overflow to infinity give 0.
        if (ok) opts.protocol = (d >= 0 && d < 1e6) ? static_cast<int>(d) : 0;
      } else {
        ok = r.Skip(0);
      }
      if (!ok) return false;
    } while (r.Consume(','));
    if (!r.Consume('}')) return false;
  }
  // Anything but whitespace after the closing brace fails the parse.
  return r.AtEnd();
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (not
// overlong, no surrogate, at most U+10FFFF), or 0.
size_t UTF8SequenceLength(std::string_view s) {
  // `b` does no bounds check: `s` must not be empty, and later bytes are read only once `cont` has
  // found them present.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms; a stray continuation
  // byte falls through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else if (u < 0x80) {
          out.push_back(c);
        } else if (size_t n = UTF8SequenceLength(s.substr(i)); n > 0) {
          out.append(s.substr(i, n));
          // The loop's own ++i accounts for the last byte, so a three-byte sequence advances by 2
          // here. An ill-formed byte advances by one, and the scan starts afresh at the next.
          i += n - 1;
        } else {
          // Clients choose their names; the pages stay valid JSON whatever
          // bytes they sent.
          out += "\xEF\xBF\xBD";
        }
      }
    }
  }
  out.push_back('"');
}

}  // namespace vesk::natsserver
