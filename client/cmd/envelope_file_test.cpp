// Envelope files of emit and request: IDs given or made, how items become
// chunks, and the JSON written back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "client/cmd/cmd.h"
#include "client/envelope/message.h"

namespace vesk::client::cmd {
namespace {

class EnvelopeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-envelope-file.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/in.json";
    std::ofstream(path) << text;
    return path;
  }
  static std::vector<envelope::MessagePtr> Messages(const envelope::EnvelopePtr& env) {
    std::vector<envelope::MessagePtr> out;
    EXPECT_FALSE(envelope::ForEachMessage(*env, [&](const envelope::MessagePtr& m) {
      out.push_back(m);
      return vesk::utils::Error();
    }));
    return out;
  }
  static std::vector<std::string> Chunks(const envelope::MessagePtr& m) {
    std::vector<std::string> out;
    EXPECT_FALSE(envelope::ForEachChunkString(*m, [&](std::string s) {
      out.push_back(std::move(s));
      return vesk::utils::Error();
    }));
    return out;
  }
  std::string dir_;
};

TEST_F(EnvelopeFileTest, IDsGivenAreKeptMissingOrNilOnesAreMade) {
  const std::string given = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  auto env = loadEnvelope(Write(R"({"id":")" + given + R"(","events":[)"
                                R"({"id":")" + given + R"(","type":"a","encoding":"text","items":["x"]},)"
                                R"({"id":")" + nil + R"(","type":"b","encoding":"text","items":["y"]},)"
                                R"({"type":"c","encoding":"json","items":[{"k":1}]}]})"));
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ((*env)->ID().String(), given);
  auto msgs = Messages(*env);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]->ID().String(), given);
  EXPECT_FALSE(msgs[1]->ID().IsZero());
  EXPECT_FALSE(msgs[2]->ID().IsZero());
  EXPECT_NE(msgs[1]->ID(), msgs[2]->ID());
  EXPECT_EQ(msgs[2]->MsgType(), "c");
  EXPECT_EQ(Chunks(msgs[2]), std::vector<std::string>{R"({"k":1})"});

  for (const char* id : {R"("id":"00000000-0000-0000-0000-000000000000",)", ""}) {
    auto made = loadEnvelope(Write(std::string("{") + id + R"("events":[{"type":"a","items":[]}]})"));
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_FALSE((*made)->ID().IsZero()) << id;
  }
}

TEST_F(EnvelopeFileTest, ItemsBecomeChunks) {
  const std::string big(600000, 'z');
  auto env = loadEnvelope(Write(R"({"events":[)"
                                R"({"type":"two","encoding":"text","items":["a","b"]},)"
                                R"({"type":"big","encoding":"text","items":[")" + big + R"("]},)"
                                R"({"type":"none","encoding":"text","items":[]}]})"));
  ASSERT_TRUE(env.ok()) << env.error().message();
  auto msgs = Messages(*env);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(Chunks(msgs[0]), (std::vector<std::string>{"a", "b"}));
  auto bigChunks = Chunks(msgs[1]);
  EXPECT_GT(bigChunks.size(), 1u);
  std::string joined;
  for (const auto& c : bigChunks) joined += c;
  EXPECT_EQ(joined, big);
  EXPECT_TRUE(Chunks(msgs[2]).empty());
}

TEST_F(EnvelopeFileTest, UnreadableInputs) {
  EXPECT_FALSE(loadEnvelope(Write("not json")).ok());
  EXPECT_FALSE(loadEnvelope(dir_ + "/missing.json").ok());
  EXPECT_FALSE(loadEnvelope(Write(R"({"events":[{"type":"a","encoding":"sanskrit","items":["x"]}]})")).ok());
}

TEST_F(EnvelopeFileTest, SavedIndentedOrOnOneLine) {
  const std::string in = R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","events":[{"type":"t","encoding":"text","items":["Hello hi"]}]})";
  for (bool indent : {true, false}) {
    auto env = loadEnvelope(Write(in));
    ASSERT_TRUE(env.ok()) << env.error().message();
    const std::string out = dir_ + "/out.json";
    ASSERT_FALSE(saveEnvelope(vesk::utils::Context::Background(), *env, out, indent));
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find(R"("items")"), std::string::npos) << text;
    EXPECT_NE(text.find("Hello hi"), std::string::npos) << text;
    if (indent) {
      EXPECT_NE(text.find("{\n  \"id\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\""), std::string::npos) << text;
    } else {
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    // Read back, it is the same envelope.
    auto again = loadEnvelope(out);
    ASSERT_TRUE(again.ok()) << again.error().message() << text;
    EXPECT_EQ((*again)->ID().String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  }
  vesk::utils::Error err =
      saveEnvelope(vesk::utils::Context::Background(), *loadEnvelope(Write(in)), dir_ + "/no/such/dir.json", false);
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("no/such/dir.json"), std::string::npos) << err.message();
}

// The mistakes of a hand-written envelope file, in the file's own words.
TEST_F(EnvelopeFileTest, MistakesAreNamed) {
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"empty", "", "the envelope input is empty"},
      {"blank", " \n\t\n", "the envelope input is empty"},
      {"not JSON", "not json\n", "the envelope input is not JSON (parse error at line 1, column 2"},
      {"not an object", "[1]", "the envelope input is not a JSON object"},
      {"unknown key", R"({"evnts":[]})", "unknown key \"evnts\" in the envelope: it knows \"id\" and \"events\""},
      {"no events", R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", "the envelope has no events"},
      {"empty events", R"({"events":[]})", "the envelope has no events"},
      {"events not a list", R"({"events":{"type":"t"}})", "\"events\" of the envelope is not a list"},
      {"unknown event key", R"({"events":[{"type":"t","itmes":["x"]}]})",
       "unknown key \"itmes\" in event 1 of the envelope"},
      {"event without a type", R"({"events":[{"type":"t"},{"items":[]}]})", "event 2 of the envelope has no \"type\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = loadEnvelope(Write(c.text));
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().message().rfind(c.want, 0), 0u) << env.error().message();
    // Each says what a file must hold.
    EXPECT_NE(env.error().message().find(R"({"events": [{"type": "t")"), std::string::npos) << env.error().message();
  }
}

}  // namespace
}  // namespace vesk::client::cmd
