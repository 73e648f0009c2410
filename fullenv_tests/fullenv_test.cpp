// The description, the ordered settings' output, the variables, the
// working directory and the programs' lifecycle, without a daemon.
#include "fullenv_tests/fullenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vesk::fullenv {
namespace {

namespace fs = std::filesystem;
using vesk::utils::Error;

// Bad YAML marks the test as failed but still yields an empty map, so the caller never reads the
// value of a failed result.
RawSettings Parse(const std::string& yaml) {
  auto s = ParseRawSettings(yaml);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : RawValue::Map();
}

// Gives an empty text after recording the failure, for the same reason as Parse.
std::string Yaml(const RawValue& v) {
  auto y = MarshalRawValue(v);
  EXPECT_TRUE(y.ok()) << y.error().message();
  return y.ok() ? *y : "";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The permission bits with the set-id and sticky bits, so a comparison with 0700 also shows that
// none of those is set. A path that cannot be read gives 0, which matches no expected mode.
unsigned Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A directory removed with all its contents at the end of the test. path stays empty when it could
// not be made, and then nothing is removed. Tests declare it before their FullEnv, so the
// environment is closed first.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fullenv-unit-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

TEST(MarshalRawValue, KeepsTheOrderAndEachScalarsType) {
  // Covers texts that look like another type ("true", '42') beside real flags and numbers, since
  // losing the quotes would change their type on the next read.
  const std::string in =
      "zeta: 1\n"
      "alpha: \"true\"\n"
      "flag: true\n"
      "quoted-int: '42'\n"
      "float: 1.5\n"
      "none: ~\n"
      "empty: \"\"\n"
      "text: plain words\n"
      "nested:\n  b: x\n  a: [1, \"2\", three]\n"
      "empty-map: {}\n";
  // The layout is normalized while order and types stay: single quotes become double ones, and the
  // inline list comes out with one item per line.
  const std::string out = Yaml(Parse(in));
  EXPECT_EQ(out,
            "zeta: 1\n"
            "alpha: \"true\"\n"
            "flag: true\n"
            "quoted-int: \"42\"\n"
            "float: 1.5\n"
            "none: ~\n"
            "empty: \"\"\n"
            "text: plain words\n"
            "nested:\n  b: x\n  a:\n    - 1\n    - \"2\"\n    - three\n"
            "empty-map: {}\n");
  // What is written reads back as the same values of the same types.
  auto again = Parse(out);
  // Writing a second time must give the very same text.
  EXPECT_EQ(Yaml(again), out);
  EXPECT_EQ((*mapSliceGet(again, "alpha"))->kind, RawValue::Kind::Text);
  EXPECT_EQ((*mapSliceGet(again, "flag"))->kind, RawValue::Kind::Bool);
  EXPECT_EQ((*mapSliceGet(again, "quoted-int"))->kind, RawValue::Kind::Text);
}

TEST(MapSlice, DeepPathsAndNonTextKeys) {
  auto s = RawValue::Map();
  // Setting a deep path in an empty map creates the maps on the way.
  ASSERT_FALSE(mapSliceSet(s, "a.b.c", RawValue::Text("v")));
  EXPECT_EQ(Yaml(s), "a:\n  b:\n    c: v\n");
  // The second path shares a.b, so d is added behind c and the existing maps are kept.
  ASSERT_FALSE(mapSliceSet(s, "a.b.d", RawValue::Text("w")));
  EXPECT_EQ(Yaml(s), "a:\n  b:\n    c: v\n    d: w\n");
  // The key 3 is read as a number, and the search for "a" stops with an error when it meets it.
  auto bad = Parse("3: x\n");
  EXPECT_EQ(mapSliceSet(bad, "a", RawValue::Text("v")).message(), "key is not a string");
  // The dsn lands where the settings already keep it; the rest stays put.
  auto v = Parse("nats:\n  port: 4222\ndatabase:\n  dsn: old\n  max-conn: 2\nhttp: {}\n");
  // SetupDB records its DSN under this same path.
  ASSERT_FALSE(mapSliceSet(v, "database.dsn", RawValue::Text("host=h")));
  EXPECT_EQ(Yaml(v), "nats:\n  port: 4222\ndatabase:\n  dsn: host=h\n  max-conn: 2\nhttp: {}\n");
}

TEST(ApplyVars, WholeTextValuesOnly) {
  // B holds another variable's reference to show that replacing is done once. The empty name is
  // there for the value "$" alone.
  const std::map<std::string, std::string> vars = {{"A", "alpha"}, {"B", "$A"}, {"T", "true"}, {"", "empty-name"}};
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"k: $A\n", "k: alpha\n"},
      {"k: $Z\n", "k: $Z\n"},                 // not a variable: as written
      {"k: x$A\n", "k: x$A\n"},               // "$" inside a text
      {"k: $A and more\n", "k: $A and more\n"},
      {"$A: v\n", "$A: v\n"},                 // keys stay
      {"k: $B\n", "k: $A\n"},                 // the replacement is not looked at again
      {"k: $T\n", "k: \"true\"\n"},           // a text, also when it reads as a flag
      {"k: $\n", "k: empty-name\n"},
      {"k: \"$A\"\n", "k: alpha\n"},
      {"k: 3\n", "k: 3\n"},
      {"m:\n  n:\n    - $A\n    - {o: $A}\n", "m:\n  n:\n    - alpha\n    - o: alpha\n"},
  };
  // The input is printed on a mismatch, as the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(Yaml(applyVars(Parse(c.in), vars)), c.want) << c.in;
}

