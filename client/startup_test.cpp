// Start-up and shutdown of a client whose daemon is away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "client/actor.h"
#include "client/api/busrpc/test_nats_server.h"
#include "client/client.h"
#include "client/processing_end.h"
#include "client/services.h"
#include "client/settings.h"
#include "client/store.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using vesk::utils::Error;
using vesk::utils::Result;
namespace fs = std::filesystem;

// Counts Startup calls over all Counted instances. Both tests expect 0, because neither client
// ever gets a connection.
std::atomic<int> started{0};

class Counted : public ActorService, public StartupShutdown {
 public:
  Error Startup() override {
    ++started;
    return Error();
  }
  Error Shutdown() override { return Error(); }
};

// Runs during static initialisation, so the type is registered before a test builds a client. The
// string must equal a.Service.Type in Make.
const ActorServiceRegistration registration{
    "startup.counted", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
      return std::shared_ptr<ActorService>(std::make_shared<Counted>());
    }};

// A loopback port that nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port; getsockname then writes
  // the chosen one back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/startup-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The test's own pointer is gone by now, so this drops the fixture's client before the
    // directory holding its store is removed.
    client_.reset();
    fs::remove_all(dir_);
  }

  // Builds a client with one actor but leaves Startup to the test, so the state before a start can
  // be checked too.
  std::shared_ptr<Client> Make(bool force_start, bool no_reconnect = false) {
    COptions o;
    o.Name = "acme";
    o.ForceStart = force_start;
    o.NoReconnect = no_reconnect;
    o.ConnOptions.url = "nats://127.0.0.1:" + std::to_string(ClosedPort());
    o.ConnOptions.timeout = 500ms;
    auto store = FilePersistentStore::New(dir_ + "/pstore.db");
    EXPECT_TRUE(store.ok());
    o.PersistentStore = std::make_shared<FilePersistentStore>(std::move(store).value());
    ActorOptions a;
    a.Actor.set_id(api::MustUUIDFromString("0f0e0d0c-0b0a-4908-8706-050403020100").ToBytes());
    a.Actor.set_name("w");
    a.Actor.set_kind(vesk::Actor_Kind_WORKER);
    a.Service.Type = "startup.counted";
    o.ActorList.push_back(a);
    auto c = NewClient(nullptr, std::move(o), logger::Logger(logger::BaseLogger(logs_)));
    EXPECT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
    return client_;
  }
  // Polls for up to 2000 rounds of 5 ms, about 10 seconds. It searches the whole buffer, so text
  // logged before the call counts too.
  bool AwaitLog(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (logs_->Contents().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string dir_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<Client> client_;
};

TEST_F(StartupTest, ShutdownWithoutStartupReturnsAtOnce) {
  auto c = Make(false);
  c->Shutdown();
  EXPECT_FALSE(c->Done().Done());
  // A failed start leaves nothing to wait for either.
  EXPECT_TRUE(c->Startup(true));
  c->Shutdown();
  EXPECT_EQ(started.load(), 0);
}

TEST_F(StartupTest, ForceStartWithoutDaemonRunsAndRefusesBusOperations) {
  auto c = Make(true);
  // An Error is true on failure: with ForceStart the absent daemon is no failure, while the test
  // above expects one without it.
  ASSERT_FALSE(c->Startup(true));
  EXPECT_FALSE(c->Done().Done());
  // The supervisor keeps trying.
  EXPECT_TRUE(AwaitLog("Reconnecting"));
  // The search is case-sensitive, so this text cannot satisfy the wait for "Reconnecting" above.
  EXPECT_TRUE(AwaitLog("Error reconnecting"));

  auto actor = c->GetActorByName("w");
  ASSERT_NE(actor, nullptr);
  EXPECT_EQ(actor->SendItems(vesk::ProcessingContext(), "default", "demo.count", {"1"}).second.message(),
            "not connected");
  // A job end without a connection is retryable: the caller has the
  // failure, the store its record, the worker the entry.
  vesk::ProcessingContext pc;
  pc.set_processid(api::MustUUIDFromString("10000000-0000-4000-8000-000000000001").ToBytes());
  pc.set_nodeid("n");
  auto [retry, err] = c->tryProcessingEnd(pc, vesk::ActorProcessingState::SUCCESS, {}, true, actor->ID);
  EXPECT_TRUE(retry);
  EXPECT_TRUE(err.Is(ErrNotConnected));
  // The entry may be queued from another thread, so this waits up to 2000 rounds of 1 ms before
  // the count is checked.
  for (int i = 0; i < 2000 && c->processingEndDelivery()->Waiting() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c->processingEndDelivery()->Waiting(), 1u);

  // Shutdown has to finish although an entry still waits for a connection: the delivery stops and
  // Done is set.
  c->Shutdown();
  EXPECT_TRUE(c->Done().Done());
  EXPECT_FALSE(c->processingEndDelivery()->Running());
  // Never connected, so the services never started.
  EXPECT_EQ(started.load(), 0);
  c->Shutdown();
}

}  // namespace
}  // namespace vesk::client
