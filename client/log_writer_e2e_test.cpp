// Job log lines through the bus log writer into the process log of the
// built veskd: the account "acc" with E -> W -> C, W holding its job
// detached while the test logs as that job.
#include <gtest/gtest.h>

#include "client/api/log_fields.h"
#include "client/client.h"
#include "client/log_writer.h"
#include "client/store.h"
#include "client/tools/keys.h"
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

  // A client of the account "acc" with its certificate, logging as the
  // programs do to `output`.
  std::shared_ptr<Client> NewAccClient(std::shared_ptr<logger::Writer> output) {
    COptions o;
    o.ID = acc->ID();
    o.Name = acc->account().name();
    o.Type = vesk::Account_Type_ACTOR;
    auto der = tools::ParsePEM("CERTIFICATE", acc->account().cert());
    EXPECT_TRUE(der.ok()) << der.error().message();
    if (!der.ok()) return nullptr;
    o.TLS.Certificate = *der;
    const auto at = At();
    o.ConnOptions.url = "nats://localhost:" + std::to_string(at.port);
    o.ConnOptions.ca_pem = at.ca_pem;
    o.ConnOptions.cert_pem = acc->account().cert();
    o.ConnOptions.key_pem = acc->KeyPEM();
    o.ConnOptions.timeout = std::chrono::seconds(10);
    auto store = FilePersistentStore::New(dir_ + "/pstore.db");
    EXPECT_TRUE(store.ok()) << store.error().message();
    if (!store.ok()) return nullptr;
    o.PersistentStore = std::make_shared<FilePersistentStore>(std::move(store).value());
    const logger::Logger log(logger::BaseLogger(output).With().Str("app", "vesk-client").Logger().WithMinLevel(
        logger::Level::Info));
    auto c = NewClient(output, std::move(o), log);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  std::unique_ptr<services::testing::TestAccount> acc;
  std::unique_ptr<services::testing::TestActor> W, C;
};

// The writer a connected client installs: a job logger made from the
// client's logger reaches the process log, also after a reconnection;
// while the client is closed its lines are reported as not sent.
TEST_F(LogWriterE2ETest, AClientJobLoggerReachesTheProcessLogAcrossReconnection) {
  const api::UUID process = DetachedJob();
  ASSERT_FALSE(process.IsZero());
  auto output = std::make_shared<logger::BufferWriter>();
  auto client = NewAccClient(output);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Connect());

  vesk::ProcessingContext pc;
  pc.set_processid(process.ToBytes());
  pc.set_nodeid("w");
  // Made once, as the actor runtime makes its job loggers.
  const logger::Logger job(client->Log()
                               .With()
                               .Str("actor", "W")
                               .Str("actor_id", acc->ActorID("W").String())
                               .Object("processing_context", api::LogObject(pc))
                               .Logger());
  job.Warn().Msg("step one");
  // The line is sent inside the write, so the daemon has it now.
  std::string log = services::testing::ProcessLog(*storages_, process);
  EXPECT_TRUE(Has(log, "WARNING level=warn app=vesk-client actor=W step one\n")) << log << output->Contents();

  client->Close();
  output->Clear();
  job.Info().Msg("while closed");
  client->Log().Info().Str("actor_id", acc->ActorID("W").String()).Msg("plain after close");
  const auto lines = output->Lines();
  ASSERT_EQ(lines.size(), 3u) << output->Contents();
  EXPECT_TRUE(Has(lines[0], R"("error":"not connected")") && Has(lines[0], "could not send log to vesk")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "while closed")) << lines[1];
  EXPECT_TRUE(Has(lines[2], "plain after close")) << lines[2];

  ASSERT_FALSE(client->Connect());
  output->Clear();
  job.Info().Msg("step two");
  log = services::testing::ProcessLog(*storages_, process);
  EXPECT_TRUE(Has(log, "NOTICE level=info app=vesk-client actor=W step two\n")) << log << output->Contents();
  EXPECT_FALSE(Has(log, "while closed")) << log;
  EXPECT_FALSE(Has(output->Contents(), "could not send log to vesk")) << output->Contents();
  client->Close();

  ASSERT_FALSE(W->End(pc, vesk::ActorProcessingState::SUCCESS));
  auto st = services::testing::WaitForProcess(*storages_, process);
  EXPECT_EQ(st.Status, vesk::Process_Status_DONE) << st.Fmt();
}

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
