/*
 * Pins the exact texts, bytes and refusals of the reply convention by comparing literals with what
 * the functions return. Records go through the encoders and back through DecodeReply, dotted
 * strings go to the subject parsers and checks, and callables run through RunCapturingFailures. No
 * test needs a live connection: the calls that take one get a local RPCConn that counts what
 * reaches it. Changing an expected literal here means changing what peers read on the wire or in
 * an error text.
 */
#include "client/api/busrpc/rpc.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/api/busrpc/testing_helpers.h"
#include "utils/text.h"

namespace vesk::busrpc {
namespace {

using utils::Error;

::busrpc::Error Rec(::busrpc::Error::Type t, const std::string& m, uint32_t n = 0) {
  ::busrpc::Error e;
  e.set_type(t);
  e.set_message(m);
  e.set_msgcount(n);
  return e;
}

TEST(ErrorText, NamesTheTypeOrLeavesItBlank) {
  EXPECT_EQ(ErrorText(Rec(::busrpc::Error::SERVER, "x")), "SERVER error: x");
  EXPECT_EQ(ErrorText(Rec(::busrpc::Error::SERVERTOOBUSY, "too many pending requests")),
            "SERVERTOOBUSY error: too many pending requests");
  // The value 2 has no name in the enum, so the type part is blank and the separating space stays
  // in front of "error:".
  EXPECT_EQ(ErrorText(Rec(static_cast<::busrpc::Error::Type>(2), "m")), " error: m");
  Error err = NewRPCError(::busrpc::Error::CLIENT, "x");
  EXPECT_EQ(err.message(), "CLIENT error: x");
  // The record must still be found through a wrapping error, since callers add context before the
  // type is examined.
  ASSERT_NE(AsRPCError(Error::Wrap("ctx", err)), nullptr);
  EXPECT_EQ(AsRPCError(Error::New("plain")), nullptr);
}

TEST(Encoding, UnknownNamesAreRefused) {
  ::busrpc::HeartBeat hb;
  // Names match by case, so "JSON" is refused although "json" is valid. The same refusal must come
  // from all four entry points, decoding included, before the payload matters.
  for (std::string enc : {"JSON", "xml", ""}) {
    EXPECT_EQ(EncodeMessage(enc, hb).error().message(), "Invalid encoding: " + enc);
    EXPECT_EQ(DecodeMessage(enc, "", &hb).message(), "Invalid encoding: " + enc);
    EXPECT_EQ(EncodeErrorReply(enc, ::busrpc::Error()).error().message(), "Invalid encoding: " + enc);
    EXPECT_EQ(DecodeReply(enc, "", &hb).message(), "Invalid encoding: " + enc);
  }
}

TEST(Encoding, JSONIsCanonicalAndStrict) {
  ::busrpc::Error e = Rec(::busrpc::Error::EOS, "", 3);
  // Fields at their default are left out: the empty message does not appear, while the type is
  // written by name and the count as a number.
  EXPECT_EQ(*EncodeMessage("json", e), R"({"type":"EOS","msgCount":3})");
  ::busrpc::HeartBeat hb;
  EXPECT_EQ(*EncodeMessage("json", hb), "{}");
  EXPECT_TRUE(DecodeMessage("json", R"({"lastbeat":true})", &hb).ok());
  EXPECT_TRUE(hb.lastbeat());
  // An unknown field fails the decode instead of being skipped, so a JSON peer can't add fields
  // that this side doesn't know.
  EXPECT_FALSE(DecodeMessage("json", R"({"lastbeat":true,"other":1})", &hb).ok());
  // Empty text is not a JSON value, whereas an empty protobuf payload decodes to a record with
  // nothing set.
  EXPECT_FALSE(DecodeMessage("json", "", &hb).ok());
}

TEST(Encoding, EmptyProtobufPayloadIsAZeroRecord) {
  ::busrpc::Error e = Rec(::busrpc::Error::SERVER, "old");
  // The target starts as SERVER with "old", so the checks below show that decoding clears earlier
  // contents rather than merging into them.
  ASSERT_TRUE(DecodeReply("protobuf", "", &e).ok());
  EXPECT_EQ(e.type(), ::busrpc::Error::CLIENT);
  EXPECT_EQ(e.message(), "");
}

TEST(ErrorReply, ProtobufFraming) {
  // An error reply is a zero byte followed by the serialized record. An empty record serializes to
  // nothing, which leaves the marker alone. A valid protobuf message can't begin with zero, as
  // field number 0 is illegal, so the marker can't be confused with an ordinary reply.
  EXPECT_EQ(*EncodeErrorReply("protobuf", ::busrpc::Error()), std::string(1, '\0'));
  std::string p = *EncodeErrorReply("protobuf", Rec(::busrpc::Error::SERVER, "x"));
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0], '\0');
  ::busrpc::HeartBeat hb;
  Error err = DecodeReply("protobuf", p, &hb);
  EXPECT_EQ(err.message(), "SERVER error: x");
  // The lone zero byte is an error reply with nothing set.
  EXPECT_EQ(DecodeReply("protobuf", std::string(1, '\0'), &hb).message(), "CLIENT error: ");
}