TEST(ParseOptions, EveryField) {
  // Pipelines and graphs are both given here: the parser keeps both, and the choice between them
  // is left to setupPipelines.
  auto o = ParseOptions(
      "veskd:\n  nats:\n    port: 4222\n"
      "ctl:\n  - account-name: ops\n    password: pw\n  - account-name: ctl\n"
      "clients:\n  - account-name: c1\n"
      "http:\n  - account-name: h1\n"
      "pipelines:\n  Q#draft: {nodes: []}\n  P-1#inactive: {}\n"
      "graphs:\n  G: {}\n"
      "dsn: host=x\n"
      "vars:\n  A: 1\n  B: b\n"
      "nodblock: true\n"
      "targetdir: /tmp/t\n"
      "files:\n  - copy: {source: a.txt, target: b/c.txt}\n  - {}\n"
      "binarypaths:\n  veskd: /bin/veskd\n"
      "unknown: ignored\n");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(Yaml(o->Veskd), "nats:\n  port: 4222\n");
  ASSERT_EQ(o->Ctl.size(), 2u);
  EXPECT_EQ(o->Ctl[0].Name, "ops");
  EXPECT_EQ(o->Ctl[0].Password, "pw");
  // A missing password reads as empty, which SetupCtl takes as none to set.
  EXPECT_EQ(o->Ctl[1].Password, "");
  EXPECT_EQ(o->Clients.size(), 1u);
  EXPECT_EQ(o->HTTP.size(), 1u);
  ASSERT_EQ(o->Pipelines.size(), 2u);
  // The order of the description, not the sorted one: Q comes before P.
  EXPECT_EQ(o->Pipelines[0].first, "Q#draft");
  EXPECT_EQ(o->Pipelines[1].first, "P-1#inactive");
  EXPECT_EQ(o->Graphs.size(), 1u);
  EXPECT_EQ(o->Dsn, "host=x");
  // The number 1 becomes the text "1", as variables hold texts.
  EXPECT_EQ(o->Vars, (std::map<std::string, std::string>{{"A", "1"}, {"B", "b"}}));
  EXPECT_TRUE(o->NoDBLock);
  EXPECT_EQ(o->TargetDir, "/tmp/t");
  ASSERT_EQ(o->Files.size(), 2u);
  ASSERT_TRUE(o->Files[0].Copy);
  EXPECT_EQ(o->Files[0].Copy->Target, "b/c.txt");
  // An entry without "copy" is kept but has no value, and SetupFiles passes over it.
  EXPECT_FALSE(o->Files[1].Copy);
  EXPECT_EQ(o->BinaryPaths.at("veskd"), "/bin/veskd");

  // The quotes make it a text, and a text is not converted to a flag.
  EXPECT_EQ(ParseOptions("nodblock: \"true\"\n").error().message(), "nodblock: expected a flag, got text");
  EXPECT_EQ(ParseOptions("ctl: {a: b}\n").error().message(), "ctl: expected a list, got rawsettings");
  // The message names the path down to the variable, not just the "vars" table.
  EXPECT_EQ(ParseOptions("vars:\n  A: [1]\n").error().message(), "vars.A: expected a text, got list");
  EXPECT_TRUE(ParseOptions("").ok());
  // Compares only the start of the message; what follows the colon is the reason for the failed
  // open.
  EXPECT_TRUE(OptionsFromFile("/nonexistent/env.yaml").error().message().rfind("open /nonexistent/env.yaml: ", 0) ==
              0);
}

