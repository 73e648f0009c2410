#include "utils/json2yaml.h"

#include "utils/text.h"

#include <fmt/format.h>

#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::utils {

namespace {

constexpr size_t kReadBuffer = 1024;
constexpr size_t kWriteBuffer = 32 * 1024;
// Lists and mappings open at once; deeper documents are refused.
constexpr size_t kMaxNesting = 10000;

// Bytes that end the plain run of a JSON string: the quote, the escape,
// control characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// Bytes that may start a sequence needing care in a YAML text.
struct SpecialBytes {
  bool special[256] = {};
  constexpr SpecialBytes() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    for (int c : {int('"'), int('\\'), 0x7F, 0xC2, 0xE2, 0xEF}) special[c] = true;
  }
};
constexpr SpecialBytes kSpecialBytes;

// Pulls JSON tokens from a reader through a fixed buffer. The first error
// stays; after it every read sees the end.
class TokenReader {
 public:
  explicit TokenReader(Reader& in) : in_(in) {}

  const Error& Err() const { return err_; }

  // The next byte after white space, not consumed; -1 at the end.
  int Peek() {
    for (;;) {
      while (pos_ < end_) {
        unsigned char c = static_cast<unsigned char>(buf_[pos_]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++pos_;
      }
      if (!Fill()) return -1;
    }
  }
  void Skip() { ++pos_; }  // after Peek

  // A string whose opening quote Peek saw, decoded into out.
  bool ReadString(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      size_t start = pos_;
      while (pos_ < end_ && !kStringStops.stop[static_cast<unsigned char>(buf_[pos_])]) ++pos_;
      out.append(buf_ + start, pos_ - start);
      if (pos_ == end_) {
        if (!Fill()) return Fail("unexpected end of input in a string");
        continue;
      }
      char c = buf_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return Fail("control character in a string");
      int e = NextByte();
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
          int cp = Hex4();
          if (cp < 0) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate takes the low one that follows, if any.
            if (PeekRaw() == '\\') {
              ++pos_;
              if (NextByte() != 'u') return Fail("invalid escape in a string");
              int lo = Hex4();
              if (lo < 0) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
              } else {
                AppendUTF8(out, 0xFFFD);
                AppendUTF8(out, lo >= 0xD800 && lo < 0xE000 ? 0xFFFD : lo);
              }
              break;
            }
            cp = 0xFFFD;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return Fail(e < 0 ? "unexpected end of input in a string" : "invalid escape in a string");
      }
    }
  }

  // A number whose first byte Peek saw, as written.
  bool ReadNumber(std::string& out) {
    out.clear();
    for (;;) {
      while (pos_ < end_) {
        char c = buf_[pos_];
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
        out.push_back(c);
        ++pos_;
      }
      if (pos_ < end_ || !Fill()) break;
    }
    if (!ValidNumber(out)) return Fail("invalid number " + out);
    return true;
  }

  // The rest of a literal whose first byte Peek saw.
  bool ReadLiteral(std::string_view word) {
    for (char want : word) {
      if (NextByte() != want) return Fail(fmt::format("invalid literal, expected {}", word));
    }
    return true;
  }

  bool Fail(std::string_view what) {
    if (!err_) err_ = Error::New(fmt::format("invalid JSON at byte {}: {}", offset_ + pos_, what));
    pos_ = end_ = 0;
    return false;
  }

 private:
  bool Fill() {
    if (err_ || eof_) return false;
    offset_ += end_;
    pos_ = end_ = 0;
    for (;;) {
      IOResult r = in_.Read(buf_, kReadBuffer);
      if (r.n > 0) {
        end_ = r.n;
        if (r.err) pending_ = r.err;  // seen once the bytes are used
        return true;
      }
      if (r.err || pending_) {
        err_ = r.err ? r.err : pending_;
        return false;
      }
      eof_ = true;
      return false;
    }
  }
  int NextByte() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  int PeekRaw() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int Hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int c = NextByte();
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) {
        Fail("invalid \\u escape in a string");
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool ValidNumber(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
      size_t b = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i - b;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (digits() == 0) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == s.size();
  }

  Reader& in_;
  char buf_[kReadBuffer];
  size_t pos_ = 0, end_ = 0;
  size_t offset_ = 0;  // bytes before buf_
  bool eof_ = false;
  Error err_, pending_;
};

