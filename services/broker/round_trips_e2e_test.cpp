// What the road costs the database, counted by the database itself: the
// built veskd on a PostgreSQL server of the test's own with
// pg_stat_statements loaded, envelopes emitted E -> W -> C one after
// another, and the statements and commits they made read back, and the
// threads the daemon created meanwhile (a preloaded counter).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "client/api/records.h"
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

// A sanitizer's runtime must come first among the preloads, or counts the
// threads itself: the count is left to the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCountThreads = false;
#else
constexpr bool kCountThreads = true;
#endif

class RoundTripsTest : public services::testing::ServeFixture {
 protected:
  RoundTripsTest() : ServeFixture("/tmp/vesk-roundtrips.") {}

  void SetUp() override {
    auto c = testutils::PrivateCluster::Create();
    if (!c.ok()) {
      if (c.error().Is(testutils::ErrNoClusterPrograms) && !testutils::InCI()) GTEST_SKIP() << c.error().message();
      FAIL() << c.error().message();
    }
    cluster = std::move(c).value();
    ASSERT_FALSE(cluster->Admin("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'"));
    ASSERT_FALSE(cluster->Stop());
    ASSERT_FALSE(cluster->Start());
    admin_dsn_ = cluster->admin_dsn();
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    storages_->Raw("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    // veskd alone counts the threads it creates.
    if (kCountThreads) {
      ::setenv("LD_PRELOAD", VESK_THREAD_COUNT_MODULE, 1);
      ::setenv("VESK_THREAD_COUNT_DIR", dir_.c_str(), 1);
    }
    Serve();
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VESK_THREAD_COUNT_DIR");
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
    if (threads_ != nullptr) ::munmap(const_cast<std::atomic<int64_t>*>(threads_), sizeof(int64_t));
    W.reset();
    C.reset();
    acc.reset();
    ServeFixture::TearDown();
    storages_.reset();
    db_.reset();
    cluster.reset();
  }

  int Count(const std::string& sql) { return std::stoi(storages_->Raw(sql)); }
  bool Done(const api::UUID& envelope) {
    return Count("SELECT count(*) FROM process p JOIN process_state s ON s.process_id = p.id WHERE s.status = 'DONE' "
                 "AND p.trigger_envelope_id = '" + envelope.String() + "'") == 1;
  }
  // Envelopes of `fragments` fragments of 1000 bytes, one after another,
  // each to its end.
  void Run(int n, size_t fragments = 1) {
    for (int i = 0; i < n; ++i) {
      const api::UUID id = NewID();
      ASSERT_FALSE(services::testing::Emit(acc->Broker("E"), Fragments(id, "vesk.test", fragments, 1000)));
      ASSERT_TRUE(Eventually([&] { return Done(id); }, 30s)) << Log();
    }
  }

  // Calls per statement of this database since the last reset, top level.
  std::map<std::string, int64_t> Statements() {
    std::map<std::string, int64_t> out;
    for (const auto& row : storages_->RawColumn(
             "SELECT calls || ' ' || query FROM pg_stat_statements WHERE toplevel AND dbid = "
             "(SELECT oid FROM pg_database WHERE datname = current_database())")) {
      const auto space = row.find(' ');
      out[row.substr(space + 1)] += std::stoll(row.substr(0, space));
    }
    return out;
  }
  void Reset() { storages_->Raw("SELECT pg_stat_statements_reset()"); }

  // The threads veskd created so far.
  int64_t ThreadsCreated() {
    if (threads_ == nullptr) {
      const std::string path = dir_ + "/threads." + std::to_string(pid_);
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) {
        ADD_FAILURE() << "veskd counts no threads: no " << path;
        return -1;
      }
      void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << path;
        return -1;
      }
      threads_ = static_cast<const std::atomic<int64_t>*>(p);
    }
    return threads_->load();
  }

  std::unique_ptr<testutils::PrivateCluster> cluster;
  std::unique_ptr<services::testing::TestAccount> acc;
  std::unique_ptr<TestActor> W, C;
  const std::atomic<int64_t>* threads_ = nullptr;
};

