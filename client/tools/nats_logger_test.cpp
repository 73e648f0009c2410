#include "client/tools/nats_logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace vesk::tools {
namespace {

struct MemWriter : logger::Writer {
  std::mutex mu;
  std::vector<std::string> lines;
  utils::Result<size_t> Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    return line.size();
  }
};

TEST(NATSLogger, EachCallAtItsLevelWithTheLoggersFields) {
  auto w = std::make_shared<MemWriter>();
  auto base = logger::BaseLogger(w).With().Str("component", "nats").Logger().WithMinLevel(logger::Level::Debug);
  NATSLogger log(base);
  log.Trace("t");  // below the logger's level: nothing
  log.Debug("d");
  log.Notice("Server is ready");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(w->lines.size(), 4u);
  const char* want[][2] = {{"debug", "d"}, {"info", "Server is ready"}, {"warn", "w"}, {"error", "e"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(w->lines[i].find(std::string("\"level\":\"") + want[i][0] + "\""), std::string::npos) << w->lines[i];
    EXPECT_NE(w->lines[i].find(std::string("\"message\":\"") + want[i][1] + "\""), std::string::npos)
        << w->lines[i];
    EXPECT_NE(w->lines[i].find("\"component\":\"nats\""), std::string::npos) << w->lines[i];
  }
}

TEST(NATSLoggerDeathTest, FatalExitsWithOneEvenWhenExcluded) {
  // Other tests of this program may have started server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto w = std::make_shared<MemWriter>();
  NATSLogger shown{logger::BaseLogger(w)};
  EXPECT_EXIT(shown.Fatal("bad"), ::testing::ExitedWithCode(1), "");
  NATSLogger hidden(logger::BaseLogger(w).WithMinLevel(logger::Level::Disabled));
  EXPECT_EXIT(hidden.Fatal("bad"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vesk::tools