TEST(CreateEnv, TheWorkingDirectoryItsFilesAndModes) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // $DSN has a variable and $NOPE has none, so the written file shows both outcomes. "ctl" is left
  // out of the accounts on purpose: CreateEnv must add it.
  auto o = ParseOptions(
      "veskd:\n  nats:\n    port: 4222\n  database:\n    dsn: $DSN\n  z: $NOPE\n"
      "ctl:\n  - account-name: ops\n    password: pw\n"
      "vars:\n  DSN: host=h\n");
  ASSERT_TRUE(o.ok()) << o.error().message();
  // The folder does not exist yet; CreateEnv has to make it.
  o->TargetDir = tmp.path + "/d";
  FullEnv env("env", *o);
  ASSERT_FALSE(env.CreateEnv());
  const std::string d = tmp.path + "/d";
  EXPECT_EQ(env.dirname, d);
  // The settings are written in the order given, with $DSN replaced and the unknown $NOPE left as
  // it was.
  EXPECT_EQ(Slurp(d + "/veskd.yaml"), "nats:\n  port: 4222\ndatabase:\n  dsn: host=h\nz: $NOPE\n");
  // The daemon's URL from the description (its host left to the default).
  EXPECT_EQ(Slurp(d + "/ctl/veskctl.yaml"), "account-name: ctl\nnats-url: nats://localhost:4222\n");
  EXPECT_EQ(Slurp(d + "/ctl-ops/veskctl.yaml"), "account-name: ops\nnats-url: nats://localhost:4222\n");
  for (const char* dir : {"/certs", "/certs/veskd", "/ctl", "/ctl-ops"}) EXPECT_EQ(Mode(d + dir), 0700u) << dir;
  for (const char* f : {"/veskd.yaml", "/ctl/veskctl.yaml", "/ctl-ops/veskctl.yaml"}) EXPECT_EQ(Mode(d + f), 0600u) << f;
  // The main account's runner is kept apart from the others, which are found by name in
  // ExtraVeskCtl.
  EXPECT_EQ(env.VeskCtl.Dir, d + "/ctl");
  EXPECT_EQ(env.VeskCtl.Args, (std::vector<std::string>{"--config", d + "/ctl/veskctl.yaml"}));
  EXPECT_EQ(env.ExtraVeskCtl.at("ops").Args, (std::vector<std::string>{"--config", d + "/ctl-ops/veskctl.yaml"}));
  EXPECT_EQ(env.Veskd.Args,
            (std::vector<std::string>{"--config", d + "/veskd.yaml", "--cert-dir", d + "/certs/veskd"}));

  // Reused: the accounts' folders are there already.
  FullEnv again("env", *o);
  // The working directory and the certificate folder are accepted a second time and veskd.yaml is
  // overwritten. The first refusal comes from the folder of "ops", which is set up before the
  // added "ctl".
  Error err = again.CreateEnv();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/ctl-ops: File exists"), std::string::npos) << err.message();

  // A name that would reach outside its own folder is refused.
  auto bad = ParseOptions("ctl:\n  - account-name: ../x\n");
  bad->TargetDir = tmp.path + "/e";
  FullEnv worse("env", *bad);
  EXPECT_TRUE(worse.CreateEnv());
  EXPECT_FALSE(fs::exists(tmp.path + "/x"));
}

TEST(CreateEnv, ANewTemporaryFolderNamedAfterTheDescription) {
  // Without a target directory the name goes into a new folder under the system's temporary
  // directory.
  FullEnv env("mydesc", Options{});
  ASSERT_FALSE(env.CreateEnv());
  EXPECT_EQ(fs::path(env.dirname).filename().string().rfind("vesk-fullenv-tests-mydesc--", 0), 0u) << env.dirname;
  EXPECT_EQ(Mode(env.dirname), 0700u);
  // An empty settings map is written as "{}", with no line end.
  EXPECT_EQ(Slurp(env.dirname + "/veskd.yaml"), "{}");
  // Closing an environment leaves its directory in place, so the test removes it.
  fs::remove_all(env.dirname);
}

