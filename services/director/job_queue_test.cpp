#include "services/director/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/memory/memory.h"
#include "services/testing/fragments.h"

namespace vesk::services::director {
namespace {

using namespace std::chrono_literals;
using storage::Job;
using storage::JobID;

using services::testing::NewID;

// The in-memory job storage, with a record of the pending listings and
// failures on request.
class ListingStorage : public storage::memory::JobStorage {
 public:
  struct Listing {
    std::optional<JobID> after;
    size_t limit;
  };
  std::vector<Job> ListPendingJobByActor(const utils::Context& ctx, const api::UUID& actor_id,
                                         const std::optional<JobID>& after, size_t limit) override {
    {
      std::lock_guard lock(mu);
      if (fail > 0) {
        --fail;
        ++failed;
        throw utils::Exception("database is away");
      }
      listings.push_back({after, limit});
    }
    return storage::memory::JobStorage::ListPendingJobByActor(ctx, actor_id, after, limit);
  }
  std::vector<Listing> Listings() {
    std::lock_guard lock(mu);
    return listings;
  }
  void FailNext(int n) {
    std::lock_guard lock(mu);
    fail = n;
  }
  int Failed() {
    std::lock_guard lock(mu);
    return failed;
  }

 private:
  std::mutex mu;
  std::vector<Listing> listings;
  int fail = 0;
  int failed = 0;
};

class JobQueueTest : public ::testing::Test {
 protected:
  Job Store() {
    Job j(JobID{NewID(), storage::ProcessNode{actor_, "node-" + std::to_string(next_++)}}, storage::JobState{});
    j.Status = vesk::ActorProcessingState_Status_PENDING;
    j.CreatedAt = utils::Time::Now();
    store_->NewJob(ctx_, j, j);
    return j;
  }
  std::vector<Job> StoreMany(int n) {
    std::vector<Job> out;
    for (int i = 0; i < n; ++i) out.push_back(Store());
    return out;
  }
  // The next job; a guard deadline turns a lost job into a failure, not a hang.
  Job Take(JobQueue& q) {
    auto [ctx, cancel] = utils::Context::WithTimeout(ctx_, 60s);
    auto j = q.Take(ctx);
    cancel();
    EXPECT_TRUE(j.has_value()) << "no job";
    return j.value_or(Job());
  }
  // Takes a job and ends it in the storage, as the worker does.
  Job Finish(JobQueue& q) {
    Job j = Take(q);
    j.Status = vesk::ActorProcessingState_Status_SUCCESS;
    store_->SetState(ctx_, j, j);
    return j;
  }
  static JobID ID(const Job& j) { return j; }

  utils::Context ctx_ = utils::Context::Background();
  api::UUID actor_ = NewID();
  std::shared_ptr<ListingStorage> store_ = std::make_shared<ListingStorage>();
  int next_ = 0;
};

TEST_F(JobQueueTest, FewPendingAreLoadedAndNewJobsBuffered) {
  auto jobs = StoreMany(10);
  // Another actor's job is not listed.
  store_->NewJob(ctx_, JobID{NewID(), storage::ProcessNode{NewID(), "x"}}, jobs[0]);
  JobQueue q(store_, JobQueueBufferSize, actor_);
  auto s = q.State();
  EXPECT_TRUE(s.Loaded);
  EXPECT_FALSE(s.Frozen);
  EXPECT_TRUE(s.HasCurrent);
  EXPECT_EQ(s.Buffered, 9u);
  Job extra = Store();
  q.Submit(extra);
  EXPECT_EQ(q.State().Buffered, 10u);
  jobs.push_back(extra);
  for (const auto& want : jobs) EXPECT_EQ(ID(Finish(q)), ID(want));
  EXPECT_EQ(q.State().Buffered, 0u);
  EXPECT_FALSE(q.State().HasCurrent);
  ASSERT_EQ(store_->Listings().size(), 1u);
  EXPECT_EQ(store_->Listings()[0].limit, 1024u);
}

TEST_F(JobQueueTest, LargeBacklogFreezesAndRefillsFromTheStorage) {
  auto jobs = StoreMany(3000);
  JobQueue q(store_, JobQueueBufferSize, actor_);
  auto s = q.State();
  EXPECT_TRUE(s.Frozen);
  EXPECT_EQ(s.FrozeAt, ID(jobs[1023]));
  EXPECT_EQ(s.Buffered + 1, 1024u);

  // While frozen a new job is left in the storage for a later refill.
  Job extra = Store();
  q.Submit(extra);
  EXPECT_EQ(q.State().Buffered, 1023u);
  jobs.push_back(extra);

  for (int i = 0; i < 512; ++i) EXPECT_EQ(ID(Finish(q)), ID(jobs[i]));
  EXPECT_EQ(store_->Listings().size(), 1u);
  EXPECT_EQ(q.State().Buffered + 1, 512u);
  // The 513th take leaves 511 in the ring: 513 more are read after the frozen point.
  EXPECT_EQ(ID(Finish(q)), ID(jobs[512]));
  auto l = store_->Listings();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].after, ID(jobs[1023]));
  EXPECT_EQ(l[1].limit, 513u);
  s = q.State();
  EXPECT_TRUE(s.Frozen);
  EXPECT_EQ(s.FrozeAt, ID(jobs[1023 + 513]));
  EXPECT_EQ(s.Buffered + 1, 1024u);

