// The error capture on the daemon running in this process, with its Sentry
// hub sending to the local stand-in of the store endpoint. Processes fail
// through the daemon's own process storage, whose callback makes the core
// service publish the Process event; their log messages are stored
// directly.
//
// The exports come from the daemon's own Process control service; a plain
// subscription beside its queue group records what the capture asks.
#include "services/sentrycapture/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "client/api/busrpc/conn.h"
#include "client/api/control/control.services.h"
#include "client/api/control/services/client.h"
#include "client/api/vesk.services.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "sentry/testing/store_server.h"
#include "server/server.h"
#include "services/testing/fragments.h"
#include "services/testing/inprocess.h"
#include "services/testing/pipeline.h"
#include "services/testing/wait.h"
#include "storage/actor_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::sentrycapture {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using services::testing::NewID;

class SentryCaptureTest : public services::testing::InProcessFixture {
 protected:
  void SetUp() override {
    InProcessFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    services::testing::InProcessDaemon::Settings s;
    s.clientapi = s.registration = false;
    s.control = true;
    s.sentryDSN = store.Dsn();
    StartDaemon(s);
    if (HasFatalFailure()) return;
    WatchExports();
    if (HasFatalFailure()) return;
    emitter = NewActor("E", vesk::Actor::EMITTER);
    worker = NewActor("A", vesk::Actor::WORKER);
    other = NewActor("B", vesk::Actor::CONSUMER);
    auto p = services::testing::StorePipeline(*storages_, "N", "V",
                                              services::testing::LinePipeline("E", "A", "B", "vesk.test"),
                                              vesk::PipelineInfo::ACTIVE);
    ASSERT_TRUE(p.ok()) << p.error().message();
    pipeline = *p;
  }
  void TearDown() override {
    watch_.reset();
    InProcessFixture::TearDown();
  }

  // Records every Process.ExportStream request sent on the bus.
  void WatchExports() {
    auto sub = daemon_->Conn()->Subscribe(std::string(control::kPkgSubject) + ".process.exportstream",
                                          [this](busrpc::Msg m) {
                                            control::ProcessExportRequest r;
                                            std::lock_guard lk(mu_);
                                            if (r.ParseFromString(m.data)) requests_.push_back(r);
                                          });
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    watch_ = std::move(sub).value();
    auto err = daemon_->Conn()->Flush();
    ASSERT_FALSE(err) << err.message();
  }
  std::vector<control::ProcessExportRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The requests once at least n were seen.
  std::vector<control::ProcessExportRequest> WaitForRequests(size_t n) {
    EXPECT_TRUE(Eventually([&] { return Requests().size() >= n; })) << Requests().size();
    return Requests();
  }
  // A Process event of a failed process the database does not have: its
  // export fails.
  void PublishFailureOfNothing(const api::UUID& process) {
    api::CoreEventsHandler events(ctx, daemon_->Conn(), std::make_shared<api::UnimplementedCoreEventsServer>());
    vesk::CoreEvent ev;
    ev.set_name("status");
    ev.mutable_process()->set_id(process.ToBytes());
    ev.mutable_process()->set_status(vesk::Process::ERROR);
    ev.set_processoldstatus(vesk::Process::RUNNING);
    auto err = events.ProcessPublish(ev);
    ASSERT_FALSE(err) << err.message();
  }
  api::UUID NewActor(const std::string& name, vesk::Actor_Kind kind) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    a.set_status(vesk::Actor::ENABLED);
    auto stored = storages_->actors->Create(ctx, a);
    EXPECT_TRUE(stored.ok()) << stored.error().message();
    return stored.ok() ? api::GetIDAsUUID(*stored) : api::UUID();
  }
  api::UUID NewProcess(bool with_pipeline) {
    storage::Process p;
    p.TriggerEmitterID = emitter;
    p.TriggerEnvelopeID = NewID();
    if (with_pipeline) p.PipelineID = pipeline;
    auto id = storages_->processes->CreateProcess(ctx, p);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : api::UUID();
  }
  void LogMessage(const api::UUID& process, const api::UUID& actor, vesk::LogLevel level, const std::string& text) {
    vesk::LogEntry e;
    e.set_processid(process.ToBytes());
    e.set_actorid(actor.ToBytes());
    auto* m = e.mutable_message();
    m->mutable_time()->set_seconds(utils::Time::Now().Unix());
    m->set_level(level);
    m->set_text(text);
    storages_->logs->Log(ctx, e);
  }
  // Through the daemon's storage, so that the core service publishes it.
  void SetStatus(const api::UUID& process, vesk::Process_Status status, const std::string& reason = "") {
    auto err = daemon_->Server().ProcessStorage()->SetStatus(ctx, process, status, reason);
    ASSERT_FALSE(err) << err.message();
  }
  // The event reporting the process, once it arrived.
  nlohmann::json EventOf(const api::UUID& process) {
    nlohmann::json found;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& e : store.Events()) {
        const auto* id = extractVar(e, {"extra", "vesk.process_id"});
        if (id && *id == process.String()) {
          found = e;
          return true;
        }
      }
      return false;
    })) << process.String() << "\n" << daemon_->Log();
    return found;
  }

  sentry::testing::StoreServer store;
  const utils::Context ctx = utils::Context::Background();
  api::UUID emitter, worker, other, pipeline;

 private:
  std::mutex mu_;
  std::vector<control::ProcessExportRequest> requests_;
  std::unique_ptr<busrpc::Subscription> watch_;
};

