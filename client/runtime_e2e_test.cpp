// Served actors against the built veskd serve, as a new user runs them: an
// account registered anonymously and accepted, with emitter em, worker w
// (a "Hello " per input chunk) and consumer c; a pipeline em -> w -> c
// activated by a USER account through the control wrappers; the client
// started with its services, supervised across a stop of the daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/actor.h"
#include "client/api/fragments_builder.h"
#include "client/client.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/envelope_sender.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "client/settings.h"
#include "services/testing/client.h"
#include "services/testing/pipeline.h"
#include "services/testing/serve.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using server::testing::Has;
using server::testing::ReadFile;
using services::testing::Eventually;
using Err = vesk::utils::Error;
using vesk::utils::Result;

// What the test services share with the tests.
struct Board {
  enum class Mode {
    kReply,        // the job ends with the reply
    kDetachLater,  // detaches; 2 s later reads, sends and ends the job
    kHold,         // detaches, reads and sends, and waits for the test to end it
  };
  std::mutex mu;
  std::condition_variable cv;
  Mode mode = Mode::kReply;
  std::vector<std::shared_ptr<ActorProcessingContext>> held;
  // The items c received, by process ID.
  std::map<std::string, std::vector<std::string>> received;

  void Reset() {
    std::lock_guard lk(mu);
    mode = Mode::kReply;
    held.clear();
    received.clear();
  }
  void Set(Mode m) {
    std::lock_guard lk(mu);
    mode = m;
  }
  std::vector<std::string> Received(const std::string& process) {
    std::lock_guard lk(mu);
    auto it = received.find(process);
    return it == received.end() ? std::vector<std::string>() : it->second;
  }
};

Board& board() {
  static Board b;
  return b;
}

std::string ProcessText(const vesk::ProcessingContext& pc) {
  auto id = api::UUIDFromBytes(pc.processid());
  return id.ok() ? id->String() : "?";
}

// Reads "default" while it arrives and sends one "Hello <chunk>" per input
// chunk on "default", written while it is being sent.
Err Hello(ActorProcessingContext& ctx) {
  auto in = ctx.GetEnvelope("default");
  if (!in.ok()) return in.error();
  auto out = envelope::NewOpenedEnvelope();
  if (!out.ok()) return out.error();
  auto mw = envelope::NewMessageChunkWriter("vesk.hello");
  if (!mw.ok()) return mw.error();
  if (Err err = (*out)->Add(mw->message)) return err;
  (*out)->Close();
  Err read;
  std::thread writer([&] {
    read = envelope::ForEachMessage(**in, [&](const envelope::MessagePtr& m) {
      return envelope::ForEachChunk(*m, [&](const envelope::Chunk& c) { return mw->writer->Write("Hello " + *c); });
    });
    if (read) {
      mw->message->CloseWithError(read);
    } else {
      read = mw->writer->Close();
    }
  });
  Err sent = ctx.Send("default", *out);
  writer.join();
  return read ? read : sent;
}

class HelloWorker : public ActorService, public ActorProcessService {
 public:
  Err Process(std::shared_ptr<ActorProcessingContext> ctx) override {
    Board& b = board();
    Board::Mode mode;
    {
      std::lock_guard lk(b.mu);
      mode = b.mode;
    }
    switch (mode) {
      case Board::Mode::kReply:
        return Hello(*ctx);
      case Board::Mode::kDetachLater:
        ctx->Detach();
        // The job's work is done after the request was answered.
        std::thread([ctx] {
          std::this_thread::sleep_for(2s);
          if (Err err = Hello(*ctx)) {
            ctx->Error(err);
          } else {
            ctx->Done();
          }
        }).detach();
        return Err();
      case Board::Mode::kHold:
        ctx->Detach();
        if (Err err = Hello(*ctx)) {
          ctx->Error(err);
          return Err();
        }
        {
          std::lock_guard lk(b.mu);
          b.held.push_back(ctx);
        }
        b.cv.notify_all();
        return Err();
    }
    return Err();
  }
};

// Keeps the items of "default", read whole.
class Collector : public ActorService, public ActorProcessService {
 public:
  Err Process(std::shared_ptr<ActorProcessingContext> ctx) override {
    auto env = ctx->CompleteEnvelope("default", 30s);
    if (!env.ok()) return env.error();
    std::vector<std::string> items;
    for (const auto& ev : (*env)->events()) {
      for (const auto& item : ev.items()) items.push_back(item);
    }
    Board& b = board();
    std::lock_guard lk(b.mu);
    b.received[ProcessText(ctx->Request.context())] = std::move(items);
    return Err();
  }
};

