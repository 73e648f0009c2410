// Emissions against the built veskd serve, as a new user runs them: an
// account registered anonymously and accepted, with emitter em, worker w
// and consumer c; the pipelines em -> w -> c and the request em -> w -> em
// activated by a USER account through the control wrappers; the client
// started with its services. w answers "Hello <chunk>" per input chunk,
// and its input's chunks also tell it to fail, log, hold the job or answer
// with no events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/actor.h"
#include "client/api/busrpc/conn.h"
#include "client/api/records.h"
#include "client/client.h"
#include "client/emission.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/processing_context.h"
#include "client/send_fragment.h"
#include "client/services.h"
#include "client/settings.h"
#include "services/testing/client.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/road.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"

namespace vesk::client {
namespace {

using namespace std::chrono_literals;
using server::testing::Has;
using services::testing::Eventually;
using Err = vesk::utils::Error;
using vesk::utils::Context;
using vesk::utils::Result;

// The jobs w holds, for the tests to end.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ActorProcessingContext>> jobs;

  void Add(std::shared_ptr<ActorProcessingContext> ctx) {
    {
      std::lock_guard lk(mu);
      jobs.push_back(std::move(ctx));
    }
    cv.notify_all();
  }
  bool AwaitOne(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return !jobs.empty(); });
  }
  void EndAll() {
    std::vector<std::shared_ptr<ActorProcessingContext>> all;
    {
      std::lock_guard lk(mu);
      all.swap(jobs);
    }
    for (auto& j : all) j->Done();
  }
};

Held& held() {
  static Held h;
  return h;
}

// Per input chunk: "boom" fails the job, "warn" logs "step one" as the
// job, "hold" detaches it and leaves it to the test, "endless" ends it at
// once (its input never ends), "silent" sends an envelope without events
// as its answer; any other chunk c gives "Hello c".
class HelloWorker : public ActorService, public ActorProcessService {
 public:
  Err Process(std::shared_ptr<ActorProcessingContext> ctx) override {
    auto in = ctx->GetEnvelope("default");
    if (!in.ok()) return in.error();
    std::vector<envelope::MessagePtr> out;
    for (;;) {
      auto m = (*in)->NextMessage(true);
      if (!m.ok()) {
        if (m.error().Is(envelope::ErrEOF)) break;
        return m.error();
      }
      auto reader = (*m)->ChunkReader();
      for (;;) {
        auto c = reader->ReadString();
        if (!c.ok()) {
          if (c.error().Is(envelope::ErrEOF)) break;
          return c.error();
        }
        if (*c == "endless") return Err();
        if (*c == "silent") {
          auto none = envelope::NewEnvelope({});
          if (!none.ok()) return none.error();
          return ctx->Send("default", *none);
        }
        if (*c == "boom") return Err::New("boom");
        if (*c == "hold") {
          ctx->Detach();
          held().Add(ctx);
          return Err();
        }
        if (*c == "warn") ctx->Log.Warn().Msg("step one");
        auto hello = envelope::NewBytesMessage("vesk.hello", "Hello " + *c);
        if (!hello.ok()) return hello.error();
        out.push_back(*hello);
      }
    }
    auto env = envelope::NewEnvelope(std::move(out));
    if (!env.ok()) return env.error();
    return ctx->Send("default", *env);
  }
};

class Sink : public ActorService, public ActorProcessService {
 public:
  Err Process(std::shared_ptr<ActorProcessingContext>) override { return Err(); }
};

const ActorServiceRegistration helloRegistration{
    "emission.hello", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
      return std::shared_ptr<ActorService>(std::make_shared<HelloWorker>());
    }};
const ActorServiceRegistration sinkRegistration{
    "emission.sink", [](std::shared_ptr<Actor>, const Settings&) -> Result<std::shared_ptr<ActorService>> {
      return std::shared_ptr<ActorService>(std::make_shared<Sink>());
    }};

