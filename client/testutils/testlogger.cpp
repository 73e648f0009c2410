/*
 * Turns log lines into test results. GetTestLogger builds a logger whose output, a Forward, hands
 * its lines to TestLogger::WriteLevel; from there a line goes to the open sub-test's logger or, by
 * its level, to the test handle. The mutex guards the handle, the expectations and the sub-test
 * link. It is not recursive, so methods copy what they need under the lock and call the handle
 * after releasing it.
 */
#include "client/testutils/testlogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "client/logger/console.h"

namespace vesk::client::testutils {

using vesk::utils::Result;

const api::UUID DefaultProcessID = api::MustUUIDFromString("af75efb0-1f0d-11e9-9513-2329a2a94eaf");
const api::UUID DefaultActorID = api::MustUUIDFromString("7fe4f2b8-1f0e-11e9-8661-ebbdab78f251");

namespace {

// Strips line ends at the back alone: "a\nb\r\n" gives "a\nb".
std::string Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

class GTest final : public TestHandle {
 public:
  explicit GTest(std::string name) : name_(std::move(name)) {}
  void Log(const std::string& line) override {
    // One write per line: lines of several threads stay whole.
    std::string out = name_.empty() ? line : name_ + ": " + line;
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size())).flush();
  }
  void Error(const std::string& text) override { ADD_FAILURE() << Prefixed(text); }
  void Fatal(const std::string& text) override {
    // Records the failure without returning or throwing; the test is ended by the TestStop that
    // WriteLevel throws next.
    GTEST_MESSAGE_AT_(__FILE__, __LINE__, Prefixed(text).c_str(), ::testing::TestPartResult::kFatalFailure);
  }

 private:
  std::string Prefixed(const std::string& text) const { return name_.empty() ? text : name_ + ": " + text; }
  std::string name_;
};

// The embedded logger's output: a weak link, so that the logger held by
// the TestLogger does not keep it alive.
class Forward final : public logger::LevelWriter {
 public:
  explicit Forward(std::weak_ptr<TestLogger> to) : to_(std::move(to)) {}
  Result<size_t> Write(std::string_view line) override {
    // Once the TestLogger is gone, late lines are dropped but reported as fully written, so a
    // logger that outlives it sees no error.
    if (auto t = to_.lock()) return t->Write(line);
    return line.size();
  }
  Result<size_t> WriteLevel(logger::Level level, std::string_view line) override {
    if (auto t = to_.lock()) return t->WriteLevel(level, line);
    return line.size();
  }

 private:
  std::weak_ptr<TestLogger> to_;
};

}  // namespace

std::shared_ptr<TestHandle> GTestHandle(std::string name) { return std::make_shared<GTest>(std::move(name)); }

std::shared_ptr<TestLogger> GetTestLogger(std::shared_ptr<TestHandle> t) {
  // The constructor is private, so make_shared cannot reach it; this function is a friend. The
  // shared owner must exist before Forward takes its weak link.
  std::shared_ptr<TestLogger> tl(new TestLogger());
  tl->t_ = std::move(t);
  const char* to_stdout = std::getenv("VESK_TEST_LOG_TO_STDOUT");
  // Unset and empty both mean off; another value, even "0", means on.
  tl->printToStdout_ = to_stdout != nullptr && *to_stdout != '\0';
  tl->console_ = std::make_shared<logger::ConsoleWriter>(std::make_shared<logger::FdWriter>(STDOUT_FILENO));
  const char* trace = std::getenv("TEST_TRACE");
  const bool trace_on = trace != nullptr && std::string_view(trace) == "1";
  // As GetLogger builds it (empty "app", no time), but without the console
  // rendering it adds on a terminal: every line must reach WriteLevel.
  auto out = std::make_shared<Forward>(tl);
  tl->Logger =
      logger::BaseLogger(out).With().Str("app", "").Logger().WithMinLevel(trace_on ? logger::Level::Trace
                                                                                  : logger::Level::Debug);
  tl->LoggerOutput = out;
  tl->VeskLogger = logger::Logger(tl->Logger);
  return tl;
}

