#include "client/json_marshal.h"

#include <gtest/gtest.h>

namespace vesk::client {
namespace {

TEST(ParseItemEncodingListTest, KeepsTheOrderAndSkipsEmptyPieces) {
  struct Case {
    std::string text;
    std::vector<api::ItemEncoding> want;
  };
  const Case cases[] = {
      {"", {}},
      {"text , json", {api::ItemText, api::ItemJSON}},
      {" BINARY,,Text, ", {api::ItemBinary, api::ItemText}},
      {"json,json", {api::ItemJSON, api::ItemJSON}},
      {",", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseItemEncodingList(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = ParseItemEncodingList("text, yaml ,json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid ItemEncoding: 'yaml'");
}

vesk::Envelope OneEventEnvelope(std::string item) {
  vesk::Envelope env;
  auto* ev = env.add_events();
  ev->set_type("t");
  ev->add_items(std::move(item));
  return env;
}

TEST(JSONMarshalTest, WritesItemsInTheFirstEncodingThatFits) {
  // "{}" is valid JSON, text and bytes: the first accepted encoding wins.
  auto env = OneEventEnvelope("{}");
  auto as_json = JSONMarshal({}, env);  // json, text, binary
  ASSERT_TRUE(as_json.ok()) << as_json.error().message();
  auto as_binary = JSONMarshal({api::ItemBinary}, env);
  ASSERT_TRUE(as_binary.ok()) << as_binary.error().message();
  EXPECT_NE(*as_json, *as_binary);
  EXPECT_NE(as_binary->find("e30="), std::string::npos) << *as_binary;  // base64 of "{}"

  // Read back, each form gives the same items.
  for (const auto& text : {*as_json, *as_binary}) {
    vesk::OutputRequest req;
    std::string body = "{\"envelope\":" + text + "}   trailing bytes are not read";
    auto err = UnmarshalJSON(body, &req);
    ASSERT_FALSE(err) << err.message() << " in " << text;
    ASSERT_EQ(req.envelope().events_size(), 1);
    ASSERT_EQ(req.envelope().events(0).items_size(), 1);
    EXPECT_EQ(req.envelope().events(0).items(0), "{}");
  }
}

TEST(JSONMarshalTest, GivesTheWritersError) {
  auto bad = JSONMarshal({}, [](utils::JSONStream& s) { s.SetError(vesk::utils::Error::New("boom")); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

TEST(UnmarshalJSONTest, GivesTheReadersError) {
  vesk::OutputRequest req;
  EXPECT_TRUE(UnmarshalJSON("{\"envelope\": 3}", &req));
  EXPECT_TRUE(UnmarshalJSON("{\"nosuchkey\": 1}", &req));
  EXPECT_TRUE(UnmarshalJSON("", &req));
}

}  // namespace
}  // namespace vesk::client
