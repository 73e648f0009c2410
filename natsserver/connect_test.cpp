/*
 * Calls the CONNECT option reader and the JSON string writer directly, with no server behind them.
 * The cases cover a typical client's text, the values that absent fields keep, input that has to
 * be refused, and escaping.
 */
#include "natsserver/connect.h"

#include <gtest/gtest.h>

namespace vesk::natsserver {
namespace {

TEST(ConnectOptions, ReadsTheFieldsLibnatsSends) {
  ConnectOptions o;
  ASSERT_TRUE(ParseConnectOptions(
      R"j({"verbose":false,"pedantic":false,"tls_required":false,"name":"server@3.0(veskd@3.5.0)","lang":"C","version":"3.4.1",)j"
      R"j("protocol":1,"echo":true,"headers":true,"no_responders":true,"user":"u","pass":"p\"w","auth_token":"-----BEGIN\nX\u00e9"})j",
      o));
  EXPECT_FALSE(o.verbose);
  EXPECT_FALSE(o.pedantic);
  EXPECT_TRUE(o.echo);
  EXPECT_TRUE(o.headers);
  EXPECT_TRUE(o.no_responders);
  EXPECT_EQ(o.protocol, 1);
  EXPECT_EQ(o.name, "server@3.0(veskd@3.5.0)");
  EXPECT_EQ(o.lang, "C");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.pass, "p\"w");
  EXPECT_EQ(o.auth_token, "-----BEGIN\nX\xc3\xa9");
}

TEST(ConnectOptions, DefaultsAndUnknownFields) {
  ConnectOptions o;
  // To skip an unknown field the reader still has to parse its value, here an object, an array and
  // an exponent.
  ASSERT_TRUE(ParseConnectOptions(R"( { "extra" : {"a":[1,2.5e3,null,true]}, "sig": null } )", o));
  EXPECT_TRUE(o.verbose) << "absent fields keep the standard server's defaults";
  EXPECT_TRUE(o.pedantic);
  EXPECT_TRUE(o.echo);
  EXPECT_FALSE(o.headers);
}

TEST(ConnectOptions, RefusesMalformed) {
  for (const char* bad : {"", "[]", "{", "{bad}", R"({"verbose":"yes"})", R"({"name":1})", R"({"a":1,})", R"({"a":1} x)",
                          R"({"name":"\q"})", R"({"name":"abc)", "{\"name\":\"a\x01\"}"}) {
    ConnectOptions o;
    EXPECT_FALSE(ParseConnectOptions(bad, o)) << bad;
  }
  // The hundred brackets are balanced, so nothing but their depth can be the reason for refusal.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  ConnectOptions o;
  EXPECT_FALSE(ParseConnectOptions("{\"x\":" + deep + "}", o)) << "nesting is bounded";
}

TEST(ConnectOptions, JSONStringsAreEscaped) {
  std::string out;
  AppendJSONString(out, "a\"b\\c\nd\x01");
  EXPECT_EQ(out, R"("a\"b\\c\nd\u0001")");
}

}  // namespace
}  // namespace vesk::natsserver