envelope::EnvelopePtr Envelope(const std::string& item) {
  auto msg = envelope::NewBytesMessage("vesk.test", item);
  if (!msg.ok()) throw vesk::utils::Exception(msg.error());
  auto env = envelope::NewEnvelope({*msg});
  if (!env.ok()) throw vesk::utils::Exception(env.error());
  return *env;
}

class EmissionE2ETest : public services::testing::ServeFixture {
 protected:
  EmissionE2ETest() : ServeFixture("/tmp/vesk-emission.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    acc_ = RegisterAccount("acme", {{"em", vesk::Actor::EMITTER}, {"w", vesk::Actor::WORKER},
                                    {"c", vesk::Actor::CONSUMER}});
    ASSERT_FALSE(HasFailure());

    // The pipelines, as an operator sets them with veskctl.
    ctl_ = ConnectOperator("admin", admin_);
    ASSERT_TRUE(ctl_);
    Activate("line", services::testing::LinePipeline("em", "w", "c", "vesk.test"));
    Activate("ask", services::testing::RequestPipeline("em", "w", "vesk.test"));
    ASSERT_FALSE(HasFatalFailure());

    auto o = services::testing::ActorClientOptions(At(), acc_, {{"w", "emission.hello"}, {"c", "emission.sink"}},
                                                   dir_);
    ASSERT_TRUE(o.ok()) << o.error().message();
    o->ConnOptions.timeout = 2s;
    const logger::Logger log(logger::BaseLogger(logs_).With().Str("app", "vesk-client").Logger().WithMinLevel(
        logger::Level::Info));
    auto c = NewClient(logs_, std::move(o).value(), log);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
    ASSERT_FALSE(client_->Startup(true)) << logs_->Contents();
    em_ = client_->GetActorByName("em");
    ASSERT_TRUE(em_);
  }

  void TearDown() override {
    held().EndAll();
    em_.reset();
    if (client_) client_->Shutdown();
    client_.reset();
    if (ctl_) ctl_->Close();
    ServeFixture::TearDown();
  }

  void Activate(const std::string& name, const std::string& graph) {
    vesk::utils::Error err = services::testing::ActivatePipelineWith(*ctl_, name, graph);
    ASSERT_FALSE(err) << err.message();
  }

  // A limit for every wait of a test, so that none hangs.
  Context Limited() { return ctx_; }

  services::testing::RegisteredAccount acc_;
  std::unique_ptr<services::testing::TestAccount> admin_;
  std::shared_ptr<Client> ctl_;
  std::shared_ptr<logger::BufferWriter> logs_ = std::make_shared<logger::BufferWriter>();
  std::shared_ptr<Client> client_;
  std::shared_ptr<Actor> em_;
  std::pair<Context, Context::CancelFunc> limit_ = Context::WithTimeout(Context::Background(), 120s);
  Context ctx_ = limit_.first;
};

api::UUID ProcessOf(const Emission& e) {
  auto st = e.FinalState();
  if (!st) return {};
  auto id = api::UUIDFromBytes(st->processid());
  return id.ok() ? *id : api::UUID();
}