TEST(SetupFiles, CopiesUnderTheTargetOrTheSourceName) {
  TempDir tmp;
  fs::create_directories(tmp.path + "/desc/sub");
  std::ofstream(tmp.path + "/desc/sub/a.txt") << "A";
  std::ofstream(tmp.path + "/desc/b.sh") << "B";
  // Gives the script its execute bit, which the copy must keep.
  fs::permissions(tmp.path + "/desc/b.sh", fs::perms::owner_all);
  // A link in the description's folder must arrive as a copy of the file it points to.
  fs::create_symlink(tmp.path + "/desc/sub/a.txt", tmp.path + "/desc/link");
  auto o = ParseOptions(
      "files:\n"
      "  - copy: {source: sub/a.txt}\n"
      "  - copy: {source: b.sh, target: deep/er/b.sh}\n"
      "  - copy: {source: link, target: l.txt}\n"
      "  - copy: {target: skipped}\n"
      "  - {}\n");
  ASSERT_TRUE(o.ok()) << o.error().message();
  // Only the folder of this path is used, so the file itself need not exist.
  o->ConfigFilePath = tmp.path + "/desc/env.yaml";
  FullEnv env("env", *o);
  // Set by hand in place of CreateEnv, as SetupFiles needs nothing else from it.
  env.dirname = tmp.path + "/d";
  fs::create_directories(env.dirname);
  ASSERT_FALSE(env.SetupFiles());
  EXPECT_EQ(Slurp(env.dirname + "/a.txt"), "A");
  // The mode does not depend on the source's group and other bits or on the file-creation mask.
  EXPECT_EQ(Mode(env.dirname + "/a.txt"), 0600u);
  // The missing folders deep/er were made on the way.
  EXPECT_EQ(Slurp(env.dirname + "/deep/er/b.sh"), "B");
  EXPECT_EQ(Mode(env.dirname + "/deep/er/b.sh"), 0700u);
  EXPECT_EQ(Slurp(env.dirname + "/l.txt"), "A");
  EXPECT_FALSE(fs::is_symlink(env.dirname + "/l.txt"));
  EXPECT_FALSE(fs::exists(env.dirname + "/skipped"));

  // From the working directory d this target would land in the folder above it.
  env.options.Files = {FileOption{FileCopyOption{"sub/a.txt", "../out.txt"}}};
  EXPECT_TRUE(env.SetupFiles());
  EXPECT_FALSE(fs::exists(tmp.path + "/out.txt"));
  // The empty target takes the source's name and passes the path check; the copy itself then fails
  // for want of a source.
  env.options.Files = {FileOption{FileCopyOption{"missing", ""}}};
  EXPECT_TRUE(env.SetupFiles());
}

