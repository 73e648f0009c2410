/*
 * Sets up everything an ActorHandler needs and lets a test play the parts around it. SetUp builds
 * the storages, the pipeline and the shared collaborators; a test then serves an agent, stores a
 * job with WorkerJob and creates the handler with MakeHandler, changing the settings first if it
 * needs to. Calls to the worker reach the agent, which records them and answers with the test's
 * function. Results are read back from the job storage, the process log and the captured program
 * log.
 */
#pragma once
// Actor handlers on the SQL storages of a test database and a real NATS
// server, with an ActorAgent service in the test playing the actor: a
// worker w behind the emitter em of the pipeline "line" em -> w -> c.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/api/busrpc/testing_helpers.h"
#include "client/api/records.h"
#include "client/api/vesk.services.h"
#include "client/logger/writer.h"
#include "process/process.h"
#include "services/director/actor_handler.h"
#include "services/director/director_server.h"
#include "services/director/envelope_watcher.h"
#include "services/testing/fragments.h"
#include "services/testing/jobs.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"
#include "storage/actor_storage.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::services::director::testfix {

using namespace std::chrono_literals;

// The pipeline and the fragments of WorkerJob share this type, so that the emitted input matches
// the line.
inline constexpr const char* kType = "vesk.test";

using ProcessFn = std::function<utils::Error(const utils::Context&, const vesk::ActorProcessRequest&,
                                             const std::function<void(const vesk::ActorProcessingState&)>&)>;

// The actor's side of Process, answering with `fn`.
class Agent : public api::ActorAgentServer {
 public:
  explicit Agent(ProcessFn fn) : fn_(std::move(fn)) {}
  utils::Error Process(const utils::Context& ctx, const vesk::ActorProcessRequest& request,
                       const std::function<void(const vesk::ActorProcessingState&)>& send) override {
    {
      // The lock covers the recording only: fn_ may block, on a Gate for example, and Requests
      // must stay usable meanwhile. The request is stored before the count goes up, so a test that
      // sees Calls() == 1 finds that request in the list.
      std::lock_guard lk(mu_);
      requests_.push_back(request);
    }
    calls_++;
    return fn_(ctx, request, send);
  }
  int Calls() const { return calls_.load(); }
  std::vector<vesk::ActorProcessRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  ProcessFn fn_;
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::vector<vesk::ActorProcessRequest> requests_;
};

