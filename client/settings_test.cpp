/*
 * Checks what each typed accessor of Settings accepts, refuses and reports. Most tests pass a
 * snippet through FromYAML, so the scalar types come from the configuration reader and are tested
 * together with the accessors; the last test builds its values directly, for kinds that a file
 * does not give. The tests cover conversions, error texts and kinds, defaults, and the Must forms
 * that throw. Each test builds its own Settings, so none depends on another.
 */
#include "client/settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::client {
namespace {

using vesk::utils::Error;

// Settings as a configuration file gives them (the service.settings map).
Settings FromYAML(const std::string& yaml) {
  // The snippet becomes the map under "s", so its lines must be indented: "  n: 5" reads as s.n =
  // 5, while an unindented "n: 5" would be a sibling of s and not be found.
  config::Config cfg;
  Error err = cfg.ReadConfig("s:\n" + yaml);
  EXPECT_FALSE(err) << err.message();
  auto v = cfg.Get("s");
  EXPECT_TRUE(v.has_value());
  // The checks above only record a failure, since ASSERT macros cannot be used in a function that
  // returns a value. The fallback avoids reading an empty optional and gives empty settings.
  return Settings::FromConfig(v ? *v : config::Value());
}

// One file read through every kind: the stored YAML type decides what each
// accessor accepts.
TEST(Settings, ConversionTable) {
  // Quoting decides the stored type: "1" in quotes is a text and a bare 1 an integer. A bare yes
  // is also a text under the core rules, while FALSE is a bool and ~ is null.
  Settings s = FromYAML(R"(
  t_upper: "TRUE"
  t_letter: "T"
  t_one: "1"
  f_mixed: "False"
  f_letter: "F"
  f_zero: "0"
  b_true: true
  b_false: FALSE
  yes: "yes"
  plain_yes: yes
  i_one: 1
  i_zero: 0
  i_two: 2
  i_neg: -42
  i_hex: 0x1f
  i_text: "-17"
  i_plus: "+8"
  f_num: 2.5
  f_exp: 1e3
  f_text: "0.25"
  f_bad: "1.5x"
  x_text: "x"
  s_text: hello
  s_quoted_num: "12"
  s_null: ~
  tags: [a, b, c]
  tags_mixed: [a, 5, c]
  tags_after_bad: [a, 5, true]
  one_tag: a
  empty_list: []
  nested: {k: v}
)");

  // The want field is compared only in rows where ok is true.
  struct BoolCase {
    const char* key;
    bool ok;
    bool want;
  };
  // Among the integers here only 0 and 1 stand for a bool, so 2 is refused. The word yes is
  // refused quoted or bare, because both are stored as the same text.
  for (const BoolCase& c : std::vector<BoolCase>{{"t_upper", true, true},    {"t_letter", true, true},
                                                 {"t_one", true, true},      {"f_mixed", true, false},
                                                 {"f_letter", true, false},  {"f_zero", true, false},
                                                 {"b_true", true, true},     {"b_false", true, false},
                                                 {"i_one", true, true},      {"i_zero", true, false},
                                                 {"i_two", false, false},    {"yes", false, false},
                                                 {"plain_yes", false, false}, {"f_num", false, false},
                                                 {"s_null", false, false},   {"tags", false, false}}) {
    auto r = s.Bool(c.key);
    EXPECT_EQ(r.ok(), c.ok) << c.key << ": " << r.error().message();
    // EXPECT_EQ does not stop the test, so a result that failed unexpectedly must be kept from
    // being dereferenced here.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.key;
    }
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrInvalidType)) << c.key;
    }
  }

  struct IntCase {
    const char* key;
    bool ok;
    int64_t want;
  };
  // Texts are parsed with their sign, and 0x1f gives 1 * 16 + 15 = 31. The value 1e3 is refused
  // although it is whole, because its stored type is a float. A bool does not become an integer,
  // although the integer 1 does become a bool.
  for (const IntCase& c : std::vector<IntCase>{{"i_one", true, 1},
                                               {"i_neg", true, -42},
                                               {"i_hex", true, 31},
                                               {"i_text", true, -17},
                                               {"i_plus", true, 8},
                                               {"s_quoted_num", true, 12},
                                               {"f_num", false, 0},  // a float is no integer
                                               {"f_exp", false, 0},
                                               {"f_text", false, 0},
                                               {"x_text", false, 0},
                                               {"b_true", false, 0}}) {
    auto r = s.Int(c.key);
    EXPECT_EQ(r.ok(), c.ok) << c.key << ": " << r.error().message();
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.key;
    }
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrInvalidType)) << c.key;
    }
  }

  struct FloatCase {
    const char* key;
    bool ok;
    double want;
  };
  // Float takes integers and numeric texts as well as floats. A text must be a number to its end:
  // "1.5x" fails rather than giving 1.5.
  for (const FloatCase& c : std::vector<FloatCase>{{"f_num", true, 2.5},
                                                   {"f_exp", true, 1000},
                                                   {"i_neg", true, -42},  // integers convert
                                                   {"f_text", true, 0.25},
                                                   {"i_text", true, -17},
                                                   {"f_bad", false, 0},
                                                   {"b_true", false, 0},
                                                   {"tags", false, 0}}) {
    auto r = s.Float(c.key);
    EXPECT_EQ(r.ok(), c.ok) << c.key << ": " << r.error().message();
    if (c.ok && r.ok()) {
      EXPECT_DOUBLE_EQ(*r, c.want) << c.key;
    }
  }

  // A quoted number stays a text; a plain word is a text too.
  EXPECT_EQ(*s.String("s_quoted_num"), "12");
  EXPECT_EQ(*s.String("plain_yes"), "yes");
  EXPECT_EQ(*s.String("s_text"), "hello");
  // String has no loose forms: a number, a bool or null is an error and is not turned into its
  // text.
  for (const char* k : {"i_one", "b_true", "f_num", "s_null", "tags", "nested"}) {
    EXPECT_TRUE(s.String(k).error().Is(ErrInvalidType)) << k;
  }

  EXPECT_EQ(*s.StringSlice("tags"), (std::vector<std::string>{"a", "b", "c"}));
  // An empty list is a present, valid value, so the result is a success holding no elements, not a
  // missing key.
  EXPECT_TRUE(s.StringSlice("empty_list")->empty());
}