TEST_F(SentryCaptureTest, FailedProcessesAreReportedWithTheirPipelineOrEmitterAndError) {
  const api::UUID stranger = NewID();
  struct Case {
    const char* name;
    bool with_pipeline;
    // Logged before the failure, in order: actor, level, text.
    std::vector<std::tuple<api::UUID, vesk::LogLevel, std::string>> logged;
    std::string reason;
    std::string message;
    std::optional<std::string> actor;  // the "vesk.actor" tag
  } cases[] = {
      {"pipeline and an error entry",
       true,
       {{other, vesk::NOTICE, "fine"},
        {other, vesk::WARNING, "hm"},
        {worker, vesk::ERROR, "T"},
        {other, vesk::ERROR, "later"}},
       "node failed",
       "[process][N-V] T",
       "A"},
      {"no pipeline", false, {{worker, vesk::ERROR, "T"}}, "", "[process][from E] T", "A"},
      {"no error entry: the status reason", true, {{worker, vesk::WARNING, "w"}}, "no match", "[process][N-V] no match",
       std::nullopt},
      {"no error entry and no reason", false, {}, "", "[process][from E] N/A", std::nullopt},
      {"an actor no listing has", true, {{stranger, vesk::ERROR, "T"}}, "", "[process][N-V] T", stranger.String()},
  };
  for (const auto& c : cases) {
    const api::UUID id = NewProcess(c.with_pipeline);
    for (const auto& [actor, level, text] : c.logged) LogMessage(id, actor, level, text);
    SetStatus(id, vesk::Process::RUNNING);
    SetStatus(id, vesk::Process::ERROR, c.reason);
    nlohmann::json e = EventOf(id);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.value("level", ""), "error");
    EXPECT_EQ(e.value("message", nlohmann::json()), c.message) << e.dump();
    const nlohmann::json tags = e.value("tags", nlohmann::json::object());
    EXPECT_EQ(tags.value("vesk.emitter", "?"), "E");
    if (c.actor) {
      EXPECT_EQ(tags.value("vesk.actor", "?"), *c.actor);
    } else {
      EXPECT_FALSE(tags.contains("vesk.actor")) << tags.dump();
    }
    if (c.with_pipeline) {
      EXPECT_EQ(tags.value("vesk.pipeline.name", "?"), "N");
      EXPECT_EQ(tags.value("vesk.pipeline.version", "?"), "V");
    } else {
      EXPECT_FALSE(tags.contains("vesk.pipeline.name")) << tags.dump();
      EXPECT_FALSE(tags.contains("vesk.pipeline.version")) << tags.dump();
    }
    // Every key of the export, "id" renamed.
    const nlohmann::json extra = e.value("extra", nlohmann::json::object());
    EXPECT_FALSE(extra.contains("vesk.id"));
    for (const char* key : {"vesk.created_at", "vesk.trigger", "vesk.status", "vesk.state", "vesk.logs",
                            "vesk.processlogs", "vesk.envelopes"}) {
      EXPECT_TRUE(extra.contains(key)) << key << " " << extra.dump();
    }
    EXPECT_EQ(extra.contains("vesk.pipeline"), c.with_pipeline) << extra.dump();
    EXPECT_EQ(extra.value("vesk.status", ""), "ERROR");
  }
  EXPECT_EQ(store.Events().size(), std::size(cases));
  EXPECT_NE(daemon_->Log().find("Could not extract StatusReason"), std::string::npos) << daemon_->Log();

  // The request the Part's export asks: the process alone, its envelopes
  // cut at 10240 bytes, logs and process logs, no jobs.
  const auto requests = WaitForRequests(std::size(cases));
  ASSERT_FALSE(requests.empty());
  const auto& r = requests.back();
  EXPECT_EQ(r.processids_size(), 1);
  EXPECT_TRUE(r.exportenvelope());
  EXPECT_FALSE(r.exportjobs());
  EXPECT_TRUE(r.exportlogs());
  EXPECT_TRUE(r.exportprocesslogs());
  EXPECT_EQ(r.envelopesizelimit(), 10240);
  EXPECT_EQ(r.loglevel(), vesk::NOTICE);
  EXPECT_FALSE(r.exportfull());
}

