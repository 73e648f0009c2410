/*
 * Pulls JSON values one at a time from text held in memory, with pos_ marking the next unread
 * byte. The typed reads start from Peek or NextToken, which skip whitespace and return 0 at the
 * end of input or after an error. Failures go to ReportError, which keeps the first one in err_,
 * so a caller can run on and check the error once at the end. Containers are walked in steps:
 * open, read a member, then ask ObjectNext or ArrayNext whether another follows. Skip passes over
 * a whole value, keeping its own stack of open levels instead of recursing.
 */
#include "client/utils/json_reader.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "utils/text.h"

namespace vesk::client::utils {

namespace {

// Nesting deeper than this is refused, so hostile input cannot exhaust the
// stack of the callback readers.
constexpr int kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A 0 from Peek means there was no character to show, so the message then ends after "found ".
std::string Shown(char c) { return c == 0 ? std::string() : std::string(1, c); }

}  // namespace

void JSONReader::ReportError(std::string_view operation, std::string_view message) {
  // The first error wins; failures that merely follow from it while callers unwind must not
  // replace it.
  if (err_) return;
  size_t head = pos_ < in_.size() ? pos_ : in_.size();
  // The reported byte number counts within this excerpt of at most 10 bytes, not from the start of
  // the input. When ArrayNext meets the 2 in "[1 2]", pos_ is 4 and the message says #4 byte of
  // "[1 2".
  size_t peek_start = head >= 10 ? head - 10 : 0;
  size_t ctx_start = head >= 50 ? head - 50 : 0;
  size_t ctx_end = std::min(in_.size(), head + 50);
  err_ = vesk::utils::Error::New(fmt::format(
      "{}: {}, error found in #{} byte of ...|{}|..., bigger context ...|{}|...", operation, message,
      head - peek_start, in_.substr(peek_start, head - peek_start), in_.substr(ctx_start, ctx_end - ctx_start)));
}

char JSONReader::Peek() {
  // Reading as end of input after an error stops further tokens from being consumed.
  if (err_) return 0;
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  return pos_ < in_.size() ? in_[pos_] : 0;
}

char JSONReader::NextToken() {
  char c = Peek();
  if (c != 0) ++pos_;
  return c;
}

// Judges by the first character alone and consumes nothing but whitespace, so a Bool or Nil answer
// may still fail when the value is read.
JSONValueType JSONReader::WhatIsNext() {
  char c = Peek();
  switch (c) {
    case '"': return JSONValueType::String;
    case 'n': return JSONValueType::Nil;
    case 't':
    case 'f': return JSONValueType::Bool;
    case '[': return JSONValueType::Array;
    case '{': return JSONValueType::Object;
    default: return (c == '-' || IsDigit(c)) ? JSONValueType::Number : JSONValueType::Invalid;
  }
}

// Peek also returns 0 after an error, hence the second test.
bool JSONReader::AtEnd() { return Peek() == 0 && !err_; }

// The caller has already consumed the literal's first letter, so `rest` is "ull" for null. The
// byte after the literal is not looked at here: in "nullx" the x is left for the next read.
void JSONReader::ExpectLiteral(std::string_view rest, std::string_view op) {
  if (in_.substr(pos_, rest.size()) != rest) {
    ReportError(op, "invalid literal");
    return;
  }
  pos_ += rest.size();
}

// Members means that depth_ was raised and that the first key's quote is still unread, ready for
// ObjectKey. An empty object and null both give Empty and leave depth_ alone.
JSONReader::Open JSONReader::OpenObject() {
  char c = NextToken();
  if (c == '{') {
    char n = Peek();
    if (n == '}') {
      ++pos_;
      return Open::Empty;
    }
    if (n != '"') {
      ReportError("ReadObjectCB", "expect \" after {, but found " + Shown(n));
      return Open::Fail;
    }
    if (++depth_ > kMaxDepth) {
      // Takes the increment back, so that Fail leaves depth_ as it was.
      --depth_;
      ReportError("ReadObjectCB", "exceeded max depth");
      return Open::Fail;
    }
    return Open::Members;
  }
  if (c == 'n') {
    ExpectLiteral("ull", "ReadObjectCB");
    return err_ ? Open::Fail : Open::Empty;
  }
  ReportError("ReadObjectCB", "expect { or n, but found " + Shown(c));
  return Open::Fail;
}

// Reads a key and its colon, leaving pos_ at the value. `key` may view `scratch`, so it must not
// be used once `scratch` is changed.
bool JSONReader::ObjectKey(std::string& scratch, std::string_view& key) {
  char c = NextToken();
  if (c != '"') {
    ReportError("ReadObjectCB", "expect \" before object field, but found " + Shown(c));
    return false;
  }
  if (!ReadStringTo(scratch, key)) return false;
  c = NextToken();
  if (c != ':') {
    ReportError("ReadObjectCB", "expect : after object field, but found " + Shown(c));
    return false;
  }
  return true;
}

// Returns 1 when another member follows, 0 when the object closed and -1 on failure. After a comma
// ObjectKey insists on a quote, so {"a":1,} fails there. depth_ is not lowered here.
int JSONReader::ObjectNext() {
  char c = NextToken();
  if (c == ',') return 1;
  if (c == '}') return 0;
  ReportError("ReadObjectCB", "object not ended with }");
  return -1;
}

// Works like OpenObject, with null as Empty, but does not check how the first element starts; that
// is left to the read of the element.
JSONReader::Open JSONReader::OpenArray() {
  char c = NextToken();
  if (c == '[') {
    if (Peek() == ']') {
      ++pos_;
      return Open::Empty;
    }
    if (err_) return Open::Fail;
    if (++depth_ > kMaxDepth) {
      --depth_;
      ReportError("ReadArrayCB", "exceeded max depth");
      return Open::Fail;
    }
    return Open::Members;
  }
  if (c == 'n') {
    ExpectLiteral("ull", "ReadArrayCB");
    return err_ ? Open::Fail : Open::Empty;
  }
  ReportError("ReadArrayCB", "expect [ or n, but found " + Shown(c));
  return Open::Fail;
}

int JSONReader::ArrayNext() {
  char c = NextToken();
  if (c == ',') return 1;
  if (c == ']') return 0;
  ReportError("ReadArrayCB", "expect ] in the end, but found " + Shown(c));
  return -1;
}

// Reads the rest of a string whose opening quote was consumed. `view` is the
// text: a view of the input when there was no escape, else of `out`.
bool JSONReader::ReadStringTo(std::string& out, std::string_view& view) {
  // The first pass copies nothing and works on a local index; it ends at the closing quote, at an
  // error or at the first backslash.
  size_t start = pos_;
  size_t i = pos_;
  while (i < in_.size()) {
    char c = in_[i];
    if (c == '"') {
      view = in_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') break;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      pos_ = i;
      ReportError("ReadString", "invalid control character in string");
      return false;
    }
    ++i;
  }
  if (i >= in_.size()) {
    pos_ = i;
    ReportError("ReadString", "incomplete string");
    return false;
  }
  // From the first escape on, the text differs from the input, so the plain part before it is
  // copied and the loop resumes at the backslash.
  out.assign(in_.data() + start, i - start);
  while (i < in_.size()) {
    char c = in_[i];
    if (c == '"') {
      pos_ = i + 1;
      view = out;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      pos_ = i;
      ReportError("ReadString", "invalid control character in string");
      return false;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last byte has nothing to escape and ends up as "incomplete string" below.
    if (i + 1 >= in_.size()) break;
    char e = in_[i + 1];
    i += 2;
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
        auto hex4 = [&](size_t at, uint32_t& r) {
          if (at + 4 > in_.size()) return false;
          r = 0;
          for (size_t k = 0; k < 4; ++k) {
            int h = vesk::utils::HexDigitValue(in_[at + k]);
            if (h < 0) return false;
            r = r * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t r;
        if (!hex4(i, r)) {
          pos_ = i;
          ReportError("ReadString", "invalid \\u escape");
          return false;
        }
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          uint32_t lo;
          if (i + 1 < in_.size() && in_[i] == '\\' && in_[i + 1] == 'u' && hex4(i + 2, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        vesk::utils::AppendUTF8(out, r);
        break;
      }
      default:
        // `i` is already past the escape letter; stepping back puts the error position on it.
        pos_ = i - 1;
        ReportError("ReadString", std::string("invalid escape char after \\: ") + e);
        return false;
    }
  }
  pos_ = in_.size();
  ReportError("ReadString", "incomplete string");
  return false;
}

// Null reads as an empty string, and so does a failure; the error state tells them apart.
std::string JSONReader::ReadString() {
  char c = NextToken();
  if (c == '"') {
    std::string out;
    std::string_view v;
    if (!ReadStringTo(out, v)) return std::string();
    // With escapes the text was built in `out` already; without them `v` views the input and must
    // be copied.
    if (v.data() != out.data()) out.assign(v);
    return out;
  }
  if (c == 'n') {
    ExpectLiteral("ull", "ReadString");
    return std::string();
  }
  ReportError("ReadString", "expects \" or n, but found " + Shown(c));
  return std::string();
}

// Returns false both for a literal false and on failure, so the caller has to consult the error.
bool JSONReader::ReadBool() {
  char c = NextToken();
  if (c == 't') {
    ExpectLiteral("rue", "ReadBool");
    return !err_;
  }
  if (c == 'f') {
    ExpectLiteral("alse", "ReadBool");
    return false;
  }
  ReportError("ReadBool", "expect t or f, but found " + Shown(c));
  return false;
}

// When the next value is not null this returns false without an error and leaves the value unread,
// so the caller can go on to read it.
bool JSONReader::ReadNil() {
  if (Peek() != 'n') return false;
  ++pos_;
  ExpectLiteral("ull", "ReadNil");
  return !err_;
}

uint64_t JSONReader::ReadUint64() {
  char c = Peek();
  if (!IsDigit(c)) {
    ReportError("ReadUint64", "unexpected character: " + Shown(c));
    return 0;
  }
  size_t start = pos_;
  uint64_t v = 0;
  while (pos_ < in_.size() && IsDigit(in_[pos_])) {
    auto d = static_cast<uint64_t>(in_[pos_] - '0');
    // Tests before multiplying, since the product could wrap. With v = 1844674407370955161 a next
    // digit of 5 just reaches the maximum, 18446744073709551615, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      ReportError("ReadUint64", "overflow");
      return 0;
    }
    v = v * 10 + d;
    ++pos_;
  }
  // "0" alone passes; "007" does not.
  if (in_[start] == '0' && pos_ - start > 1) {
    ReportError("ReadUint64", "leading zero");
    return 0;
  }
  // Refuses 3.5 or 1e2 outright instead of returning the leading digits and leaving the rest as a
  // stray token.
  if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ReportError("ReadUint64", "expect integer, but found " + Shown(in_[pos_]));
    return 0;
  }
  return v;
}

uint32_t JSONReader::ReadUint32() {
  uint64_t v = ReadUint64();
  // A failed ReadUint64 returned 0, which passes this test and keeps its own error.
  if (v > std::numeric_limits<uint32_t>::max()) {
    ReportError("ReadUint32", "overflow");
    return 0;
  }
  return static_cast<uint32_t>(v);
}

int64_t JSONReader::ReadInt64() {
  bool neg = Peek() == '-';
  if (neg) ++pos_;
  if (err_) return 0;
  uint64_t v = ReadUint64();
  if (err_) return 0;
  // The negative range reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 without
  // one.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) {
    ReportError("ReadInt64", "overflow");
    return 0;
  }
  // Negating as unsigned avoids signed overflow for 2^63. For 5, ~v + 1 is 2^64 - 5, which
  // converts to -5.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

double JSONReader::ReadFloat64() {
  char c = Peek();
  if (c != '-' && !IsDigit(c)) {
    ReportError("ReadFloat64", "unexpected character: " + Shown(c));
    return 0;
  }
  size_t start = pos_;
  // Finds the end of the number and holds it to JSON's grammar first, because from_chars by itself
  // would also take forms such as "1." or "-inf".
  SkipNumber();
  if (err_) return 0;
  double v = 0;
  auto r = std::from_chars(in_.data() + start, in_.data() + pos_, v);
  // A well-formed number can still fail here, such as 1e999, which no double can hold.
  if (r.ec != std::errc()) {
    ReportError("ReadFloat64", "number out of range");
    return 0;
  }
  return v;
}

// Expects pos_ on the number's first byte and skips no whitespace. pos_ moves once the number is
// complete, or to the point of failure.
void JSONReader::SkipNumber() {
  size_t i = pos_;
  auto digits = [&] {
    size_t s = i;
    while (i < in_.size() && IsDigit(in_[i])) ++i;
    return i > s;
  };
  if (i < in_.size() && in_[i] == '-') ++i;
  // Nothing but a fraction or exponent may follow a leading zero, so in "012" the number ends
  // after 0 and "12" is left for the next read.
  if (i < in_.size() && in_[i] == '0') {
    ++i;
  } else if (!digits()) {
    pos_ = i;
    ReportError("Skip", "invalid number");
    return;
  }
  if (i < in_.size() && in_[i] == '.') {
    ++i;
    if (!digits()) {
      pos_ = i;
      ReportError("Skip", "invalid number");
      return;
    }
  }
  if (i < in_.size() && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < in_.size() && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (!digits()) {
      pos_ = i;
      ReportError("Skip", "invalid number");
      return;
    }
  }
  pos_ = i;
}

void JSONReader::SkipString() {
  // Validates escapes like ReadString without building the text.
  std::string scratch;
  std::string_view v;
  ReadStringTo(scratch, v);
}

// Each pass of the outer loop takes one value or opens one level, then closes the levels that
// value finished. The depth limit here counts levels opened in this call, not depth_.
void JSONReader::Skip() {
  std::string stack;  // '{' or '[' per open level
  for (;;) {
    // One value.
    char c = NextToken();
    switch (c) {
      case '"': SkipString(); break;
      case 't': ExpectLiteral("rue", "Skip"); break;
      case 'f': ExpectLiteral("alse", "Skip"); break;
      case 'n': ExpectLiteral("ull", "Skip"); break;
      case '{':
        // An empty object is a finished value: it is never pushed and goes straight on to the
        // closing step. Empty arrays do the same.
        if (Peek() == '}') {
          ++pos_;
          break;
        }
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          ReportError("Skip", "exceeded max depth");
          return;
        }
        stack.push_back('{');
        if (NextToken() != '"') {
          ReportError("Skip", "expect \" after {");
          return;
        }
        SkipString();
        if (NextToken() != ':') {
          ReportError("Skip", "expect : after object field");
          return;
        }
        // The key and colon are consumed, so the next pass reads the member's value.
        continue;
      case '[':
        if (Peek() == ']') {
          ++pos_;
          break;
        }
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          ReportError("Skip", "exceeded max depth");
          return;
        }
        stack.push_back('[');
        continue;
      default:
        if (c == '-' || IsDigit(c)) {
          // SkipNumber wants to see the first character itself, so it is put back.
          --pos_;
          SkipNumber();
          break;
        }
        // A 0 consumed nothing, so there is nothing to put back.
        if (c != 0) --pos_;
        ReportError("Skip", "invalid value, found " + Shown(c));
        return;
    }
    if (err_) return;
    // Close finished levels until another member follows.
    bool more = false;
    // In [[1],2] the first ] pops the inner level, then the comma, read against the outer one,
    // sets `more` and sends the outer loop on to 2.
    while (!stack.empty() && !more) {
      char n = NextToken();
      if (stack.back() == '{') {
        if (n == ',') {
          if (NextToken() != '"') {
            ReportError("Skip", "expect \" before object field");
            return;
          }
          SkipString();
          if (NextToken() != ':') {
            ReportError("Skip", "expect : after object field");
            return;
          }
          more = true;
        } else if (n == '}') {
          stack.pop_back();
        } else {
          ReportError("Skip", "object not ended with }");
          return;
        }
      } else {
        if (n == ',') {
          more = true;
        } else if (n == ']') {
          stack.pop_back();
        } else {
          ReportError("Skip", "expect ] in the end");
          return;
        }
      }
    }
    if (err_ || stack.empty()) return;
  }
}

// The result views the input, so it lives no longer than that text. `start` is taken before Skip
// passes whitespace, so any space ahead of the value is included.
std::string_view JSONReader::SkipAndReturnBytes() {
  size_t start = pos_;
  Skip();
  if (err_) return std::string_view();
  return in_.substr(start, pos_ - start);
}

}  // namespace vesk::client::utils