// Stand-ins for veskctl and veskd that note each run's arguments, one
// line per run, in a file shared by both; "fail" in the arguments of
// the daemon's runner makes it exit 1.
class Recorder {
 public:
  explicit Recorder(const std::string& dir) : log_(dir + "/runs.txt") {
    for (const char* name : {"ctl", "daemon"}) {
      // Appending to one file keeps the order of runs across both programs. Only the daemon's
      // script has the "fail" case, so a control-tool run with that word in its arguments still
      // succeeds.
      std::ofstream(dir + "/" + name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log_ << "'\n"
                                      << (std::string(name) == "daemon" ? "case \"$*\" in *fail*) exit 1;; esac\n" : "");
      // Without the execute bit the scripts could not be run as programs.
      fs::permissions(dir + "/" + name, fs::perms::owner_all);
    }
  }
  // Reads the file anew on each call and so gives all runs since the start of the test. Before the
  // first run there is no file, and the list is empty.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string log_;
};

TEST(SetupPipelines, TheKeyGivesNameVersionAndStatus) {
  TempDir tmp;
  Recorder rec(tmp.path);
  // One key for each form: version with status, bare name, status without version, and a version
  // that has a dash itself.
  auto o = ParseOptions(
      "pipelines:\n  P-2#inactive: {nodes: [], n: \"1\"}\n  Q: {}\n  R#draft: {}\n  S-1-b: {}\n"
      "graphs:\n  G: {}\n");
  ASSERT_TRUE(o.ok()) << o.error().message();
  auto out = std::make_shared<logger::BufferWriter>();
  o->Logger = logger::Logger(logger::BaseLogger(out));
  FullEnv env("env", *o);
  env.dirname = tmp.path;
  // The runner's own arguments come before those of each run, as the recorded lines show.
  env.VeskCtl = CmdRunner{tmp.path, tmp.path + "/ctl", {"--config", "c.yaml"}, env.log, {}};
  ASSERT_FALSE(env.setupPipelines());
  const std::string p = tmp.path + "/pipelines/";
  // R has a save but no status line, because "draft" is neither active nor inactive.
  EXPECT_EQ(rec.Runs(), (std::vector<std::string>{
                            "ctl --config c.yaml pipeline save P 2 " + p + "P.yaml",
                            "ctl --config c.yaml pipeline status P 2 --inactive",
                            "ctl --config c.yaml pipeline save Q 0 " + p + "Q.yaml",
                            "ctl --config c.yaml pipeline status Q 0 --active",
                            "ctl --config c.yaml pipeline save R 0 " + p + "R.yaml",
                            "ctl --config c.yaml pipeline save S 1-b " + p + "S.yaml",
                            "ctl --config c.yaml pipeline status S 1-b --active",
                        }));
  // Written as given, with no substitution; "graphs" is ignored silently.
  EXPECT_EQ(Slurp(p + "P.yaml"), "nodes: []\nn: \"1\"\n");
  EXPECT_EQ(Mode(p + "P.yaml"), 0600u);
  EXPECT_EQ(out->Contents().find("deprecated"), std::string::npos);

  // Again: the folder is there already.
  Error err = env.setupPipelines();
  ASSERT_TRUE(err);
  // The leading ": " comes from must being called without context.
  EXPECT_EQ(err.message().rfind(": mkdir " + tmp.path + "/pipelines: ", 0), 0u) << err.message();

  // Only "graphs": taken, with a warning.
  fs::remove_all(tmp.path + "/pipelines");
  // With Pipelines empty, the graphs parsed above are taken instead.
  env.options.Pipelines.clear();
  ASSERT_FALSE(env.setupPipelines());
  EXPECT_NE(out->Contents().find("Warning: 'graphs:' is deprecated, please use 'pipelines:'"), std::string::npos);
  EXPECT_EQ(rec.Runs().back(), "ctl --config c.yaml pipeline status G 0 --active");

  // A name that would be a path elsewhere is refused before any run.
  fs::remove_all(tmp.path + "/pipelines");
  // The key splits into the name "../x" and version 1; the slash in the name is what gets refused.
  env.options.Pipelines = {{"../x-1", RawValue::Map()}};
  // The record keeps growing during the test, so the count before the call is what shows that
  // nothing ran.
  const size_t runs = rec.Runs().size();
  EXPECT_TRUE(env.setupPipelines());
  EXPECT_EQ(rec.Runs().size(), runs);
}

TEST(SetupCtl, RegistersAcceptsAndRegistersAgainEveryAccount) {
  TempDir tmp;
  Recorder rec(tmp.path);
  // A default environment lists no accounts in its options, so no password is set and no daemon is
  // needed.
  FullEnv env;
  env.dirname = tmp.path;
  // Both accounts use the same script; the first argument tells their runs apart.
  env.VeskCtl = CmdRunner{tmp.path, tmp.path + "/ctl", {"as-ctl"}, env.log, {}};
  env.Veskd = CmdRunner{tmp.path, tmp.path + "/daemon", {}, env.log, {}};
  env.ExtraVeskCtl["ops"] = CmdRunner{tmp.path, tmp.path + "/ctl", {"as-ops"}, env.log, {}};
  ASSERT_FALSE(env.SetupCtl());
  EXPECT_EQ(rec.Runs(), (std::vector<std::string>{
                            "ctl as-ctl key generate",
                            "ctl as-ctl register",
                            "daemon account accept ctl",
                            "ctl as-ctl register",
                            "ctl as-ops key generate",
                            "ctl as-ops register",
                            "daemon account accept ops",
                            "ctl as-ops register",
                        }));
  // A refused acceptance stops the set-up, its failure behind ": ".
  env.ExtraVeskCtl.clear();
  // The account's name reaches the daemon's script as an argument, which makes "account accept
  // fail" exit 1.
  env.ExtraVeskCtl["fail"] = CmdRunner{tmp.path, tmp.path + "/ctl", {"as-fail"}, env.log, {}};
  Error err = env.SetupCtl();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(": could not run '", 0), 0u) << err.message();
  // The acceptance is the last run: the second register of this account was not reached.
  EXPECT_EQ(rec.Runs().back(), "daemon account accept fail");
}