// A gate a test opens once.
class Gate {
 public:
  // There is no way to close it again: later waits return true at once, even with an ended
  // context.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once open; false when ctx ended first.
  bool Wait(const utils::Context& ctx) {
    std::unique_lock lk(mu_);
    while (!open_) {
      if (ctx.Done()) return false;
      // The end of ctx does not notify cv_, so the wait wakes every 20 ms to look at it.
      cv_.wait_for(lk, 20ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Presence kept in memory and steered by the test: an actor is offline until Set puts it online.
class Presence : public ActorPresence {
 public:
  bool IsOnline(const api::UUID& actor) override {
    std::lock_guard lk(mu_);
    return online_.count(actor) > 0;
  }
  void MarkDown(const api::UUID& actor) override {
    std::lock_guard lk(mu_);
    online_.erase(actor);
    // Counts each report, even for an actor already offline. Set(actor, false) is not counted,
    // which keeps the test's own changes apart from MarkDown calls.
    downs_++;
  }
  void Set(const api::UUID& actor, bool online) {
    std::lock_guard lk(mu_);
    if (online) {
      online_.insert(actor);
    } else {
      online_.erase(actor);
    }
  }
  int Downs() const {
    std::lock_guard lk(mu_);
    return downs_;
  }

 private:
  mutable std::mutex mu_;
  std::set<api::UUID> online_;
  int downs_ = 0;
};

class HandlerTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Must come before the storages, the server and Settings take the logger: LogHas sees only
    // what is written to `lines`.
    log = logger::BaseLogger(lines);
    auto s = testing::Storages::Open(Dsn(), true, log);
    ASSERT_TRUE(s.ok()) << s.error().message();
    st = *s;
    em = testing::StoreActor(*st, "em", vesk::Actor::EMITTER).value();
    w = testing::StoreActor(*st, "w", vesk::Actor::WORKER).value();
    c = testing::StoreActor(*st, "c", vesk::Actor::CONSUMER).value();
    wID = api::GetIDAsUUID(w);
    auto p = testing::ActivatePipeline(*st, "line", testing::LinePipeline("em", "w", "c", kType));
    ASSERT_TRUE(p.ok()) << p.error().message();
    nc = busrpc::testing::Connect();
    presence = std::make_shared<Presence>();
    watcher = std::make_shared<EnvelopeWatcher>();
    server = std::make_shared<DirectorServer>(ServerDeps{log, st->envelopes, st->logs, st->jobs, st->processManager});
  }
  // Handler and subscription go before the base class tears down; left as members they would live
  // until the fixture's destructor, which runs later. The handler goes first, while the agent is
  // still subscribed.
  void TearDown() override {
    handler.reset();
    agentSub.reset();
    PgTest::TearDown();
  }

  // Returns a new struct on each call, so a test can change fields before MakeHandler. The
  // pointers in it are the fixture's own: a later presence->Set or watcher->PushEvent acts on what
  // the handler was given.
  HandlerSettings Settings() {
    HandlerSettings hs;
    hs.Log = log;
    hs.Conn = nc;
    hs.ActorStorage = st->actors;
    hs.JobStorage = st->jobs;
    hs.ProcessManager = st->processManager;
    hs.EnvelopeStorage = st->envelopes;
    hs.ActorMap = presence;
    hs.Director = server;
    hs.EnvWatcher = watcher;
    hs.CallTimeout = 500ms;
    return hs;
  }

  // The worker's handler over the settings (the actor re-read, so that
  // configuration entries set by the test count).
  void MakeHandler(HandlerSettings hs) {
    auto actor = st->actors->Get(ctx, wID);
    ASSERT_TRUE(actor.has_value());
    // On a second call the new handler is built before the old one is destroyed, so both exist for
    // a moment.
    handler = std::make_unique<ActorHandler>(ctx, *actor, hs);
  }
  void MakeHandler() { MakeHandler(Settings()); }

  // Serves the worker's ActorAgent subject with `agent`.
  void Serve(std::shared_ptr<Agent> a) {
    agent = a;
    // The lambda below shares ownership of this handler, keeping it alive as long as the
    // subscription's callback.
    auto h = std::make_shared<api::ActorAgentHandler>(ctx, nc, a);
    auto sub = nc->Subscribe("vesk.default.actoragent." + wID.String() + ".>", [h](busrpc::Msg m) { h->Handler(m); });
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    agentSub = std::move(*sub);
    // Subscribing may only buffer the request on the connection; the flush pushes it out before
    // the test lets anything call the actor.
    nc->Flush();
  }

  // A process whose worker node has its input, and the worker's job stored
  // PENDING.
  storage::Job WorkerJob() {
    auto fragments = testing::Fragments(testing::NewID(), kType, 1, 10);
    // Overwritten by each call, like processID: a test with two jobs must save the first job's
    // values itself.
    inputEnvelope = api::MustUUIDFromBytes(fragments.front().id());
    auto p = testing::RoutedProcess(*st, em, fragments, kType);
    // Throws because a gtest ASSERT cannot be used in a function that returns a value.
    if (!p.ok()) throw utils::Exception(p.error());
    processID = p->ID;
    storage::Job job;
    job.ProcessID = p->ID;
    job.Node = {wID, "w"};
    job.CreatedAt = utils::Time::Now();
    job.Status = vesk::ActorProcessingState_Status_PENDING;
    st->jobs->NewJob(ctx, job, job);
    return job;
  }

  storage::JobState State(const storage::JobID& id) { return st->jobs->GetState(ctx, id); }
  // -1 while the job is not stored.
  vesk::ActorProcessingState_Status Status(const storage::JobID& id) {
    // GetState throws for a job that is not there; turning this into a value lets a test poll
    // before the job is stored.
    try {
      return State(id).Status;
    } catch (const utils::Exception&) {
      return static_cast<vesk::ActorProcessingState_Status>(-1);
    }
  }

  // The texts of the process's log messages, in order.
  std::vector<std::string> ProcessLog(const api::UUID& process) {
    std::vector<std::string> out;
    for (const auto& e : st->logs->GetProcessMessages(ctx, process, vesk::NOTICE)) out.push_back(e.message().text());
    return out;
  }
  bool ProcessLogHas(const api::UUID& process, const std::string& text) {
    for (const auto& t : ProcessLog(process)) {
      // Compares the whole text, unlike LogHas, which accepts a part of the output.
      if (t == text) return true;
    }
    return false;
  }

  bool LogHas(const std::string& text) const { return lines->Contents().find(text) != std::string::npos; }

  // Sends one state and returns no error whatever the status, so a failed job is reported by its
  // state and not as a failed call. An agent's function can return this directly.
  static utils::Error Reply(const std::function<void(const vesk::ActorProcessingState&)>& send,
                            vesk::ActorProcessingState_Status status) {
    vesk::ActorProcessingState s;
    s.set_status(status);
    send(s);
    return {};
  }

  const utils::Context ctx = utils::Context::Background();
  std::shared_ptr<logger::BufferWriter> lines = std::make_shared<logger::BufferWriter>();
  logger::BaseLogger log;
  std::shared_ptr<testing::Storages> st;
  vesk::Actor em, w, c;
  api::UUID wID, processID, inputEnvelope;
  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<Presence> presence;
  std::shared_ptr<EnvelopeWatcher> watcher;
  std::shared_ptr<DirectorServer> server;
  std::shared_ptr<Agent> agent;
  std::unique_ptr<busrpc::Subscription> agentSub;
  // Declared last and so destroyed first, before the connection and storages it was given.
  std::unique_ptr<ActorHandler> handler;
};

}  // namespace vesk::services::director::testfix
