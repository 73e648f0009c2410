/*
 * Turns the bytes of a client connection into handler calls. Parse runs a state machine that keeps
 * its place between calls: the verb is narrowed down byte by byte, its control line is gathered up
 * to the newline, and ProcessArg dispatches it. For PUB and HPUB, ProcessPubArg prepares the
 * payload states, and DeliverPayload calls the handler once the closing CR LF has been seen. The
 * views given to a handler point into the caller's bytes, or into arg_buf_ and msg_buf_ when an
 * operation was split, so they hold only during that call.
 */
#include "natsserver/parser.h"

#include <array>
#include <cstring>

namespace vesk::natsserver {
namespace {

// Indexed by Verb, so the order must be that of the enum: bit v of candidates_ stands for
// kVerbNames[v]. No name is a prefix of another, so a byte that extends one candidate cannot hide
// a verb that is already complete.
constexpr std::string_view kVerbNames[] = {"PUB", "HPUB", "SUB", "UNSUB", "PING", "PONG", "CONNECT", "INFO", "+OK", "-ERR"};

inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Splits a control line at spaces and tabs; returns the number of fields,
// or more than `N` when there are too many.
template <size_t N>
size_t SplitArgs(std::string_view s, std::array<std::string_view, N>& out) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Reached only when one more field really starts, so spaces after the last allowed field are
    // not counted as an extra one.
    if (n == N) return N + 1;
    out[n++] = s.substr(start, i - start);
  }
  return n;
}