TEST_F(EmissionE2ETest, EmitThenWaitForTheEnd) {
  auto e = em_->Emit(Limited(), Envelope("hi"));
  // Only an ACCEPTED last fragment lets Emit return an emission.
  ASSERT_TRUE(e.ok()) << e.error().message() << logs_->Contents();
  EXPECT_FALSE((*e)->Wait());
  EXPECT_EQ((*e)->Output(), "default");
  auto early = (*e)->GetResponse();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "Process is not terminated");

  Err done = (*e)->WaitCompletion();
  ASSERT_FALSE(done) << done.message() << logs_->Contents();
  ASSERT_TRUE((*e)->FinalState());
  EXPECT_EQ((*e)->FinalState()->status(), vesk::Process::DONE);
  // The line ends in c: the process has no response.
  auto none = (*e)->GetResponse();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Process has no response attached");
  (*e)->Close();

  // Ended before the wait began: found by the state request alone. The
  // envelope goes in several fragments; once Emit returned, the broker has
  // stored it whole.
  std::string big;
  for (int i = 0; big.size() < 2'000'000; ++i) big += std::to_string(i) + ",";
  auto later = em_->Emit(Limited(), Envelope(big));
  ASSERT_TRUE(later.ok()) << later.error().message();
  auto reception = storages_->envelopes->ReceptionStatus(Context::Background(), (*later)->Envelope()->ID());
  ASSERT_TRUE(reception.ok()) << reception.error().message();
  EXPECT_EQ(*reception, storage::EnvelopeStorageReceptionComplete);
  std::optional<storage::Process> p;
  ASSERT_TRUE(Eventually([&] {
    p = services::testing::ProcessOfTrigger(*storages_, (*later)->Envelope()->ID());
    return p.has_value();
  }));
  auto st = services::testing::WaitForProcess(*storages_, p->ID);
  ASSERT_EQ(st.Status, vesk::Process_Status_DONE) << st.Fmt();
  Err ended = (*later)->WaitCompletion();
  EXPECT_FALSE(ended) << ended.message();
  EXPECT_EQ(ProcessOf(**later), p->ID);
}

TEST_F(EmissionE2ETest, RequestGetsTheWorkersResponse) {
  auto response = em_->Request(Limited(), Envelope("hi"));
  ASSERT_TRUE(response.ok()) << response.error().message() << logs_->Contents();
  auto whole = envelope::Complete(*response, 30s);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_EQ((*whole)->events_size(), 1) << (*whole)->ShortDebugString();
  const auto& ev = (*whole)->events(0);
  EXPECT_EQ(ev.type(), "vesk.hello");
  ASSERT_EQ(ev.items_size(), 1);
  EXPECT_EQ(ev.items(0), "Hello hi");
}

// Items near the largest message: the end state leaves the response's
// first fragment out, and the response is read whole through Retrieve.
TEST_F(EmissionE2ETest, ARequestGetsAResponseTooLargeForTheEndState) {
  const std::string big(900 * 1024, 'b');
  auto response = em_->Request(Limited(), Envelope(big));
  ASSERT_TRUE(response.ok()) << response.error().message() << logs_->Contents();
  auto whole = envelope::Complete(*response, 30s);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // The worker greets each item of the input.
  std::string text;
  for (const auto& ev : (*whole)->events())
    for (const auto& item : ev.items()) text += item.substr(std::string("Hello ").size());
  EXPECT_EQ(text, big);
}

TEST_F(EmissionE2ETest, AFailingWorkerFailsTheWait) {
  auto e = em_->Emit(Limited(), Envelope("boom"));
  ASSERT_TRUE(e.ok()) << e.error().message();
  Err failed = (*e)->WaitCompletion();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message().rfind("Process failed: ", 0), 0u) << failed.message();
  EXPECT_TRUE(Has(failed.message(), "boom")) << failed.message();
  const auto* pf = failed.As<ErrProcessFailed>();
  ASSERT_NE(pf, nullptr);
  EXPECT_FALSE(pf->errors.empty());
  ASSERT_TRUE((*e)->FinalState());
  EXPECT_EQ((*e)->FinalState()->status(), vesk::Process::ERROR);
}

// The caller gives up while w holds the job: Request returns the
// context's error.
TEST_F(EmissionE2ETest, CancellingTheCallerEndsARequest) {
  auto [ctx, cancel] = Context::WithCancel(Limited());
  auto request = std::async(std::launch::async, [&, ctx = ctx] { return em_->Request(ctx, Envelope("hold")); });
  ASSERT_TRUE(held().AwaitOne(60s)) << logs_->Contents();
  cancel();
  ASSERT_EQ(request.wait_for(30s), std::future_status::ready);
  auto got = request.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(vesk::utils::ErrCanceled)) << got.error().message();
}

