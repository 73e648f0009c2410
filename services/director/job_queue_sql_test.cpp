/*
 * Checks the job queue against a real SQL database, where the storage's own ordering decides what
 * each refill returns after the freeze point.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api/vesk.pb.h"
#include "services/director/job_queue.h"
#include "services/testing/storages.h"
#include "storage/job_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::services::director {
namespace {

using namespace std::chrono_literals;

class JobQueueSQLTest : public testutils::PgTest {};

// The freeze point and refills over the SQL job storage's ordering: a small
// ring over a larger backlog hands out every pending job once, in order.
TEST_F(JobQueueSQLTest, RefillsInStoringOrder) {
  auto opened = testing::Storages::Open(Dsn(), true);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto jobs = opened.value()->jobs;
  const auto ctx = utils::Context::Background();
  const api::UUID actor = api::UUIDV4().value();
  std::vector<storage::JobID> stored;
  for (int i = 0; i < 40; ++i) {
    storage::JobID id{api::UUIDV4().value(), {actor, "node-" + std::to_string(i)}};
    storage::JobState st;
    // Creation times one second apart fix the expected order; sorting by node name would put
    // node-10 before node-2.
    st.CreatedAt = utils::Time::FromUnix(1700000000 + i, 0);
    st.Status = vesk::ActorProcessingState_Status_PENDING;
    jobs->NewJob(ctx, id, st);
    stored.push_back(id);
  }
  JobQueue q(jobs, 8, actor);
  // The first load asks for 8 of the 40 jobs and gets a full listing, so the queue freezes at
  // stored[7].
  EXPECT_TRUE(q.State().Frozen);
  auto [tctx, cancel] = utils::Context::WithTimeout(ctx, 60s);
  for (size_t i = 0; i < stored.size(); ++i) {
    auto j = q.Take(tctx);
    ASSERT_TRUE(j.has_value()) << i;
    EXPECT_EQ(static_cast<const storage::JobID&>(*j), stored[i]) << i;
    j->Status = vesk::ActorProcessingState_Status_SUCCESS;
    jobs->SetState(ctx, *j, *j);
  }
  cancel();
  auto s = q.State();
  // Each fifth take refills 5 jobs: 8 + 6 * 5 = 38, then the seventh listing returns only 2 and
  // unfreezes the queue.
  EXPECT_FALSE(s.Frozen);
  EXPECT_FALSE(s.HasCurrent);
  EXPECT_EQ(s.Buffered, 0u);
}

}  // namespace
}  // namespace vesk::services::director
