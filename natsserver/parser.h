#pragma once
// The client protocol reader: a state machine fed with whatever the socket
// delivered. Subjects, reply subjects and payloads are slices of the input;
// only an operation split across two reads is copied aside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::natsserver {

enum class ParseError {
  kNone,
  kUnknownOperation,   // bad verb, bad arguments, bad framing
  kMaxControlLine,     // control line longer than the limit
  kMaxPayload,         // announced size above the limit
  kHeadersNotEnabled,  // HPUB from a client that did not declare headers
  kClientError,        // the client sent -ERR
};

// The arguments of one PUB or HPUB; header_size is -1 for PUB.
struct PubArgs {
  std::string_view subject;
  std::string_view reply;
  int64_t header_size = -1;
  int64_t size = 0;
};

// Receives the parsed operations. A handler returns false to make the
// parser stop after this operation (the connection closes, or it waits for
// something before reading on); Parse then reports how far it got.
class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  virtual bool OnConnect(std::string_view json) = 0;
  virtual bool OnPub(const PubArgs& args, std::string_view payload) = 0;
  virtual bool OnSub(std::string_view subject, std::string_view queue, std::string_view sid) = 0;
  virtual bool OnUnsub(std::string_view sid, int64_t max) = 0;  // max -1: none
  virtual bool OnPing() = 0;
  virtual bool OnPong() = 0;
};

struct ParseResult {
  size_t consumed = 0;
  ParseError error = ParseError::kNone;
};

// Every operation but CONNECT (whose token may be a whole certificate) is
// held to this control line length, as in the standard server.
inline constexpr int kMaxOpControlLine = 4096;

class Parser {
 public:
  // `max_control_line` bounds CONNECT; other operations get at most
  // kMaxOpControlLine of it.
  Parser(ParserHandler& handler, int max_control_line, int64_t max_payload)
      : handler_(handler),
        max_control_line_(max_control_line),
        max_op_line_(max_control_line < kMaxOpControlLine ? max_control_line : kMaxOpControlLine),
        max_payload_(max_payload) {}

  void set_headers_enabled(bool on) { headers_enabled_ = on; }

  // Parses the bytes; after an error the parser must not be fed again.
  ParseResult Parse(const char* data, size_t len);

 private:
  enum class State : uint8_t {
    kOpStart,
    kVerb,
    kArgSpace,     // spaces between verb and arguments
    kArg,          // control line arguments up to the newline
    kSkipLine,     // rest of a PING/PONG/+OK/INFO line
    kPayload,
    kPayloadEndR,
    kPayloadEndN,
  };
  enum Verb : uint8_t { kPub, kHpub, kSub, kUnsub, kPing, kPong, kConnect, kInfo, kOk, kErr, kVerbCount };

  // Handles a complete control line; returns false when the handler asked to stop.
  bool ProcessArg(std::string_view arg, ParseError& err);
  bool ProcessPubArg(std::string_view arg, bool headers, ParseError& err);
  bool DeliverPayload();
  size_t LineLimit() const { return static_cast<size_t>(verb_ == kConnect ? max_control_line_ : max_op_line_); }

  ParserHandler& handler_;
  int max_control_line_;
  int max_op_line_;
  int64_t max_payload_;
  bool headers_enabled_ = false;

  State state_ = State::kOpStart;
  uint16_t candidates_ = 0;  // verbs still possible while reading one
  uint8_t verb_pos_ = 0;
  Verb verb_ = kPing;

  // Control line split across reads.
  std::string arg_buf_;
  bool arg_split_ = false;
  // Pending PUB: subject and reply as offsets in arg_buf_ once split.
  PubArgs pa_;
  bool pa_in_buf_ = false;
  size_t pa_subject_off_ = 0, pa_reply_off_ = 0;
  // Payload split across reads.
  std::string msg_buf_;
  bool msg_split_ = false;
  const char* payload_ptr_ = nullptr;
  int64_t msg_remaining_ = 0;
  size_t skip_len_ = 0;
  bool stopped_ = false;  // the handler asked to stop after this operation
};

}  // namespace vesk::natsserver
