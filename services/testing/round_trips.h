#pragma once
// The built veskd on a PostgreSQL server of the test's own with
// pg_stat_statements loaded (planning counted too) and the embedded NATS
// server's monitoring pages on, the line account E -> W -> C with W the
// echo and C the succeed test actor: for tests that hold the road of an
// envelope to what it costs the database and the bus, as the database and
// the NATS server count it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/serve.h"
#include "server/testing/http.h"
#include "testutils/pg/cluster.h"
#include "testutils/pg/statements.h"

namespace vesk::services::testing {

// A sanitizer's runtime must come first among the preloads, or counts the
// threads itself: the count is left to the plain build of a test that is
// given the counter.
#if defined(VESK_THREAD_COUNT_MODULE) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kCountThreads = true;
#else
constexpr bool kCountThreads = false;
#endif

class RoundTripsFixture : public ServeFixture {
 protected:
  RoundTripsFixture() : ServeFixture("/tmp/vesk-roundtrips.") {}

  void SetUp() override {
    auto c = testutils::PrivateCluster::Create({.statements = true});
    if (!c.ok()) {
      if (c.error().Is(testutils::ErrNoClusterPrograms) && !testutils::InCI()) GTEST_SKIP() << c.error().message();
      FAIL() << c.error().message();
    }
    cluster = std::move(c).value();
    admin_dsn_ = cluster->admin_dsn();
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    storages_->Raw("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    // veskd alone counts the threads it creates.
#ifdef VESK_THREAD_COUNT_MODULE
    if (kCountThreads) {
      ::setenv("LD_PRELOAD", VESK_THREAD_COUNT_MODULE, 1);
      ::setenv("VESK_THREAD_COUNT_DIR", dir_.c_str(), 1);
    }
#endif
    ServeWithMonitor();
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
    using namespace std::chrono_literals;
    for (int i = 0; i < n; ++i) {
      const api::UUID id = NewID();
      ASSERT_FALSE(Emit(acc->Broker("E"), Fragments(id, "vesk.test", fragments, 1000)));
      ASSERT_TRUE(Eventually([&] { return Done(id); }, 30s)) << Log();
    }
  }

  // As on a bus that has run a while: `copies` more of every process so far,
  // each of its own envelope, with its state, jobs, routes and log, all
  // ended; and the tables' statistics known.
  void Age(int copies) {
    // Every column as it is but those changed.
    const auto copied = [&](const std::string& table, const std::map<std::string, std::string>& changes) {
      std::string columns, values;
      for (const auto& c : storages_->RawColumn("SELECT column_name FROM information_schema.columns WHERE "
                                                "table_schema = current_schema() AND table_name = '" +
                                                table + "' ORDER BY ordinal_position")) {
        const auto changed = changes.find(c);
        columns += (columns.empty() ? "" : ", ") + c;
        values += (values.empty() ? "" : ", ") + (changed == changes.end() ? "t." + c : changed->second);
      }
      storages_->Raw("INSERT INTO " + table + " (" + columns + ") SELECT " + values + " FROM " + table +
                     " t, generate_series(1, " + std::to_string(copies) + ") g");
    };
    // A copy's id is the original's hashed with the copy's number.
    const auto copy = [](const std::string& column) { return "md5(t." + column + "::text || g)::uuid"; };
    const auto serial = [](const std::string& table) {
      return "nextval(pg_get_serial_sequence('" + table + "', 'id'))";
    };
    copied("process", {{"id", copy("id")}, {"trigger_envelope_id", copy("trigger_envelope_id")}});
    copied("process_state", {{"process_id", copy("process_id")}});
    copied("process_log_entry", {{"id", serial("process_log_entry")},
                                 {"process_id", copy("process_id")},
                                 {"log_processed", "true"},
                                 {"processing_error", "false"}});
    copied("job", {{"id", serial("job")}, {"process_id", copy("process_id")}});
    copied("log_entry", {{"id", serial("log_entry")},
                         {"process_id", copy("process_id")},
                         {"envelope_id", copy("envelope_id")}});
    // Routes and events keep what refers to them: a copy's id is far above
    // its sequence's.
    const auto above = [](const std::string& column) { return "t." + column + " + g::bigint * 1000000000"; };
    copied("route", {{"id", above("id")}, {"process_id", copy("process_id")}, {"envelope_id", copy("envelope_id")}});
    copied("route_target", {{"id", serial("route_target")}, {"route_id", above("route_id")}});
    copied("envelope", {{"id", copy("id")}});
    copied("event", {{"id", above("id")}, {"envelope_id", copy("envelope_id")}, {"event_id", copy("event_id")}});
    copied("item", {{"id", serial("item")}, {"event_id", above("event_id")}});
    storages_->Raw("ANALYZE");
  }

  // Calls per statement of this database since the last reset, top level.
  std::map<std::string, int64_t> Statements() { return PerStatement("calls"); }
  // Times the planner ran per statement of this database since the last
  // reset (a statement run on the plan its session cached counts none).
  std::map<std::string, int64_t> Plans() { return PerStatement("plans"); }
  // A counter of pg_stat_statements per statement text.
  std::map<std::string, int64_t> PerStatement(const std::string& column) {
    std::map<std::string, int64_t> out;
    for (const auto& row : storages_->RawColumn(
             "SELECT " + column + " || ' ' || query FROM pg_stat_statements WHERE toplevel AND dbid = "
             "(SELECT oid FROM pg_database WHERE datname = current_database())")) {
      const auto space = row.find(' ');
      out[row.substr(space + 1)] += std::stoll(row.substr(0, space));
    }
    return out;
  }
  void Reset() { storages_->Raw("SELECT pg_stat_statements_reset()"); }
  // A statement of the fixture itself: its counts and resets, and Done.
  static bool FixtureStatement(const std::string& query) {
    return query.find("pg_stat_statements") != std::string::npos ||
           query.find("count(*) FROM process p JOIN process_state") != std::string::npos;
  }

  // The messages the embedded NATS server took in and sent out so far.
  struct BusCounts {
    int64_t in = 0, out = 0;
  };
  BusCounts Bus() const {
    const std::string varz = server::testing::HTTPGet(monitor_port_, "/varz").body;
    return {VarzField(varz, "in_msgs"), VarzField(varz, "out_msgs")};
  }
  static int64_t VarzField(const std::string& varz, const std::string& name) {
    std::smatch m;
    const std::regex re("\"" + name + "\":\\s*([0-9]+)");
    if (!std::regex_search(varz, m, re)) return -1;
    return std::stoll(m[1]);
  }

  // The threads veskd created so far (with the counter preloaded).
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
  std::unique_ptr<TestAccount> acc;
  std::unique_ptr<TestActor> W, C;
  const std::atomic<int64_t>* threads_ = nullptr;
};

}  // namespace vesk::services::testing
