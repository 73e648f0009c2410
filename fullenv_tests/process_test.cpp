/*
 * Runs real sh children to check how their output is logged, how their exit is reported and how
 * the daemon is stopped. The tests of output and stopping log into a memory buffer and compare
 * message texts, so they depend on the exact wording of the log lines. The stop tests wait until
 * the shell has set its traps before handing it to a FullEnv, since an earlier signal would meet
 * the default action instead.
 */
#include "fullenv_tests/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "fullenv_tests/failures.h"
#include "fullenv_tests/fullenv.h"

namespace vesk::fullenv {
namespace {

using vesk::utils::Error;

// out must stay declared before log: members are initialized in declaration order, and log is
// built on out.
struct Logged {
  std::shared_ptr<logger::BufferWriter> out = std::make_shared<logger::BufferWriter>();
  logger::Logger log{logger::BaseLogger(out)};
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& l : out->Lines()) m.push_back(nlohmann::json::parse(l).value("message", ""));
    return m;
  }
  bool Said(const std::string& message) const {
    for (const auto& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }
};

TEST(CaptureCmdOutputs, LinesOfBothOutputsAndALongLineCutWhileTheRestIsRead) {
  Logged l;
  // 70000 bytes on one line, then more lines after it: the child only ends
  // when everything it wrote was read.
  ChildProcess child("sh", {"-c", "head -c 70000 /dev/zero | tr '\\0' x; echo; echo next; echo oops >&2; printf tail"},
                     "");
  ASSERT_FALSE(captureCmdOutputs("t", child, l.log));
  ASSERT_FALSE(child.Start());
  EXPECT_FALSE(child.Wait());
  auto m = l.Messages();
  // The long line ended by the bare echo, next and the unterminated tail come from one pipe, oops
  // from the other. Each pipe has its own thread, so the place of oops among them is not fixed and
  // the checks search instead of indexing.
  ASSERT_EQ(m.size(), 4u);
  int cut = 0;
  for (const auto& s : m) {
    if (s.rfind("-- t: out -- xxx", 0) != 0) continue;
    ++cut;
    // 70000 bytes written less the 65536 kept leaves 4464.
    EXPECT_EQ(s, "-- t: out -- " + std::string(65536, 'x') + " [line cut: 4464 more bytes]");
  }
  EXPECT_EQ(cut, 1);
  EXPECT_TRUE(l.Said("-- t: out -- next"));
  EXPECT_TRUE(l.Said("-- t: out -- tail"));
  EXPECT_TRUE(l.Said("-- t: err -- oops"));
}

TEST(ChildProcess, ExitFailuresAndNoSignalAfterTheWait) {
  ChildProcess child("sh", {"-c", "exit 5"}, "");
  ASSERT_FALSE(child.Start());
  Error err = child.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exit status 5");
  EXPECT_EQ(child.Wait(), err);  // the first wait's outcome, once reaped
  EXPECT_TRUE(child.Signal(SIGKILL).Is(ErrProcessDone));

  // A program that cannot be found fails in Start, not as an exit status from Wait.
  ChildProcess missing("/no/such/program", {}, "");
  EXPECT_TRUE(missing.Start());
}

// Starts sh with the traps, then waits until it says so on standard output.
std::shared_ptr<ChildProcess> StartTrapping(const std::string& traps) {
  auto child = std::make_shared<ChildProcess>(
      "sh", std::vector<std::string>{"-c", traps + "; echo trapped; while :; do sleep 0.05; done"}, "");
  auto out = child->StdoutPipe();
  EXPECT_TRUE(out.ok());
  EXPECT_FALSE(child->Start());
  char buf[8] = {};
  // "trapped" and its newline make 8 bytes. The loop prints nothing afterwards, so closing the
  // pipe cannot end the child with SIGPIPE.
  EXPECT_EQ(::read(*out, buf, 8), 8);
  ::close(*out);
  return child;
}

TEST(StopVeskd, ADaemonIgnoringInterruptAndQuitIsKilled) {
  Logged l;
  FullEnv env;
  env.log = l.log;
  env.veskd = StartTrapping("trap '' INT QUIT");
  Error err = env.StopVeskd();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_EQ(env.veskd, nullptr);
  EXPECT_TRUE(l.Said("Veskd still running (deadlocked ?). Attempting a SIGQUIT"));
  EXPECT_TRUE(l.Said("Veskd still running. Killing it"));
  EXPECT_FALSE(l.Said("unexpected error"));

  // Forgotten once reaped: a second stop signals nothing and succeeds.
  l.out->Clear();
  EXPECT_FALSE(env.StopVeskd());
  EXPECT_TRUE(l.out->Lines().empty());
}

TEST(StopVeskd, ADaemonEndingOnQuitIsNotKilledAfterwards) {
  Logged l;
  FullEnv env;
  env.log = l.log;
  // The shell runs a trap between commands, so the short sleep bounds how late it reacts to QUIT.
  // It then exits with status 0, which is no error.
  env.veskd = StartTrapping("trap '' INT; trap 'exit 0' QUIT");
  EXPECT_FALSE(env.StopVeskd());
  EXPECT_TRUE(l.Said("Veskd still running (deadlocked ?). Attempting a SIGQUIT"));
  // The escalation is joined before StopVeskd returns: this is final.
  EXPECT_FALSE(l.Said("Veskd still running. Killing it"));
  EXPECT_FALSE(l.Said("unexpected error"));
}

TEST(StopVeskd, AnInterruptedDaemonStopsAtOnce) {
  Logged l;
  FullEnv env;
  env.log = l.log;
  env.veskd = StartTrapping("true");
  Error err = env.StopVeskd();
  EXPECT_EQ(err.message(), "signal: interrupt");
  EXPECT_TRUE(l.out->Lines().empty());
  EXPECT_FALSE(env.StopVeskd());  // nothing recorded
}

}  // namespace
}  // namespace vesk::fullenv
