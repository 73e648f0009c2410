/*
 * Tests the path from a service type name to a started and stopped service. Static registrations
 * put small factories into the process-wide table, one for each outcome of interest: a missing
 * setting, a returned error, a null service, a raised exception, and services with and without a
 * lifecycle. The tests build actors with the RegistryTest fixture, pass them through
 * MakeActorService and in part on to StartupService, then compare error texts, recorded calls or
 * captured logs.
 */
#include "client/services.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/settings.h"

namespace vesk::client {
namespace {

using vesk::utils::Error;
using vesk::utils::Result;

// Records the calls of a service that only starts and stops.
class Lifecycle : public ActorService, public StartupShutdown {
 public:
  // Records the call before returning the preset error, so a failed start shows in calls too; by
  // default the error is empty and the start succeeds.
  Error Startup() override {
    calls.push_back("startup");
    return startupErr;
  }
  Error Shutdown() override {
    calls.push_back("shutdown");
    return shutdownErr;
  }
  std::vector<std::string> calls;
  Error startupErr, shutdownErr;
};

// Has neither StartupShutdown nor ActorProcessService, so it can be made but not started.
class Plain : public ActorService {};

// The newest service from the "test.lifecycle" factory, which gives tests a typed handle for
// presetting errors and reading calls. Each new one replaces it.
std::shared_ptr<Lifecycle> lastLifecycle;

// Registered before main and never removed, so the tests share these names and must not register
// them again.
const ActorServiceRegistration registrations[] = {
    {"test.settings",
     [](std::shared_ptr<Actor>, const Settings& s) -> Result<std::shared_ptr<ActorService>> {
       (void)s.MustString("required");
       return std::shared_ptr<ActorService>(std::make_shared<Plain>());
     }},
    {"test.fails", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
       return Error::New("no database");
     }},
    {"test.nil", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
       return std::shared_ptr<ActorService>();
     }},
    {"test.raises", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
       throw std::runtime_error("out of range");
     }},
    {"test.plain", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
       return std::shared_ptr<ActorService>(std::make_shared<Plain>());
     }},
    {"test.lifecycle", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
       lastLifecycle = std::make_shared<Lifecycle>();
       return std::shared_ptr<ActorService>(lastLifecycle);
     }},
};

// Builds actors without a client and collects their log lines in logs_, which is new for each
// test.
class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Actor> MakeActor(const std::string& type, std::vector<std::pair<std::string, config::Value>> settings = {}) {
    vesk::Actor record;
    record.set_name("a");
    record.set_kind(vesk::Actor_Kind_WORKER);
    config::Value v;
    v.kind = config::Value::Kind::Map;
    v.map = std::move(settings);
    // The second "type" is the actor's service type; the settings map v is what MakeActorService
    // later reads through Settings::FromConfig.
    auto a = NewActor(nullptr, record, type, v);
    a->Log = logger::Logger(logger::BaseLogger(logs_));
    return a;
  }
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
};

TEST_F(RegistryTest, MakeErrors) {
  auto r = MakeActorService("x", MakeActor("x"));
  EXPECT_EQ(r.error().message(), "no such actor service type: x");
  EXPECT_TRUE(r.error().Is(ErrNoSuchActorServiceType));

  // Here MustString throws inside the factory, so this takes the "could not start" path;
  // "test.fails" below returns its error and gets "could not initialize".
  r = MakeActorService("test.settings", MakeActor("test.settings"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "could not start service 'test.settings' for actor 'a': settings error: no such key: required");
  EXPECT_TRUE(r.error().Is(ErrSettings));
  // The cause chain must survive the wrapping, so that callers can test for the general and for
  // the precise error.
  EXPECT_TRUE(r.error().Is(ErrNoSuchKey));
  // With the setting, the factory goes through.
  EXPECT_TRUE(MakeActorService("test.settings", MakeActor("test.settings", {{"required", config::Value("yes")}})).ok());

  r = MakeActorService("test.fails", MakeActor("test.fails"));
  EXPECT_EQ(r.error().message(), "could not initialize service 'test.fails' for actor 'a': no database");
}

TEST_F(RegistryTest, ARaisedFailureGivesNoServiceAndTheStartFails) {
  for (const char* type : {"test.nil", "test.raises"}) {
    SCOPED_TRACE(type);
    auto actor = MakeActor(type);
    auto r = MakeActorService(type, actor);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // An ok result with a null pointer; StartupService is what turns it into an error, with
    // "<nil>" as the type.
    EXPECT_EQ(*r, nullptr);
    auto started = StartupService(actor, *r);
    EXPECT_EQ(started.error().message(),
              "Actor a service (<nil>) implements no known interface. It cannot be started");
  }
}

TEST_F(RegistryTest, AServiceOfNoKnownKindCannotStart) {
  auto actor = MakeActor("test.plain");
  auto r = MakeActorService("test.plain", actor);
  ASSERT_TRUE(r.ok() && *r);
  auto started = StartupService(actor, *r);
  // The text holds the demangled dynamic type, which shows that the default TypeName looks past
  // ActorService to Plain.
  EXPECT_EQ(started.error().message(),
            "Actor a service (vesk::client::(anonymous namespace)::Plain) implements no known interface. It cannot "
            "be started");
}

TEST_F(RegistryTest, StartupShutdownServiceStartsAndStops) {
  auto actor = MakeActor("test.lifecycle");
  auto r = MakeActorService("test.lifecycle", actor);
  ASSERT_TRUE(r.ok() && *r);
  auto started = StartupService(actor, *r);
  ASSERT_TRUE(started.ok()) << started.error().message();
  // Set after the start, on the same object that *started holds.
  lastLifecycle->shutdownErr = Error::New("stuck");
  // A failing Shutdown only shows in the log.
  EXPECT_FALSE((*started)->Shutdown());
  EXPECT_EQ(lastLifecycle->calls, (std::vector<std::string>{"startup", "shutdown"}));
  EXPECT_NE(logs_->Contents().find("Error shutting down actor a: stuck"), std::string::npos) << logs_->Contents();
  // Stopped once.
  EXPECT_FALSE((*started)->Shutdown());
  // The first call cleared startupShutdown although the service's Shutdown failed, so there is no
  // retry and the count stays at two.
  EXPECT_EQ(lastLifecycle->calls.size(), 2u);

  // A failing Startup is returned as it is.
  r = MakeActorService("test.lifecycle", actor);
  // The factory has just replaced lastLifecycle, so the error must be set after making the service
  // and before starting it.
  lastLifecycle->startupErr = Error::New("port in use");
  EXPECT_EQ(StartupService(actor, *r).error().message(), "port in use");
}

TEST_F(RegistryTest, ATypeRegisteredTwiceIsRefused) {
  try {
    // "test.plain" is already taken by the static registrations, and this factory is dropped.
    RegisterActorService("test.plain", [](std::shared_ptr<Actor>, const Settings&) {
      return Result<std::shared_ptr<ActorService>>(std::shared_ptr<ActorService>());
    });
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ActorService 'test.plain' already registered");
  }
}

}  // namespace
}  // namespace vesk::client
