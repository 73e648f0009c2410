// Job log lines through the bus log writer into the process log of the
// built veskd: the account "acc" with E -> W -> C, W holding its job
// detached while the test logs as that job.
#include <gtest/gtest.h>

#include "client/api/log_fields.h"
#include "client/log_writer.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/road.h"
#include "services/testing/serve.h"
#include "storage/records.h"

namespace vesk::client {
namespace {

using server::testing::Has;
using services::testing::Eventually;

class LogWriterE2ETest : public services::testing::ServeFixture {
 protected:
  LogWriterE2ETest() : ServeFixture("/tmp/vesk-logwriter.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(acc->Connect(At()));
    auto w = services::testing::TestActor::Start(acc->bus, acc->ActorID("W"), services::testing::Behaviour::kDetach);
    ASSERT_TRUE(w.ok()) << w.error().message();
    W = std::move(*w);
    auto c = services::testing::TestActor::Start(acc->bus, acc->ActorID("C"), services::testing::Behaviour::kSucceed);
    ASSERT_TRUE(c.ok()) << c.error().message();
    C = std::move(*c);
  }

  // A process whose W job runs detached.
  api::UUID DetachedJob() {
    const auto fragments = services::testing::Fragments(services::testing::NewID(), "vesk.test", 1, 100);
    auto err = services::testing::Emit(acc->Broker("E"), fragments);
    EXPECT_FALSE(err) << err.message();
    std::optional<storage::Process> p;
    const api::UUID envelope = api::MustUUIDFromBytes(fragments.front().id());
    EXPECT_TRUE(Eventually([&] {
      p = services::testing::ProcessOfTrigger(*storages_, envelope);
      return p.has_value();
    }));
    if (!p) return {};
    EXPECT_TRUE(Eventually([&] {
      auto j = services::testing::JobOf(*storages_, p->ID, acc->ActorID("W"), "w");
      return j && j->Detached && j->Status == vesk::ActorProcessingState::RUNNING;
    }));
    return p->ID;
  }

  std::unique_ptr<services::testing::TestAccount> acc;
  std::unique_ptr<services::testing::TestActor> W, C;
};

TEST_F(LogWriterE2ETest, AJobLineReachesTheProcessLog) {
  const api::UUID process = DetachedJob();
  ASSERT_FALSE(process.IsZero());

  auto local = std::make_shared<logger::BufferWriter>();
  auto reports = std::make_shared<logger::BufferWriter>();
  auto writer = std::make_shared<veskLogWriter>(
      [this](const std::string& actor_id, const vesk::ActorLogRequest& req) {
        return acc->bus.api->Director->Log(actor_id, req);
      },
      logger::BaseLogger(reports), local);
  const logger::Logger actor(
      logger::BaseLogger(writer).With().Str("app", "vesk-client").Str("actor", "W").Str("actor_id",
                                                                                          acc->ActorID("W").String())
          .Logger()
          .WithMinLevel(logger::Level::Info));
  vesk::ProcessingContext pc;
  pc.set_processid(process.ToBytes());
  pc.set_nodeid("w");
  const logger::Logger job(actor.With().Object("processing_context", api::LogObject(pc)).Logger());

  job.Warn().Msg("step one");
  job.Info().NoLocalLog().Msg("step two");
  EXPECT_TRUE(reports->Lines().empty()) << reports->Contents();
  std::string log;
  ASSERT_TRUE(Eventually([&] {
    log = services::testing::ProcessLog(*storages_, process);
    return Has(log, "step two");
  })) << log;
  EXPECT_TRUE(Has(log, "WARNING level=warn app=vesk-client actor=W step one\n")) << log;
  // The marker is a field like any other in the forwarded text.
  EXPECT_TRUE(Has(log, "NOTICE level=info app=vesk-client actor=W local-log=false step two\n")) << log;
  // Only the first line was kept locally.
  ASSERT_EQ(local->Lines().size(), 1u) << local->Contents();
  EXPECT_TRUE(Has(local->Lines()[0], "step one"));

  // A line of a job the daemon does not know is refused there: reported
  // locally, and the line itself kept.
  vesk::ProcessingContext other;
  other.set_processid(services::testing::NewID().ToBytes());
  other.set_nodeid("w");
  actor.With().Object("processing_context", api::LogObject(other)).Logger().Info().Msg("lost");
  ASSERT_EQ(reports->Lines().size(), 1u) << reports->Contents();
  EXPECT_TRUE(Has(reports->Lines()[0], "could not send log to vesk")) << reports->Contents();
  EXPECT_TRUE(Has(local->Contents(), "lost"));

  ASSERT_FALSE(W->End(pc, vesk::ActorProcessingState::SUCCESS));
  auto st = services::testing::WaitForProcess(*storages_, process);
  EXPECT_EQ(st.Status, vesk::Process_Status_DONE) << st.Fmt();
}

}  // namespace
}  // namespace vesk::client
