// veskd serve starts the error capture first, and only with a Sentry DSN
// and its switch on; with one, a process failing on the real road of an
// envelope (E -> W -> C of the pipeline "line") is reported once.
#include <gtest/gtest.h>
#include <signal.h>

#include "client/api/records.h"
#include "sentry/testing/store_server.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/road.h"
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

// E emits one small envelope; W answers as told, C succeeds. Events are
// handled in order, so once the last failure is reported every process
// before it was handled.
TEST_F(SentryCaptureServeTest, AProcessFailingOnTheRoadIsReportedOnceAndADoneOneNot) {
  using services::testing::Behaviour;
  using services::testing::TestActor;
  sentry::testing::StoreServer store;
  auto acc = NewLineAccount();
  ASSERT_TRUE(acc);
  Serve({"--sentry.dsn", store.Dsn()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(acc->Connect(At()));
  auto w = TestActor::Start(acc->bus, acc->ActorID("W"), Behaviour::kFail);
  ASSERT_TRUE(w.ok()) << w.error().message();
  auto c = TestActor::Start(acc->bus, acc->ActorID("C"), Behaviour::kSucceed);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto W = std::move(*w);
  W->SetFailure("T");

  auto run = [&](vesk::Process_Status end) {
    const api::UUID envelope = services::testing::NewID();
    auto err = services::testing::Emit(acc->Broker("E"), services::testing::Fragments(envelope, "vesk.test", 1, 100));
    EXPECT_FALSE(err) << err.message();
    std::optional<storage::Process> p;
    EXPECT_TRUE(services::testing::Eventually([&] {
      p = services::testing::ProcessOfTrigger(*storages_, envelope);
      return p.has_value();
    }));
    if (!p) return api::UUID();
    auto st = services::testing::WaitForProcess(*storages_, p->ID);
    EXPECT_EQ(st.Status, end) << st.Fmt() << services::testing::ProcessLog(*storages_, p->ID) << Log();
    return p->ID;
  };
  auto check = [&](const nlohmann::json& e, const api::UUID& process) {
    EXPECT_EQ(e.value("message", nlohmann::json()), "[process][line-1] T") << e.dump();
    EXPECT_EQ(e.value("level", ""), "error") << e.dump();
    const nlohmann::json tags = e.value("tags", nlohmann::json::object());
    EXPECT_EQ(tags.value("vesk.actor", "?"), "W") << tags.dump();
    EXPECT_EQ(tags.value("vesk.emitter", "?"), "E") << tags.dump();
    EXPECT_EQ(tags.value("vesk.pipeline.name", "?"), "line") << tags.dump();
    EXPECT_EQ(tags.value("vesk.pipeline.version", "?"), "1") << tags.dump();
    const nlohmann::json extra = e.value("extra", nlohmann::json::object());
    EXPECT_EQ(extra.value("vesk.process_id", ""), process.String()) << extra.dump();
  };

  const api::UUID failed = run(vesk::Process::ERROR);
  auto events = store.WaitForEvents(1, std::chrono::seconds(20));
  ASSERT_EQ(events.size(), 1u) << Log();
  check(events[0], failed);

  W->Set(Behaviour::kEcho);
  run(vesk::Process::DONE);
  W->Set(Behaviour::kFail);
  const api::UUID again = run(vesk::Process::ERROR);
  events = store.WaitForEvents(2, std::chrono::seconds(20));
  ASSERT_EQ(events.size(), 2u) << Log();
  // The DONE process sent nothing: the second event is the second failure.
  check(events[1], again);
}

}  // namespace
}  // namespace vesk::sentrycapture
