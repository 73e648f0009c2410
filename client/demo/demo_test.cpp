// The demonstration emitters' own logic, on actors without a client (each
// send fails, and is logged, so the lines tell what was sent), and the
// factories' settings.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/actor.h"
#include "client/demo/demo.h"
#include "client/logger/writer.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "server/testing/wait.h"

namespace vesk::client::demo {
namespace {

using server::testing::Eventually;

// Tests the demo services through the registry and reads what they did from captured log lines.
// One static object registers the service types, once per process, because a second registration
// raises. MakeActor builds an actor without a client whose log goes to logs_, MakeActorService
// turns it into a service, and the emitter tests then start it, wait for a line with Eventually
// and shut it down. The relay test goes another way: it calls Process directly with a send
// operation of its own.
struct Registered {
  Registered() { RegisterServices(); }
};
// Built during static initialisation, so the names are in the registry before a test asks for
// them.
const Registered registered;

class DemoTest : public ::testing::Test {
 protected:
  // The null client is what makes each send fail, and the failure is what the tests count.
  std::shared_ptr<Actor> MakeActor(const std::string& type, std::vector<std::pair<std::string, config::Value>> s) {
    vesk::Actor record;
    record.set_name("a");
    record.set_kind(vesk::Actor_Kind_EMITTER);
    config::Value v;
    v.kind = config::Value::Kind::Map;
    v.map = std::move(s);
    auto a = NewActor(nullptr, record, type, v);
    // Set before a service is made from the actor, so that the service's lines land in the buffer.
    a->Log = logger::Logger(logger::BaseLogger(logs_));
    return a;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& l : logs_->Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Each test runs on a new fixture object, so the counts start from an empty buffer.
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
};

TEST_F(DemoTest, CounterSendsFromOffsetToLimitThenStops) {
  // Both ends are included, so 5 to 7 gives the three sends 5, 6 and 7. The numbers are given as
  // text and parsed by the factory.
  auto actor = MakeActor("demo.counter", {{"interval", "1"}, {"offset", "5"}, {"limit", "7"}});
  auto svc = MakeActorService("demo.counter", actor);
  ASSERT_TRUE(svc.ok() && *svc) << (svc.ok() ? "" : svc.error().message());
  // The registry hands out an ActorService, and StartupShutdown is a separate base of the emitter,
  // so only a dynamic_cast gets from one to the other.
  auto* ss = dynamic_cast<StartupShutdown*>(svc->get());
  ASSERT_NE(ss, nullptr);
  ASSERT_FALSE(ss->Startup());
  ASSERT_TRUE(Eventually([&] { return Count("\"message\":\"sent 7\"") == 1; })) << logs_->Contents();
  EXPECT_EQ(Count("\"message\":\"sent 5\""), 1);
  EXPECT_EQ(Count("\"message\":\"sent 6\""), 1);
  // Each failed send is logged before its number.
  EXPECT_EQ(Count("send failed"), 3) << logs_->Contents();
  EXPECT_FALSE(ss->Shutdown());
  // Counted again after the shutdown: still three, so nothing was sent past the limit.
  EXPECT_EQ(Count("\"message\":\"sent "), 3);
}

TEST_F(DemoTest, CounterPastItsLimitSendsNothing) {
  // The offset 8 is already beyond the limit 7, so not even the first number is sent.
  auto actor = MakeActor("demo.counter", {{"offset", "8"}, {"limit", "7"}});
  auto svc = MakeActorService("demo.counter", actor);
  ASSERT_TRUE(svc.ok() && *svc);
  auto* ss = dynamic_cast<StartupShutdown*>(svc->get());
  ASSERT_FALSE(ss->Startup());
  EXPECT_FALSE(ss->Shutdown());
  EXPECT_EQ(logs_->Contents(), "");
}

TEST_F(DemoTest, CounterStoppedWhileWaitingSendsNothingMore) {
  // The first send comes only after a full interval. With 60000 milliseconds the shutdown is sure
  // to arrive during that wait.
  auto actor = MakeActor("demo.counter", {{"interval", "60000"}});
  auto svc = MakeActorService("demo.counter", actor);
  ASSERT_TRUE(svc.ok() && *svc);
  auto* ss = dynamic_cast<StartupShutdown*>(svc->get());
  ASSERT_FALSE(ss->Startup());
  EXPECT_FALSE(ss->Shutdown());
  EXPECT_EQ(Count("sent"), 0);
}

TEST_F(DemoTest, HelloWorldNumbersItsMessages) {
  auto actor = MakeActor("demo.helloworld", {{"message", "hi"}, {"interval", "5"}});
  auto svc = MakeActorService("demo.helloworld", actor);
  ASSERT_TRUE(svc.ok() && *svc);
  auto* ss = dynamic_cast<StartupShutdown*>(svc->get());
  ASSERT_FALSE(ss->Startup());
  // The closing quote is part of the text looked for, so "hi - 3" is not mistaken for "hi - 30".
  ASSERT_TRUE(Eventually([&] { return Count("\"msg\":\"hi - 3\"") == 1; })) << logs_->Contents();
  EXPECT_FALSE(ss->Shutdown());
  EXPECT_EQ(Count("\"msg\":\"hi - 1\","), 1) << logs_->Contents();
  EXPECT_EQ(Count("\"msg\":\"hi - 2\","), 1);
  // Shutdown waits for a send in progress, so each announced message has its failure logged by
  // now; without that wait the last pair could be incomplete.
  EXPECT_EQ(Count("Sending message"), Count("send failed"));
}

// A period of zero or below is refused at start with the setting's name:
// the sending loop would spin without waiting.
TEST_F(DemoTest, NonPositivePeriodsAreRefusedAtStart) {
  struct {
    std::string type;
    std::vector<std::pair<std::string, config::Value>> settings;
    std::string text;
  } cases[] = {
      {"demo.helloworld", {{"message", "hi"}, {"interval", "0"}}, "the setting 'interval' must be positive, got 0"},
      {"demo.helloworld", {{"message", "hi"}, {"interval", "-5"}}, "the setting 'interval' must be positive, got -5"},
      {"demo.counter", {{"interval", "0"}}, "the setting 'interval' must be positive, got 0"},
      {"demo.counter", {{"interval", "-1"}}, "the setting 'interval' must be positive, got -1"},
      {"demo.relay", {{"processing-duration", "-1"}}, "the setting 'processing-duration' must not be negative, got -1"},
  };
  // Each error must name the setting with its value and also the service type, so that an operator
  // can tell which actor to correct.
  for (const auto& c : cases) {
    auto svc = MakeActorService(c.type, MakeActor(c.type, c.settings));
    ASSERT_FALSE(svc.ok()) << c.text;
    EXPECT_NE(svc.error().message().find(c.text), std::string::npos) << svc.error().message();
    EXPECT_NE(svc.error().message().find(c.type), std::string::npos) << svc.error().message();
  }
  // Zero is allowed here, because the relay waits once for each job and does not loop on the
  // period.
  auto relay = MakeActorService("demo.relay", MakeActor("demo.relay", {{"processing-duration", "0"}}));
  EXPECT_TRUE(relay.ok());
}

// A sending loop that never waits (built directly: the factory refuses
// its period) does not hold up the shutdown.
TEST_F(DemoTest, ALoopThatNeverWaitsDoesNotHoldUpTheShutdown) {
  HelloWorldEmitter spinning(MakeActor("demo.helloworld", {{"message", "hi"}}), "hi", 0);
  // clock() measures the processor time of the process, not elapsed time. A tenth of a second used
  // up while this thread merely waits shows that the loop is running.
  const std::clock_t before = std::clock();
  ASSERT_FALSE(spinning.Startup());
  // The loop spins: this process burns time while this thread waits.
  ASSERT_TRUE(Eventually([&] { return std::clock() - before > CLOCKS_PER_SEC / 10; }));
  // Shutdown gives up after kLoopStopLimit, 5 seconds, and still returns no error; the logged line
  // is the only sign that the task was left running.
  EXPECT_FALSE(spinning.Shutdown());
  EXPECT_EQ(Count("The sending loop did not stop; leaving it"), 1) << logs_->Contents();
}

TEST_F(DemoTest, SettingsErrorsStopTheFactories) {
  // "message" has no default, so leaving it out must fail in the factory and not at the first
  // send.
  auto noMessage = MakeActorService("demo.helloworld", MakeActor("demo.helloworld", {}));
  ASSERT_FALSE(noMessage.ok());
  EXPECT_NE(noMessage.error().message().find("no such key: message"), std::string::npos)
      << noMessage.error().message();
  auto badLimit = MakeActorService("demo.counter", MakeActor("demo.counter", {{"limit", "many"}}));
  ASSERT_FALSE(badLimit.ok());
  EXPECT_NE(badLimit.error().message().find("'limit'"), std::string::npos) << badLimit.error().message();
}

TEST_F(DemoTest, ARegisteredNameCannotBeRegisteredAgain) {
  // Registering twice throws instead of returning an error, hence the try block; reaching FAIL
  // means that nothing was thrown.
  try {
    RegisterActorService("demo.counter", NewCounterEmitter);
    FAIL() << "registered twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "ActorService 'demo.counter' already registered");
  }
}

// A relay whose forward fails fails its job, with the failure: ended as
// done, the envelope would be dropped while the job reports success.
TEST_F(DemoTest, ARelayWhoseForwardFailsFailsItsJob) {
  // The same job runs twice, first with a failing send and then with an accepted one. Both rounds
  // log into one buffer, so each outcome line is expected once at the end.
  for (bool fails : {true, false}) {
    vesk::Actor record;
    record.set_id(api::MustUUIDFromString("10000000-0000-4000-8000-000000000001").ToBytes());
    record.set_name("w");
    record.set_kind(vesk::Actor_Kind_WORKER);
    vesk::ActorProcessRequest request;
    request.mutable_context()->set_processid(
        api::MustUUIDFromString("20000000-0000-4000-8000-000000000002").ToBytes());
    request.mutable_context()->set_nodeid("w");
    auto* in = request.add_inputs();
    in->set_name("default");
    in->mutable_envelope()->set_id(api::MustUUIDFromString("30000000-0000-4000-8000-00000000000a").ToBytes());
    int sends = 0;
    ActorProcessingContext::Operations ops;
    // Captures sends and fails by reference, which holds because the context is used only within
    // this round.
    ops.sendFragment = [&](const vesk::utils::Context&, const vesk::ProcessingContext&, const std::string&,
                           FragmentPtr) {
      ++sends;
      if (fails) return SendResult{vesk::EnvelopeAck::NOSTATUS, vesk::utils::Error::New("nats: timeout")};
      return SendResult{vesk::EnvelopeAck::ACCEPTED, vesk::utils::Error()};
    };
    auto ctx = std::make_shared<ActorProcessingContext>(
        request, vesk::utils::Context::Background(), NewActor(nullptr, record, "", config::Value()),
        logger::Logger(logger::BaseLogger(logs_)), [](const vesk::ActorProcessingState&) {}, ops);
    // No duration and no hold file, so the relay goes straight to the forward.
    RelayWorker relay(std::chrono::seconds(0));
    vesk::utils::Error err = relay.Process(ctx);
    // One send in either case: a failed forward is not tried again within the job.
    EXPECT_EQ(sends, 1);
    if (fails) {
      ASSERT_TRUE(err);
      // The job's error must carry the cause given by the send, not just say that the job failed.
      EXPECT_NE(err.message().find("nats: timeout"), std::string::npos) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
  EXPECT_EQ(Count("Something wrong happened."), 1) << logs_->Contents();
  EXPECT_EQ(Count("Successfully forwarded the envelope"), 1);
}

}  // namespace
}  // namespace vesk::client::demo
