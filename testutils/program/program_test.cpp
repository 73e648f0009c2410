// The runners against a shell, the simplest program at hand.
#include "testutils/program/program.h"

#include <gtest/gtest.h>

namespace vesk::testutils {
namespace {

// The script travels as one argument after -c, so its quotes and semicolons reach the shell
// untouched.
ProgramRun Sh(const std::string& script) {
  ProgramRun run;
  run.binary = "/bin/sh";
  run.args = {"-c", script};
  return run;
}

TEST(RunProgram, StatusOutputsAndInput) {
  ProgramRun run = Sh("read x; echo out:$x; echo err >&2; exit 3");
  run.input = "in\n";
  auto r = RunProgram(run);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out:in\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunProgramOnTerminal, AnswersPromptsOnATerminal) {
  // stty -echo stands for a password prompt: the second answer is not shown.
  auto r = RunProgramOnTerminal(
      Sh("test -t 0 && test -t 1 || exit 9; printf 'name? '; read a; stty -echo; printf 'secret? '; read b; "
         "stty echo; echo; echo \"got $a/$b\"; echo apart >&2"),
      {{"name? ", "bob\n"}, {"secret? ", "hush\n"}});
  // A status of 9 would mean the shell found stdin or stdout not to be a terminal.
  EXPECT_EQ(r.status, 0) << r.out;
  // The terminal echoes the typed answer after the prompt and turns its newline into \r\n.
  EXPECT_NE(r.out.find("name? bob\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("got bob/hush"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret? hush"), std::string::npos) << r.out;
  // Stderr is captured apart from the terminal, so its newline stays a bare \n.
  EXPECT_EQ(r.err, "apart\n");
}

TEST(RunProgramOnTerminal, APromptThatNeverShowsEndsAtTheLimit) {
  ProgramRun run = Sh("read a");
  run.limit = std::chrono::milliseconds(300);
  // The script prints nothing, so it waits in read until the 300 ms limit ends the run.
  auto r = RunProgramOnTerminal(run, {{"never", "x\n"}});
  EXPECT_EQ(r.status, -1);
}

}  // namespace
}  // namespace vesk::testutils