// An envelope whose message is written for as long as it is sent: Close
// stops the send and returns.
TEST_F(EmissionE2ETest, CloseStopsAnEndlessSend) {
  auto mw = envelope::NewMessageChunkWriter("vesk.test");
  ASSERT_TRUE(mw.ok());
  auto env = envelope::NewOpenedEnvelope();
  ASSERT_TRUE(env.ok());
  ASSERT_FALSE((*env)->Add(mw->message));
  (*env)->Close();
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread generator([&, writer = mw->writer] {
    if (writer->Write("endless")) return;
    const std::string chunk(51200, 'x');
    while (!stop.load()) {
      if (writer->Write(chunk)) return;
      ++written;
      // Paced, so that the chunks do not pile up faster than they are sent.
      std::this_thread::sleep_for(2ms);
    }
  });
  auto e = em_->CustomEmission(Limited(), *env, false);
  // Past the first fragments.
  EXPECT_TRUE(Eventually([&] { return written.load() >= 40; }, 30s));
  auto closing = std::async(std::launch::async, [&] { e->Close(); });
  // Bounded for a loaded machine: an endless send would hold it for ever.
  EXPECT_EQ(closing.wait_for(15s), std::future_status::ready) << "Close waited on the send";
  closing.wait();
  EXPECT_TRUE(e->Wait()) << "an abandoned send is no success";
  stop = true;
  generator.join();
}

// A job's warn line reaches the process log, and still does after the
// daemon was restarted on the same port.
TEST_F(EmissionE2ETest, JobLinesReachTheProcessLogAcrossARestart) {
  auto e = em_->Emit(Limited(), Envelope("warn"));
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_FALSE((*e)->WaitCompletion()) << logs_->Contents();
  const api::UUID process = ProcessOf(**e);

  // Listed in the post-mortem of WARNING and above once the daemon marked
  // it (it answers every such process and attaches no logs, whatever the
  // request names).
  std::optional<vesk::PMProcess> listed;
  Err queried;
  EXPECT_TRUE(Eventually([&] {
    auto pm = ctl_->PMProcessQuery(Limited(), vesk::WARNING, true, {process}, true);
    queried = pm.err;
    for (const auto& p : pm.processes) {
      if (api::GetIDAsUUID(p.process()) == process) listed = p;
    }
    return listed.has_value();
  }));
  ASSERT_TRUE(listed) << queried.message();
  EXPECT_EQ(listed->level(), vesk::WARNING);
  EXPECT_EQ(listed->process().status(), vesk::Process::DONE);
  std::string text;
  for (const auto& e : storages_->logs->GetProcessMessages(Context::Background(), process, vesk::WARNING)) {
    if (Has(e.message().text(), "step one")) text = e.message().text();
  }
  ASSERT_FALSE(text.empty()) << services::testing::ProcessLog(*storages_, process);
  EXPECT_EQ(text.rfind("level=warn app=", 0), 0u) << text;
  const std::string tail = " step one";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

  ASSERT_EQ(Terminate(), 0) << Log();
  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return client_->Connected() && client_->API() != nullptr; }, 30s))
      << logs_->Contents();
  auto again = em_->Emit(Limited(), Envelope("warn"));
  ASSERT_TRUE(again.ok()) << again.error().message() << logs_->Contents();
  ASSERT_FALSE((*again)->WaitCompletion()) << logs_->Contents();
  const std::string log = services::testing::ProcessLog(*storages_, ProcessOf(**again));
  EXPECT_TRUE(Has(log, "WARNING level=warn app=vesk-client")) << log;
  EXPECT_TRUE(Has(log, " step one\n")) << log;
  EXPECT_FALSE(Has(logs_->Contents(), "could not send log to vesk")) << logs_->Contents();
}