TEST(Settings, ErrorTexts) {
  Settings s = FromYAML("  k: yes\n  n: 5\n  x: x\n  tags: [a, 5, true]\n  one: a\n");

  Error err = s.Bool("k").error();
  // The message names the type that was found, not the one the user may have meant: the bare yes
  // is reported as a string.
  EXPECT_EQ(err.message(), "invalid type/value for key 'k'. Expected a bool, got a string: yes");
  // This one is an ASSERT because the lines below read through the pointer.
  ASSERT_NE(err.As<InvalidTypeError>(), nullptr);
  EXPECT_EQ(err.As<InvalidTypeError>()->Key, "k");
  EXPECT_EQ(err.As<InvalidTypeError>()->ExpectedType, "bool");
  EXPECT_TRUE(err.Is(ErrInvalidType));
  EXPECT_TRUE(err.Is(ErrSettings));
  EXPECT_FALSE(err.Is(ErrNoSuchKey));

  EXPECT_EQ(s.Bool("n").error().message(), "invalid type/value for key 'n'. Expected a bool, got a int64: 5");

  // The bad element's index follows the key; later elements are not looked at.
  err = s.StringSlice("tags").error();
  // The key is "tags" followed by the zero-based index 1, and the expected type is that of one
  // element. The true at index 2 would be bad too, but the first bad element decides the error.
  EXPECT_EQ(err.message(), "invalid type/value for key 'tags1'. Expected a string, got a int64: 5");
  EXPECT_EQ(err.As<InvalidTypeError>()->Key, "tags1");
  EXPECT_TRUE(err.Is(ErrSettings));

  // A single text is not widened to a list of one. The expected type is in brackets here, which
  // tells a value that is no list from a bad element.
  EXPECT_EQ(s.StringSlice("one").error().message(),
            "invalid type/value for key 'one'. Expected a [string], got a string: a");

  err = s.Int("missing").error();
  // A missing key has a message of its own and is not an invalid type, so a caller can tell the
  // two apart while both still test as ErrSettings.
  EXPECT_EQ(err.message(), "settings error: no such key: missing");
  EXPECT_TRUE(err.Is(ErrNoSuchKey));
  EXPECT_TRUE(err.Is(ErrSettings));
  EXPECT_FALSE(err.Is(ErrInvalidType));
}