inline bool Special(unsigned char c) { return kSpecialBytes.special[c]; }

// The length of the sequence at s[i] that YAML cannot carry as is (C0 and
// C1 controls, DEL, the Unicode line and paragraph separators, the byte
// order mark), or 0.
size_t Unprintable(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;
  return 0;
}

class Converter {
 public:
  Converter(Writer& out, Reader& in) : out_(out), rd_(in) { buf_.reserve(kWriteBuffer); }

  Error Run() {
    Walk();
    Flush();
    if (werr_ && rd_.Err()) {
      return Error::WithCause(fmt::format("JSON2YAML: {} / {}", werr_.message(), rd_.Err().message()), werr_);
    }
    if (werr_) return werr_;
    return rd_.Err();
  }

 private:
  // A list or a mapping being read. They are kept here, not on the call
  // stack, so that the nesting limit holds on any thread's stack.
  struct Open {
    bool mapping;
    bool inprop;  // under a key
  };

  // The whole value; false when a failure ended it.
  bool Walk() {
    std::vector<Open> open;
    for (bool ok = Start(open);;) {
      if (!ok) return false;
      if (open.empty()) return true;
      // An element of the innermost list or mapping is written.
      --depth_;
      const Open top = open.back();
      int c = rd_.Peek();
      if (c == ',') {
        rd_.Skip();
        Indent(depth_);
        ok = (top.mapping ? Entry() : Element()) && Start(open);
        continue;
      }
      if (c == (top.mapping ? '}' : ']')) {
        rd_.Skip();
        if (!top.mapping && top.inprop) ++depth_;
        open.pop_back();
        continue;
      }
      return rd_.Fail(top.mapping ? "expected ',' or '}' in a mapping" : "expected ',' or ']' in a list");
    }
  }

