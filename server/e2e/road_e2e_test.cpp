// What the road of an envelope costs the database's planner and the bus,
// counted by the database and the embedded NATS server themselves: the
// built veskd, envelopes emitted E -> W -> C one after another once its
// sessions are warm.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "services/testing/round_trips.h"

namespace vesk::server {
namespace {

class RoadTest : public services::testing::RoundTripsFixture {
 protected:
  // The road's statements the server planned since the last reset, and those
  // of them planned at nearly every call of `envelopes` envelopes.
  struct Planned {
    int64_t plans = 0, calls = 0;
    std::string shown, everyCall;
  };
  Planned Planning(int envelopes) {
    Planned p;
    const auto called = Statements();
    for (const auto& [query, n] : Plans()) {
      // The test's own reads and resets.
      if (n == 0 || FixtureStatement(query)) continue;
      p.plans += n;
      p.shown += "\n" + std::to_string(n) + " " + query.substr(0, 160);
      const auto c = called.find(query);
      if (c != called.end() && c->second >= envelopes && 4 * n >= 3 * c->second) {
        p.everyCall += "\n" + std::to_string(n) + " of " + std::to_string(c->second) + " " + query.substr(0, 160);
      }
    }
    for (const auto& [query, n] : called) {
      if (query.find("pg_stat_statements") == std::string::npos) p.calls += n;
    }
    return p;
  }
};

// Statements are prepared once per session and run on the plan the session
// keeps: a warm road plans a few statements, where one sent unprepared is
// planned at every call (55 statements and 43 plans per envelope then). The
// hand-offs are the requests, replies and events of the road, a few dozen.
TEST_F(RoadTest, AWarmEnvelopeThroughAWorkerIsPlannedLittleAndHandedOverFewTimes) {
  // Every pooled session has run each statement of the road once and keeps
  // its plan.
  Run(20);
  ASSERT_FALSE(HasFatalFailure());
  // On many ended processes, the planner costs a plan for arrays of
  // unknown length above one for the arrays it sees: a statement that
  // shows it its arrays is then planned at every call.
  Age(100);
  Run(20);
  ASSERT_FALSE(HasFatalFailure());
  Reset();
  const BusCounts before = Bus();
  constexpr int kEnvelopes = 10;
  Run(kEnvelopes);
  ASSERT_FALSE(HasFatalFailure());
  const BusCounts after = Bus();
  const Planned p = Planning(kEnvelopes);
  const double in = double(after.in - before.in) / kEnvelopes, out = double(after.out - before.out) / kEnvelopes;
  std::printf("per envelope: %.1f statements, %.1f plans, NATS %.1f messages in, %.1f out%s\n",
              double(p.calls) / kEnvelopes, double(p.plans) / kEnvelopes, in, out, p.shown.c_str());
  ASSERT_GE(before.in, 0) << "no in_msgs in /varz";
  // Measured: 0 to 3 plans, more as the suite's load makes the pools open
  // sessions; 20 to 22 messages in, 24 to 28 out. A statement whose arrays
  // the planner sees was planned at every call (the core's application, 4
  // plans per envelope).
  EXPECT_EQ(p.everyCall, "") << "planned at nearly every call:" << p.everyCall;
  EXPECT_LE(p.plans, 5 * kEnvelopes) << p.shown;
  EXPECT_LE(in, 26);
  EXPECT_LE(out, 34);
}

// One process of many log entries among many of a few: the generic plan of
// a read of one process's entries is costed for the entries of an average
// process, which the skew makes hundreds, and a custom plan for a new
// process for a few. Left to choose, the server then plans such a read at
// every call of every session, however long the bus runs.
TEST_F(RoadTest, ASkewedBusStillRunsOnTheSessionsPlans) {
  Run(20);
  ASSERT_FALSE(HasFatalFailure());
  storages_->Raw(
      "INSERT INTO process_log_entry (timestamp, process_id, data, log_processed, processing_error) "
      "SELECT t.timestamp, t.process_id, t.data, true, false FROM process_log_entry t, generate_series(1, 2000) g "
      "WHERE t.process_id = (SELECT process_id FROM process_log_entry ORDER BY id LIMIT 1)");
  storages_->Raw("ANALYZE");
  Run(20);
  ASSERT_FALSE(HasFatalFailure());
  Reset();
  constexpr int kEnvelopes = 10;
  Run(kEnvelopes);
  ASSERT_FALSE(HasFatalFailure());
  const Planned p = Planning(kEnvelopes);
  std::printf("per envelope: %.1f plans%s\n", double(p.plans) / kEnvelopes, p.shown.c_str());
  EXPECT_EQ(p.everyCall, "") << "planned at nearly every call:" << p.everyCall;
  EXPECT_LE(p.plans, 5 * kEnvelopes) << p.shown;
}

// A bus in its first minutes has no statistics yet: its tables look a few
// pages large to the planner, and a session keeps the generic plan it made
// then. A hot statement costed that way to scan a table that grows with
// every envelope gets slower with each one, until autovacuum first
// analyses the table (the core's read of its processes scanned the
// process table, the read of a job's inputs every route target).
TEST_F(RoadTest, OnANewBusTheRoadFindsItsRowsByIndex) {
  const std::set<std::string> growing = {"envelope", "event", "item", "job", "log_entry", "process",
                                         "process_log_entry", "process_state", "route", "route_target"};
  // Before its first analysis however slow the machine: autovacuum would
  // give the planner the tables' few rows, which it rightly scans.
  for (const auto& table : growing) storages_->Raw("ALTER TABLE " + table + " SET (autovacuum_enabled = false)");
  constexpr int kEnvelopes = 20;
  Run(kEnvelopes);
  ASSERT_FALSE(HasFatalFailure());
  auto plans = testutils::GenericPlans(admin_dsn_, db_->name(), 60);
  ASSERT_TRUE(plans.ok()) << plans.error().message();
  std::string scanned;
  int explained = 0;
  for (const auto& p : *plans) {
    // Called at every envelope; the test's own reads aside.
    if (p.calls < kEnvelopes || FixtureStatement(p.query)) continue;
    if (p.error.empty()) ++explained;
    for (const auto& scan : p.scans) {
      const std::string prefix = "Seq Scan on ";
      if (scan.rfind(prefix, 0) != 0) continue;
      const std::string table = scan.substr(prefix.size(), scan.find(' ', prefix.size()) - prefix.size());
      if (growing.count(table)) scanned += "\n" + scan + ": " + p.query.substr(0, 160);
    }
  }
  EXPECT_GE(explained, 15) << "the road's statements were not explained";
  EXPECT_EQ(scanned, "") << "scans of a growing table in a generic plan:" << scanned;
}

}  // namespace
}  // namespace vesk::server
