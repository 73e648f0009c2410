// The runners against a shell, the simplest program at hand.
#include "testutils/program/program.h"

#include <gtest/gtest.h>

namespace vesk::testutils {
namespace {

TEST(RunProgram, StatusOutputsAndInput) {
  auto r = RunProgram({.binary = "/bin/sh", .args = {"-c", "read x; echo out:$x; echo err >&2; exit 3"}, .input = "in\n"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out:in\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunProgramOnTerminal, AnswersPromptsOnATerminal) {
  // stty -echo stands for a password prompt: the second answer is not shown.
  auto r = RunProgramOnTerminal(
      {.binary = "/bin/sh",
       .args = {"-c",
                "test -t 0 && test -t 1 || exit 9; printf 'name? '; read a; stty -echo; printf 'secret? '; read b; "
                "stty echo; echo; echo \"got $a/$b\"; echo apart >&2"}},
      {{"name? ", "bob\n"}, {"secret? ", "hush\n"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("name? bob\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("got bob/hush"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret? hush"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "apart\n");
}

TEST(RunProgramOnTerminal, APromptThatNeverShowsEndsAtTheLimit) {
  auto r = RunProgramOnTerminal({.binary = "/bin/sh", .args = {"-c", "read a"}, .limit = std::chrono::milliseconds(300)},
                                {{"never", "x\n"}});
  EXPECT_EQ(r.status, -1);
}

}  // namespace
}  // namespace vesk::testutils
