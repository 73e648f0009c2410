/*
 * Checks the JSON to YAML conversion by its exact output, by loading that output with yaml-cpp and
 * comparing texts, and by the error and partial output of failing inputs. Convert runs the stream
 * overload and keeps text and error together. Where chunk borders or failed writes matter, a test
 * passes its own Reader or Writer instead. The nesting limit is tried on a thread with a small
 * stack.
 */
#include "utils/json2yaml.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <sstream>
#include <string>

namespace vesk::utils {
namespace {

struct Converted {
  std::string yaml;
  Error err;
};

Converted Convert(const std::string& json) {
  std::istringstream in(json);
  std::ostringstream out;
  Error err = JSON2YAML(out, in);
  return {out.str(), err};
}

// A list under a key starts in the key's own column, while a mapping under a key is indented.
// Block lines stand two levels deeper than their key: 4 blanks for a top-level key, 6 for a key
// one level down, and an empty line inside the block gets the same blanks.
TEST(JSON2YAML, Layout) {
  struct {
    const char* json;
    const char* yaml;
  } cases[] = {
      {R"({"a":1,"b":"x"})", "a: 1\nb: \"x\"\n"},
      {R"([{"a":1,"b":2}])", "- a: 1\n  b: 2\n"},
      {R"({"a":[1,2],"c":{"d":null}})", "a:\n- 1\n- 2\nc:\n  d: null\n"},
      {R"({"a":"x\ny"})", "a: |-\n    x\n    y\n"},
      {R"({"a":"x\ny\n"})", "a: |+\n    x\n    y\n"},
      {"[]", "[]\n"},
      {"{}", "{}\n"},
      {R"({"a":[]})", "a: []\n"},
      {R"({"a":{}})", "a: {}\n"},
      {R"([[],{}])", "- []\n- {}\n"},
      {R"({"a":"say \"hi\""})", "a: \"say \\\"hi\\\"\"\n"},
      {R"({"a: b":true,"c":false})", "a: b: true\nc: false\n"},
      {R"( {"n" : -1.5e+3 , "m":0} )", "n: -1.5e+3\nm: 0\n"},
      {R"("top")", "\"top\"\n"},
      {"12", "12\n"},
      {"", ""},
      {"  x", ""},
      // A list in a list starts right after the outer "- ".
      {"[[1,2],[3]]", "- - 1\n  - 2\n- - 3\n"},
      {R"([{"a":[1,{"b":[[]]}]}])", "- a:\n  - 1\n  - b:\n    - []\n"},
      {R"({"a":{"b":"x\n\ny"}})", "a:\n  b: |-\n      x\n      \n      y\n"},
      {R"({"a":"\u00e9\ud83d\ude00"})", "a: \"é😀\"\n"},
  };
  for (const auto& c : cases) {
    Converted r = Convert(c.json);
    EXPECT_FALSE(r.err) << c.json << ": " << r.err.message();
    EXPECT_EQ(r.yaml, c.yaml) << c.json;
  }
}

TEST(JSON2YAML, EscapesWhatYAMLWouldReadOtherwise) {
  // There is no line break in the text, so it stays double-quoted and the control characters must
  // become escapes: U+0001 and U+007F as \x01 and \x7F, U+0085 and U+2028 by their YAML names \N
  // and \L.
  Converted r = Convert(R"({"a":"back\\slash\ttab\r\u0001\u007f\u0085\u2028"})");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.yaml, "a: \"back\\\\slash\\ttab\\r\\x01\\x7F\\N\\L\"\n");
}

// The texts that a naive writer corrupts come back unchanged.
TEST(JSON2YAML, TextsReadBackEqual) {
  const std::string texts[] = {
      " lead\\back\tslash",
      "plain",
      "",
      "x\ny",
      "x\ny\n",
      "x\n\n",
      "\n",
      "\n\n",
      "  indented\nsecond",
      "  indented\nsecond\n",
      "\n  after an empty line",
      "tab\tin\nblock \\ and \"quotes\"\n",
      "cr\r\nin a multi-line text",
      "trailing blanks  \n  \n",
      "# not a comment\n- not a list\n",
      "é and \u2028 separator\nnext",
  };
  for (const std::string& t : texts) {
    std::string escaped;
    // The byte must be unsigned: as a negative char, a UTF-8 byte from 0x80 up would pass the test
    // for controls below 0x20.
    for (unsigned char c : t) {
      if (c == '"' || c == '\\') {
        escaped += '\\';
        escaped += static_cast<char>(c);
      } else if (c < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        escaped += b;
      } else {
        escaped += static_cast<char>(c);
      }
    }
    // The same text is placed under a key, in a list, in a nested list, in a list inside two
    // mappings and at the top, because a block's indentation depends on where it stands.
    for (const std::string& json : {"{\"k\":\"" + escaped + "\"}", "[\"" + escaped + "\"]",
                                    "[[\"" + escaped + "\"]]", "{\"o\":{\"k\":[\"" + escaped + "\"]}}",
                                    "\"" + escaped + "\""}) {
      Converted r = Convert(json);
      ASSERT_FALSE(r.err) << json << ": " << r.err.message();
      YAML::Node doc;
      try {
        doc = YAML::Load(r.yaml);
      } catch (const YAML::Exception& e) {
        // An unreadable result is recorded and the loop goes on, so the remaining shapes of this
        // text are still tried.
        ADD_FAILURE() << json << " gave unreadable YAML: " << e.what() << "\n" << r.yaml;
        continue;
      }
      YAML::Node v = doc;
      // The first characters of the JSON tell the shape. At most one of the four tests matches; a
      // bare text starts with a quote, matches none and is read from the document itself.
      if (json[0] == '{' && json[2] == 'k') v = doc["k"];
      if (json[0] == '[' && json[1] == '"') v = doc[0];
      if (json[0] == '[' && json[1] == '[') v = doc[0][0];
      if (json[0] == '{' && json[2] == 'o') v = doc["o"]["k"][0];
      EXPECT_EQ(v.as<std::string>(), t) << json << "\n" << r.yaml;
    }
  }
}

