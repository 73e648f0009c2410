// The built veskd held in the middle of its start (a table lock stops one
// service's first statement): clients other than its own connection meet
// a closed port, as with a daemon that is down, and are served once every
// service has started.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <cstdlib>
#include <fstream>

#include "client/api/busrpc/conn.h"
#include "client/api/services/client.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/http.h"
#include "services/testing/registration.h"
#include "services/testing/road.h"
#include "services/testing/serve.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "testutils/pki/pki.h"

namespace vesk::server::e2e {
namespace {

using namespace std::chrono_literals;
using services::testing::Behaviour;
using services::testing::ConnectAnonymous;
using services::testing::Eventually;
using services::testing::TestActor;
using testing::Has;

class StartupTest : public services::testing::ServeFixture {
 protected:
  StartupTest() : ServeFixture("/tmp/veskd-startup.") {}

  // Whether a session of the test's database waits for a lock.
  bool SomeoneWaitsForALock() {
    return Raw("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") !=
           "0";
  }
  std::string Raw(const std::string& sql) { return storages_->Raw(sql); }

  // Starts serve on a port of the test's choosing (its log line with the
  // port comes only once it is open), or on the last one. With a service,
  // its start waits until Go.
  void SpawnServe(const std::string& held_service = "") {
    if (nats_port_ == 0) nats_port_ = services::testing::FreePort();
    if (!held_service.empty()) ::setenv("VESK_TEST_HOLD_START", (held_service + ":" + GoFile()).c_str(), 1);
    pid_ = Spawn({"serve", "--nats-port", std::to_string(nats_port_)}, "serve");
    ::unsetenv("VESK_TEST_HOLD_START");
    ASSERT_GT(pid_, 0);
  }
  std::string GoFile() const { return dir_ + "/go"; }
  void Go() { std::ofstream(GoFile()) << "go\n"; }

  // W and C of the account served by the test actors over its connection.
  void StartActors(services::testing::TestAccount& acc, Behaviour w) {
    auto w_actor = TestActor::Start(acc.bus, acc.ActorID("W"), w);
    ASSERT_TRUE(w_actor.ok()) << w_actor.error().message();
    W = std::move(*w_actor);
    auto c_actor = TestActor::Start(acc.bus, acc.ActorID("C"), Behaviour::kSucceed);
    ASSERT_TRUE(c_actor.ok()) << c_actor.error().message();
    C = std::move(*c_actor);
  }
  void StopActors() {
    if (W) W->Stop();
    if (C) C->Stop();
    W.reset();
    C.reset();
  }
  void TearDown() override {
    StopActors();
    ServeFixture::TearDown();
  }

  std::unique_ptr<TestActor> W, C;

