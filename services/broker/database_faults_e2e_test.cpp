// The built veskd on a PostgreSQL server of the test's own, which the
// test restarts under a stream of emissions or turns read-only for a
// moment: the daemon runs on, callers see errors while the database is
// away, and what the bus accepted ends DONE once it is back. Counted from
// the database and the emitter's answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/serve.h"
#include "testutils/pg/cluster.h"

namespace vesk::broker {
namespace {

using namespace std::chrono_literals;
using services::testing::Behaviour;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::NewID;
using services::testing::TestActor;

class DatabaseFaultsTest : public services::testing::ServeFixture {
 protected:
  DatabaseFaultsTest() : ServeFixture("/tmp/vesk-dbfaults.") {}

  void SetUp() override {
    auto c = testutils::PrivateCluster::Create();
    if (!c.ok()) {
      if (c.error().Is(testutils::ErrNoClusterPrograms) && !testutils::InCI()) GTEST_SKIP() << c.error().message();
      FAIL() << c.error().message();
    }
    cluster = std::move(c).value();
    admin_dsn_ = cluster->admin_dsn();
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    Serve();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(acc->Connect(At()));
    auto w = TestActor::Start(acc->bus, acc->ActorID("W"), Behaviour::kEcho);
    ASSERT_TRUE(w.ok()) << w.error().message();
    W = std::move(*w);
    auto c_actor = TestActor::Start(acc->bus, acc->ActorID("C"), Behaviour::kSucceed);
    ASSERT_TRUE(c_actor.ok()) << c_actor.error().message();
    C = std::move(*c_actor);
  }

  void TearDown() override {
    W.reset();
    C.reset();
    acc.reset();
    ServeFixture::TearDown();
    // The database goes while its server still runs.
    storages_.reset();
    db_.reset();
    cluster.reset();
  }

  // -1 while the test's own session to the database is lost.
  int Count(const std::string& sql) {
    try {
      return std::stoi(storages_->Raw(sql));
    } catch (...) {
      return -1;
    }
  }
  int Accepted() {
    return Count(
        "SELECT count(*) FROM process p JOIN envelope e ON e.id = p.trigger_envelope_id WHERE e.status = 'complete'");
  }
  // Of those envelopes, the ones whose process is DONE.
  int DoneOf(const std::vector<api::UUID>& envelopes) {
    if (envelopes.empty()) return 0;
    std::string list;
    for (const auto& e : envelopes) list += (list.empty() ? "'" : ",'") + e.String() + "'";
    return Count("SELECT count(*) FROM process p JOIN process_state s ON s.process_id = p.id "
                 "WHERE s.status = 'DONE' AND p.trigger_envelope_id IN (" + list + ")");
  }
  int AcceptedDone() {
    return Count(
        "SELECT count(*) FROM process p JOIN envelope e ON e.id = p.trigger_envelope_id "
        "JOIN process_state s ON s.process_id = p.id WHERE e.status = 'complete' AND s.status = 'DONE'");
  }
  bool DaemonRuns() const {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string Everything() {
    return "\n--- veskd\n" + Log();
  }

  utils::Error EmitOne(const api::UUID& id, size_t fragments = 2) {
    return services::testing::Emit(acc->Broker("E"), Fragments(id, "vesk.test", fragments, 1000));
  }

  std::unique_ptr<testutils::PrivateCluster> cluster;
  std::unique_ptr<services::testing::TestAccount> acc;
  std::unique_ptr<TestActor> W, C;
};

// Emissions one after another on their own thread, each answer kept.
class Load {
 public:
  explicit Load(std::function<utils::Error(const api::UUID&)> emit) : emit_(std::move(emit)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const api::UUID id = NewID();
        utils::Error err = emit_(id);
        std::lock_guard l(mu_);
        (err ? failed_ : ok_)++;
        if (err) lastError_ = err.message();
        if (!err) acked_.push_back(id);
      }
    });
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Ok() {
    std::lock_guard l(mu_);
    return ok_;
  }
  int Failed() {
    std::lock_guard l(mu_);
    return failed_;
  }
  std::string LastError() {
    std::lock_guard l(mu_);
    return lastError_;
  }
  std::vector<api::UUID> Acked() {
    std::lock_guard l(mu_);
    return acked_;
  }

