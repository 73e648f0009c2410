/*
 * Checks how a TestLogger reports lines, from two sides. Some tests use the real GoogleTest handle
 * and catch the failures with the EXPECT_..._FAILURE macros; the others give the logger a Recorder
 * and look at what reached it. Lines are written through the embedded loggers, so the whole path
 * from formatting to the handle is covered.
 */
#include "client/testutils/testlogger.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace vesk::client::testutils {
namespace {

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Records what a logger reports, to check the reports themselves.
struct Recorder final : TestHandle {
  std::vector<std::string> logs, errors, fatals;
  void Log(const std::string& l) override { logs.push_back(l); }
  void Error(const std::string& t) override { errors.push_back(t); }
  // Records and returns, so a TestStop seen by a test comes from the logger and not from the
  // handle.
  void Fatal(const std::string& t) override { fatals.push_back(t); }
};

// The part also serves as the name, which is the text VerifyExpectations shows when the
// expectation is unmet.
ExpectedError Containing(const std::string& part) {
  return {[part](const std::string& l) { return Has(l, part); }, part};
}

TEST(TestLogger, DefaultIDs) {
  EXPECT_EQ(DefaultProcessID.String(), "af75efb0-1f0d-11e9-9513-2329a2a94eaf");
  EXPECT_EQ(DefaultActorID.String(), "7fe4f2b8-1f0e-11e9-8661-ebbdab78f251");
}

TEST(TestLogger, TwoExpectationsConsumedThenTheThirdLineFailsTheTest) {
  auto tl = GetTestLogger();
  tl->ExpectsError(Containing("boom"));
  // Announced twice because one line uses up one expectation.
  tl->ExpectsError(Containing("boom"));
  tl->Zero().Error().Msg("boom 1");
  tl->Zero().Error().Msg("boom 2");
  tl->VerifyExpectations();  // both met: no failure
  EXPECT_NONFATAL_FAILURE(tl->Zero().Error().Msg("boom 3"), "boom 3");
}

TEST(TestLogger, UnmetExpectationsAreReportedByVerify) {
  auto tl = GetTestLogger();
  tl->ExpectsError(Containing("never"));
  EXPECT_NONFATAL_FAILURE(tl->VerifyExpectations(), "Expected error not received: never");
}

TEST(TestLogger, ExpectationsAreTakenInAnnouncementOrder) {
  auto rec = std::make_shared<Recorder>();
  auto tl = GetTestLogger(rec);
  tl->ExpectsError(Containing("a"));
  tl->ExpectsError(Containing("ab"));
  // "ab" contains both parts, so order decides: the expectation for "a" is erased and the one for
  // "ab" is left for the check below.
  tl->Zero().Error().Msg("ab");  // the first expectation takes it
  tl->VerifyExpectations();
  ASSERT_EQ(rec->errors.size(), 1u);
  EXPECT_EQ(rec->errors[0], "Expected error not received: ab");
  ASSERT_FALSE(rec->logs.empty());
  // The logger's raw line is a JSON object, so the prefix is followed directly by its brace.
  EXPECT_TRUE(Has(rec->logs.back(), "(expected) {")) << rec->logs.back();
}

TEST(TestLogger, ATextExpectsExactlyThatLine) {
  auto rec = std::make_shared<Recorder>();
  auto tl = GetTestLogger(rec);
  const std::string line = R"({"level":"error","app":"","message":"x"})";
  // Lacks the closing brace. With a substring match it would take the line first; with an exact
  // match it stays unmet and the next expectation takes it.
  tl->ExpectsError(line.substr(0, line.size() - 1));  // a part of it does not do
  tl->ExpectsError(line);
  tl->Zero().Error().Msg("x");
  EXPECT_TRUE(rec->errors.empty());
  // The same line again finds its expectation used up and becomes an error, with the line feed
  // removed.
  tl->Zero().Error().Msg("x");
  ASSERT_EQ(rec->errors.size(), 1u);
  EXPECT_EQ(rec->errors[0], line);
}

TEST(TestLogger, OtherLevelsGoToTheLogAndAFatalLineEndsTheTest) {
  auto rec = std::make_shared<Recorder>();
  auto tl = GetTestLogger(rec);
  tl->Zero().Debug().Msg("d");
  tl->VeskLogger.Info().Msg("i");
  tl->Zero().Warn().Msg("w");
  EXPECT_EQ(rec->logs.size(), 3u);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_THROW(tl->Zero().Fatal().Msg("the end"), TestStop);
  ASSERT_EQ(rec->fatals.size(), 1u);
  EXPECT_TRUE(Has(rec->fatals[0], "the end"));
  // A line without a level reaches the default case of the switch.
  EXPECT_THROW(tl->Zero().Log().Msg("no level"), std::logic_error);
}

// GoogleTest's own view of a fatal line: a fatal failure, and the rest of
// the statement does not run.
std::shared_ptr<TestLogger> g_fatal;
// EXPECT_FATAL_FAILURE cannot use the test's local variables, so the logger and this flag stand at
// namespace scope.
bool g_after_fatal = false;
TEST(TestLogger, AFatalLineIsAFatalFailure) {
  g_fatal = GetTestLogger();
  g_after_fatal = false;
  EXPECT_FATAL_FAILURE(
      {
        try {
          g_fatal->Zero().Fatal().Msg("stop here");
          g_after_fatal = true;
        } catch (const TestStop&) {
        }
      },
      "stop here");
  EXPECT_FALSE(g_after_fatal);
  // Releases the logger here instead of at program exit.
  g_fatal.reset();
}

TEST(TestLogger, SubTestTakesTheLinesUntilClosed) {
  auto main = std::make_shared<Recorder>();
  auto sub = std::make_shared<Recorder>();
  auto tl = GetTestLogger(main);
  auto [sl, close] = tl->SubTest(sub);
  sl->ExpectsError(Containing("inner"));
  sl->ExpectsError(Containing("missing"));
  // Written to the outer logger, yet matched against the sub-test's expectations. It ends up in
  // the sub-test's log, so "missing" gives the one error, on closing.
  tl->Zero().Error().Msg("inner");
  tl->Zero().Info().Msg("to the sub-test");
  close();
  EXPECT_TRUE(main->logs.empty());
  EXPECT_TRUE(main->errors.empty());
  ASSERT_EQ(sub->errors.size(), 1u);
  EXPECT_EQ(sub->errors[0], "Expected error not received: missing");
  tl->Zero().Info().Msg("back");
  EXPECT_EQ(main->logs.size(), 1u);
}

TEST(TestLogger, SetTestRestoresThePreviousHandle) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  auto tl = GetTestLogger(first);
  auto restore = tl->SetTest(second);
  tl->Zero().Info().Msg("a");
  // From here lines reach the first handle again, so both recorders hold one line: "a" in the
  // second, "b" in the first.
  restore();
  tl->Zero().Info().Msg("b");
  EXPECT_EQ(first->logs.size(), 1u);
  EXPECT_EQ(second->logs.size(), 1u);
}

}  // namespace
}  // namespace vesk::client::testutils