TEST(Settings, DefaultsOnlyReplaceMissingKeys) {
  Settings s = FromYAML("  x: x\n  n: 3\n");
  EXPECT_EQ(*s.IntD("missing", 7), 7);
  EXPECT_EQ(*s.IntD("n", 7), 3);
  EXPECT_TRUE(s.IntD("x", 7).error().Is(ErrInvalidType));  // a bad value is never replaced
  EXPECT_EQ(*s.StringD("missing", "d"), "d");
  EXPECT_EQ(*s.BoolD("missing", true), true);
  EXPECT_DOUBLE_EQ(*s.FloatD("missing", 1.5), 1.5);
  EXPECT_EQ(*s.StringSliceD("missing", {"a"}), std::vector<std::string>{"a"});
  // The key n holds an integer, so the default list is not used.
  EXPECT_TRUE(s.StringSliceD("n", {"a"}).error().Is(ErrInvalidType));
}

TEST(Settings, MustFormsRaiseTheError) {
  Settings s = FromYAML("  x: x\n  n: 3\n");
  EXPECT_EQ(s.MustInt("n"), 3);
  EXPECT_EQ(s.MustIntD("missing", 9), 9);
  // The stored "x" wins over the default "d".
  EXPECT_EQ(s.MustStringD("x", "d"), "x");
  try {
    s.MustIntD("x", 9);
    // Reached only if the call returned without throwing. It records the failure and lets the rest
    // of the test run.
    ADD_FAILURE() << "no failure raised";
  } catch (const vesk::utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(ErrInvalidType));
    // The exception carries the error node itself, so its kind and its typed fields can still be
    // read after the throw.
    EXPECT_NE(e.error().As<InvalidTypeError>(), nullptr);
  }
  try {
    s.MustString("missing");
    ADD_FAILURE() << "no failure raised";
  } catch (const vesk::utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(ErrNoSuchKey));
  }
}

// Values built in code, not from a file: 32-bit floats and lists of texts.
TEST(Settings, ValuesBuiltInCode) {
  // 0.5 is exact in both 32 and 64 bits, so widening it adds no rounding error to the comparison
  // below.
  Settings s({{"f32", SettingValue(0.5f)},
              {"strs", SettingValue(std::vector<std::string>{"x", "y"})},
              {"list", SettingValue(SettingValue::List{"a", int64_t{1}})}});
  EXPECT_DOUBLE_EQ(*s.Float("f32"), 0.5);
  EXPECT_EQ(*s.StringSlice("strs"), (std::vector<std::string>{"x", "y"}));
  // A list of mixed values is named []any, while the vector of texts below is named []string.
  EXPECT_EQ(s.String("list").error().message(),
            "invalid type/value for key 'list'. Expected a string, got a []any: [a 1]");
  auto [v, ok] = s.Get("strs");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v.TypeName(), "[]string");
  EXPECT_FALSE(s.Get("nope").second);
}

}  // namespace
}  // namespace vesk::client
