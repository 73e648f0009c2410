// veskd serve starts the error capture first, and only with a Sentry DSN
// and its switch on.
#include <gtest/gtest.h>
#include <signal.h>

#include "sentry/testing/store_server.h"
#include "services/testing/serve.h"

namespace vesk::sentrycapture {
namespace {

using server::testing::Has;

class SentryCaptureServeTest : public services::testing::ServeFixture {
 protected:
  SentryCaptureServeTest() : ServeFixture("/tmp/vesk-sentrycapture.") {}
};

TEST_F(SentryCaptureServeTest, StartsFirstOnlyWithADSNAndItsSwitch) {
  sentry::testing::StoreServer store;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool runs;
  } cases[] = {
      {"with a DSN", {"--sentry.dsn", store.Dsn()}, true},
      {"switched off", {"--sentry.dsn", store.Dsn(), "--sentrycapture=false"}, false},
      {"without a DSN", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.flags);
    if (HasFatalFailure()) return;
    const std::string log = Log();
    const size_t capture = log.find("Start service sentrycapture"), core = log.find("Start service core");
    ASSERT_NE(core, std::string::npos) << log;
    if (c.runs) {
      ASSERT_NE(capture, std::string::npos) << log;
      EXPECT_LT(capture, core) << log;
    } else {
      EXPECT_EQ(capture, std::string::npos) << log;
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(Wait(pid_), 0) << Log();
    pid_ = -1;
  }
}

}  // namespace
}  // namespace vesk::sentrycapture
