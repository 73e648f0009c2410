/*
 * Tests the configuration store by feeding it flags, environment variables and YAML text, then
 * comparing what its getters, checks and error texts give back. Most tests are tables whose rows
 * each build a fresh store, so no value carries over from one row to the next. Flags go through a
 * CLI11 parser whose options are bound before it parses, and the environment is replaced by a map,
 * which keeps the results independent of the machine. Later tests cover the file search, type
 * checks, the variable names of several programs and the report of unknown keys. Those that touch
 * the disk write their own temporary files.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <fstream>
#include <map>

#include "config/command.h"

namespace vesk::config {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function owns the map, so the caller's copy may go away. A name mapped to "" comes
// back as an empty text rather than as none, which leaves it to the store to treat an empty
// variable as unset.
Config::EnvLookup FromMap(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A veskd-like store: prefix "veskd", dots and dashes kept, a flag bound to
// "database.dsn" and one to "nats.port", a registered default for the port.
struct Store {
  // The options belong to app and are read through cfg's bindings after parsing, so app has to
  // live as long as cfg is queried. Declared first, it is destroyed last.
  CLI::App app;
  Config cfg;
  Store(const std::vector<std::string>& args, Env env, const std::string& yaml) {
    cfg.SetEnvPrefix("veskd");
    cfg.AutomaticEnv();
    cfg.SetEnvLookup(FromMap(std::move(env)));
    // Binding comes before app.parse below, yet the tests see the parsed values: a binding looks
    // at its option when a key is read, not when it is bound.
    cfg.BindFlag("database.dsn", FlagOf(app.add_option("-d,--database-dsn")));
    // The port has two competing defaults, 4222 from the flag and 4000 registered below. Rows that
    // give no port expect 4000, which proves that the registered one ranks higher.
    cfg.BindFlag("nats.port", FlagOf(app.add_option("--nats-port")->default_str("4222")));
    cfg.BindFlag("debug", FlagOf(app.add_flag("--debug")));
    cfg.SetDefault("nats.port", Value::Int(4000));
    // CLI11's vector overload of parse takes arguments from the back, so they must be passed in
    // reverse: {"--nats-port", "3333"} becomes {"3333", "--nats-port"}. It also changes the
    // vector, hence the copy.
    std::vector<std::string> rev(args.rbegin(), args.rend());
    app.parse(rev);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the enclosing function in
    // a way that does not compile in a constructor.
    EXPECT_TRUE(cfg.ReadConfig(yaml).ok());
  }
};

// The rows add one stronger source at a time for the same two keys, so a wrong rank shows up as a
// value from the wrong source. With 1111 in the file, 2222 in the environment and 3333 on the
// command line, the port must read 3333.
TEST(Config, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string yaml;
    std::string want_dsn;
    int64_t want_port;
  } cases[] = {
      {"defaults only", {}, {}, "", "", 4000},
      {"file", {}, {}, "database:\n  dsn: file-dsn\nnats:\n  port: 1111\n", "file-dsn", 1111},
      {"flat dotted key in the file", {}, {}, "database.dsn: flat\n", "flat", 4000},
      {"environment over file",
       {},
       {{"VESKD_DATABASE.DSN", "env-dsn"}, {"VESKD_NATS.PORT", "2222"}},
       "database:\n  dsn: file-dsn\nnats:\n  port: 1111\n",
       "env-dsn",
       2222},
      {"flag over environment",
       {"--database-dsn", "flag-dsn", "--nats-port", "3333"},
       {{"VESKD_DATABASE.DSN", "env-dsn"}, {"VESKD_NATS.PORT", "2222"}},
       "database:\n  dsn: file-dsn\nnats:\n  port: 1111\n",
       "flag-dsn",
       3333},
      {"short flag", {"-d", "short"}, {}, "database:\n  dsn: file-dsn\n", "short", 4000},
      {"empty variable counts as unset", {}, {{"VESKD_DATABASE.DSN", ""}}, "database:\n  dsn: file-dsn\n", "file-dsn",
       4000},
      {"underscore spelling is not read", {}, {{"VESKD_DATABASE_DSN", "nope"}}, "", "", 4000},
      {"keys match without regard to case", {}, {}, "Database:\n  DSN: upper\nNATS:\n  Port: 5\n", "upper", 5},
  };
  for (const auto& c : cases) {
    Store s(c.args, c.env, c.yaml);
    EXPECT_EQ(s.cfg.GetString("database.dsn"), c.want_dsn) << c.name;
    EXPECT_EQ(s.cfg.GetInt("nats.port"), c.want_port) << c.name;
    // Repeats the lookup in mixed case, so the key passed by a caller is folded as well as the
    // keys found in the file.
    EXPECT_EQ(s.cfg.GetInt("NATS.Port"), c.want_port) << c.name;
  }
}

TEST(Config, FlagDefaultCountsLast) {
  CLI::App app;
  Config cfg;
  // An empty map shuts out the real environment, so a variable set on the machine cannot supply a
  // value.
  cfg.SetEnvLookup(FromMap({}));
  cfg.BindFlag("tls.timeout", FlagOf(app.add_option("--tls-timeout")->default_str("4")));
  cfg.BindFlag("debug", FlagOf(app.add_flag("--debug")));
  app.parse(std::vector<std::string>{});
  EXPECT_EQ(cfg.GetFloat64("tls.timeout"), 4.0);
  // The getter has just returned 4.0 from the flag's default, yet IsSet is false: code that must
  // know whether somebody chose a value cannot infer it from a non-zero result.
  EXPECT_FALSE(cfg.IsSet("tls.timeout"));
  EXPECT_FALSE(cfg.GetBool("debug"));
  // Reading the file after the first lookups changes later results, from 4.0 to 0.5, so values are
  // resolved at each call and not fixed by an earlier one.
  ASSERT_TRUE(cfg.ReadConfig("tls:\n  timeout: 0.5\ndebug: true\n").ok());
  EXPECT_EQ(cfg.GetFloat64("tls.timeout"), 0.5);
  EXPECT_TRUE(cfg.IsSet("tls.timeout"));
  EXPECT_TRUE(cfg.GetBool("debug"));
}

TEST(Config, SwitchGivenOnTheCommandLine) {
  CLI::App app;
  Config cfg;
  cfg.SetEnvPrefix("veskd");
  cfg.AutomaticEnv();
  // The variable says false on purpose: a true result can then come only from the switch on the
  // command line.
  cfg.SetEnvLookup(FromMap({{"VESKD_DEBUG", "false"}}));
  cfg.BindFlag("debug", FlagOf(app.add_flag("--debug")));
  app.parse(std::vector<std::string>{"--debug"});
  EXPECT_TRUE(cfg.GetBool("debug"));
}

TEST(Config, ExplicitValueWinsOverEverything) {
  Store s({"--database-dsn", "flag-dsn"}, {{"VESKD_DATABASE.DSN", "env"}}, "database:\n  dsn: file\n");
  // Called last, after the flag, the variable and the file have each supplied a different text, so
  // the result names the source that won.
  s.cfg.Set("database.dsn", "set");
  EXPECT_EQ(s.cfg.GetString("database.dsn"), "set");
}

TEST(Config, ReplacerForUnderscoreSpellings) {
  Config cfg;
  cfg.SetEnvPrefix("VESK_HTTP");
  cfg.SetEnvKeyReplacer({{".", "_"}, {"-", "_"}});
  cfg.AutomaticEnv();
  // The replacements turn "http.port" into "http_port", which is upper-cased and joined to the
  // prefix with "_". The name is computed before the lookup map is installed, so no variable needs
  // to exist.
  EXPECT_EQ(cfg.EnvName("http.port"), "VESK_HTTP_HTTP_PORT");
  EXPECT_EQ(cfg.EnvName("tls.private-key"), "VESK_HTTP_TLS_PRIVATE_KEY");
  cfg.SetEnvLookup(FromMap({{"VESK_HTTP_HTTP_PORT", "9000"}}));
  EXPECT_EQ(cfg.GetInt("http.port"), 9000);

  // A second store without replacements or AutomaticEnv: EnvName still works, upper-casing the
  // letters and leaving "-" and "." in place.
  Config plain;
  plain.SetEnvPrefix("VESKCTL");
  EXPECT_EQ(plain.EnvName("nats-url"), "VESKCTL_NATS-URL");
  EXPECT_EQ(plain.EnvName("logging.debug"), "VESKCTL_LOGGING.DEBUG");
}

TEST(Config, TypedValues) {
  Config cfg;
  ASSERT_TRUE(cfg.ReadConfig("a: 15s\nb: 1500\nc: [x, y]\nd: one two\ne: notanumber\nf: yes\n"
                             "actors:\n  MyActor:\n    Name: n\n    service:\n      settings:\n        Key: v\n")
                  .ok());
  EXPECT_EQ(cfg.GetDuration("a"), std::chrono::seconds(15));
  // The text has no unit, so 1500 means 1500 nanoseconds, not seconds or milliseconds.
  EXPECT_EQ(cfg.GetDuration("b"), std::chrono::nanoseconds(1500));
  EXPECT_EQ(cfg.GetStringSlice("c"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cfg.GetStringSlice("d"), (std::vector<std::string>{"one", "two"}));
  // The same bad text goes through both kinds of getter: the lenient one gives 0,
  // indistinguishable from a real zero, while the E variant reports the failure.
  EXPECT_EQ(cfg.GetInt("e"), 0);
  EXPECT_FALSE(cfg.GetIntE("e").ok());
  EXPECT_TRUE(cfg.GetBool("f"));
  EXPECT_EQ(cfg.GetString("missing"), "");
  // Nested keys arrive in lower case; a sub-store reads below a key.
  std::vector<std::string> keys = cfg.AllKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "actors.myactor.service.settings.key"), keys.end());
  Config sub = cfg.Sub("actors.myactor");
  EXPECT_EQ(sub.GetString("name"), "n");
  // A key that names a section gives the whole map, not just single values. The map's own keys are
  // in lower case too, which is why Find("key") below matches the file's "Key".
  auto settings = sub.Get("service.settings");
  ASSERT_TRUE(settings && settings->IsMap());
  EXPECT_EQ(settings->Find("key")->scalar, "v");
}

// Settings are typed by the YAML core rules, so a quoted "1" must stay a
// text while a plain 1 is an integer; the store keeps which was which.
TEST(Config, FileScalarsRememberQuoting) {
  Config cfg;
  // Covers each way a scalar can be marked as text: single quotes, double quotes, an explicit tag
  // and a literal block. The block keeps its final line break, so its text is "x" plus a newline.
  ASSERT_TRUE(cfg.ReadConfig("s:\n  plain: 1\n  single: '1'\n  double: \"true\"\n  tagged: !!str 2\n"
                             "  block: |\n    x\n  list: [a, 'b']\n")
                  .ok());
  auto s = cfg.Get("s");
  ASSERT_TRUE(s && s->IsMap());
  struct Case {
    const char* key;
    std::string text;
    bool quoted;
  };
  for (const Case& c : std::vector<Case>{{"plain", "1", false},
                                         {"single", "1", true},
                                         {"double", "true", true},
                                         {"tagged", "2", true},
                                         {"block", "x\n", true}}) {
    const Value* v = s->Find(c.key);
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->scalar, c.text) << c.key;
    EXPECT_EQ(v->quoted, c.quoted) << c.key;
  }
  const Value* list = s->Find("list");
  // Checks kind and size before the indexing below. The two items show that quoting is recorded
  // per list item, not for the list as a whole.
  ASSERT_TRUE(list && list->IsList() && list->list.size() == 2);
  EXPECT_FALSE(list->list[0].quoted);
  EXPECT_TRUE(list->list[1].quoted);
}

TEST(Config, FileSearchAndErrors) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/vesk-config-test.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string first = dir + "/first", second = dir + "/second";
  ::mkdir(first.c_str(), 0700);
  ::mkdir(second.c_str(), 0700);

  Config none;
  none.SetConfigName("veskd");
  none.AddConfigPath(first);
  none.AddConfigPath(second);
  utils::Error err = none.ReadInConfig();
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<ConfigFileNotFoundError>(), nullptr);
  EXPECT_EQ(err.message(), "Config File \"veskd\" Not Found in \"[" + first + " " + second + "]\"");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ReadInConfig opens it.
  std::ofstream(second + "/veskd.yaml") << "nats:\n  host: second\n";
  // The first directory gets the ".yml" spelling and the second ".yaml". Finding the first one
  // shows that directory order outranks extension order: both extensions are tried in a directory
  // before moving on.
  std::ofstream(first + "/veskd.yml") << "nats:\n  host: first\n";
  Config found;
  found.SetConfigName("veskd");
  found.AddConfigPath(first);
  found.AddConfigPath(second);
  ASSERT_TRUE(found.ReadInConfig().ok());
  EXPECT_EQ(found.ConfigFileUsed(), first + "/veskd.yml");
  EXPECT_EQ(found.GetString("nats.host"), "first");

  // A named file wins over the search, and a missing one is an error.
  Config named;
  // The search settings below would find first/veskd.yml. The read must still fail, so a missing
  // named file does not fall back to the search.
  named.SetConfigFile(dir + "/missing.yaml");
  named.SetConfigName("veskd");
  named.AddConfigPath(first);
  err = named.ReadInConfig();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrConfigFileNotExist));
  EXPECT_TRUE(named.ConfigFileUsed().empty());

  std::ofstream(dir + "/bad.yaml") << "a: [unclosed\n";
  Config bad;
  bad.SetConfigFile(dir + "/bad.yaml");
  err = bad.ReadInConfig();
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a prefix test. The parser's own
  // wording after the prefix stays free to change.
  EXPECT_EQ(err.message().rfind("While parsing config: ", 0), 0u);
  // This is valid YAML, but its root is a list, which has no keys to merge. It must be refused
  // just like text that does not parse.
  std::ofstream(dir + "/list.yaml") << "- a\n- b\n";
  bad.SetConfigFile(dir + "/list.yaml");
  EXPECT_TRUE(bad.ReadInConfig());

  // "$HOME" in a search directory is the home directory.
  Config home;
  const char* old_home = std::getenv("HOME");
  // Copied before setenv runs, since changing the variable may invalidate the text getenv
  // returned. Afterwards old_home serves only to tell a HOME that was unset from one that was set.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", first.c_str(), 1);
  home.AddConfigPath("$HOME/");
  EXPECT_EQ(home.ConfigPaths().front(), first + "/");
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  std::system(("rm -rf " + dir).c_str());
}

// Values of the wrong type: on the command line the parser refuses them;
// from the file or the environment CheckTypes names the key (and where the
// value came from) instead of the getters' silent zero.
TEST(Config, ValuesOfTheWrongType) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string yaml;
    // When true, the row ends after parsing, so its error text is not looked at.
    bool parse_fails;
    std::string error;  // of CheckTypes; empty: none
  } cases[] = {
      {{"--delay", "abc"}, {}, "", true, ""},
      {{"--delay", "2m"}, {}, "", false, ""},
      {{"--port", "abc"}, {}, "", true, ""},
      {{"--port", "12"}, {}, "nats:\n  port: abc\n", false, ""},  // the flag wins
      {{"--nats=flase"}, {}, "", true, ""},
      {{}, {}, "nats:\n  port: abc\n", false, "nats.port: invalid integer \"abc\" (from the configuration file)"},
      {{}, {}, "serve:\n  nats: flase\n", false, "serve.nats: invalid boolean \"flase\" (from the configuration file)"},
      {{}, {}, "tls:\n  timeout: soon\n", false, "tls.timeout: invalid number \"soon\" (from the configuration file)"},
      {{}, {}, "metrics:\n  delay-hint: abc\n", false, "metrics.delay-hint: "},
      {{}, {{"VESKD_NATS.PORT", "x1"}}, "", false,
       "nats.port: invalid integer \"x1\" (from the environment variable VESKD_NATS.PORT)"},
      {{}, {}, "nats:\n  port: [1, 2]\n", false, "nats.port: not a single value"},
      {{}, {}, "nats:\n  port: 4222\nserve:\n  nats: off\nmetrics:\n  delay-hint: 15s\n", false, ""},
      {{}, {}, "nats:\n  port:\n", false, ""},  // empty: the default
  };
  for (const auto& c : cases) {
    CLI::App app;
    Config cfg;
    cfg.SetEnvPrefix("veskd");
    cfg.AutomaticEnv();
    cfg.SetEnvLookup(FromMap(c.env));
    // CLI11 writes converted values into these variables, and their types make it refuse "abc" for
    // the port. The delay is a plain string that would take any text, so its refusal of "abc" has
    // to come from the Duration type given to BindTyped.
    int port = 4222;
    bool nats = true;
    double timeout = 4;
    std::string delay = "15s";
    BindTyped(cfg, "nats.port", app.add_option("--port", port), Type::Int);
    BindTyped(cfg, "serve.nats", app.add_flag("--nats", nats), Type::Bool);
    BindTyped(cfg, "tls.timeout", app.add_option("--timeout", timeout), Type::Float);
    // capture_default_str records the variable's text at this moment, so delay must already hold
    // "15s".
    BindTyped(cfg, "metrics.delay-hint", app.add_option("--delay", delay)->capture_default_str(), Type::Duration);
    std::vector<std::string> rev(c.args.rbegin(), c.args.rend());
    bool failed = false;
    try {
      app.parse(rev);
    } catch (const CLI::ParseError&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.parse_fails) << c.args.size() << " " << c.yaml;
    if (failed) continue;
    ASSERT_TRUE(cfg.ReadConfig(c.yaml).ok()) << c.yaml;
    // Judges only the value that wins. With "--port 12" and "port: abc" in the file, the result is
    // no error, because the file's text is never used.
    utils::Error err = cfg.CheckTypes();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err) << c.yaml;
      // Compares only the start of the message, so a row may stop at "metrics.delay-hint: " and
      // leave the conversion error's wording open.
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    }
  }
}

}  // namespace
}  // namespace vesk::config

#include "config/programs.h"

namespace vesk::config {
namespace {

// Pins the names users must set, since a change to a program's rules would silently stop its
// variables from being read. Among these rows only the kVeskHTTPRules ones turn "." and "-" into
// "_"; kVeskFullenvRules has an underscore in its prefix but keeps the dot of "pg.dsn".
TEST(ProgramRules, VariableNamesOfEachProgram) {
  struct Case {
    const ProgramRules* rules;
    const char* key;
    const char* want;
  } cases[] = {
      {&kVeskdRules, "database.dsn", "VESKD_DATABASE.DSN"},
      {&kVeskdRules, "debug-sql-queries", "VESKD_DEBUG-SQL-QUERIES"},
      {&kVeskClientRules, "tls.timeout", "VESKC_TLS.TIMEOUT"},
      {&kVeskctlRules, "nats-url", "VESKCTL_NATS-URL"},
      {&kVeskHTTPRules, "http.port", "VESK_HTTP_HTTP_PORT"},
      {&kVeskHTTPRules, "tls.private-key", "VESK_HTTP_TLS_PRIVATE_KEY"},
      {&kVeskFullenvRules, "pg.dsn", "VESK_FULLENV_PG.DSN"},
  };
  for (const auto& c : cases) {
    Config cfg;
    ApplyRules(cfg, *c.rules, "");
    EXPECT_EQ(cfg.EnvName(c.key), c.want);
  }
}

}  // namespace
}  // namespace vesk::config

namespace vesk::config {
namespace {

TEST(Config, CheckKeysNamesTheFirstUnknownKeyAndItsLine) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // empty: accepted
  } cases[] = {
      {"bound, defaulted and declared keys", "database:\n  dsn: x\nnats.port: 1\ndebug: true\nhostname: h\n", ""},
      {"an empty section", "database:\ntls: {}\n", ""},
      {"a typo of a section", "nats:\n  port: 1\ndatabse:\n  dsn: x\n",
       "unknown key \"databse\" in the configuration file, line 3 (did you mean \"database\"?)"},
      {"a typo below a section", "database:\n  dns: x\n",
       "unknown key \"database.dns\" in the configuration file, line 2 (did you mean \"database.dsn\"?)"},
      {"a typo in a flat dotted key", "nats.prot: 1\n",
       "unknown key \"nats.prot\" in the configuration file, line 1 (did you mean \"nats.port\"?)"},
      {"a map where a value is expected", "debug:\n  on: true\n",
       "unknown key \"debug.on\" in the configuration file, line 2"},
      {"a scalar where a section is expected", "database: x\n",
       "\"database\" in the configuration file, line 1 holds a value where keys are expected, such as "
       "\"database.dsn\""},
      {"no near key", "zzzzzzzzzz: 1\n", "unknown key \"zzzzzzzzzz\" in the configuration file, line 1"},
      {"any part and anything below", "actors:\n  a:\n    service:\n      type: t\n      settings:\n        x: {y: 1}\n", ""},
      {"a typo below any part", "actors:\n  a:\n    kind: EMITTER\n    servce:\n      type: demo.relay\n",
       "unknown key \"actors.a.servce\" in the configuration file, line 4 (did you mean \"actors.a.service\"?)"},
      {"keys are matched without regard to case", "Database:\n  DSN: x\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s({}, {}, c.yaml);
    // These add to the keys the Store has already bound or defaulted. The final ">" spans several
    // levels, so "actors.a.service.settings.x.y" passes, while "*" stands for the single part "a".
    s.cfg.AllowKeys({"hostname", "tls.rootca", "actors.*.kind", "actors.*.service.type", "actors.*.service.settings.>"});
    // An accepted file gives an empty error whose message is "", so one comparison serves both
    // outcomes. The full text is compared, including the suggestion or its absence.
    EXPECT_EQ(s.cfg.CheckKeys().message(), c.want);
  }
}

TEST(Config, CheckKeysNamesTheFileRead) {
  std::string path = ::testing::TempDir() + "/check-keys.yaml";
  {
    std::ofstream(path) << "# comment\ndatabase:\n  dsn: x\nservce: 1\n";
  }
  Config cfg;
  // A null flag is enough here, because being bound makes the key known whether or not a flag can
  // supply a value.
  cfg.BindFlag("database.dsn", nullptr);
  // Makes "service" a known key one letter away from "servce", so it is the suggestion expected
  // below.
  cfg.SetDefault("service", Value("x"));
  cfg.SetConfigFile(path);
  ASSERT_TRUE(cfg.ReadInConfig().ok());
  // Unlike text passed to ReadConfig, a file read from disk has its path in the message.
  EXPECT_EQ(cfg.CheckKeys().message(),
            "unknown key \"servce\" in the configuration file " + path + ", line 4 (did you mean \"service\"?)");
}

}  // namespace
}  // namespace vesk::config