// Events are handled in order: once the failed process is reported, the
// ones before it were handled and sent nothing.
TEST_F(SentryCaptureTest, OnlyFailuresAreReported) {
  const api::UUID done = NewProcess(true), paused = NewProcess(true), failed = NewProcess(true);
  LogMessage(done, worker, vesk::ERROR, "T");
  SetStatus(done, vesk::Process::RUNNING);
  SetStatus(done, vesk::Process::DONE);
  SetStatus(paused, vesk::Process::RUNNING);
  SetStatus(paused, vesk::Process::PAUSED);
  SetStatus(failed, vesk::Process::ERROR, "x");
  EventOf(failed);
  EXPECT_EQ(store.Events().size(), 1u);
  EXPECT_EQ(WaitForRequests(1).size(), 1u);
}

TEST_F(SentryCaptureTest, AFailedExportIsLoggedAndSendsNothing) {
  const api::UUID failed = NewID(), later = NewProcess(true);
  PublishFailureOfNothing(failed);
  ASSERT_TRUE(daemon_->WaitForLog("could not export process")) << daemon_->Log();
  EXPECT_NE(daemon_->Log().find(failed.String()), std::string::npos) << daemon_->Log();
  // The service carries on with the next event.
  SetStatus(later, vesk::Process::ERROR, "y");
  EventOf(later);
  EXPECT_EQ(store.Events().size(), 1u);
}

// Exports that cannot be reported: each is logged and sends nothing. No
// entry of these names an actor, so no listing is asked.
TEST(SentryCaptureExport, UnreadableExportsAreLogged) {
  struct Case {
    const char* exported;
    const char* logged;
  } cases[] = {
      {"", "process export could not be parsed as json"},
      {"[{\"id\":", "process export could not be parsed as json"},
      {"{\"id\":\"x\"}", "process export could not be parsed as json"},
      {"[1]", "process export could not be parsed as json"},
      {"[]", "Expected 1 process in the export, got 0"},
      {"[{},{}]", "Expected 1 process in the export, got 2"},
      {"[{\"logs\":{}}]", "Could not read logs in the export"},
      {"[{\"logs\":[{\"message\":{\"level\":\"LOUD\"}}]}]", "Could not read logs in the export"},
      {"[{\"logs\":[{\"actor_id\":\"nope\",\"message\":{\"level\":\"ERROR\"}}]}]",
       "Could not read logs in the export"},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<logger::BufferWriter>();
    Options o;
    o.Common.Logger = logger::BaseLogger(buf);
    auto s = NewService(utils::Context::Background(), o);
    EXPECT_FALSE(s->readExport(c.exported)) << c.exported;
    EXPECT_NE(buf->Contents().find(c.logged), std::string::npos) << c.exported << "\n" << buf->Contents();
  }
}

// The fallbacks of the text and the tags, read straight from an export.
TEST(SentryCaptureExport, TextAndTagsFallBack) {
  auto buf = std::make_shared<logger::BufferWriter>();
  Options o;
  o.Common.Logger = logger::BaseLogger(buf);
  auto s = NewService(utils::Context::Background(), o);
  // A pipeline without name counts as none; the emitter's name is taken
  // only as a text; entries below ERROR give no text.
  auto r = s->readExport(R"([{"id":"i","pipeline":{"name":"","version":"3"},"trigger":{"emitter":{"name":7}},)"
                         R"("state":{"status_reason":"why"},"logs":[{"message":{"text":"hi"}}],"group_id":"g"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "[process][from ] why");
  EXPECT_EQ(r->tags, (std::map<std::string, std::string>{{"vesk.emitter", ""}, {"vesk.pipeline.version", "3"}}));
  EXPECT_EQ(r->extra.value("vesk.process_id", ""), "i");
  EXPECT_EQ(r->extra.value("vesk.group_id", ""), "g");
  EXPECT_EQ(buf->Contents().find("Could not extract StatusReason"), std::string::npos);
}

}  // namespace
}  // namespace vesk::sentrycapture