// A program that records its starts and stops.
class FakeProgram : public program {
 public:
  // The programs of a test share one trace, so it shows their order relative to each other.
  FakeProgram(std::string name, bool autostart, int priority, std::vector<std::string>* trace,
              std::string config = {})
      : name_(std::move(name)), autostart_(autostart), priority_(priority), trace_(trace), config_(std::move(config)) {}
  bool Running() const override { return running_; }
  ProgramSettings Settings() const override { return {autostart_, priority_}; }
  Error Setup(const CmdRunner&) override { return {}; }
  Error Start() override {
    // Starting twice or stopping twice is an error, which lets a test notice a wrong call from the
    // environment.
    if (running_) return Error::New("client '" + name_ + "' already running");
    trace_->push_back("start " + name_);
    running_ = true;
    return {};
  }
  Error Stop() override {
    if (!running_) return Error::New("client '" + name_ + "' is not running");
    trace_->push_back("stop " + name_);
    running_ = false;
    return {};
  }
  std::string ClientConfigPath() const override { return config_; }

 private:
  std::string name_;
  bool autostart_;
  int priority_;
  // Not owned; it must outlive the program.
  std::vector<std::string>* trace_;
  std::string config_;
  bool running_ = false;
};

TEST(Programs, StartupByPriorityShutdownInReverseAndClientConfig) {
  std::vector<std::string> trace;
  std::vector<Error> reported;
  // Declared after trace and reported, so the destructor's Close can still use both.
  FullEnv env;
  env.t = [&](const Error& err) {
    if (err) reported.push_back(err);
  };
  env.programs["a"] = std::make_shared<FakeProgram>("a", true, 2, &trace, "/d/client-a/vesk-client.yaml");
  env.programs["b"] = std::make_shared<FakeProgram>("b", true, 1, &trace);
  // c has the lowest priority number and would start first, but its autostart is off.
  env.programs["c"] = std::make_shared<FakeProgram>("c", false, 0, &trace);
  ASSERT_FALSE(env.Shutdown());  // nothing running
  ASSERT_FALSE(env.Startup());
  EXPECT_EQ(trace, (std::vector<std::string>{"start b", "start a"}));
  // b comes first by priority and refuses, so a is not tried and nothing is added to the running
  // list. The Shutdown below therefore stops each program exactly once.
  Error again = env.Startup();
  EXPECT_EQ(again.message(), "client 'b' already running");
  ASSERT_FALSE(env.Shutdown());
  EXPECT_EQ(trace, (std::vector<std::string>{"start b", "start a", "stop a", "stop b"}));
  EXPECT_TRUE(env.runningPrograms.empty());
  EXPECT_TRUE(reported.empty());

  // a was given a configuration path and counts as a client; b has none and is treated like an
  // unknown name.
  EXPECT_EQ(*env.ClientConfig("a"), "/d/client-a/vesk-client.yaml");
  EXPECT_EQ(env.ClientConfig("b").error().message(), "no such client: b");  // a gateway
  EXPECT_EQ(env.ClientConfig("x").error().message(), "no such client: x");

  // A failed stop is reported and the program still leaves the list;
  // Close goes on.
  ASSERT_FALSE(env.Startup());
  // A plain pointer, usable only until Close drops the programs.
  auto* b = static_cast<FakeProgram*>(env.programs["b"].get());
  // Stopped behind the environment's back: b is still on the running list, so the stop made by
  // Close fails.
  ASSERT_FALSE(b->Stop());
  env.Close();
  // Exactly one report: a stopped normally, and stopping a daemon that was never started adds no
  // error.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message(), "client 'b' is not running");
  EXPECT_TRUE(env.runningPrograms.empty());
  env.Close();  // once only
  EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
}  // namespace vesk::fullenv
