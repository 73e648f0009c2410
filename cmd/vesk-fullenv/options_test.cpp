// Loading a description with the command line's overrides.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cmd/vesk-fullenv/fullenv_cmd.h"

namespace vesk::fullenv::cmd {
namespace {

namespace fs = std::filesystem;

// Gives each test a description file in a temporary directory of its own and a logger that writes
// to memory, so that both the loaded options and the logged messages can be compared.
class LoadOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/fenvcmd-opts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Two dots on purpose: only the last extension is cut, which leaves "my.env".
    path_ = dir_ + "/my.env.yaml";
    // The unnamed stream closes at the end of the statement, so the file is complete before a test
    // reads it.
    std::ofstream(path_) << "dsn: host=written\ntargetdir: /tmp/written\nvars:\n  A: a\n  B: b\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& l : logs_->Lines()) m.push_back(nlohmann::json::parse(l).value("message", ""));
    return m;
  }

  std::string dir_, path_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  logger::Logger log_{logger::BaseLogger(logs_)};
};

TEST_F(LoadOptionsTest, AsWrittenWithoutFlags) {
  auto l = loadOptions({}, path_, log_, logs_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->basename, "my.env");
  EXPECT_EQ(l->options.Dsn, "host=written");
  EXPECT_EQ(l->options.TargetDir, "/tmp/written");
  EXPECT_EQ(l->options.Vars, (std::map<std::string, std::string>{{"A", "a"}, {"B", "b"}}));
  EXPECT_EQ(l->options.ConfigFilePath, path_);
  EXPECT_EQ(l->options.LoggerOutput, logs_);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(LoadOptionsTest, FlagsReplace) {
  LoadFlags f;
  f.dsn = "host=flag";
  // An empty target still counts as given, since loadOptions asks whether the optional is set and
  // not whether its text is empty.
  f.target = "";
  // The later of two equal names wins; the value keeps its further "=";
  // the name may be empty; names the flags lack are gone.
  f.vars = std::vector<std::string>{"A=1", "C=x=y", "A=2", "=e"};
  auto l = loadOptions(f, path_, log_, logs_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->options.Dsn, "host=flag");
  EXPECT_EQ(l->options.TargetDir, "");
  EXPECT_EQ(l->options.Vars, (std::map<std::string, std::string>{{"A", "2"}, {"C", "x=y"}, {"", "e"}}));
}

// A list that is set but empty replaces "vars" with nothing, while an unset one would keep A and
// B.
TEST_F(LoadOptionsTest, AnEmptyVarListEmptiesVars) {
  LoadFlags f;
  f.vars = std::vector<std::string>{};
  auto l = loadOptions(f, path_, log_, logs_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_TRUE(l->options.Vars.empty());
}

TEST_F(LoadOptionsTest, BadVarEntryFails) {
  LoadFlags f;
  // The valid first entry does not help: one bad entry fails the whole load.
  f.vars = std::vector<std::string>{"A=1", "nokey"};
  auto l = loadOptions(f, path_, log_, logs_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "Invalid 'var' entry: 'nokey'. Expects 'KEY=value'");
  EXPECT_EQ(Messages(), std::vector<std::string>{"Invalid 'var' entry: 'nokey'. Expects 'KEY=value'"});
}

TEST_F(LoadOptionsTest, UnreadableFileFails) {
  for (const std::string& bad : {dir_ + "/missing.yaml", dir_ + "/notamap.yaml"}) {
    // Both rounds share one buffer, and the check below expects exactly one message.
    logs_->Clear();
    // The second file exists but holds a list where a map is expected.
    if (bad.ends_with("notamap.yaml")) std::ofstream(bad) << "- a\n- b\n";
    auto l = loadOptions({}, bad, log_, logs_);
    ASSERT_FALSE(l.ok()) << bad;
    ASSERT_EQ(Messages().size(), 1u) << bad;
    EXPECT_EQ(Messages()[0], "Could not load file: " + l.error().message());
  }
}

// Dots in a directory name do not count, a trailing slash is dropped, and ".hidden" is all
// extension, so nothing remains.
TEST(Basename, LastElementWithoutExtension) {
  struct Case {
    std::string path, base;
  } cases[] = {
      {"env.yaml", "env"},   {"dir/env.yaml", "env"}, {"/a/b.c/env", "env"},
      {"a.b.yaml", "a.b"},   {"dir/.hidden", ""},     {"dir/env/", "env"},
  };
  for (const auto& c : cases) EXPECT_EQ(Basename(c.path), c.base) << c.path;
}

}  // namespace
}  // namespace vesk::fullenv::cmd