std::shared_ptr<TestHandle> TestLogger::handle() const {
  // The returned copy keeps the handle alive for the caller even if SetTest replaces it meanwhile.
  std::lock_guard lock(mu_);
  return t_;
}

std::shared_ptr<TestLogger> TestLogger::sub() const {
  std::lock_guard lock(mu_);
  return sublogger_;
}

Result<size_t> TestLogger::Write(std::string_view line) {
  if (auto s = sub()) return s->Write(line);
  handle()->Log(Trimmed(line));
  return line.size();
}

Result<size_t> TestLogger::WriteLevel(logger::Level level, std::string_view line) {
  // Comes first, so that while a sub-test is open this logger neither prints the line nor uses up
  // its own expectations.
  if (auto s = sub()) return s->WriteLevel(level, line);
  auto t = handle();
  if (printToStdout_) {
    auto r = console_->Write(line);
    // A failing console fails the test but does not stop the line, which is still handled by its
    // level below.
    if (!r.ok()) t->Error("error writing to console: " + r.error().message());
  }
  const std::string text(line);
  switch (level) {
    case logger::Level::Error:
      if (expectedError(text)) {
        t->Log("(expected) " + Trimmed(text));
      } else {
        t->Error(Trimmed(text));
      }
      break;
    case logger::Level::Fatal:
      t->Fatal(Trimmed(text));
      // The failure is recorded before the throw. The exception passes through the logging call
      // into the code under test, so a fatal line does not return to its caller.
      throw TestStop(Trimmed(text));
    case logger::Level::Panic:
    case logger::Level::Trace:
    case logger::Level::Debug:
    case logger::Level::Info:
    case logger::Level::Warn:
      t->Log(Trimmed(text));
      break;
    default:
      throw std::logic_error("Invalid level: " + std::string(logger::LevelText(level)));
  }
  return line.size();
}

// Takes the first match in announcement order and erases it, so one expectation accepts one line.
// The matcher runs with the mutex held and must not log through this logger.
bool TestLogger::expectedError(const std::string& line) {
  std::lock_guard lock(mu_);
  for (auto it = expectedErrors_.begin(); it != expectedErrors_.end(); ++it) {
    if (it->MatchMessage && it->MatchMessage(line)) {
      expectedErrors_.erase(it);
      return true;
    }
  }
  return false;
}

std::function<void()> TestLogger::SetTest(std::shared_ptr<TestHandle> t) {
  std::lock_guard lock(mu_);
  auto previous = std::move(t_);
  t_ = std::move(t);
  auto self = weak_from_this();
  // Holds the logger weakly and the earlier handle strongly. It puts back the handle it captured,
  // whatever is set by then, so nested calls must be undone in reverse order.
  return [self, previous]() {
    if (auto s = self.lock()) {
      std::lock_guard lock(s->mu_);
      s->t_ = previous;
    }
  };
}

void TestLogger::ExpectsError(ExpectedError e) {
  std::lock_guard lock(mu_);
  expectedErrors_.push_back(std::move(e));
}

void TestLogger::ExpectsError(const std::string& line) {
  // The line feed that ends every raw line is framing, not text.
  ExpectsError(ExpectedError{[line](const std::string& l) { return Trimmed(l) == line; }, line});
}

void TestLogger::VerifyExpectations() {
  std::vector<ExpectedError> left;
  {
    std::lock_guard lock(mu_);
    // Copied in a scope of its own, because handle() takes the same mutex.
    left = expectedErrors_;
  }
  auto t = handle();
  for (const auto& e : left) t->Error("Expected error not received: " + e.Name);
}

std::pair<std::shared_ptr<TestLogger>, std::function<void()>> TestLogger::SubTest(std::shared_ptr<TestHandle> t) {
  auto s = GetTestLogger(std::move(t));
  {
    std::lock_guard lock(mu_);
    sublogger_ = s;
  }
  auto self = weak_from_this();
  return {s, [self, s]() {
            s->VerifyExpectations();
            if (auto me = self.lock()) {
              std::lock_guard lock(me->mu_);
              // Closing an older sub-test must not detach a newer one that has replaced it.
              if (me->sublogger_ == s) me->sublogger_.reset();
            }
          }};
}

}  // namespace vesk::client::testutils
