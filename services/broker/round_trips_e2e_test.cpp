// What the road costs the database, counted by the database itself: the
// built veskd on a PostgreSQL server of the test's own with
// pg_stat_statements loaded, envelopes emitted E -> W -> C one after
// another, and the statements and commits they made read back, and the
// threads the daemon created meanwhile (a preloaded counter).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "client/api/records.h"
#include "services/testing/round_trips.h"

namespace vesk::broker {
namespace {

using namespace std::chrono_literals;
using services::testing::Behaviour;
using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::NewID;
using services::testing::TestActor;
using services::testing::kCountThreads;

class RoundTripsTest : public services::testing::RoundTripsFixture {};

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
    if (query.find("status = 'stalled'") != std::string::npos || FixtureStatement(query)) continue;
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
// know it nor for its route again: once per sender and envelope, and the
// route only of an envelope some process knew.
TEST_F(RoundTripsTest, LaterFragmentsDoNotLookAgain) {
  Run(1, 4);
  Reset();
  constexpr int kEnvelopes = 3;
  Run(kEnvelopes, 4);
  int64_t owners = 0, routes = 0, triggers = 0;
  for (const auto& [query, n] : Statements()) {
    if (query.rfind("SELECT owner.envelope_id, owner.process_id FROM", 0) == 0) owners += n;
    if (query.find("FROM process WHERE trigger_emitter_id = $1 AND trigger_envelope_id = $2 ORDER BY") !=
        std::string::npos) {
      triggers += n;
    }
    if (query.find("FROM route_target LEFT OUTER JOIN route") != std::string::npos &&
        query.find("route.source = $2") != std::string::npos) {
      routes += n;
    }
  }
  // E's four fragments and W's output: two senders. Before, each fragment
  // looked (and the first looked for its route twice). A route is not
  // looked for either, nor E's process by its trigger: both envelopes were
  // new, no process knew them.
  EXPECT_EQ(owners, 2 * kEnvelopes);
  EXPECT_EQ(routes, 0);
  EXPECT_EQ(triggers, 0);
}

}  // namespace
}  // namespace vesk::broker
