/*
 * Runs a root command with the version switches and compares what its action prints into a string
 * stream.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/command.h"

namespace vesk::version {
namespace {

std::string Print(std::vector<const char*> args) {
  config::Command root("veskd", "vesk main command");
  InitFlags(root);
  std::ostringstream out;
  root.SetAction([&](config::Command& c, const std::vector<std::string>&) {
    Cmd(c, out);
    return 0;
  });
  // Argument parsing expects the program name first, as in argv.
  args.insert(args.begin(), "veskd");
  EXPECT_EQ(config::Execute(root, static_cast<int>(args.size()), args.data()), 0);
  return out.str();
}

TEST(VersionCmd, Switches) {
  EXPECT_EQ(Print({"--version"}), "veskd 3.5.0\n");
  // The full form prints the use line, so "[flags]" appears here but not with "--version".
  EXPECT_EQ(Print({"--full-version"}), "veskd [flags] 3.5.0 " + std::string(Commit()) + "\n");
  EXPECT_EQ(Commit().size(), 40u);
  std::string usage = Print({});
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(usage.rfind("Usage:\n  veskd [flags]\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("Show version and commit hash"), std::string::npos);
}

}  // namespace
}  // namespace vesk::version