  // A registration request of an anonymous client: served by the last
  // service but one to start.
  utils::Result<vesk::Registration> Register(const std::string& user) {
    auto anon = ConnectAnonymous(At(), user);
    if (!anon.ok()) return anon.error();
    auto key = testutils::MakeKey();
    return anon->api->SvcRegistration->Register(
        services::testing::RegistrationRequestOf(user, testutils::MakeCSR(key, user), {}));
  }
};

TEST_F(StartupTest, AClientIsLetInOnlyOnceEveryServiceServes) {
  // The director's first statement (its take-over of abandoned jobs) waits
  // behind this lock: the daemon stays between its NATS server and its
  // later services for as long as the test holds it.
  auto lock = storages_->db->db().Begin(utils::Context::Background());
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  lock->Exec("LOCK TABLE job IN ACCESS EXCLUSIVE MODE");
  SpawnServe();
  ASSERT_TRUE(WaitForLog("Nats server responding", 60s)) << Log();
  ASSERT_TRUE(Eventually([&] { return SomeoneWaitsForALock(); }, 60s)) << Log();
  ASSERT_FALSE(Has(Log(), "Server started")) << Log();

  // Refused as by a daemon that is down, not admitted to calls that meet
  // "no responders".
  auto early = ConnectAnonymous(At(), "early");
  EXPECT_FALSE(early.ok()) << "a client got in before the services started";
  if (!early.ok()) { EXPECT_TRUE(early.error().Is(busrpc::ErrNoServers)) << early.error().message(); }
  if (early.ok()) {
    auto reg = early->api->SvcRegistration->Register(
        services::testing::RegistrationRequestOf("early", testutils::MakeCSR(testutils::MakeKey(), "early"), {}));
    ADD_FAILURE() << "its registration: " << (reg.ok() ? std::string("served") : reg.error().message());
  }

  lock->Rollback();
  ASSERT_TRUE(WaitForLog("Server started, now waiting for a signal", 60s)) << Log();
  auto reg = Register("late");
  ASSERT_TRUE(reg.ok()) << reg.error().message() << "\n" << Log();
  EXPECT_EQ(reg->registrationstatus(), vesk::Registration::PENDING);
  // The port is logged once it takes clients, after the last service.
  const std::string log = Log();
  const auto open = log.find("Listening for client connections on localhost:" + std::to_string(nats_port_));
  ASSERT_NE(open, std::string::npos) << log;
  EXPECT_LT(log.find("Start service registration"), open) << log;
  EXPECT_EQ(Terminate(), 0) << Log();
}

// veskd killed while W runs a job: at the next start the director takes
// the job over and offers it again at once, to a W that reads the rest of
// its input (Retrieve, served by a later service) as soon as it has the
// call. The start is held after the director: a W that could connect by
// then would find nobody serving Retrieve and fail the job.
TEST_F(StartupTest, AJobTakenOverAtTheStartReadsItsInputAndEndsDone) {
  auto acc = NewLineAccount();
  ASSERT_TRUE(acc);
  Serve();
  ASSERT_FALSE(acc->Connect(At()));
  StartActors(*acc, Behaviour::kHold);
  ASSERT_FALSE(HasFatalFailure());
  const auto fragments = services::testing::Fragments(services::testing::NewID(), "vesk.test", 3, 60000);
  ASSERT_FALSE(services::testing::Emit(acc->Broker("E"), fragments));
  const api::UUID envelope = api::MustUUIDFromBytes(fragments.front().id());
  std::optional<storage::Process> p;
  ASSERT_TRUE(Eventually([&] { return (p = services::testing::ProcessOfTrigger(*storages_, envelope)).has_value(); }));
  ASSERT_TRUE(W->WaitForTaken(1)) << Log();

  ASSERT_GE(Kill(), 0);
  StopActors();
  SpawnServe("envelopestorage");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitForLog("Start held for a test", 60s)) << Log();
  ASSERT_TRUE(Has(Log(), "running jobs left by a stopped daemon set PENDING")) << Log();

  // The actors come back as soon as they can.
  bool early = !acc->Connect(At());
  if (early) {
    StartActors(*acc, Behaviour::kEcho);
    ASSERT_FALSE(HasFatalFailure());
    // The director offers the job to the W that got in.
    EXPECT_TRUE(W->WaitForCalls(1)) << Log();
  }
  Go();
  ASSERT_TRUE(WaitForLog("Server started, now waiting for a signal", 60s)) << Log();
  if (!early) {
    ASSERT_FALSE(acc->Connect(At()));
    StartActors(*acc, Behaviour::kEcho);
    ASSERT_FALSE(HasFatalFailure());
  }
  auto state = services::testing::WaitForProcess(*storages_, p->ID, std::nullopt, 60s);
  EXPECT_EQ(state.Status, vesk::Process_Status_DONE)
      << services::testing::ProcessLog(*storages_, p->ID) << "\n" << Log();
  for (const auto& call : W->Calls()) EXPECT_EQ(call.failure, "") << "a call of W failed";
  EXPECT_FALSE(early) << "W got in before the services started";
}

}  // namespace
}  // namespace vesk::server::e2e