  for (size_t i = 513; i < jobs.size(); ++i) ASSERT_EQ(ID(Finish(q)), ID(jobs[i])) << i;
  s = q.State();
  EXPECT_FALSE(s.Frozen);
  EXPECT_FALSE(s.HasCurrent);
  EXPECT_EQ(s.Buffered, 0u);
  // Every listing but the last was full; the short one unfroze the queue.
  l = store_->Listings();
  for (size_t i = 1; i + 1 < l.size(); ++i) EXPECT_EQ(l[i].limit, 513u);
}

TEST_F(JobQueueTest, PushedBackJobRunsAfterTheOfferedOne) {
  auto jobs = StoreMany(10);
  JobQueue q(store_, JobQueueBufferSize, actor_);
  Job first = Take(q);
  ASSERT_EQ(ID(first), ID(jobs[0]));
  q.PushBack(first);
  std::vector<JobID> want = {jobs[1], jobs[0]};
  for (int i = 2; i < 10; ++i) want.push_back(jobs[i]);
  for (const auto& w : want) EXPECT_EQ(ID(Finish(q)), w);
}

TEST_F(JobQueueTest, PushBackIntoFullRingEvictsTheNewestAcrossSlotZero) {
  JobQueue q(store_, JobQueueBufferSize, actor_);
  // Cycle 1023 jobs through to bring both indices to the last slot.
  Job held;
  for (int i = 0; i < 1023; ++i) {
    Job x = Store();
    q.Submit(x);
    if (i < 1022) {
      EXPECT_EQ(ID(Finish(q)), ID(x));
    } else {
      held = Take(q);
      EXPECT_EQ(ID(held), ID(x));
    }
  }
  auto y = StoreMany(1025);
  for (const auto& j : y) q.Submit(j);
  auto s = q.State();
  ASSERT_EQ(s.Buffered, 1024u);
  ASSERT_EQ(s.WriteIndex, 0u);
  EXPECT_TRUE(s.Frozen);
  EXPECT_EQ(s.FrozeAt, ID(y[1024]));

  // The newest sits in slot 1023; the write index moves back to it.
  q.PushBack(held);
  s = q.State();
  EXPECT_EQ(s.Buffered, 1024u);
  EXPECT_EQ(s.WriteIndex, 1023u);
  EXPECT_EQ(s.ReadIndex, 1023u);
  EXPECT_EQ(s.FrozeAt, ID(y[1023]));

  std::vector<JobID> want = {y[0], held};
  for (int i = 1; i <= 1024; ++i) want.push_back(y[i]);  // y[1024] from a refill
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(ID(Finish(q)), want[i]) << i;
  s = q.State();
  EXPECT_EQ(s.Buffered, 0u);
  EXPECT_FALSE(s.HasCurrent);
  EXPECT_FALSE(s.Frozen);
}