const ActorServiceRegistration helloRegistration{
    "test.hello", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
      return std::shared_ptr<ActorService>(std::make_shared<HelloWorker>());
    }};
const ActorServiceRegistration collectRegistration{
    "test.collect", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
      return std::shared_ptr<ActorService>(std::make_shared<Collector>());
    }};

class ActorRuntimeE2ETest : public services::testing::ServeFixture {
 protected:
  ActorRuntimeE2ETest() : ServeFixture("/tmp/vesk-runtime.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    board().Reset();
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    acc_ = RegisterAccount("acme", {{"em", vesk::Actor::EMITTER}, {"w", vesk::Actor::WORKER},
                                    {"c", vesk::Actor::CONSUMER}});
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(acc_.registration.actorlist_size(), 3);

    // The pipeline, as an operator sets it with veskctl.
    auto admin = NewAccount("admin", vesk::Account::USER);
    ASSERT_TRUE(admin);
    auto ctl = services::testing::ConnectClient(At(), *admin, dir_);
    ASSERT_TRUE(ctl.ok()) << ctl.error().message();
    vesk::utils::Error activated = services::testing::ActivatePipelineWith(
        **ctl, "hello-line", services::testing::LinePipeline("em", "w", "c", "vesk.test"));
    ASSERT_FALSE(activated) << activated.message();
    (*ctl)->Close();
  }

  void TearDown() override {
    if (client_) client_->Shutdown();
    client_.reset();
    ServeFixture::TearDown();
  }

  // The account's client, its lines in logs_; not connected.
  std::shared_ptr<Client> NewActorClient(bool no_reconnect = false, bool force_start = false) {
    auto o = services::testing::ActorClientOptions(At(), acc_, {{"w", "test.hello"}, {"c", "test.collect"}}, dir_);
    EXPECT_TRUE(o.ok()) << o.error().message();
    if (!o.ok()) return nullptr;
    o->NoReconnect = no_reconnect;
    o->ForceStart = force_start;
    o->ConnOptions.timeout = 2s;
    auto c = NewClient(logs_, std::move(o).value(), logger::Logger(logger::BaseLogger(logs_)));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    client_ = *c;
    return client_;
  }

  // Sends an envelope of one "vesk.test" event from em, as an emitter does;
  // gives its ID.
  Result<api::UUID> Emit(const std::string& content) {
    auto em = client_->GetActorByName("em");
    if (!em) return Err::New("no actor em");
    auto msg = envelope::NewBytesMessage("vesk.test", content);
    if (!msg.ok()) return msg.error();
    auto env = envelope::NewEnvelope({*msg});
    if (!env.ok()) return env.error();
    auto c = client_;
    const api::UUID from = em->ID;
    Err err = SendEnvelope(vesk::utils::Context::Background(), *env, api::EnvelopeMaxSize, EnvelopeSenderDefaultDelay,
                           DefaultMaxChunksByFragment,
                           [c, from](const vesk::utils::Context& ctx, FragmentPtr fragment) {
                             return c->SendEnvelopeFragment(ctx, from, nullptr, "default", std::move(fragment));
                           });
    if (err) return err;
    return (*env)->ID();
  }

  // The state of the envelope's process once it ended (DONE or ERROR), as
  // the emitter asks for it; the last state read when it did not end.
  vesk::EmitterEnvelopeState WaitEnded(const api::UUID& envelope) {
    vesk::EmitterEnvelopeState st;
    const std::string em = client_->GetActorByName("em")->ID.String();
    vesk::GetEnvelopeStateRequest req;
    req.set_id(envelope.ToBytes());
    Eventually(
        [&] {
          auto api = client_->API();
          if (!api || !api->ProcessState) return false;
          auto r = api->ProcessState->GetEnvelopeState(em, req);
          if (!r.ok()) return false;
          st = *r;
          return st.status() == vesk::Process_Status_DONE || st.status() == vesk::Process_Status_ERROR;
        },
        60s);
    return st;
  }

  bool AwaitLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return Eventually([&] { return Has(logs_->Contents(), text); }, limit);
  }
  size_t CountLog(const std::string& text) {
    size_t n = 0;
    for (const auto& l : logs_->Lines()) n += Has(l, text) ? 1 : 0;
    return n;
  }

  std::string Store() { return ReadFile(dir_ + "/pstore-acme.db"); }

  services::testing::RegisteredAccount acc_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<Client> client_;
};

