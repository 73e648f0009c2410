// Actor handlers: one worker whatever the number of starts, a stop that
// ends a waiting worker at once, a queue kept across stop and start, jobs
// of another actor refused, and the actor set.
#include "services/director/actor_handler.h"

#include <gtest/gtest.h>

#include "services/director/handler_fixture_test.h"
#include "storage/actor_storage.h"

namespace vesk::services::director {
namespace {

using testfix::Agent;
using testfix::HandlerTest;
using testing::Eventually;
using S = vesk::ActorProcessingState;

using ActorHandlerTest = HandlerTest;

TEST_F(ActorHandlerTest, StartTwiceLeavesOneWorker) {
  MakeHandler();
  handler->Start();
  handler->Start();
  EXPECT_TRUE(handler->Started());
  EXPECT_EQ(handler->WorkersStarted(), 1u);
  // The worker waits for a job; stopping it ends it at once.
  handler->Stop();
  EXPECT_FALSE(handler->Started());
  handler->Stop();
  handler->Start();
  EXPECT_EQ(handler->WorkersStarted(), 2u);
  handler->Stop();
}

// Jobs submitted while the actor is away wait in its queue and run when
// the handler starts again.
TEST_F(ActorHandlerTest, AStoppedHandlerKeepsItsJobs) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  presence->Set(wID, true);
  MakeHandler();
  auto a = WorkerJob();
  auto b = WorkerJob();
  handler->Submit(a);
  handler->Submit(b);
  EXPECT_EQ(agent->Calls(), 0);
  handler->Start();
  ASSERT_TRUE(Eventually([&] { return Status(a) == S::SUCCESS && Status(b) == S::SUCCESS; }));
  // One after another, in the order submitted.
  auto reqs = agent->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].context().processid(), a.ProcessID.ToBytes());
  EXPECT_EQ(reqs[1].context().processid(), b.ProcessID.ToBytes());
}

// A handler made for an actor with pending jobs in the storage finds them.
TEST_F(ActorHandlerTest, PendingJobsAreLoadedWhenTheHandlerIsMade) {
  Serve(std::make_shared<Agent>([](auto&, auto&, auto& send) { return Reply(send, S::SUCCESS); }));
  presence->Set(wID, true);
  auto a = WorkerJob();
  MakeHandler();
  handler->Start();
  ASSERT_TRUE(Eventually([&] { return Status(a) == S::SUCCESS; }));
}

TEST_F(ActorHandlerTest, AJobOfAnotherActorIsRefused) {
  MakeHandler();
  storage::Job job;
  job.ProcessID = testing::NewID();
  job.Node = {api::GetIDAsUUID(c), "c"};
  try {
    handler->Submit(job);
    FAIL() << "accepted a foreign job";
  } catch (const utils::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "ActorHandler: Submit was given a job for a foreign actor. Expected " +
                                         wID.String() + " (w), got " + api::GetIDAsUUID(c).String());
  }
}

TEST_F(ActorHandlerTest, TheActorSetMakesOneHandlerPerKnownActor) {
  ActorSet set(ctx, Settings(), log);
  EXPECT_TRUE(set.SetOnline(ctx, wID));
  ActorHandler* h = set.Find(wID);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Started());
  EXPECT_TRUE(set.SetOnline(ctx, wID));
  EXPECT_EQ(set.Find(wID), h);
  EXPECT_EQ(h->WorkersStarted(), 1u);
  const api::UUID unknown = testing::NewID();
  EXPECT_FALSE(set.SetOnline(ctx, unknown));
  EXPECT_EQ(set.Find(unknown), nullptr);
  EXPECT_TRUE(LogHas("unknown actor"));
  set.Close();
  EXPECT_FALSE(h->Started());
}

}  // namespace
}  // namespace vesk::services::director