// A statement's text with the number of a cursor left out, so that the
// statements of every cursor count as one.
std::string Normalised(std::string q) {
  static const std::string kCursor = "vesk_cursor_";
  for (size_t at = q.find(kCursor); at != std::string::npos; at = q.find(kCursor, at + kCursor.size())) {
    size_t end = at + kCursor.size();
    while (end < q.size() && std::isdigit(static_cast<unsigned char>(q[end]))) ++end;
    q.erase(at + kCursor.size(), end - at - kCursor.size());
  }
  return q;
}

TEST_F(RoundTripsTest, AnEnvelopeThroughAWorkerCostsFewStatements) {
  Run(1);  // caches and sessions warm
  Reset();
  constexpr int kEnvelopes = 5;
  Run(kEnvelopes);
  std::map<std::string, int64_t> calls;
  for (const auto& [query, n] : Statements()) {
    // The stall sweeper runs on its own clock; the test's own reads.
    if (query.find("status = 'stalled'") != std::string::npos || query.find("pg_stat_statements") != std::string::npos ||
        query.find("count(*) FROM process p JOIN process_state") != std::string::npos) {
      continue;
    }
    calls[Normalised(query)] += n;
  }
  int64_t all = 0;
  std::string shown;
  for (const auto& [query, n] : calls) {
    all += n;
    char line[32];
    std::snprintf(line, sizeof line, "%6.1f ", double(n) / kEnvelopes);
    shown += "\n" + std::string(line) + query.substr(0, 200);
  }
  std::printf("per envelope: %.1f statements, %.1f BEGIN, %.1f COMMIT, %.1f ROLLBACK%s\n", double(all) / kEnvelopes,
              double(calls["BEGIN"]) / kEnvelopes, double(calls["COMMIT"]) / kEnvelopes,
              double(calls["ROLLBACK"]) / kEnvelopes, shown.c_str());
  // Before the storages wrote a fragment and its route without
  // transactions of their own and read without them: 294 statements and
  // 73 BEGIN per envelope; with reads in transactions of their own still
  // (process states, log messages) and item data fetched apart: 104 and 16,
  // with 7 ROLLBACK; with an envelope read in two statements, the core's
  // locks apart, a job's run end and its node end apart and the trigger
  // read again for each state: 72. No read is in a transaction now.
  EXPECT_LE(all, 60 * kEnvelopes) << shown;
  EXPECT_LE(calls["BEGIN"], 8 * kEnvelopes) << shown;
  EXPECT_EQ(calls["ROLLBACK"], 0) << shown;
}

// No thread is started for an envelope on its road through a warm daemon:
// the actor calls beat and wait on threads that are there already. Before,
// each of the director's Process calls started two (its heartbeat reader
// and its inbox's delivery).
TEST_F(RoundTripsTest, AnEnvelopeThroughAWorkerStartsNoThreadInTheDaemon) {
  if (!kCountThreads) GTEST_SKIP() << "threads are not counted under a sanitizer";
  Run(2);  // pools, sessions and timers started
  const int64_t before = ThreadsCreated();
  ASSERT_GE(before, 0);
  constexpr int kEnvelopes = 5;
  Run(kEnvelopes);
  const int64_t created = ThreadsCreated() - before;
  std::printf("veskd created %lld threads for %d envelopes\n", static_cast<long long>(created), kEnvelopes);
  // One for a sweeper that happens to run meanwhile at most.
  EXPECT_LE(created, 1);
}

// The later fragments of an envelope look neither for the processes that
// know it nor for its route again: once per sender and envelope.
TEST_F(RoundTripsTest, LaterFragmentsDoNotLookAgain) {
  Run(1, 4);
  Reset();
  constexpr int kEnvelopes = 3;
  Run(kEnvelopes, 4);
  int64_t owners = 0, routes = 0;
  for (const auto& [query, n] : Statements()) {
    if (query.rfind("SELECT owner.envelope_id, owner.process_id FROM", 0) == 0) owners += n;
    if (query.find("FROM route_target LEFT OUTER JOIN route") != std::string::npos &&
        query.find("route.source = $2") != std::string::npos) {
      routes += n;
    }
  }
  // E's four fragments and W's output: two senders. Before, each fragment
  // looked (and the first looked for its route twice).
  EXPECT_EQ(owners, 2 * kEnvelopes);
  EXPECT_EQ(routes, 2 * kEnvelopes);
}

}  // namespace
}  // namespace vesk::broker
