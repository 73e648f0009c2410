/*
 * Checks how an API key or Basic credentials are read from a request's raw query and headers, and
 * how they reach the bus connection options. A table of requests drives ExtractCredentials, each
 * row pairing a request with the expected credentials or the start of an error message. A second
 * test runs SetupCredentials on options that already hold a token.
 */
#include <gtest/gtest.h>

#include "client/utils/base64.h"
#include "http/gateway.h"

namespace vesk::http {
namespace {

Request With(std::string query, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.RawQuery = std::move(query);
  r.Headers = std::move(headers);
  return r;
}

TEST(ExtractCredentialsTest, ReadsTheKeyOrBasicCredentials) {
  // The password itself holds a colon: "u:p:q" must split at the first one, into user "u" and
  // password "p:q".
  const std::string basic = "Basic " + client::utils::EncodeBase64("u:p:q");
  struct Case {
    std::string name;
    Request req;
    Credentials want;
    std::string err;  // empty: no error
  };
  // A key in the query beats one in the header, but an empty "key=" counts as absent. Rows that
  // expect an error leave want empty, since it is not compared for them.
  const Case cases[] = {
      {"header key", With("", {{"vesk-api-key", "k1"}}), {"k1", "", ""}, ""},
      {"query wins", With("key=k2", {{"Vesk-API-Key", "k1"}}), {"k2", "", ""}, ""},
      {"empty query keeps the header", With("key=", {{"Vesk-API-Key", "k1"}}), {"k1", "", ""}, ""},
      {"basic", With("", {{"Authorization", basic}}), {"", "u", "p:q"}, ""},
      {"nothing", With("", {}), {"", "", ""}, ""},
      {"key and basic", With("key=k", {{"Authorization", basic}}), {}, "invalid headers: too many credentials"},
      {"one word", With("", {{"Authorization", "Basic"}}), {}, "invalid Authorization header"},
      {"bad base64", With("", {{"Authorization", "Basic !!"}}), {}, "decoding Authorization: illegal base64"},
      {"no colon", With("", {{"Authorization", "Basic " + client::utils::EncodeBase64("up")}}), {},
       "decoding Authorization: invalid user:password"},
      {"other type", With("", {{"Authorization", "Bearer xyz"}}), {}, "invalid Authorization type: Bearer"},
      {"gateway", With("key=gateway", {}), {}, "invalid APIKey"},
      {"PEM", With("key=-----BEGIN%20CERTIFICATE-----", {}), {}, "invalid APIKey"},
      {"colon", With("", {{"Vesk-API-Key", "a:b"}}), {}, "invalid APIKey"},
      {"line break", With("key=a%0Ab", {}), {}, "invalid APIKey"},
      {"tab", With("", {{"Vesk-API-Key", "a\tb"}}), {}, "invalid APIKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractCredentials(c.req);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      // Only the start of the message is compared, so a row need not spell out any detail that
      // follows.
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->APIKey, c.want.APIKey);
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->Password, c.want.Password);
  }
}

TEST(SetupCredentialsTest, FillsTheConnectionOptions) {
  busrpc::ConnectOptions o;
  // A token left from before must be replaced by the request's key.
  o.token = "old";
  ASSERT_FALSE(SetupCredentials(With("key=k", {}), o));
  EXPECT_EQ(o.token, "k");
  EXPECT_EQ(o.user, "");
  auto refused = SetupCredentials(With("key=a:b", {}), o);
  ASSERT_TRUE(refused);
  // The refusal does not repeat the key.
  EXPECT_EQ(refused.message().find("a:b"), std::string::npos);
}

}  // namespace
}  // namespace vesk::http
