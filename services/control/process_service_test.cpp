// The Process methods in this process, on the SQL storages of a test
// database and a real NATS server, with pool and purge settings of their
// own: the control service stopping while a listing held up by a table lock
// runs and others wait in the pool, and purges on several workers and with
// a failing batch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/api/busrpc/testing_helpers.h"
#include "client/api/control/services/client.h"
#include "services/control/service.h"
#include "services/testing/processes.h"
#include "services/testing/rpc.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "storage/process_storage.h"
#include "process/process.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/process_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::control {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;
using services::testing::RPCFailure;

// The SQL process storage, counting the reads of one process and those of
// a whole post-mortem list.
class CountingProcesses final : public sqlstorage::ProcessStorage {
 public:
  using sqlstorage::ProcessStorage::ProcessStorage;
  std::optional<storage::Process> GetProcess(const utils::Context& ctx, const api::UUID& id) override {
    ++oneByOne;
    return ProcessStorage::GetProcess(ctx, id);
  }
  storage::ProcessState GetState(const utils::Context& ctx, const api::UUID& id) override {
    ++oneByOne;
    return ProcessStorage::GetState(ctx, id);
  }
  storage::PostMortemState GetPostMortemState(const utils::Context& ctx, const api::UUID& id) override {
    ++oneByOne;
    return ProcessStorage::GetPostMortemState(ctx, id);
  }
  std::vector<storage::Process> QueryPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                                const std::vector<vesk::PMProcess_Status>& statuses) override {
    ++lists;
    return ProcessStorage::QueryPostMortem(ctx, level, statuses);
  }
  std::vector<storage::ProcessExportRecord> QueryPostMortemRecords(
      const utils::Context& ctx, vesk::LogLevel level, const std::vector<vesk::PMProcess_Status>& statuses) override {
    ++lists;
    return ProcessStorage::QueryPostMortemRecords(ctx, level, statuses);
  }
  std::atomic<int> oneByOne{0}, lists{0};
};

class ProcessServiceTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = services::testing::Storages::Open(Dsn(), true);
    ASSERT_TRUE(s.ok()) << s.error().message();
    st_ = *s;
    vesk::Account account;
    account.set_name("acc");
    account.set_type(vesk::Account::ACTOR);
    auto a = st_->accounts->Create(ctx_, account);
    ASSERT_TRUE(a.ok()) << a.error().message();
    vesk::Actor emitter;
    emitter.set_name("E");
    emitter.set_kind(vesk::Actor::EMITTER);
    emitter.set_accountid(a->id());
    auto e = st_->actors->Create(ctx_, emitter);
    ASSERT_TRUE(e.ok()) << e.error().message();
    emitter_ = api::MustUUIDFromBytes(e->id());
  }
  void Start(const std::function<void(Options&)>& tweak) {
    Options o;
    auto conn = busrpc::testing::Connect();
    svc_conn_ = conn;
    o.Conn = conn;
    o.ProcessStorage = st_->processes;
    o.ProcessManager = st_->processManager;
    o.JobStorage = st_->jobs;
    o.EnvelopeStorage = st_->envelopes;
    o.LogStorage = st_->logs;
    o.ActorStorage = st_->actors;
    tweak(o);
    svc_ = NewService(utils::Context::Background(), std::move(o));
    ASSERT_FALSE(svc_->Startup());
    // The service's subscriptions reach the server before any call does.
    ASSERT_FALSE(conn->Flush());
    caller_ = busrpc::testing::Connect();
    ctl_ = std::make_unique<Client>(caller_);
  }
  void TearDown() override {
    if (svc_) svc_->Shutdown();
    PgTest::TearDown();
  }

  std::future<utils::Error> QueryAsync() {
    return std::async(std::launch::async, [this] {
      ProcessQueryRequest r;
      r.mutable_filter()->add_triggeremitterid(emitter_.ToBytes());
      return ctl_->Process->Query(ctx_, r, [](const utils::Context&, const ProcessQueryReply&) {});
    });
  }
  bool WaitsForALock() {
    auto rows = st_->db->db().Exec(ctx_,
                                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                   "AND datname = current_database()");
    return !rows.empty() && rows[0][0].as<int>() > 0;
  }

  utils::Context ctx_ = utils::Context::Background();
  std::shared_ptr<services::testing::Storages> st_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<busrpc::NatsConn> caller_;
  std::shared_ptr<busrpc::NatsConn> svc_conn_;
  std::unique_ptr<Client> ctl_;
  api::UUID emitter_;
};

