/*
 * Checks the text rules of the bridge without opening a socket: which CONNECT is admitted, what
 * line goes on to NATS, how later commands are followed and where a text message may be cut. The
 * inputs are plain strings, mostly tables of input and expected result, with SCOPED_TRACE naming
 * the row that fails. The scanner keeps state between calls, so each of its cases starts with a
 * fresh one and feeds it in order.
 */
#include "cmd/vesk-http/bridge.h"

#include <gtest/gtest.h>

namespace vesk::http::cmd {
namespace {

// An empty answer means admitted, so input that is not a JSON object must also yield a reason. A
// user and a non-empty password are needed together, and a token must be a non-empty string: the
// number 12 is refused.
TEST(BridgeConnect, OnlySecretsAreAdmitted) {
  struct Case {
    std::string json;
    bool admitted;
  } cases[] = {
      {R"({"user":"u","pass":"p"})", true},
      {R"({"auth_token":"0123456789abcdef"})", true},
      {R"({"auth_token":"k","jwt":"x","sig":"y"})", true},
      {R"({})", false},
      {R"({"verbose":false,"name":"browser"})", false},
      {R"({"user":"u"})", false},
      {R"({"user":"u","pass":""})", false},
      {R"({"pass":"p"})", false},
      {R"({"auth_token":""})", false},
      {R"({"auth_token":"gateway"})", false},
      {R"({"auth_token":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"})", false},
      {R"({"auth_token":"webhook:1234"})", false},
      {R"({"auth_token":"a\tb"})", false},
      {R"({"auth_token":12})", false},
      // A bad token is not rescued by a password beside it.
      {R"({"auth_token":"gateway","user":"u","pass":"p"})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string why = CheckConnectCredentials(c.json);
    EXPECT_EQ(why.empty(), c.admitted) << why;
  }
  // The refusal never repeats the token.
  EXPECT_EQ(CheckConnectCredentials(R"({"auth_token":"abc:def"})").find("abc"), std::string::npos);
}

TEST(BridgeConnect, TokensOfOtherSchemesAreDropped) {
  // The keys left over keep the order they came in; only "jwt" and "sig" go.
  EXPECT_EQ(RewriteConnect(R"({"verbose":false,"jwt":"eyJ","auth_token":"k","sig":"c2ln","name":"n@3.0"})"),
            "CONNECT {\"verbose\":false,\"auth_token\":\"k\",\"name\":\"n@3.0\"}\r\n");
  // The line break between the two keys must not survive, because a NATS command ends at its line
  // end.
  EXPECT_EQ(RewriteConnect(R"({ "user" : "u",
                               "pass" : "p" })"),
            "CONNECT {\"user\":\"u\",\"pass\":\"p\"}\r\n");
  // Input that is not a complete object gives an empty string rather than a CONNECT line.
  EXPECT_EQ(RewriteConnect("[]"), "");
  EXPECT_EQ(RewriteConnect("{\"a\":"), "");
}

// Sizes count the payload without its closing line end. In the 22-byte row, the CONNECT text takes
// 20 bytes and its own line end 2; the next line end closes the payload, and PING is read as a
// command again. For HPUB the second size is the total: 12 header bytes plus 9 of body make 21.
TEST(BridgeScanner, FollowsPayloadSizes) {
  struct Case {
    std::string name;
    std::vector<std::string> feeds;  // what the browser sends, message by message
    bool ok;
  } cases[] = {
      {"commands", {"PING\r\n", "SUB a 1\r\nPONG\r\n"}, true},
      {"payload that reads as CONNECT", {"PUB a 22\r\nCONNECT {\"user\":\"x\"}\r\n\r\nPING\r\n"}, true},
      {"reply subject", {"PUB a r 9\r\nCONNECT {\r\n"}, true},
      {"headers", {"HPUB a 12 21\r\nNATS/1.0\r\n\r\nCONNECT {\r\n"}, true},
      {"payload over messages", {"PUB a 9\r\nCONN", "ECT {\r\nPING\r\n"}, true},
      {"line over messages", {"PU", "B a 7\r\nCONNECT\r\n"}, true},
      {"later CONNECT", {"PING\r\n", "CONNECT {\"user\":\"u\",\"pass\":\"p\"}\r\n"}, false},
      {"later connect in lower case", {"connect {}\r\n"}, false},
      {"CONNECT after a payload", {"PUB a 2\r\nhi\r\nCONNECT {}\r\n"}, false},
      {"CONNECT split", {"CONN", "ECT {}\r\n"}, false},
      {"size that is no number", {"PUB a x\r\n"}, false},
      {"size missing", {"PUB a\r\n"}, false},
      {"HPUB with one size", {"HPUB a 12\r\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandScanner s;
    bool ok = true;
    // Feed stands first so that it runs for every message; one refusal still keeps ok false to the
    // end.
    for (const auto& f : c.feeds) ok = s.Feed(f) && ok;
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(BridgeScanner, RefusesEndlessLines) {
  CommandScanner s;
  // No chunk holds a line end, so the scanner has to give up on an unfinished line within 20
  // chunks, 1280 KiB in all.
  std::string chunk(64 * 1024, 'x');
  bool ok = true;
  for (int i = 0; i < 20 && ok; ++i) ok = s.Feed(chunk);
  EXPECT_FALSE(ok);
}

// A cut sequence is left out as a whole: "a" with two of the three bytes of a character gives 1,
// and with all three gives 4.
TEST(BridgeText, MessagesEndOnWholeCharacters) {
  struct Case {
    std::string data;
    size_t whole;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xc3\xa9", 3},
      {"a\xc3", 1},
      {"a\xe2\x82", 1},
      {"a\xe2\x82\xac", 4},
      {"\xf0\x9f\x98", 0},
      {"\xf0\x9f\x98\x80", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(CompleteUTF8(c.data), c.whole);
  }
}

}  // namespace
}  // namespace vesk::http::cmd