// Output stops at the last complete piece. A key waits for its colon, so {"a" 1} writes nothing;
// the blank after "b:" waits for the value; a list's "- " comes before its item is checked, so
// [01] leaves just the dash and blank.
TEST(JSON2YAML, MalformedInputIsAnErrorAfterWhatWasWritten) {
  struct {
    const char* json;
    const char* written;
  } cases[] = {
      {R"({"a":1,"b":x})", "a: 1\nb:"},
      {R"([1,2)", "- 1\n- 2\n"},
      {R"({"a" 1})", ""},
      {R"({"a":"unterminated)", "a:"},
      {R"([01])", "- "},
      {R"(["\q"])", "- "},
      {R"([tru])", "- "},
  };
  for (const auto& c : cases) {
    Converted r = Convert(c.json);
    EXPECT_TRUE(r.err) << c.json;
    EXPECT_EQ(r.yaml, c.written) << c.json;
    EXPECT_NE(r.err.message().find("invalid JSON at byte"), std::string::npos) << r.err.message();
  }
}

TEST(JSON2YAML, DeepNestingIsRefused) {
  // No bracket is closed, yet the expected error is the depth one, so the limit must strike before
  // the end of input is reached.
  std::string deep(20000, '[');
  Converted r = Convert(deep);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("nesting too deep"), std::string::npos) << r.err.message();
}

// Runs fn on a thread of a 256 KiB stack: the nesting a document may have
// must not depend on the stack of the thread that converts it.
void OnSmallStack(std::function<void()> fn) {
  // std::thread offers no way to set a stack size, hence the pthread calls.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // The thread works through a pointer to the parameter fn, so it must end before this function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JSON2YAML, NestingLimitHoldsOnASmallStack) {
  constexpr size_t kLimit = 10000;  // lists and mappings open at once
  // The limit itself must pass and one more must fail.
  for (size_t depth : {kLimit, kLimit + 1}) {
    const std::string json = std::string(depth, '[') + std::string(depth, ']');
    Converted r;
    OnSmallStack([&] { r = Convert(json); });
    if (depth > kLimit) {
      ASSERT_TRUE(r.err) << depth;
      EXPECT_NE(r.err.message().find("nesting too deep"), std::string::npos) << r.err.message();
      continue;
    }
    ASSERT_FALSE(r.err) << depth << ": " << r.err.message();
    std::string want;
    // The innermost list is empty and prints as "[]", so there is one dash fewer than the depth:
    // depth 3 gives "- - []".
    for (size_t i = 1; i < depth; ++i) want += "- ";
    EXPECT_EQ(r.yaml, want + "[]\n") << depth;
  }
}

// A reader that gives its bytes a few at a time, then an error.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string data, Error end) : data_(std::move(data)), end_(std::move(end)) {}
  IOResult Read(char* buf, size_t size) override {
    // Gives at most three bytes, and no more than the caller's buffer or the remaining data holds.
    size_t n = std::min<size_t>({size, 3, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    // With the data used up, an empty end_ means a plain end of input and a set one a failed read.
    if (n == 0) return {0, end_};
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error end_;
};

class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(Error err) : err_(std::move(err)) {}
  IOResult Write(std::string_view) override {
    ++calls;
    return {0, err_};
  }
  int calls = 0;

 private:
  Error err_;
};

TEST(JSON2YAML, TokensCrossReadBoundaries) {
  std::string json = R"({"key with \u00e9":["a\"b",12345.5e-1,{"x":null}],"z":"line1\nline2"})";
  TrickleReader in(json, {});
  std::ostringstream out;
  OStreamWriter w(out);
  ASSERT_FALSE(JSON2YAML(w, in));
  EXPECT_EQ(out.str(), "key with é:\n- \"a\\\"b\"\n- 12345.5e-1\n- x: null\nz: |-\n    line1\n    line2\n");
}

TEST(JSON2YAML, ReadAndWriteErrors) {
  const Error readErr = Error::New("pipe closed");
  {
    TrickleReader in("[1,2", readErr);
    std::ostringstream out;
    OStreamWriter w(out);
    Error err = JSON2YAML(w, in);
    EXPECT_TRUE(err.Is(readErr)) << err.message();
    // The 2 is written even though the read failed right after it.
    EXPECT_EQ(out.str(), "- 1\n- 2\n");
  }
  {
    const Error writeErr = Error::New("disk full");
    TrickleReader in("[1,2", readErr);
    FailingWriter w(writeErr);
    Error err = JSON2YAML(w, in);
    // Both sides fail here: the write error comes first in the message and can still be found with
    // Is.
    EXPECT_EQ(err.message(), "JSON2YAML: disk full / pipe closed");
    EXPECT_TRUE(err.Is(writeErr));
  }
  {
    const Error writeErr = Error::New("disk full");
    TrickleReader in("[1,2]", {});
    FailingWriter w(writeErr);
    // The input is complete, so the write error comes back as it is, without a prefix, and no
    // second write is tried after the failed one.
    EXPECT_EQ(JSON2YAML(w, in), writeErr);
    EXPECT_EQ(w.calls, 1);
  }
}

}  // namespace
}  // namespace vesk::utils
