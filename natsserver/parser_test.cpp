/*
 * Checks the parser through a handler that logs each operation as text. One stream is replayed
 * whole, byte by byte and in random pieces, and has to give the same log each time. A table of
 * malformed inputs checks the error kinds, and a last test stops the parser between operations and
 * feeds it the remainder.
 */
#include "natsserver/parser.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk::natsserver {
namespace {

// Writes every operation as one text line, so that runs can be compared.
class Recorder : public ParserHandler {
 public:
  std::string log;
  int stop_after = -1;  // stop after this many operations
  int ops = 0;

  // With stop_after at 2 the first call counts 1 and goes on, and the second counts 2 and returns
  // false, so the second operation is still logged. A negative value goes on without counting.
  bool Next() { return stop_after < 0 || ++ops < stop_after; }
  bool OnConnect(std::string_view json) override {
    log += "CONNECT " + std::string(json) + "\n";
    return Next();
  }
  bool OnPub(const PubArgs& a, std::string_view payload) override {
    // Copies the views into the log at once, as they need not outlive the call. header_size is
    // logged too, which tells PUB (-1) from HPUB.
    log += "PUB " + std::string(a.subject) + "|" + std::string(a.reply) + "|" + std::to_string(a.header_size) + "|" +
           std::string(payload) + "\n";
    return Next();
  }
  bool OnSub(std::string_view s, std::string_view q, std::string_view sid) override {
    log += "SUB " + std::string(s) + "|" + std::string(q) + "|" + std::string(sid) + "\n";
    return Next();
  }
  bool OnUnsub(std::string_view sid, int64_t max) override {
    log += "UNSUB " + std::string(sid) + "|" + std::to_string(max) + "\n";
    return Next();
  }
  bool OnPing() override {
    log += "PING\n";
    return Next();
  }
  bool OnPong() override {
    log += "PONG\n";
    return Next();
  }
};

// Mixes in lower-case verbs, tabs, repeated and trailing spaces, an empty payload and one that
// contains CR LF itself. `NATS/1.0\r\n\r\n` is 12 bytes, so `12 14` leaves `hi` as the body and
// `12 12` leaves none.
const std::string kStream =
    "CONNECT {\"verbose\":false,\"headers\":true}\r\n"
    "PING\r\npong\r\n"
    "SUB foo.* 1\r\nSUB bar q 2\r\n"
    "PUB foo.a 5\r\nhello\r\n"
    "PUB foo.b reply.x 0\r\n\r\n"
    "pub  foo.c\t 3 \r\na\r\n\r\n"
    "HPUB foo.h 12 14\r\nNATS/1.0\r\n\r\nhi\r\n"
    "HPUB foo.h rep 12 12\r\nNATS/1.0\r\n\r\n\r\n"
    "UNSUB 1 5\r\nUNSUB 2\r\n"
    "INFO {}\r\n+OK\r\n"
    "PUB big 300\r\n" + std::string(300, 'z') + "\r\n";

// INFO and +OK have no line here, because the parser reads past them without calling the handler.
// `UNSUB 2` without a maximum shows as -1.
const std::string kWant =
    "CONNECT {\"verbose\":false,\"headers\":true}\n"
    "PING\nPONG\n"
    "SUB foo.*||1\nSUB bar|q|2\n"
    "PUB foo.a||-1|hello\n"
    "PUB foo.b|reply.x|-1|\n"
    "PUB foo.c||-1|a\r\n\n"
    "PUB foo.h||12|NATS/1.0\r\n\r\nhi\n"
    "PUB foo.h|rep|12|NATS/1.0\r\n\r\n\n"
    "UNSUB 1|5\nUNSUB 2|-1\n"
    "PUB big||-1|" + std::string(300, 'z') + "\n";

// The fixed seed makes the random splits the same on every run. Pieces are at most 40 bytes in the
// random mode, so the 300-byte payload has to be put together from several reads.
TEST(Parser, SameOperationsHoweverTheInputIsSplit) {
  std::mt19937 rng(7);
  for (int mode = 0; mode < 3; ++mode) {
    for (int round = 0; round < (mode == 2 ? 50 : 1); ++round) {
      Recorder r;
      Parser p(r, 4096, 1 << 20);
      p.set_headers_enabled(true);
      size_t i = 0;
      while (i < kStream.size()) {
        size_t n = mode == 0 ? kStream.size() : mode == 1 ? 1 : 1 + rng() % 40;
        n = std::min(n, kStream.size() - i);
        // A fresh copy each time: the parser must not keep pointers into old reads.
        std::string chunk = kStream.substr(i, n);
        auto res = p.Parse(chunk.data(), chunk.size());
        ASSERT_EQ(res.error, ParseError::kNone) << "mode " << mode << " at " << i;
        // The recorder does not stop here, so each chunk has to be taken whole, even when it ends
        // inside an operation.
        ASSERT_EQ(res.consumed, chunk.size());
        // Overwrites the chunk, so that a view still pointing into it would put '#' into the log.
        std::fill(chunk.begin(), chunk.end(), '#');
        i += n;
      }
      EXPECT_EQ(r.log, kWant) << "mode " << mode;
    }
  }
}

// Each input gets a new parser, since one that reported an error cannot be used again. The limits
// of 512 for control lines and 1024 for payloads put the 600-character lines and the size of 2000
// over them. The 20-digit size fails as malformed text, before the payload limit is looked at.
TEST(Parser, ErrorsTable) {
  struct Case {
    std::string input;
    ParseError want;
  };
  std::vector<Case> cases = {
      {"FOO\r\n", ParseError::kUnknownOperation},
      {"\r\n", ParseError::kUnknownOperation},
      {"PUBX foo 1\r\n", ParseError::kUnknownOperation},
      {"PUB foo\r\n", ParseError::kUnknownOperation},
      {"PUB foo x\r\n", ParseError::kUnknownOperation},
      {"PUB foo -1\r\n", ParseError::kUnknownOperation},
      {"PUB a b c 1\r\n", ParseError::kUnknownOperation},
      {"PUB foo 99999999999999999999\r\n", ParseError::kUnknownOperation},
      {"PUB foo 2\r\nabc\r\n", ParseError::kUnknownOperation},
      {"PUB foo 2\r\nab\rX", ParseError::kUnknownOperation},
      {"PUB foo 2000\r\n", ParseError::kMaxPayload},
      {"HPUB foo 5 3\r\n", ParseError::kUnknownOperation},
      {"SUB foo\r\n", ParseError::kUnknownOperation},
      {"SUB a b c d\r\n", ParseError::kUnknownOperation},
      {"UNSUB\r\n", ParseError::kUnknownOperation},
      {"UNSUB 1 2 3\r\n", ParseError::kUnknownOperation},
      {"CONNECT\r\n", ParseError::kUnknownOperation},
      {"MSG foo 1 1\r\n", ParseError::kUnknownOperation},
      {"-ERR 'x'\r\n", ParseError::kClientError},
      {"SUB " + std::string(600, 'a') + " 1\r\n", ParseError::kMaxControlLine},
      {"SUB " + std::string(600, 'a'), ParseError::kMaxControlLine},
      {"PING" + std::string(600, ' '), ParseError::kMaxControlLine},
  };
  for (auto& c : cases) {
    Recorder r;
    Parser p(r, 512, 1024);
    p.set_headers_enabled(true);
    auto res = p.Parse(c.input.data(), c.input.size());
    EXPECT_EQ(static_cast<int>(res.error), static_cast<int>(c.want)) << c.input.substr(0, 40);
  }
  // HPUB is refused when the client did not declare headers.
  Recorder r;
  // Headers are off by default. The control line is enough for the error, as it is raised before
  // the arguments are split.
  Parser p(r, 512, 1024);
  std::string in = "HPUB foo 12 14\r\n";
  EXPECT_EQ(p.Parse(in.data(), in.size()).error, ParseError::kHeadersNotEnabled);
}

// The first two operations take 6 and 9 bytes, so parsing stops at 15 of 21, and the second call
// gets the last PING.
TEST(Parser, StopsWhereTheHandlerAsksAndResumes) {
  Recorder r;
  r.stop_after = 2;
  Parser p(r, 4096, 1024);
  std::string in = "PING\r\nSUB a 1\r\nPING\r\n";
  auto res = p.Parse(in.data(), in.size());
  EXPECT_EQ(res.error, ParseError::kNone);
  EXPECT_EQ(res.consumed, std::string("PING\r\nSUB a 1\r\n").size());
  r.stop_after = -1;
  auto rest = p.Parse(in.data() + res.consumed, in.size() - res.consumed);
  EXPECT_EQ(rest.consumed, in.size() - res.consumed);
  EXPECT_EQ(r.log, "PING\nSUB a||1\nPING\n");
}

}  // namespace
}  // namespace vesk::natsserver