std::string ProcessID(const vesk::EmitterEnvelopeState& st) {
  auto id = api::UUIDFromBytes(st.processid());
  return id.ok() ? id->String() : "?";
}

// A 3 MB envelope crosses w chunk by chunk; then a job that detaches reads
// and sends after its request was answered, and ends 2 s later.
TEST_F(ActorRuntimeE2ETest, LargeEnvelopeThroughTheWorkerAndADetachedJob) {
  auto c = NewActorClient();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Startup(true));

  std::string content;
  for (int i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i) + ",";
  content.resize(3'000'000);
  auto sent = Emit(content);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto st = WaitEnded(*sent);
  ASSERT_EQ(st.status(), vesk::Process_Status_DONE) << st.ShortDebugString() << logs_->Contents();
  auto items = board().Received(ProcessID(st));
  // The message writer cuts content over 256000 bytes in chunks of 51200.
  ASSERT_EQ(items.size(), (content.size() + 51199) / 51200);
  std::string joined;
  for (const auto& item : items) {
    ASSERT_EQ(item.rfind("Hello ", 0), 0u) << item.substr(0, 40);
    joined += item.substr(6);
  }
  EXPECT_TRUE(joined == content) << "the chunks came back changed or out of order";

  board().Set(Board::Mode::kDetachLater);
  auto later = Emit("later");
  ASSERT_TRUE(later.ok()) << later.error().message();
  st = WaitEnded(*later);
  ASSERT_EQ(st.status(), vesk::Process_Status_DONE) << st.ShortDebugString() << logs_->Contents();
  EXPECT_EQ(board().Received(ProcessID(st)), std::vector<std::string>{"Hello later"});
  EXPECT_FALSE(Has(logs_->Contents(), "error calling processingEnd")) << logs_->Contents();
  // Delivered at once: a record put and deleted.
  const std::string w = c->GetActorByName("w")->ID.String();
  const std::string key = w + "/" + ProcessID(st) + "/w/processingend";
  EXPECT_TRUE(Eventually([&] { return Has(Store(), "del:" + key + "\n"); })) << Store();
  EXPECT_TRUE(Has(Store(), "put:" + key + ":SUCCESS\n")) << Store();
}

// The daemon stops while w holds three detached jobs: the client stops its
// services and keeps reconnecting; the ends of those jobs fail and wait;
// once the daemon is back they are delivered, the processes end DONE and
// the services serve again.
TEST_F(ActorRuntimeE2ETest, SupervisionAcrossAStoppedDaemon) {
  auto c = NewActorClient();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Startup(true));
  board().Set(Board::Mode::kHold);
  std::vector<api::UUID> envelopes;
  for (const char* text : {"one", "two", "three"}) {
    auto sent = Emit(text);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    envelopes.push_back(*sent);
  }
  std::vector<std::shared_ptr<ActorProcessingContext>> held;
  {
    std::unique_lock lk(board().mu);
    ASSERT_TRUE(board().cv.wait_for(lk, 60s, [] { return board().held.size() == 3; })) << logs_->Contents();
    held = board().held;
  }

  ASSERT_EQ(Terminate(), 0) << Log();
  ASSERT_TRUE(AwaitLog("Error reconnecting")) << logs_->Contents();
  // Then again, while the daemon stays away.
  ASSERT_TRUE(Eventually([&] { return CountLog("Error reconnecting") >= 2; }, 30s)) << logs_->Contents();
  {
    const std::string out = logs_->Contents();
    const size_t lost = out.find("Got disconnected. Stopping services.");
    const size_t will = out.find("Will reconnect");
    const size_t again = out.find("Reconnecting");
    const size_t failed = out.find("Error reconnecting");
    ASSERT_NE(lost, std::string::npos) << out;
    EXPECT_LT(lost, will) << out;
    EXPECT_LT(will, again) << out;
    EXPECT_LT(again, failed) << out;
  }

  // Ended while the daemon is away: each end fails for want of a
  // connection (a failure that is retried), and its record stays.
  for (auto& ctx : held) ctx->Done();
  const std::string w = c->GetActorByName("w")->ID.String();
  std::vector<std::string> keys;
  for (auto& ctx : held) keys.push_back(w + "/" + ProcessText(ctx->Request.context()) + "/w/processingend");
  size_t failures = 0;
  for (const auto& l : logs_->Lines()) {
    if (Has(l, "error calling processingEnd")) {
      ++failures;
      EXPECT_TRUE(Has(l, R"("error":"not connected")")) << l;
    }
  }
  EXPECT_EQ(failures, 3u) << logs_->Contents();
  for (const auto& key : keys) {
    EXPECT_TRUE(Has(Store(), "put:" + key + ":SUCCESS\n")) << Store();
    EXPECT_FALSE(Has(Store(), "del:" + key + "\n")) << Store();
  }

  board().Set(Board::Mode::kReply);
  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  for (size_t i = 0; i < envelopes.size(); ++i) {
    auto st = WaitEnded(envelopes[i]);
    EXPECT_EQ(st.status(), vesk::Process_Status_DONE) << st.ShortDebugString() << logs_->Contents();
  }
  for (const auto& key : keys) {
    EXPECT_TRUE(Eventually([&] { return Has(Store(), "del:" + key + "\n"); })) << Store();
  }
  EXPECT_EQ(board().Received(ProcessText(held[1]->Request.context())), std::vector<std::string>{"Hello two"});

  // The services serve again.
  auto sent = Emit("four");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto st = WaitEnded(*sent);
  ASSERT_EQ(st.status(), vesk::Process_Status_DONE) << st.ShortDebugString() << logs_->Contents();
  EXPECT_EQ(board().Received(ProcessID(st)), std::vector<std::string>{"Hello four"});
}