 private:
  std::function<utils::Error(const api::UUID&)> emit_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int ok_ = 0, failed_ = 0;
  std::string lastError_;
  std::vector<api::UUID> acked_;
  std::thread thread_;
};

TEST_F(DatabaseFaultsTest, RestartedUnderLoad) {
  Load load([this](const api::UUID& id) { return EmitOne(id); });
  ASSERT_TRUE(Eventually([&] { return load.Ok() >= 5; }, 60s)) << load.LastError() << Everything();

  ASSERT_FALSE(cluster->Stop());
  // Calls made while it is down come back as errors.
  EXPECT_TRUE(Eventually([&] { return load.Failed() >= 3; }, 60s)) << Everything();
  const int okWhileDown = load.Ok();
  ASSERT_FALSE(cluster->Start());
  EXPECT_TRUE(Eventually([&] { return load.Ok() >= okWhileDown + 5; }, 60s)) << load.LastError() << Everything();
  load.Stop();
  EXPECT_TRUE(DaemonRuns()) << Everything();

  EXPECT_GT(load.Failed(), 0);
  EXPECT_FALSE(load.LastError().empty());
  // Every envelope the emitter was told the bus accepted ends its process
  // DONE.
  const auto acked = load.Acked();
  EXPECT_TRUE(Eventually([&] { return DoneOf(acked) == int(acked.size()); }, 60s))
      << DoneOf(acked) << " of " << acked.size() << " done, " << Accepted() << " accepted" << Everything();
}

TEST_F(DatabaseFaultsTest, ReadOnlyForAMoment) {
  std::vector<api::UUID> acked{NewID()};
  ASSERT_FALSE(EmitOne(acked.back()));
  ASSERT_TRUE(Eventually([&] { return AcceptedDone() == 1; })) << Everything();

  ASSERT_FALSE(cluster->Admin("ALTER SYSTEM SET default_transaction_read_only = on"));
  ASSERT_FALSE(cluster->Admin("SELECT pg_reload_conf()"));
  // The sessions read the setting at their next statement; until then an
  // emission may still pass.
  ASSERT_TRUE(Eventually([&] {
    const api::UUID id = NewID();
    if (EmitOne(id, 1)) return true;
    acked.push_back(id);
    return false;
  }, 30s)) << Everything();
  // From then on an envelope is refused whole: neither it, nor its events,
  // nor a process of it.
  for (size_t fragments : {1, 3}) {
    const api::UUID refused = NewID();
    utils::Error err = EmitOne(refused, fragments);
    ASSERT_TRUE(err) << fragments;
    EXPECT_NE(err.message().find("read-only"), std::string::npos) << err.message();
    const std::string id = refused.String();
    EXPECT_EQ(Count("SELECT count(*) FROM envelope WHERE id = '" + id + "'"), 0) << fragments;
    EXPECT_EQ(Count("SELECT count(*) FROM event WHERE envelope_id = '" + id + "'"), 0) << fragments;
    EXPECT_EQ(Count("SELECT count(*) FROM process WHERE trigger_envelope_id = '" + id + "'"), 0) << fragments;
  }

  ASSERT_FALSE(cluster->Admin("ALTER SYSTEM RESET default_transaction_read_only"));
  ASSERT_FALSE(cluster->Admin("SELECT pg_reload_conf()"));
  EXPECT_TRUE(Eventually([&] {
    const api::UUID id = NewID();
    if (EmitOne(id)) return false;
    acked.push_back(id);
    return true;
  }, 30s)) << Everything();
  EXPECT_TRUE(DaemonRuns()) << Everything();
  EXPECT_TRUE(Eventually([&] { return DoneOf(acked) == int(acked.size()); }, 60s))
      << DoneOf(acked) << " of " << acked.size() << " done, " << Accepted() << " accepted" << Everything();
}

}  // namespace
}  // namespace vesk::broker