bool Ready(std::future<utils::Error>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST_F(ProcessServiceTest, WaitingRequestsAreRefusedAndTheCutListingFails) {
  ASSERT_TRUE(services::testing::StoreProcesses(*st_, {emitter_, 3, vesk::Process::RUNNING}).ok());
  Start([](Options& o) {
    o.ShutdownTimeout = 300ms;
    o.PoolSize = 1;
    // Long enough that nothing waiting gives up before the pool closes,
    // even on a loaded machine.
    o.PoolMaxPendingDuration = 30s;
  });
  // Sees every request as the service does, in the order it gets them: on
  // the service's own connection, so that a request sent once it has seen
  // the others reaches the service after them.
  std::atomic<int> seen{0};
  auto observer = svc_conn_->Subscribe("vesk.default.control.process.>", [&](busrpc::Msg) { ++seen; });
  ASSERT_TRUE(observer.ok()) << observer.error().message();
  ASSERT_FALSE(svc_conn_->Flush());

  auto lock = st_->db->db().Begin(ctx_);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  lock->Exec("LOCK TABLE process_state IN ACCESS EXCLUSIVE MODE");
  auto running = QueryAsync();
  ASSERT_TRUE(Eventually([&] { return WaitsForALock(); })) << "the listing never reached the lock";

  // One waits with the scheduler, five in the queue, the rest is refused
  // at once. The scheduler may take its one from the queue only after the
  // others came, which leaves a place for one later request, never more:
  // of two probes sent once the others went out, one at least is refused
  // at once, and only after the service took all of them.
  std::vector<std::future<utils::Error>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(QueryAsync());
  ASSERT_TRUE(Eventually([&] { return seen.load() == 9; })) << seen.load();
  std::vector<std::future<utils::Error>> probes;
  for (int i = 0; i < 2; ++i) probes.push_back(QueryAsync());
  std::string refusal;
  const bool refused = Eventually([&] {
    for (auto& p : probes) {
      if (p.valid() && Ready(p)) refusal = RPCFailure(p.get());
      if (!refusal.empty()) return true;
    }
    return false;
  });
  // Not fatal: the shut-down below is what ends the requests still held.
  EXPECT_TRUE(refused) << "neither probe was answered";
  EXPECT_EQ(refusal, "SERVERTOOBUSY: too many pending requests");

  std::thread stop([&] { svc_->Shutdown(); });
  // The context's end cancels the listing's statement where it waits for
  // the lock: the lock goes only once the listing has ended, or a cancel
  // that comes after the lock would find the listing whole.
  EXPECT_TRUE(svc_->Ctx.WaitFor(10s));
  EXPECT_EQ(running.wait_for(20s), std::future_status::ready);
  lock->Rollback();
  stop.join();

  const utils::Error cut = running.get();
  ASSERT_TRUE(cut) << "a listing cut by the shut-down ended as a whole one";
  EXPECT_NE(busrpc::AsRPCError(cut), nullptr) << cut.message();
  // Requests waiting in the pool at the shut-down are refused as such,
  // never served under the ended context.
  int too_many = 0, shutting_down = 0;
  for (auto& f : waiting) {
    const utils::Error err = f.get();
    ASSERT_TRUE(err) << "a request waiting at the shut-down ended normally";
    const ::busrpc::Error* e = busrpc::AsRPCError(err);
    ASSERT_NE(e, nullptr) << err.message();
    ASSERT_EQ(e->type(), ::busrpc::Error::SERVERTOOBUSY) << e->message();
    EXPECT_TRUE(e->message() == "Worker pool shutting down" || e->message() == "too many pending requests")
        << e->message();
    too_many += e->message() == "too many pending requests";
    shutting_down += e->message() == "Worker pool shutting down";
  }
  EXPECT_GE(too_many, 1);
  EXPECT_GE(shutting_down, 5);
}

// Five exports held by a table lock hold only their own workers: the short
// calls are answered beside them, and a sixth export is refused as too
// busy.
TEST_F(ProcessServiceTest, ShortCallsAreAnsweredWhileFiveExportsRun) {
  auto ids = services::testing::StoreProcesses(*st_, {emitter_, 3, vesk::Process::RUNNING, true});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  Start([](Options&) {});
  auto lock = st_->db->db().Begin(ctx_);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  lock->Exec("LOCK TABLE job IN ACCESS EXCLUSIVE MODE");
  auto exportAsync = [&] {
    return std::async(std::launch::async, [this, ids] {
      ProcessExportRequest r;
      r.add_processids(ids->front().ToBytes());
      r.set_exportjobs(true);
      return ctl_->Process->ExportStream(ctx_, r, [](const utils::Context&, const OctetStreamList&) {});
    });
  };
  std::vector<std::future<utils::Error>> exports;
  for (int i = 0; i < 5; ++i) exports.push_back(exportAsync());
  auto blocked = [&] {
    auto rows = st_->db->db().Exec(ctx_,
                                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                   "AND datname = current_database()");
    return rows.empty() ? 0 : rows[0][0].as<int>();
  };
  ASSERT_TRUE(Eventually([&] { return blocked() == 5; })) << blocked();

  ProcessQueryRequest q;
  q.mutable_filter()->add_triggeremitterid(emitter_.ToBytes());
  int entries = 0;
  utils::Error err = ctl_->Process->QuerySummary(ctx_, q, [&](const utils::Context&, const ProcessSummary& s) {
    entries += s.entries_size();
  });
  EXPECT_FALSE(err) << RPCFailure(err);
  EXPECT_EQ(entries, 1);
  ProcessControlRequest cancel;
  cancel.set_processid(ids->back().ToBytes());
  cancel.set_command(ProcessControlRequest::CANCEL);
  err = ctl_->Process->Control(cancel);
  EXPECT_FALSE(err) << RPCFailure(err);
  EXPECT_EQ(st_->processes->GetState(ctx_, ids->back()).Status, vesk::Process::ERROR);

  // One export more than the bound: refused once it waited its second.
  auto sixth = exportAsync();
  ASSERT_TRUE(Eventually([&] { return Ready(sixth); }));
  // The refusal points into the error: keep the error.
  const utils::Error refused = sixth.get();
  const ::busrpc::Error* refusal = busrpc::AsRPCError(refused);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->type(), ::busrpc::Error::SERVERTOOBUSY) << refusal->message();

  lock->Rollback();
  for (auto& f : exports) {
    const utils::Error e = f.get();
    EXPECT_FALSE(e) << RPCFailure(e);
  }
}