  // Writes a scalar or an empty list or mapping whole, or opens a list or a
  // mapping and goes on into its first element; true once a value is written.
  bool Start(std::vector<Open>& open) {
    for (;;) {
      const bool inprop = inproperty_;
      inproperty_ = false;
      int c = rd_.Peek();
      switch (c) {
        case '"':
          if (!rd_.ReadString(text_)) return false;
          Text(text_, inprop);
          return !werr_;
        case 'n':
        case 't':
        case 'f': {
          std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
          if (!rd_.ReadLiteral(word)) return false;
          if (inprop) Put(" ");
          Put(word);
          Put("\n");
          return !werr_;
        }
        case '[':
        case '{': {
          if (open.size() >= kMaxNesting) return rd_.Fail("nesting too deep");
          const bool mapping = c == '{';
          rd_.Skip();
          if (rd_.Peek() == (mapping ? '}' : ']')) {
            rd_.Skip();
            Put(mapping ? (inprop ? " {}\n" : "{}\n") : (inprop ? " []\n" : "[]\n"));
            return !werr_;
          }
          // A list under a key is written at the key's indentation.
          if (!mapping && inprop) --depth_;
          open.push_back({mapping, inprop});
          // Else the first element follows the outer "- ".
          if (inprop) {
            Put("\n");
            Indent(depth_);
          }
          if (!(mapping ? Entry() : Element())) return false;
          continue;
        }
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (!rd_.ReadNumber(text_)) return false;
            if (inprop) Put(" ");
            Put(text_);
            Put("\n");
            return !werr_;
          }
          // No value here: nothing to write at the top; inside a list or a
          // mapping the document is malformed.
          if (!open.empty()) {
            return rd_.Fail(c < 0 ? "unexpected end of input" : fmt::format("unexpected character '{}'", char(c)));
          }
          return true;
      }
    }
  }

  // The head of a list element, after its indentation.
  bool Element() {
    Put("- ");
    ++depth_;
    return true;
  }

  // The key of a mapping entry, after its indentation.
  bool Entry() {
    if (rd_.Peek() != '"') return rd_.Fail("expected a key in a mapping");
    if (!rd_.ReadString(key_)) return false;
    if (rd_.Peek() != ':') return rd_.Fail("expected ':' after a key");
    rd_.Skip();
    Put(key_);
    Put(":");
    ++depth_;
    inproperty_ = true;
    return true;
  }

  void Text(std::string_view s, bool inprop) {
    if (inprop) Put(" ");
    if (s.find('\n') == std::string_view::npos || !BlockCarries(s)) {
      Quoted(s);
      return;
    }
    bool keep = s.back() == '\n';
    if (keep) s.remove_suffix(1);
    // A first line starting with a blank would be taken for indentation.
    size_t first = s.find_first_not_of('\n');
    bool indicator = first != std::string_view::npos && s[first] == ' ';
    if (indicator && depth_ == 0) {
      // A document that is one text has no parent indentation that every
      // reader agrees on.
      if (keep) s = std::string_view(s.data(), s.size() + 1);
      Quoted(s);
      return;
    }
    // The content is four blanks deeper than the key or the "- " above it.
    Put(indicator ? (keep ? "|4+\n" : "|4-\n") : (keep ? "|+\n" : "|-\n"));
    size_t start = 0;
    for (;;) {
      size_t nl = s.find('\n', start);
      Indent(depth_ + 1);
      Put(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      Put("\n");
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  // A literal block carries every character but the unprintable ones (a
  // carriage return would come back as a line break).
  static bool BlockCarries(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '\n' || c == '\t') continue;
      if (Special(c) && Unprintable(s, i) != 0) return false;
    }
    return true;
  }

  void Quoted(std::string_view s) {
    Put("\"");
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
      while (i < s.size() && !Special(static_cast<unsigned char>(s[i]))) ++i;
      if (i == s.size()) break;
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t len = c == '"' || c == '\\' ? 1 : Unprintable(s, i);
      if (len == 0) {
        ++i;
        continue;
      }
      Put(s.substr(start, i - start));
      Escape(s.substr(i, len));
      i += len;
      start = i;
    }
    Put(s.substr(start));
    Put("\"\n");
  }

  void Escape(std::string_view seq) {
    unsigned char c = static_cast<unsigned char>(seq[0]);
    switch (c) {
      case '"': Put("\\\""); return;
      case '\\': Put("\\\\"); return;
      case '\0': Put("\\0"); return;
      case '\a': Put("\\a"); return;
      case '\b': Put("\\b"); return;
      case '\t': Put("\\t"); return;
      case '\n': Put("\\n"); return;
      case '\v': Put("\\v"); return;
      case '\f': Put("\\f"); return;
      case '\r': Put("\\r"); return;
      case 0x1B: Put("\\e"); return;
      default: break;
    }
    if (seq.size() == 1) {
      Put(fmt::format("\\x{:02X}", c));
    } else if (seq.size() == 2) {  // C1 control: the code point is the second byte
      unsigned char c1 = static_cast<unsigned char>(seq[1]);
      Put(c1 == 0x85 ? std::string("\\N") : fmt::format("\\x{:02X}", c1));
    } else if (static_cast<unsigned char>(seq[0]) == 0xEF) {
      Put("\\uFEFF");
    } else {
      Put(static_cast<unsigned char>(seq[2]) == 0xA8 ? "\\L" : "\\P");
    }
  }

  void Indent(int depth) {
    if (depth > 0) PutSpaces(2 * static_cast<size_t>(depth));
  }
  void PutSpaces(size_t n) {
    if (werr_) return;
    if (buf_.size() + n > kWriteBuffer) Flush();
    buf_.append(n, ' ');
  }
  // Writes go through the buffer; once one failed nothing more is written.
  void Put(std::string_view p) {
    if (werr_) return;
    if (buf_.size() + p.size() > kWriteBuffer) {
      Flush();
      if (werr_) return;
      if (p.size() >= kWriteBuffer) {
        werr_ = out_.Write(p).err;
        return;
      }
    }
    buf_.append(p);
  }
  void Flush() {
    if (werr_ || buf_.empty()) return;
    werr_ = out_.Write(buf_).err;
    buf_.clear();
  }

  Writer& out_;
  TokenReader rd_;
  int depth_ = 0;
  bool inproperty_ = false;
  std::string buf_, text_, key_;
  Error werr_;
};

}  // namespace

Error JSON2YAML(Writer& out, Reader& in) { return Converter(out, in).Run(); }

Error JSON2YAML(std::ostream& out, std::istream& in) {
  OStreamWriter w(out);
  IStreamReader r(in);
  Error err = JSON2YAML(w, r);
  out.flush();
  if (!err && !out) return Error::New("write error");
  return err;
}

}  // namespace vesk::utils
