// What the road of an envelope costs the database's planner and the bus,
// counted by the database and the embedded NATS server themselves: the
// built veskd, envelopes emitted E -> W -> C one after another once its
// sessions are warm.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "services/testing/round_trips.h"

namespace vesk::server {
namespace {

class RoadTest : public services::testing::RoundTripsFixture {};

// Statements are prepared once per session and run on the plan the session
// keeps: a warm road plans a few statements, where one sent unprepared is
// planned at every call (55 statements and 43 plans per envelope then). The
// hand-offs are the requests, replies and events of the road, a few dozen.
TEST_F(RoadTest, AWarmEnvelopeThroughAWorkerIsPlannedLittleAndHandedOverFewTimes) {
  // Every pooled session has run each statement of the road past the
  // planner's custom plans (five) and keeps the generic one.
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
  int64_t plans = 0, calls = 0;
  std::string shown, everyCall;
  const auto called = Statements();
  for (const auto& [query, n] : Plans()) {
    // The test's own reads and resets.
    if (n == 0 || query.find("pg_stat_statements") != std::string::npos ||
        query.find("count(*) FROM process p JOIN process_state") != std::string::npos) {
      continue;
    }
    plans += n;
    shown += "\n" + std::to_string(n) + " " + query.substr(0, 160);
    // A session plans a statement at its first five calls; one the planner
    // never keeps a plan of is planned at every call of every session.
    const auto c = called.find(query);
    if (c != called.end() && c->second >= kEnvelopes && 4 * n >= 3 * c->second) {
      everyCall += "\n" + std::to_string(n) + " of " + std::to_string(c->second) + " " + query.substr(0, 160);
    }
  }
  for (const auto& [query, n] : called) {
    if (query.find("pg_stat_statements") == std::string::npos) calls += n;
  }
  const double in = double(after.in - before.in) / kEnvelopes, out = double(after.out - before.out) / kEnvelopes;
  std::printf("per envelope: %.1f statements, %.1f plans, NATS %.1f messages in, %.1f out%s\n",
              double(calls) / kEnvelopes, double(plans) / kEnvelopes, in, out, shown.c_str());
  ASSERT_GE(before.in, 0) << "no in_msgs in /varz";
  // Measured: 0 to 3 plans, more as the suite's load makes the pools open
  // sessions; 20 to 22 messages in, 24 to 28 out. A statement whose arrays
  // the planner sees was planned at every call (the core's application, 4
  // plans per envelope).
  EXPECT_EQ(everyCall, "") << "planned at nearly every call:" << everyCall;
  EXPECT_LE(plans, 5 * kEnvelopes) << shown;
  EXPECT_LE(in, 26);
  EXPECT_LE(out, 34);
}

}  // namespace
}  // namespace vesk::server