// A CPU profile of the daemon records for seconds: the other debug
// entries are answered meanwhile.
TEST_F(ProcessServiceTest, DebugEntriesAreAnsweredWhileAProfileRecords) {
  Start([](Options& o) { o.ShutdownTimeout = 300ms; });
  auto info = [&](std::vector<std::string> args, const std::string& entry) {
    DebugInfoRequest r;
    r.set_entry(entry);
    for (auto& a : args) r.add_args(std::move(a));
    std::string out;
    utils::Error err = ctl_->Debug->Info(ctx_, r, [&](const utils::Context&, const OctetStreamList& l) {
      for (const auto& c : l.chunks()) out += c.data();
    });
    return std::make_pair(err, out);
  };
  std::future<utils::Error> profile;
  auto record = [&] {
    profile = std::async(std::launch::async, [&] { return info({"--seconds=60", "profile"}, "pprof").first; });
  };
  record();
  // A second profile is refused at once while the first records (the long
  // one starts again when a probe took the profiler before it).
  ASSERT_TRUE(Eventually([&] {
    if (Ready(profile)) {
      profile.get();
      record();
      return false;
    }
    auto [err, out] = info({"--seconds=1", "profile"}, "pprof");
    return err && err.message().find("profiler is busy") != std::string::npos;
  }));
  auto [err, list] = info({}, "list");
  EXPECT_FALSE(err) << RPCFailure(err);
  EXPECT_NE(list.find("pprof"), std::string::npos) << list;
  // The shut-down ends the recording.
  svc_->Shutdown();
  profile.get();
  svc_.reset();
}

