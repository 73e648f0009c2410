#pragma once
// TestLogger: a logger for test code. Every line goes to the test's log;
// an error line fails the running test unless the test announced it with
// ExpectsError; a fatal line fails the test and ends it (TestStop is
// thrown, which GoogleTest reports and which ends the test body).
//
//   auto tl = GetTestLogger();
//   tl->ExpectsError("{\"level\":\"error\",...}");   // the whole line
//   tl->ExpectsError({[](const std::string& l) { return l.find("boom") != std::string::npos; }, "boom"});
//   code_under_test(tl->VeskLogger);
//   tl->VerifyExpectations();
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/logger/logger.h"
#include "client/logger/writer.h"

namespace vesk::client::testutils {

// Fixed identifiers for tests.
extern const api::UUID DefaultProcessID;  // af75efb0-1f0d-11e9-9513-2329a2a94eaf
extern const api::UUID DefaultActorID;    // 7fe4f2b8-1f0e-11e9-8661-ebbdab78f251

// Thrown by a fatal line after the fatal failure is recorded.
class TestStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a TestLogger reports: the running GoogleTest test by default.
class TestHandle {
 public:
  virtual ~TestHandle() = default;
  virtual void Log(const std::string& line) = 0;
  // A non-fatal failure.
  virtual void Error(const std::string& text) = 0;
  // A fatal failure; the caller then ends the test.
  virtual void Fatal(const std::string& text) = 0;
};

// The current GoogleTest test; name is shown before each log line (a
// sub-test's name, or empty).
std::shared_ptr<TestHandle> GTestHandle(std::string name = {});

struct ExpectedError {
  std::function<bool(const std::string& line)> MatchMessage;
  std::string Name;
};

class TestLogger final : public logger::LevelWriter, public std::enable_shared_from_this<TestLogger> {
 public:
  // The embedded logger, its output (this) and the actor logger over it.
  logger::BaseLogger Logger;
  std::shared_ptr<logger::Writer> LoggerOutput;
  logger::Logger VeskLogger;

  const logger::BaseLogger& Zero() const { return Logger; }

  vesk::utils::Result<size_t> Write(std::string_view line) override;
  vesk::utils::Result<size_t> WriteLevel(logger::Level level, std::string_view line) override;

  // Restores the previous handle when called.
  std::function<void()> SetTest(std::shared_ptr<TestHandle> t);
  // Appended in order; a text expects exactly that line (without its
  // line feed).
  void ExpectsError(ExpectedError e);
  void ExpectsError(const std::string& line);
  void ExpectsError(const char* line) { ExpectsError(std::string(line)); }
  // A failure for every expectation not met; the list is kept.
  void VerifyExpectations();
  // Lines written through this logger go to the sub-test's logger until
  // the returned closing function runs (which fails the sub-test for each
  // expectation it did not meet).
  std::pair<std::shared_ptr<TestLogger>, std::function<void()>> SubTest(std::shared_ptr<TestHandle> t);
  std::function<void()> SubTestCapture(std::shared_ptr<TestHandle> t) { return SubTest(std::move(t)).second; }

  // True when an expectation accepted the line (it is then consumed).
  bool expectedError(const std::string& line);

 private:
  friend std::shared_ptr<TestLogger> GetTestLogger(std::shared_ptr<TestHandle> t);
  TestLogger() = default;
  std::shared_ptr<TestHandle> handle() const;
  std::shared_ptr<TestLogger> sub() const;

  mutable std::mutex mu_;
  std::shared_ptr<TestHandle> t_;
  std::vector<ExpectedError> expectedErrors_;
  bool printToStdout_ = false;
  std::shared_ptr<logger::Writer> console_;
  std::shared_ptr<TestLogger> sublogger_;
};

// Debug level (trace when TEST_TRACE is "1"); lines also rendered on
// standard output when VESK_TEST_LOG_TO_STDOUT is not empty.
std::shared_ptr<TestLogger> GetTestLogger(std::shared_ptr<TestHandle> t = GTestHandle());

}  // namespace vesk::client::testutils