TEST_F(JobQueueTest, NewJobIntoRingFilledByPushBackFreezes) {
  JobQueue q(store_, 4, actor_);
  auto jobs = StoreMany(4);  // stored after the load: all submitted
  for (const auto& j : jobs) q.Submit(j);
  Job a = Take(q);  // jobs[1] offered, ring: 2 3
  Job e = Store();
  q.Submit(e);    // ring: 2 3 e
  q.PushBack(a);  // ring full: 0 2 3 e
  EXPECT_FALSE(q.State().Frozen);
  Job f = Store();
  q.Submit(f);
  auto s = q.State();
  EXPECT_TRUE(s.Frozen);
  EXPECT_EQ(s.FrozeAt, ID(e));
  EXPECT_EQ(s.Buffered, 4u);
  std::vector<JobID> want = {jobs[1], jobs[0], jobs[2], jobs[3], e, f};
  for (const auto& w : want) EXPECT_EQ(ID(Finish(q)), w);
  EXPECT_FALSE(q.State().Frozen);
}

TEST_F(JobQueueTest, FailedListingsAreRetried) {
  auto jobs = StoreMany(1500);
  store_->FailNext(2);
  JobQueue q(store_, JobQueueBufferSize, actor_);
  EXPECT_FALSE(q.State().Loaded);
  // New jobs wait in the storage for the load.
  Job extra = Store();
  q.Submit(extra);
  jobs.push_back(extra);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(ID(Finish(q)), ID(jobs[i]));
  EXPECT_EQ(store_->Failed(), 2);
  store_->FailNext(1);  // the refill after the next take
  for (size_t i = 512; i < jobs.size(); ++i) ASSERT_EQ(ID(Finish(q)), ID(jobs[i])) << i;
  EXPECT_EQ(store_->Failed(), 3);
  EXPECT_FALSE(q.State().Frozen);
}

TEST_F(JobQueueTest, TakeEndsWithItsContextAndTheQueue) {
  JobQueue q(store_, JobQueueBufferSize, actor_);
  auto [ctx, cancel] = utils::Context::WithCancel(ctx_);
  std::thread t([&, c = ctx] { EXPECT_FALSE(q.Take(c).has_value()); });
  cancel();
  t.join();
  std::thread t2([&] { EXPECT_FALSE(q.Take(ctx_).has_value()); });
  q.Close();
  t2.join();
}

// One worker taking and sometimes pushing back while new jobs arrive: each
// job ends exactly once. A job listed from the storage while its hand-over
// was on the way may reach the worker again after it ended; the worker
// then finds it ended in the storage, as the director's runner does.
TEST_F(JobQueueTest, ConcurrentSubmitAndWorker) {
  auto pending = StoreMany(1100);
  JobQueue q(store_, 64, actor_);
  std::mutex mu;
  std::map<std::string, int> ended;
  const size_t total = 1100 + 600;
  auto [ctx, cancel] = utils::Context::WithTimeout(ctx_, 120s);
  std::thread worker([&, c = ctx] {
    std::map<std::string, int> tries;
    while (true) {
      {
        std::lock_guard lock(mu);
        if (ended.size() == total) return;
      }
      auto j = q.Take(c);
      if (!j) return;
      if (store_->GetState(ctx_, *j).Status == vesk::ActorProcessingState_Status_SUCCESS) continue;
      if (tries[j->String()]++ == 0 && j->Node.NodeID.back() % 3 == 0) {
        q.PushBack(*j);
        continue;
      }
      j->Status = vesk::ActorProcessingState_Status_SUCCESS;
      store_->SetState(ctx_, *j, *j);
      std::lock_guard lock(mu);
      ended[j->String()]++;
    }
  });
  for (int i = 0; i < 600; ++i) q.Submit(Store());
  worker.join();
  cancel();
  EXPECT_EQ(ended.size(), total);
  for (const auto& [id, n] : ended) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace vesk::services::director