// The daemon restarts while a wait runs: the wait follows the client onto
// its new connection and sees the end there.
TEST_F(EmissionE2ETest, AWaitAcrossADaemonRestartSeesTheEnd) {
  auto e = em_->Emit(Limited(), Envelope("hold"));
  ASSERT_TRUE(e.ok()) << e.error().message() << logs_->Contents();
  ASSERT_TRUE(held().AwaitOne(60s)) << logs_->Contents();
  // Whether the wait's first question is answered before the daemon goes
  // or is lost with it, the wait goes on with the next connection.
  auto waited = std::async(std::launch::async, [&] { return (*e)->WaitCompletion(); });

  ASSERT_EQ(Terminate(), 0) << Log();
  ServeAgain();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return client_->Connected() && client_->API() != nullptr; }, 30s))
      << logs_->Contents();
  held().EndAll();

  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << logs_->Contents();
  Err done = waited.get();
  EXPECT_FALSE(done) << done.message() << logs_->Contents();
  ASSERT_TRUE((*e)->FinalState());
  EXPECT_EQ((*e)->FinalState()->status(), vesk::Process::DONE);
  (*e)->Close();
}

// An envelope without events can never be read whole: whichever way it
// goes in, its sender is refused at once and sees why, and nothing of it
// is stored or routed.
TEST_F(EmissionE2ETest, AnEnvelopeWithoutEventsIsRefusedToItsSender) {
  const std::string fromEmitter = "invalid envelope (missing or invalid context)";
  const std::string fromWorker = "invalid envelope (no events): nothing stored for ";
  struct Case {
    std::string name;
    // Sends, and gives the error its sender sees.
    std::function<Err(const envelope::EnvelopePtr&)> send;
    bool empty;  // the emitted envelope itself has no events
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Emit", [&](const envelope::EnvelopePtr& env) { return em_->Emit(Limited(), env).error(); }, true, fromEmitter},
      {"Request", [&](const envelope::EnvelopePtr& env) { return em_->Request(Limited(), env).error(); }, true,
       fromEmitter},
      // w answers with an envelope without events: its Send fails, and so
      // does its job.
      {"the worker's output",
       [&](const envelope::EnvelopePtr& env) {
         auto e = em_->Emit(Limited(), env);
         if (!e.ok()) return Err::New("Emit failed: " + e.error().message());
         return (*e)->WaitCompletion();
       },
       false, fromWorker},
      {"the worker's response", [&](const envelope::EnvelopePtr& env) { return em_->Request(Limited(), env).error(); },
       false, fromWorker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    envelope::EnvelopePtr env;
    if (c.empty) {
      auto none = envelope::NewEnvelope({});
      ASSERT_TRUE(none.ok());
      env = *none;
    } else {
      env = Envelope("silent");
    }
    Err err = c.send(env);
    ASSERT_TRUE(err) << logs_->Contents();
    EXPECT_TRUE(Has(err.message(), c.want)) << err.message();
    if (c.empty) {
      EXPECT_FALSE(services::testing::ProcessOfTrigger(*storages_, env->ID()));
      EXPECT_FALSE(storages_->envelopes->ReceptionStatus(Context::Background(), env->ID()).ok());
    } else {
      EXPECT_NE(err.As<ErrProcessFailed>(), nullptr) << err.message();
    }
  }
}

// An envelope of 10 MB from a writer far faster than the bus, whether it
// writes during Emit or wrote it all before: during the send the writer
// is held to the intake bound (what the message holds unsent stays under
// it); written before, the message holds it all and is sent as it was.
// Either way the process ends DONE (w read it whole) and the envelope
// reads back byte for byte.
TEST_F(EmissionE2ETest, AFastWriterIsHeldToTheBoundOnlyWhileItsEnvelopeIsSent) {
  constexpr size_t kChunks = 200;
  std::string content;
  content.reserve(kChunks * envelope::DefaultChunkSize);
  for (size_t i = 0; i < kChunks; ++i) {
    content += std::string(envelope::DefaultChunkSize, static_cast<char>('a' + i % 26));
  }
  for (bool during : {true, false}) {
    SCOPED_TRACE(during ? "written during Emit" : "written whole before Emit");
    auto mw = envelope::NewMessageChunkWriter("vesk.test");
    ASSERT_TRUE(mw.ok());
    auto env = envelope::NewEnvelopeWithID({mw->message}, *api::UUIDV4());
    auto write = [&content, during, w = mw->writer, m = mw->message] {
      for (size_t off = 0; off < content.size(); off += envelope::DefaultChunkSize) {
        if (Err err = w->Write(std::string_view(content).substr(off, envelope::DefaultChunkSize))) return err;
        // The rest once the sender has taken the first chunk: from then on
        // the envelope is being sent.
        if (during && off == 0) {
          while (m->Unread() != 0 && !m->Err()) std::this_thread::yield();
        }
      }
      return w->Close();
    };
    std::future<Err> written;
    if (during) {
      written = std::async(std::launch::async, write);
    } else {
      ASSERT_FALSE(write());
    }
    auto e = em_->Emit(Limited(), env);
    ASSERT_TRUE(e.ok()) << e.error().message() << logs_->Contents();
    if (during) {
      ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
      EXPECT_FALSE(written.get());
      EXPECT_LE(mw->message->UnreadPeak(), envelope::SenderIntakeBound);
    } else {
      EXPECT_EQ(mw->message->UnreadPeak(), content.size());
    }
    Err done = (*e)->WaitCompletion();
    EXPECT_FALSE(done) << done.message() << logs_->Contents();
    (*e)->Close();

    auto r = ctl_->RetrieveEnvelope(Limited(), "account", admin_->ID().String(), env->ID());
    auto whole = r->Complete(60s);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    ASSERT_EQ((*whole)->events_size(), 1);
    std::string got;
    for (const auto& item : (*whole)->events(0).items()) got += item;
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
  }
}

// A wait whose process is not there ends with the daemon's answer instead
// of waiting for ever: purged after it ended, never made (the envelope was
// refused), or purged while the daemon was away during the wait, which
// asks again once the client is connected again.
TEST_F(EmissionE2ETest, AWaitWhoseProcessIsGoneEndsWithAnError) {
  const std::string gone = "no process for trigger";
  struct Case {
    std::string name;
    // The emission whose wait runs; the wait's result.
    std::function<Err()> wait;
  };
  const std::vector<Case> cases = {
      {"purged after it ended",
       [&] {
         auto e = em_->Emit(Limited(), Envelope("hi"));
         if (!e.ok()) return Err::New("Emit: " + e.error().message());
         auto p = services::testing::ProcessOfTrigger(*storages_, (*e)->Envelope()->ID());
         if (!p) return Err::New("no process stored");
         auto st = services::testing::WaitForProcess(*storages_, p->ID);
         if (st.Status != vesk::Process_Status_DONE) return Err::New("not DONE: " + st.Fmt());
         if (Err err = ctl_->ProcessPurge(Limited(), {p->ID})) return Err::New("purge: " + err.message());
         if (services::testing::ProcessOfTrigger(*storages_, (*e)->Envelope()->ID())) return Err::New("not purged");
         Err err = (*e)->WaitCompletion();
         (*e)->Close();
         return err;
       }},
      {"never made",
       [&] {
         auto none = envelope::NewEnvelope({});
         if (!none.ok()) return none.error();
         auto e = em_->CustomEmission(Limited(), *none, false);
         if (!e->Wait()) return Err::New("an envelope without events was accepted");
         Err err = e->WaitCompletion();
         e->Close();
         return err;
       }},
      {"purged while the daemon was away",
       [&]() -> Err {
         auto e = em_->Emit(Limited(), Envelope("hold"));
         if (!e.ok()) return Err::New("Emit: " + e.error().message());
         if (!held().AwaitOne(60s)) return Err::New("the job was not held");
         auto p = services::testing::ProcessOfTrigger(*storages_, (*e)->Envelope()->ID());
         if (!p) return Err::New("no process stored");
         auto waited = std::async(std::launch::async, [&] { return (*e)->WaitCompletion(); });
         if (Terminate() != 0) return Err::New("the daemon did not stop: " + Log());
         // Ended and purged behind the daemon's back, as another daemon on
         // the same database would.
         const Context bg = Context::Background();
         if (Err err = storages_->processes->SetStatus(bg, p->ID, vesk::Process_Status_ERROR, "gone")) return err;
         auto purged = storages_->processes->PurgeProcess(bg, {p->ID});
         if (!purged.ok() || purged->size() != 1) return Err::New("not purged");
         if (Err err = storages_->jobs->Purge(bg, *purged)) return err;
         ServeAgain();
         if (HasFatalFailure()) return Err::New("not served again");
         if (waited.wait_for(60s) != std::future_status::ready) {
           (*e)->Close();
           return Err::New("the wait did not end");
         }
         Err err = waited.get();
         (*e)->Close();
         return err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Err err = c.wait();
    ASSERT_TRUE(err) << "the wait ended as if the process were DONE";
    EXPECT_TRUE(Has(err.message(), gone)) << err.message() << logs_->Contents();
  }
}

// The answer to an emission's last fragment is lost: the daemon stored the
// envelope and recorded its route, but only after the emitter's call had
// timed out. The emitter sends the same envelope again, which the broker
// answers "already complete": the library takes that as the
// acknowledgement, and the process goes on as for any emission.
TEST_F(EmissionE2ETest, AResendWhoseFirstAnswerWasLostIsAcknowledged) {
  auto o = services::testing::ActorClientOptions(At(), acc_, {}, dir_);
  ASSERT_TRUE(o.ok()) << o.error().message();
  o->NatsTimeout = 2s;
  auto second = NewClient(logs_, std::move(o).value(), logger::Logger(logger::BaseLogger(logs_)));
  ASSERT_TRUE(second.ok()) << second.error().message();
  std::shared_ptr<Client> emitter = *second;
  ASSERT_FALSE(emitter->Connect()) << logs_->Contents();
  struct Closer {
    std::shared_ptr<Client> c;
    ~Closer() { c->Close(); }
  } closer{emitter};

  const api::UUID id = services::testing::NewID();
  const auto fragments = services::testing::Fragments(id, "vesk.test", 1, 100);
  ASSERT_EQ(fragments.size(), 1u);
  // The route of this envelope waits for a lock the test holds.
  storages_->Raw(
      "CREATE FUNCTION test_hold() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_advisory_xact_lock(62062); RETURN NEW; END $$");
  storages_->Raw("CREATE TRIGGER test_hold BEFORE INSERT ON route FOR EACH ROW WHEN (NEW.envelope_id = '" +
                 id.String() + "') EXECUTE FUNCTION test_hold()");
  auto tx = storages_->db->db().Begin(Context::Background());
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  tx->Exec("SELECT pg_advisory_xact_lock(62062)");

  Err err = sendEnvelopeFragment(*emitter, nullptr, "default", &fragments[0], em_->ID).second;
  EXPECT_TRUE(err.Is(busrpc::ErrTimeout)) << err.message();
  tx->Commit();
  // The first attempt goes through whole once the lock is free.
  ASSERT_TRUE(Eventually([&] {
    return storages_->Raw("SELECT count(*) FROM route WHERE envelope_id = '" + id.String() + "'") == "1";
  })) << Log();
  storages_->Raw("DROP TRIGGER test_hold ON route");

  auto [again, resent] = sendEnvelopeFragment(*emitter, nullptr, "default", &fragments[0], em_->ID);
  EXPECT_FALSE(resent) << resent.message() << logs_->Contents();
  EXPECT_EQ(again.status(), vesk::EnvelopeAck::ACCEPTED);
  EXPECT_EQ(again.id(), id.ToBytes());
  EXPECT_NE(logs_->Contents().find("Envelope already stored whole: the resend is acknowledged"), std::string::npos);
  std::optional<storage::Process> p = services::testing::ProcessOfTrigger(*storages_, id);
  ASSERT_TRUE(p);
  EXPECT_EQ(services::testing::WaitForProcess(*storages_, p->ID).Status, vesk::Process_Status_DONE)
      << services::testing::ProcessLog(*storages_, p->ID);
}

}  // namespace
}  // namespace vesk::client
