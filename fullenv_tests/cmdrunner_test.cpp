/*
 * Checks the command runner by starting real programs, often short sh scripts, and comparing the
 * returned output, errors and log lines. Each test makes its own Logged, whose buffer catches what
 * the runner logs, and many get their runner from Shell, which wraps a script in a CmdRunner. The
 * last test covers the helpers that throw errors and catch them again, with failed and interrupted
 * children as input.
 */
#include "fullenv_tests/cmdrunner.h"

#include <gtest/gtest.h>

#include "fullenv_tests/failures.h"
#include "fullenv_tests/process.h"

namespace vesk::fullenv {
namespace {

using vesk::utils::Error;

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Logged {
  // Must stand before log, which is built from it: members are initialised in the order of
  // declaration.
  std::shared_ptr<logger::BufferWriter> out = std::make_shared<logger::BufferWriter>();
  logger::Logger log{logger::BaseLogger(out)};
};

// A runner of `sh -c SCRIPT sh`: the extra arguments are $1, $2...
CmdRunner Shell(const std::string& script, const logger::Logger& log) {
  // The trailing "sh" becomes $0; without it the first extra argument would land there and $1
  // would be the second.
  return CmdRunner{"", "sh", {"-c", script, "sh"}, log, {}};
}

TEST(CmdRunner, RunLogsTheJoinedArgumentsAndTheOutput) {
  Logged l;
  CmdRunner r{"", "echo", {"--config", "F"}, l.log, {}};
  EXPECT_FALSE(r.Run({"key", "generate"}));
  ASSERT_EQ(l.out->Lines().size(), 1u);
  // The raw string holds a backslash and an n, since the log line is JSON and escapes the newline.
  EXPECT_TRUE(Has(l.out->Lines()[0], R"("message":"--config F key generate: --config F key generate\n")"))
      << l.out->Lines()[0];
  EXPECT_EQ(r.Args, (std::vector<std::string>{"--config", "F"}));  // a call never changes them
}

TEST(CmdRunner, AFailureCarriesTheArgumentsAndTheOutputIsLoggedBefore) {
  Logged l;
  auto r = Shell("echo oops; exit 3", l.log);
  auto err = r.Run({"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "could not run '-c echo oops; exit 3 sh x': exit status 3");
  ASSERT_NE(AsExitError(err), nullptr);
  EXPECT_EQ(AsExitError(err)->code, 3);
  // One line only: RunReadOutput logs the failure, and Run returns before its own log call.
  ASSERT_EQ(l.out->Lines().size(), 1u);
  EXPECT_TRUE(Has(l.out->Lines()[0], R"("message":"error running '-c echo oops; exit 3 sh x': oops\n")"));

  auto missing = CmdRunner{"", "/no/such/program", {}, l.log, {}}.Run({});
  ASSERT_TRUE(missing);
  // The quotes are empty because the message names the arguments and not the command, and this
  // runner has none.
  EXPECT_TRUE(Has(missing.message(), "could not run '': could not start /no/such/program")) << missing.message();
}

TEST(CmdRunner, RunsInItsDirectoryWithStandardErrorInTheOutput) {
  Logged l;
  CmdRunner r{"/tmp", "sh", {"-c", "pwd; echo e >&2"}, l.log, {}};
  auto out = r.RunReadOutput({});
  EXPECT_FALSE(out.err);
  // Both streams share one pipe, so the text comes in the order in which the shell wrote it.
  EXPECT_EQ(out.out, "/tmp\ne\n");
}

TEST(CmdRunner, LastLine) {
  Logged l;
  struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"printf 'a\\nb\\n\\n'", "b"},
      {"printf 'a\\nb'", "b"},
      {"true", ""},
  };
  for (const auto& c : cases) {
    auto line = Shell(c.script, l.log).RunReadLastLine({});
    ASSERT_TRUE(line.ok()) << c.script;
    EXPECT_EQ(*line, c.want) << c.script;
  }
  auto failed = Shell("echo last; exit 1", l.log).RunReadLastLine({});
  EXPECT_FALSE(failed.ok());
}

TEST(CmdRunner, SubmatchesFromTheLastLineUp) {
  Logged l;
  auto r = Shell("printf 'id: 1\\nnothing\\nid: 3\\n'", l.log);
  auto s = r.RunReadAndFindSubmatch(R"(^id: (\d+)$)", {});
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.matches, (std::vector<std::vector<std::string>>{{"3"}, {"1"}}));
  // The search goes to RunCommand directly, so the run leaves no log line.
  EXPECT_TRUE(l.out->Lines().empty());

  auto failed = Shell("echo 'id: 7'; exit 2", l.log).RunReadAndFindSubmatch(R"(id: (\d+))", {});
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(failed.matches, (std::vector<std::vector<std::string>>{{"7"}}));
}

TEST(CmdRunner, SecretsAreHiddenInLogsAndErrorsButGivenToTheChild) {
  Logged l;
  auto r = Shell("echo \"key is $1\"; exit $2", l.log).WithSecrets({"s3cr3t"});
  auto out = r.RunReadOutput({"s3cr3t", "0"});
  // The caller gets the output unmasked; the masking applies to log and error texts.
  EXPECT_EQ(out.out, "key is s3cr3t\n");
  EXPECT_FALSE(r.Run({"s3cr3t", "0"}));
  auto err = r.Run({"s3cr3t", "1"});
  ASSERT_TRUE(err);
  EXPECT_FALSE(Has(err.message(), "s3cr3t")) << err.message();
  EXPECT_FALSE(Has(l.out->Contents(), "s3cr3t")) << l.out->Contents();
  EXPECT_TRUE(Has(l.out->Contents(), "key is ***")) << l.out->Contents();
}

TEST(Failures, MustCatcherAndInterruptedChildren) {
  Logged l;
  Error err = catcher([&]() -> Error {
    Shell("exit 4", l.log).MustRun({});
    return Error::New("not reached");
  });
  EXPECT_EQ(err.message(), "could not run '-c exit 4 sh': exit status 4");

  const Error cause = Error::New("cause");
  err = catcher([&]() -> Error {
    must(cause);
    return {};
  });
  EXPECT_EQ(err.message(), ": cause");
  EXPECT_TRUE(err.Is(cause));
  err = catcher([&]() -> Error {
    must(cause, {"saving", "p"});
    return {};
  });
  EXPECT_EQ(err.message(), "saving p: cause");
  EXPECT_FALSE(catcher([]() -> Error {
    must(Error());
    return {};
  }));
  // An exception of another kind passes through catcher.
  EXPECT_THROW(catcher([]() -> Error { throw std::logic_error("other"); }), std::logic_error);

  // The shell kills itself, so the wait status reports a signal and not an exit code.
  // ignoreInterruptedError turns this failure into no error and hands the two others below back as
  // they were.
  Error interrupted = Shell("kill -INT $$", l.log).Run({});
  ASSERT_TRUE(interrupted);
  EXPECT_TRUE(Has(interrupted.message(), "signal: interrupt")) << interrupted.message();
  EXPECT_FALSE(ignoreInterruptedError(interrupted));
  Error exited = Shell("exit 1", l.log).Run({});
  EXPECT_EQ(ignoreInterruptedError(exited), exited);
  EXPECT_EQ(ignoreInterruptedError(cause), cause);
}

}  // namespace
}  // namespace vesk::fullenv