TEST_F(ActorRuntimeE2ETest, NoReconnectStopsAtTheFirstLoss) {
  auto c = NewActorClient(true);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Startup(true));
  EXPECT_FALSE(c->Done().Done());
  ASSERT_EQ(Terminate(), 0) << Log();
  ASSERT_TRUE(c->Done().WaitFor(30s)) << logs_->Contents();
  EXPECT_TRUE(Has(logs_->Contents(), "NoReconnect is set, shutting down")) << logs_->Contents();
  EXPECT_FALSE(Has(logs_->Contents(), "Reconnecting")) << logs_->Contents();
  // Nothing left to wait for.
  c->Shutdown();
  EXPECT_FALSE(c->Connected());
}

// Started while the daemon is away: sending fails, and the services start
// once the daemon is up.
TEST_F(ActorRuntimeE2ETest, ForceStartWithoutTheDaemonThenServes) {
  ASSERT_EQ(Terminate(), 0) << Log();
  auto c = NewActorClient(false, true);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Startup(true));
  auto refused = Emit("too early");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrNotConnected)) << refused.error().message();
  EXPECT_EQ(refused.error().message(), "not connected");

  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }, 30s)) << logs_->Contents();
  auto sent = Emit("in time");
  ASSERT_TRUE(sent.ok()) << sent.error().message() << logs_->Contents();
  auto st = WaitEnded(*sent);
  ASSERT_EQ(st.status(), vesk::Process_Status_DONE) << st.ShortDebugString() << logs_->Contents();
  EXPECT_EQ(board().Received(ProcessID(st)), std::vector<std::string>{"Hello in time"});
  // Tries made while the daemon was starting are no loss.
  EXPECT_EQ(CountLog("Got disconnected"), 0u) << logs_->Contents();
}

// A daemon whose bus is up before its client API answers: each try gets
// the connection but not WhoAmI, and gives it up. Hanging up on its own
// try is no loss of a connection: the client tries again once a second and
// never reconnects at once on top of that (which left the 1 s retry armed
// to replace the next connection, and cut the job running on it).
TEST_F(ActorRuntimeE2ETest, ConnectionsGivenUpWhileConnectingAreNoLoss) {
  ASSERT_EQ(Terminate(), 0) << Log();
  ServeAgain({"--clientapi=false"});
  ASSERT_FALSE(HasFatalFailure());
  auto c = NewActorClient(false, true);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Startup(true));
  ASSERT_TRUE(Eventually([&] { return CountLog("WhoAmI failed") >= 3; }, 60s)) << logs_->Contents();
  ASSERT_EQ(Terminate(), 0) << Log();

  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }, 30s)) << logs_->Contents();
  auto sent = Emit("kept");
  ASSERT_TRUE(sent.ok()) << sent.error().message() << logs_->Contents();
  auto st = WaitEnded(*sent);
  ASSERT_EQ(st.status(), vesk::Process_Status_DONE) << st.ShortDebugString() << logs_->Contents();
  EXPECT_EQ(board().Received(ProcessID(st)), std::vector<std::string>{"Hello kept"});
  EXPECT_EQ(CountLog("Got disconnected"), 0u) << logs_->Contents();
}

}  // namespace
}  // namespace vesk::client