// Decimal sizes only: no sign, no spaces, at most 18 digits.
int64_t ParseSize(std::string_view s) {
  // 18 digits give at most 999999999999999999, which is below the int64_t maximum, so the loop
  // cannot overflow. -1 marks malformed text.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Collects the fields in a local PubArgs and stores it in pa_ only after every check has passed.
// HPUB puts the header size before the total size: `foo 12 14` announces 12 header bytes and 2
// bytes of body.
bool Parser::ProcessPubArg(std::string_view arg, bool headers, ParseError& err) {
  std::array<std::string_view, 4> f;
  size_t n = SplitArgs(arg, f);
  PubArgs pa;
  std::string_view size_text, header_text;
  if (!headers) {
    if (n == 2) {
      pa.subject = f[0];
      size_text = f[1];
    } else if (n == 3) {
      pa.subject = f[0];
      pa.reply = f[1];
      size_text = f[2];
    } else {
      err = ParseError::kUnknownOperation;
      return false;
    }
  } else {
    if (n == 3) {
      pa.subject = f[0];
      header_text = f[1];
      size_text = f[2];
    } else if (n == 4) {
      pa.subject = f[0];
      pa.reply = f[1];
      header_text = f[2];
      size_text = f[3];
    } else {
      err = ParseError::kUnknownOperation;
      return false;
    }
    pa.header_size = ParseSize(header_text);
    if (pa.header_size < 0) {
      err = ParseError::kUnknownOperation;
      return false;
    }
  }
  pa.size = ParseSize(size_text);
  // The header is part of the total, so both sizes may be equal (no body), but the header cannot
  // be the larger.
  if (pa.size < 0 || (headers && pa.header_size > pa.size)) {
    err = ParseError::kUnknownOperation;
    return false;
  }
  // Decided on the announced size alone, before a payload byte is read or msg_buf_ is reserved for
  // it.
  if (pa.size > max_payload_) {
    err = ParseError::kMaxPayload;
    return false;
  }
  pa_ = pa;
  // A control line that came in pieces lies in arg_buf_, and the views point there; offsets let
  // Parse rebuild them at the end of a read.
  pa_in_buf_ = arg_split_;
  if (pa_in_buf_) {
    pa_subject_off_ = pa.subject.data() - arg_buf_.data();
    pa_reply_off_ = pa.reply.empty() ? 0 : pa.reply.data() - arg_buf_.data();
  }
  msg_remaining_ = pa.size;
  msg_split_ = false;
  payload_ptr_ = nullptr;
  // An empty payload has no bytes to wait for, only its CR LF. Pointing at "" keeps the view made
  // in DeliverPayload from holding a null pointer.
  state_ = pa.size == 0 ? State::kPayloadEndR : State::kPayload;
  if (pa.size == 0) payload_ptr_ = "";
  return true;
}

// False means a protocol error, given in err. A handler's wish to stop is not an error: the comma
// expression sets stopped_ and still yields true, and Parse looks at the flag afterwards.
bool Parser::ProcessArg(std::string_view arg, ParseError& err) {
  switch (verb_) {
    case kPub:
    case kHpub:
      if (verb_ == kHpub && !headers_enabled_) {
        err = ParseError::kHeadersNotEnabled;
        return false;
      }
      return ProcessPubArg(arg, verb_ == kHpub, err);
    case kSub: {
      std::array<std::string_view, 3> f;
      size_t n = SplitArgs(arg, f);
      state_ = State::kOpStart;
      if (n == 2) return handler_.OnSub(f[0], {}, f[1]) || (stopped_ = true, true);
      if (n == 3) return handler_.OnSub(f[0], f[1], f[2]) || (stopped_ = true, true);
      err = ParseError::kUnknownOperation;
      return false;
    }
    case kUnsub: {
      std::array<std::string_view, 2> f;
      size_t n = SplitArgs(arg, f);
      state_ = State::kOpStart;
      if (n == 1) return handler_.OnUnsub(f[0], -1) || (stopped_ = true, true);
      if (n == 2) return handler_.OnUnsub(f[0], ParseSize(f[1])) || (stopped_ = true, true);
      err = ParseError::kUnknownOperation;
      return false;
    }
    case kConnect:
      state_ = State::kOpStart;
      return handler_.OnConnect(arg) || (stopped_ = true, true);
    default:
      err = ParseError::kUnknownOperation;
      return false;
  }
}

// Returns len once all input is taken, even in the middle of an operation, since the unfinished
// part is kept in the members. After a handler's stop, `consumed` is the offset just past that
// operation, and the caller passes the rest in again from there.
ParseResult Parser::Parse(const char* data, size_t len) {
  size_t i = 0;
  size_t arg_start = 0;  // where the current control line starts in `data`
  stopped_ = false;
  ParseError err = ParseError::kNone;

  while (i < len) {
    switch (state_) {
      case State::kOpStart: {
        char c = Upper(data[i]);
        uint16_t mask = 0;
        for (int v = 0; v < kVerbCount; ++v)
          if (kVerbNames[v][0] == c) mask |= 1u << v;
        // Empty lines between operations are not skipped: a CR starts no verb and ends up here.
        if (mask == 0) return {i, ParseError::kUnknownOperation};
        candidates_ = mask;
        verb_pos_ = 1;
        state_ = State::kVerb;
        ++i;
        break;
      }
      case State::kVerb: {
        char c = Upper(data[i]);
        uint16_t next = 0;
        int complete = -1;
        for (int v = 0; v < kVerbCount; ++v) {
          if (!(candidates_ & (1u << v))) continue;
          const auto& name = kVerbNames[v];
          if (name.size() > verb_pos_ && name[verb_pos_] == c) next |= 1u << v;
          if (name.size() == verb_pos_) complete = v;
        }
        // For `PU`, the P leaves PUB, PING and PONG, and the U leaves PUB alone. The byte that
        // ends the verb is not consumed here, so that the newline of a bare `PING\n` is still
        // there for kSkipLine.
        if (next) {
          candidates_ = next;
          ++verb_pos_;
          ++i;
          break;
        }
        if (complete < 0) return {i, ParseError::kUnknownOperation};
        verb_ = static_cast<Verb>(complete);
        switch (verb_) {
          case kPing:
          case kPong:
          case kInfo:
          case kOk:
            // The standard server reads on to the end of the line.
            state_ = State::kSkipLine;
            skip_len_ = 0;
            break;
          case kErr:
            return {i, ParseError::kClientError};
          default:
            if (!IsSpace(data[i])) return {i, ParseError::kUnknownOperation};
            state_ = State::kArgSpace;
            ++i;
        }
        break;
      }
      case State::kSkipLine: {
        const void* nl = std::memchr(data + i, '\n', len - i);
        if (!nl) {
          // The length adds up over reads, so a line that never ends is refused once it passes the
          // limit, without being stored.
          skip_len_ += len - i;
          if (skip_len_ > LineLimit()) return {len, ParseError::kMaxControlLine};
          i = len;
          break;
        }
        size_t p = static_cast<const char*>(nl) - data;
        skip_len_ += p - i;
        if (skip_len_ > LineLimit()) return {p, ParseError::kMaxControlLine};
        i = p + 1;
        // Set before the handler runs, so that a stop leaves the parser ready for the next
        // operation.
        state_ = State::kOpStart;
        bool go = true;
        if (verb_ == kPing) go = handler_.OnPing();
        else if (verb_ == kPong) go = handler_.OnPong();
        if (!go) return {i, ParseError::kNone};
        break;
      }
      case State::kArgSpace:
        if (IsSpace(data[i])) {
          ++i;
          break;
        }
        state_ = State::kArg;
        arg_start = i;
        arg_split_ = false;
        // One long line does not pin its buffer for the connection's life.
        if (arg_buf_.capacity() > 4096) std::string().swap(arg_buf_);
        else arg_buf_.clear();
        [[fallthrough]];
      case State::kArg: {
        const void* nl = std::memchr(data + i, '\n', len - i);
        // In a later read arg_start is 0, so the whole front of the new data continues the line:
        // `SUB fo` and then `o 1\r\n` make `foo 1\r` in arg_buf_.
        size_t have = arg_split_ ? arg_buf_.size() : 0;
        if (!nl) {
          if (have + (len - arg_start) > LineLimit())
            return {len, ParseError::kMaxControlLine};
          arg_buf_.append(data + arg_start, len - arg_start);
          arg_split_ = true;
          i = len;
          break;
        }
        size_t p = static_cast<const char*>(nl) - data;
        std::string_view line;
        if (arg_split_) {
          arg_buf_.append(data + arg_start, p - arg_start);
          line = arg_buf_;
        } else {
          line = std::string_view(data + arg_start, p - arg_start);
        }
        // The CR is optional on control lines, unlike after a payload, where both CR and LF are
        // required.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > LineLimit()) return {p, ParseError::kMaxControlLine};
        i = p + 1;
        // The default for what follows; ProcessPubArg replaces it with a payload state.
        state_ = State::kOpStart;
        if (!ProcessArg(line, err)) return {i, err};
        if (stopped_) return {i, ParseError::kNone};
        break;
      }
      case State::kPayload: {
        size_t n = static_cast<size_t>(msg_remaining_) < len - i ? static_cast<size_t>(msg_remaining_) : len - i;
        if (msg_split_) msg_buf_.append(data + i, n);
        else if (!payload_ptr_) payload_ptr_ = data + i;
        i += n;
        msg_remaining_ -= n;
        if (msg_remaining_ == 0) state_ = State::kPayloadEndR;
        break;
      }
      case State::kPayloadEndR:
        if (data[i] != '\r') return {i, ParseError::kUnknownOperation};
        ++i;
        state_ = State::kPayloadEndN;
        break;
      case State::kPayloadEndN: {
        if (data[i] != '\n') return {i, ParseError::kUnknownOperation};
        ++i;
        state_ = State::kOpStart;
        if (!DeliverPayload()) return {i, ParseError::kNone};
        break;
      }
    }
  }

  // Out of input in the middle of a publication: keep what the next read
  // cannot give again.
  if (state_ == State::kPayload || state_ == State::kPayloadEndR || state_ == State::kPayloadEndN) {
    // The control line was whole and its views point into `data`, which may be gone by the next
    // call. Subject and reply are copied back to back, so the reply starts at the subject's
    // length.
    if (!pa_in_buf_) {
      size_t reply_len = pa_.reply.size();
      std::string stash;
      stash.reserve(pa_.subject.size() + reply_len);
      stash.append(pa_.subject);
      stash.append(pa_.reply);
      arg_buf_ = std::move(stash);
      pa_subject_off_ = 0;
      pa_reply_off_ = pa_.subject.size();
      pa_in_buf_ = true;
      arg_split_ = true;
    }
    // Rebuilt after the move, because moving a short string can copy its characters to a new
    // address.
    pa_.subject = std::string_view(arg_buf_.data() + pa_subject_off_, pa_.subject.size());
    pa_.reply = pa_.reply.empty() ? std::string_view() : std::string_view(arg_buf_.data() + pa_reply_off_, pa_.reply.size());
    if (!msg_split_) {
      // With 5 bytes announced and `he` read, 3 remain and 2 are copied here; later reads append
      // to msg_buf_. The reserve covers the whole payload, so those appends do not reallocate.
      size_t got = static_cast<size_t>(pa_.size - msg_remaining_);
      msg_buf_.clear();
      msg_buf_.reserve(static_cast<size_t>(pa_.size));
      if (got) msg_buf_.append(payload_ptr_, got);
      msg_split_ = true;
    }
  }
  return {len, ParseError::kNone};
}

// The buffers are cleared only after OnPub returns, as its arguments may point into them. A split
// control line can come with an unsplit payload, so the two flags are reset separately.
bool Parser::DeliverPayload() {
  std::string_view payload = msg_split_ ? std::string_view(msg_buf_) : std::string_view(payload_ptr_, static_cast<size_t>(pa_.size));
  bool go = handler_.OnPub(pa_, payload);
  if (msg_split_) {
    msg_split_ = false;
    // A large payload's buffer is not kept for the life of the connection.
    if (msg_buf_.capacity() > 64 * 1024) std::string().swap(msg_buf_);
    else msg_buf_.clear();
  }
  if (pa_in_buf_) {
    pa_in_buf_ = false;
    arg_split_ = false;
  }
  return go;
}

}  // namespace vesk::natsserver
