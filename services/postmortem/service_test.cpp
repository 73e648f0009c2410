// The post-mortem service of the daemon running in this process: the level
// and status each ended process gets from its log messages, nothing for a
// process that has not ended, and a logged failure for an event of a
// process that is gone. Statuses are set through the daemon's own process
// storage, whose callback makes the core service publish the Process event.
#include "services/postmortem/service.h"

#include <gtest/gtest.h>

#include "client/api/busrpc/conn.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "server/server.h"
#include "services/testing/fragments.h"
#include "services/testing/inprocess.h"
#include "services/testing/wait.h"
#include "storage/actor_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::postmortem {
namespace {

using services::testing::Eventually;
using services::testing::NewID;

class PostMortemTest : public services::testing::InProcessFixture {
 protected:
  void SetUp() override {
    InProcessFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    services::testing::InProcessDaemon::Settings s;
    s.sentinel = s.clientapi = s.registration = false;
    s.postmortem = true;
    StartDaemon(s);
    if (HasFatalFailure()) return;
    vesk::Actor e;
    e.set_name("E");
    e.set_kind(vesk::Actor::EMITTER);
    e.set_status(vesk::Actor::ENABLED);
    auto stored = storages_->actors->Create(ctx, e);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    emitter = api::GetIDAsUUID(*stored);
  }

  api::UUID NewProcess() {
    storage::Process p;
    p.TriggerEmitterID = emitter;
    p.TriggerEnvelopeID = NewID();
    auto id = storages_->processes->CreateProcess(ctx, p);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : api::UUID();
  }

  void LogMessage(const api::UUID& process, vesk::LogLevel level) {
    vesk::LogEntry e;
    e.set_processid(process.ToBytes());
    auto* m = e.mutable_message();
    m->mutable_time()->set_seconds(utils::Time::Now().Unix());
    m->set_level(level);
    m->set_text("message");
    storages_->logs->Log(ctx, e);
  }

  // Through the daemon's storage, so that the core service publishes it.
  void SetStatus(const api::UUID& process, vesk::Process_Status status) {
    auto err = daemon_->Server().ProcessStorage()->SetStatus(ctx, process, status, "test");
    ASSERT_FALSE(err) << err.message();
  }

  // The stored state once the service wrote it (Changed is zero until then).
  storage::PostMortemState Written(const api::UUID& process) {
    storage::PostMortemState pm;
    EXPECT_TRUE(Eventually([&] {
      pm = storages_->processes->GetPostMortemState(ctx, process);
      return !pm.Changed.IsZero();
    })) << process.String();
    return pm;
  }

  const utils::Context ctx = utils::Context::Background();
  api::UUID emitter;
};

TEST_F(PostMortemTest, EndedProcessesGetTheirLevelAndStatus) {
  struct Case {
    const char* name;
    vesk::Process_Status end;
    std::vector<vesk::LogLevel> logged;
    vesk::LogLevel level;
    vesk::PMProcess_Status status;
  } cases[] = {
      {"done after a warning", vesk::Process::DONE, {vesk::NOTICE, vesk::WARNING}, vesk::WARNING, vesk::PMProcess::NEW},
      {"done after an error message", vesk::Process::DONE, {vesk::ERROR}, vesk::WARNING, vesk::PMProcess::NEW},
      {"done with notices only", vesk::Process::DONE, {vesk::NOTICE}, vesk::NOTICE, vesk::PMProcess::DEFAULT},
      {"done without messages", vesk::Process::DONE, {}, vesk::NOTICE, vesk::PMProcess::DEFAULT},
      {"error", vesk::Process::ERROR, {}, vesk::ERROR, vesk::PMProcess::NEW},
      {"error after warnings", vesk::Process::ERROR, {vesk::WARNING}, vesk::ERROR, vesk::PMProcess::NEW},
  };
  for (const auto& c : cases) {
    const api::UUID id = NewProcess();
    for (auto level : c.logged) LogMessage(id, level);
    SetStatus(id, vesk::Process::RUNNING);
    SetStatus(id, c.end);
    auto pm = Written(id);
    EXPECT_EQ(pm.Level, c.level) << c.name;
    EXPECT_EQ(pm.Status, c.status) << c.name;
    EXPECT_EQ(pm.Comment, "") << c.name;
  }
}

TEST_F(PostMortemTest, AProcessThatHasNotEndedGetsNothing) {
  const api::UUID running = NewProcess(), paused = NewProcess(), later = NewProcess();
  LogMessage(running, vesk::ERROR);
  SetStatus(running, vesk::Process::RUNNING);
  SetStatus(paused, vesk::Process::RUNNING);
  SetStatus(paused, vesk::Process::PAUSED);
  // Events are handled in order: once this one is written, the earlier
  // ones have been handled.
  SetStatus(later, vesk::Process::ERROR);
  Written(later);
  for (const auto& id : {running, paused}) {
    auto pm = storages_->processes->GetPostMortemState(ctx, id);
    EXPECT_TRUE(pm.Changed.IsZero()) << id.String();
    EXPECT_EQ(pm.Status, vesk::PMProcess::DEFAULT);
  }
}

TEST_F(PostMortemTest, AnEventOfAProcessThatIsGoneIsLoggedAndTheServiceGoesOn) {
  vesk::CoreEvent ev;
  ev.set_name("status");
  ev.mutable_process()->set_id(NewID().ToBytes());
  ev.mutable_process()->set_status(vesk::Process::DONE);
  std::string data;
  ASSERT_TRUE(ev.SerializeToString(&data));
  ASSERT_FALSE(daemon_->Conn()->Publish("vesk.default.core.events.process", data));
  ASSERT_TRUE(daemon_->WaitForLog("caught panic in Tasks.Done()")) << daemon_->Log();
  EXPECT_NE(daemon_->Log().find("no such process"), std::string::npos);

  const api::UUID id = NewProcess();
  SetStatus(id, vesk::Process::ERROR);
  EXPECT_EQ(Written(id).Level, vesk::ERROR);
}

}  // namespace
}  // namespace vesk::postmortem