// A post-mortem listing reads each process once: one list read with the
// states, none of a single process.
TEST_F(ProcessServiceTest, PostMortemListingReadsEachProcessOnce) {
  constexpr size_t kProcesses = 2000;
  ASSERT_TRUE(services::testing::StoreProcesses(*st_, {emitter_, kProcesses, vesk::Process::ERROR}).ok());
  st_->db->db().Exec(ctx_, "UPDATE process_state SET pm_status = 'NEW', pm_level = 'ERROR'");
  auto counting = std::make_shared<CountingProcesses>(st_->db, logger::BaseLogger());
  auto manager = std::make_shared<process::Manager>(st_->pipelineManager, st_->actors, counting, logger::BaseLogger());
  Start([&](Options& o) {
    o.ProcessStorage = counting;
    o.ProcessManager = manager;
  });
  PMProcessQueryRequest r;
  r.set_level(vesk::ERROR);
  size_t listed = 0;
  const auto began = std::chrono::steady_clock::now();
  utils::Error err = ctl_->PMProcess->Query(ctx_, r, [&](const utils::Context&, const PMProcessQueryReply& p) {
    listed += static_cast<size_t>(p.pmprocesslist_size());
  });
  const auto took = std::chrono::steady_clock::now() - began;
  std::printf("post-mortem listing of %zu processes: %.3f s, %d list reads, %d reads of one process\n", listed,
              std::chrono::duration<double>(took).count(), counting->lists.load(), counting->oneByOne.load());
  ASSERT_FALSE(err) << RPCFailure(err);
  EXPECT_EQ(listed, kProcesses);
  EXPECT_EQ(counting->lists, 1);
  EXPECT_EQ(counting->oneByOne, 0);
}

struct Purged {
  std::vector<TaskProgress> progress;
  utils::Error err;
};

TEST_F(ProcessServiceTest, PurgeOnSeveralWorkersAndAFailingBatch) {
  Start([](Options& o) {
    o.PurgeBatchSize = 10;
    o.MaxPurgeJobs = 3;
  });
  auto ended = services::testing::StoreProcesses(*st_, {emitter_, 70, vesk::Process::DONE, true});
  auto left = services::testing::StoreProcesses(*st_, {emitter_, 30, vesk::Process::RUNNING, true});
  ASSERT_TRUE(ended.ok() && left.ok());
  auto purge = [&](const std::vector<api::UUID>& ids) {
    ProcessPurgeRequest r;
    for (const auto& id : ids) r.add_processids(id.ToBytes());
    Purged out;
    out.err = ctl_->Process->Purge(ctx_, r, [&](const utils::Context&, const TaskProgress& p) {
      out.progress.push_back(p);
    });
    return out;
  };
  std::vector<api::UUID> all(*left);
  all.insert(all.end(), ended->begin(), ended->end());
  // 100 in batches of 10 on three workers: results come in finish order,
  // the running total counts only what went.
  auto got = purge(all);
  ASSERT_FALSE(got.err) << RPCFailure(got.err);
  ASSERT_EQ(got.progress.size(), 10u);
  uint32_t last = 0;
  for (const auto& p : got.progress) {
    EXPECT_GE(p.progression(), last);
    EXPECT_EQ(p.maxprogression(), 100u);
    last = p.progression();
  }
  EXPECT_EQ(last, 70u);
  EXPECT_EQ(services::testing::CountJobs(*st_, *ended), 0u);
  EXPECT_EQ(services::testing::CountJobs(*st_, *left), 30u);

  // A job table gone makes the one batch fail once its processes went: the
  // purge still ends, with the database's failure and no progress.
  auto more = services::testing::StoreProcesses(*st_, {emitter_, 5, vesk::Process::ERROR, true});
  ASSERT_TRUE(more.ok());
  st_->db->db().Exec(ctx_, "ALTER TABLE job RENAME TO job_away");
  auto failed = purge(*more);
  st_->db->db().Exec(ctx_, "ALTER TABLE job_away RENAME TO job");
  ASSERT_TRUE(failed.err);
  const ::busrpc::Error* e = busrpc::AsRPCError(failed.err);
  ASSERT_NE(e, nullptr) << failed.err.message();
  EXPECT_EQ(e->type(), ::busrpc::Error::SERVER) << e->message();
  EXPECT_TRUE(failed.progress.empty());
  EXPECT_FALSE(st_->processes->GetProcess(ctx_, more->at(0))) << "the processes of the batch stay purged";
}

}  // namespace
}  // namespace vesk::control