TEST(ErrorReply, JSONFraming) {
  // CLIENT is the enum's zero value, so JSON omits the type here; SERVER below is written out.
  EXPECT_EQ(*EncodeErrorReply("json", Rec(::busrpc::Error::CLIENT, "x")), R"({"__error__":{"message":"x"}})");
  EXPECT_EQ(*EncodeErrorReply("json", Rec(::busrpc::Error::SERVER, "x")),
            R"({"__error__":{"type":"SERVER","message":"x"}})");
  EXPECT_EQ(*EncodeErrorReply("json", ::busrpc::Error()), R"({"__error__":{}})");
  ::busrpc::HeartBeat hb;
  EXPECT_EQ(DecodeReply("json", R"({"__error__":{"type":"SERVER","message":"x"}})", &hb).message(),
            "SERVER error: x");
  // Exactly the 13-character prefix is no error reply: it fails as a record.
  Error err = DecodeReply("json", R"({"__error__":)", &hb);
  ASSERT_TRUE(err);
  // The failure is a plain parse error, not a record sent by the peer, so callers can tell the two
  // apart.
  EXPECT_EQ(AsRPCError(err), nullptr);
  EXPECT_TRUE(DecodeReply("json", R"({"lastbeat":true})", &hb).ok());
}

TEST(ParseMethodSubject, Table) {
  struct Case {
    std::string pkg, svc;
    size_t pkg_n, svc_n;
    std::string subject, err, method;
    std::vector<std::string> svc_params, tail;
  };
  // The least length is package tokens, service tokens, service parameters and one method token:
  // "vesk.default" with "broker" and one parameter needs 2+1+1+1 = 5. Mismatch texts name only the
  // token that differs. In the last row an empty package counts as no tokens, so "svc" comes first
  // and what follows the method is the tail.
  std::vector<Case> cases = {
      {"vesk.default", "broker", 0, 1, "vesk.default.broker.A",
       "Invalid subject len. Expects number of parts >= 5, got 4", "", {}, {}},
      {"vesk.default", "broker", 0, 1, "vesk.default.brokers.A.output",
       "Invalid subject. Service should be 'broker', got 'brokers'", "", {}, {}},
      {"vesk.default", "broker", 0, 1, "vesk.other.broker.A.output",
       "Invalid subject prefix. Expected 'default', got 'other'", "", {}, {}},
      {"vesk.default", "broker", 0, 1, "vesk.default.broker.A.output.json", "", "output", {"A"}, {"json"}},
      {"vesk.default", "core.events", 0, 0, "vesk.default.core.events",
       "Invalid subject len. Expects number of parts >= 5, got 4", "", {}, {}},
      {"vesk.default", "core.events", 0, 0, "vesk.default.core.events.actor", "", "actor", {}, {}},
      {"", "svc", 0, 0, "svc.m.x.y", "", "m", {}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    auto r = ParseMethodSubject(c.pkg, c.pkg_n, c.svc, c.svc_n, c.subject);
    // An empty err marks a row that must parse.
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err) << c.subject;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.subject << ": " << r.error().message();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->service_params, c.svc_params);
    EXPECT_EQ(r->tail, c.tail);
  }
}

TEST(ParseMethodTail, Table) {
  // The encoding is an optional last token after the method's parameters. With one parameter a
  // tail of one token is just "p" and the encoding falls back to protobuf; a second token is taken
  // as the encoding.
  auto one = ParseMethodTail(1, {"p"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->encoding, "protobuf");
  EXPECT_EQ(one->params, std::vector<std::string>{"p"});
  auto two = ParseMethodTail(1, {"p", "json"});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->encoding, "json");
  EXPECT_EQ(ParseMethodTail(1, {"a", "b", "c"}).error().message(),
            "Invalid subject tail length. Expects 1 or 2 parts, got 3");
  EXPECT_EQ(ParseMethodTail(1, {}).error().message(), "Invalid subject tail length. Expects 1 or 2 parts, got 0");
  // Without parameters only the encoding may follow, so the allowed lengths drop to 0 or 1.
  EXPECT_EQ(ParseMethodTail(0, {"json", "x"}).error().message(),
            "Invalid subject tail length. Expects 0 or 1 parts, got 2");
}

TEST(SubjectToken, RefusesWhatWouldChangeTheSubject) {
  EXPECT_TRUE(CheckSubjectToken("6ba7b810-9dad-11d1-80b4-00c04fd430c8").ok());
  EXPECT_TRUE(CheckSubjectToken("some_name-1").ok());
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // stop at "a", which is a valid token.
  for (const std::string& bad : std::vector<std::string>{"", "a.b", "*", ">", "a b", "a\tb", std::string("a\0b", 3)}) {
    Error err = CheckSubjectToken(bad);
    ASSERT_TRUE(err) << bad;
    // rfind with position 0 is a prefix test, so the quoted form of control characters isn't fixed
    // here.
    EXPECT_EQ(err.message().rfind("invalid subject parameter: \"", 0), 0u) << err.message();
  }
}

TEST(SubjectCheck, WildcardsAndEmptyTokensNeverGoOut) {
  EXPECT_TRUE(CheckSubject("vesk.default.broker.6ba7b810-9dad-11d1-80b4-00c04fd430c8.output.json").ok());
  for (std::string bad : {"", "vesk..output", "vesk.default.broker.*.output", "vesk.>", "a.b c", ".a", "a."}) {
    EXPECT_EQ(CheckSubject(bad).message(), "invalid subject: " + utils::Quote(bad));
  }
  ::busrpc::HeartBeat in, out;
  ::busrpc::NoReply none;
  // Every override counts before it returns, so a count of zero at the end proves that the subject
  // was refused before anything reached the connection.
  struct NoConn : RPCConn {
    int sent = 0;
    utils::Result<std::unique_ptr<Subscription>> ChanSubscribe(const std::string&, std::shared_ptr<MsgChannel>) override {
      ++sent;
      return Error::New("no");
    }
    // The comma counts the attempt and then returns success, so a failure seen by the caller can't
    // have come from publishing.
    Error Publish(const std::string&, std::string_view) override { return ++sent, Error(); }
    Error PublishRequest(const std::string&, const std::string&, std::string_view) override { return ++sent, Error(); }
    utils::Result<Msg> Request(const std::string&, std::string_view, Duration) override {
      ++sent;
      return Error::New("no");
    }
    utils::Result<std::unique_ptr<Subscription>> Subscribe(const std::string&, MsgHandler) override {
      ++sent;
      return Error::New("no");
    }
    utils::Result<std::unique_ptr<Subscription>> SubscribeSync(const std::string&) override {
      ++sent;
      return Error::New("no");
    }
  } nc;
  using namespace std::chrono_literals;
  EXPECT_EQ(CallMethod(in, &out, nc, "vesk.default.broker.*", 1s, "protobuf").message(),
            "invalid subject: \"vesk.default.broker.*\"");
  // A NoReply call only publishes, a separate path from the request above, so it needs its own
  // check.
  EXPECT_TRUE(CallMethod(in, &none, nc, "a..b", 1s, "protobuf"));
  EXPECT_TRUE(CallMethod(utils::Context::Background(), in, &out, nc, "a.>", 1s, "protobuf"));
  EXPECT_EQ(nc.sent, 0);
}

TEST(RunCapturingFailures, ReturnedRaisedAndPassedErrors) {
  testing::LogCapture logs;
  auto returned = RunCapturingFailures([] { return CallResult{nullptr, Error::New("x")}; });
  EXPECT_EQ(returned.err.message(), "CLIENT error: x");

  auto passed = RunCapturingFailures(
      [] { return CallResult{nullptr, NewRPCError(::busrpc::Error::SERVERTOOBUSY, "busy")}; });
  EXPECT_EQ(passed.err.message(), "SERVERTOOBUSY error: busy");

  // The return type is spelled out because a body that only throws would deduce void, which
  // doesn't convert to a function returning CallResult.
  auto raised = RunCapturingFailures([]() -> CallResult { throw std::runtime_error("x"); });
  EXPECT_EQ(raised.err.message(), "SERVER error: x");
  EXPECT_EQ(raised.reply, nullptr);
  auto lines = logs.Lines();
  // One entry in total: the two returned failures above were not logged, and the trace belongs to
  // the same entry as the message.
  ASSERT_EQ(lines.size(), 1u);
  // "YYYY/MM/DD HH:MM:SS Caught panic: x" then the trace.
  EXPECT_EQ(lines[0].substr(4, 1), "/");
  // The timestamp fills positions 0 to 18, so the text starts at 19 with its space; the 17
  // characters end in the newline before the trace.
  EXPECT_EQ(lines[0].substr(19, 17), " Caught panic: x\n");
  EXPECT_EQ(lines[0].substr(20, 15), "Caught panic: x");

  auto ok = RunCapturingFailures([] { return CallResult{std::make_unique<::busrpc::Void>(), Error()}; });
  EXPECT_FALSE(ok.err);
  EXPECT_NE(ok.reply, nullptr);
}

}  // namespace
}  // namespace vesk::busrpc
