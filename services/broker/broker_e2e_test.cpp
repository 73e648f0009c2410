// The broker of the built veskd, called with the generated stubs over TLS
// by the actors of one accepted account: emitter E, worker W, consumer C,
// pipeline E -> W -> C active for "vesk.test".
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/api/records.h"
#include "process/process.h"
#include "services/testing/actors.h"
#include "services/testing/fragments.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/process_storage.h"

namespace vesk::broker {
namespace {

using services::testing::Eventually;
using services::testing::Fragments;
using services::testing::NewID;
using services::testing::OutputOf;
using services::testing::RPCFailure;

// Gives each test a running daemon and the connected account `acc`. The tests check the answer a
// client gets and then, through storages_, what was stored for it.
class BrokerTest : public services::testing::ServeFixture {
 protected:
  BrokerTest() : ServeFixture("/tmp/vesk-broker.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    // A skip or a fatal failure only returns from the function it happens in, so the base's
    // outcome is checked before its state is used.
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    // The tests stage the workers' jobs themselves.
    Serve({"--director=false"});
    // Connect gives an error that tests true when set, hence ASSERT_FALSE. It comes after Serve,
    // which starts the daemon it connects to.
    ASSERT_FALSE(acc->Connect(At()));
  }

  // Finds the process by the envelope that triggered it; nullopt means that there is none.
  std::optional<storage::Process> ProcessOf(const api::UUID& envelope) {
    vesk::ProcessFilter f;
    f.add_triggerenvelopeid(envelope.ToBytes());
    auto found = storages_->processes->Query(ctx, f);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  utils::Context ctx = utils::Context::Background();
  std::unique_ptr<services::testing::TestAccount> acc;
};

TEST_F(BrokerTest, RefusalsAndTheirTexts) {
  auto E = acc->Broker("E"), W = acc->Broker("W");

  // A bad type is refused in an acknowledgement with status ERROR, the call itself succeeding.
  // Nothing is left behind: neither a process nor a reception status.
  const api::UUID bad = NewID();
  auto ack = E.Output(OutputOf(Fragments(bad, "bad type", 1, 10)[0]));
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);
  EXPECT_EQ(ack->reason(), "invalid event type: 'bad type'");
  EXPECT_FALSE(ProcessOf(bad));
  EXPECT_FALSE(storages_->envelopes->ReceptionStatus(ctx, bad).ok());

  // This and the next two requests fail as calls, with a CLIENT error and no acknowledgement. W is
  // no emitter, so it may not send an envelope without a processing context.
  auto fromW = W.Output(OutputOf(Fragments(NewID(), "vesk.test", 1, 10)[0]));
  EXPECT_EQ(RPCFailure(fromW.error()), "CLIENT: Context-less envelope sent by non-emitter W");

  vesk::OutputRequest empty;
  empty.set_output("default");
  EXPECT_EQ(RPCFailure(E.Output(empty).error()), "CLIENT: Missing envelope");

  vesk::OutputRequest close;
  close.set_output("default");
  close.set_close(true);
  EXPECT_EQ(RPCFailure(E.Output(close).error()), "CLIENT: cannot close an output without a processing context");

  // Unlike the bad type, a well-formed envelope that no pipeline takes does leave a process, which
  // ends in ERROR. The acknowledgement's reason and the stored one differ in the case of their
  // first letter.
  const api::UUID nomatch = NewID();
  ack = E.Output(OutputOf(Fragments(nomatch, "nomatch.x", 1, 10)[0]));
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);
  EXPECT_EQ(ack->reason(), "no matching pipeline");
  EXPECT_EQ(api::GetIDAsUUID(*ack), nomatch);
  auto p = ProcessOf(nomatch);
  ASSERT_TRUE(p);
  auto state = storages_->processes->GetState(ctx, p->ID);
  EXPECT_EQ(state.Status, vesk::Process_Status_ERROR);
  EXPECT_EQ(state.StatusReason, "No matching pipeline");
}

TEST_F(BrokerTest, AnEmittedEnvelopeStartsItsProcessAndTheWorkerWritesOnlyWithItsJob) {
  auto E = acc->Broker("E"), W = acc->Broker("W");
  const api::UUID envelope = NewID();
  auto fragments = Fragments(envelope, "vesk.test", 3, 1000);
  ASSERT_EQ(fragments.size(), 3u);
  std::vector<int> acks;
  for (const auto& f : fragments) {
    auto ack = E.Output(OutputOf(f));
    ASSERT_TRUE(ack.ok()) << ack.error().message();
    EXPECT_EQ(api::GetIDAsUUID(*ack), envelope);
    acks.push_back(ack->status());
  }
  // The fragments before the last are only received; the third completes the envelope and brings
  // the verdict.
  EXPECT_EQ(acks, (std::vector<int>{vesk::EnvelopeAck::RECEIVING, vesk::EnvelopeAck::RECEIVING,
                                    vesk::EnvelopeAck::ACCEPTED}));

  // Read without polling: the process must exist by the time the last fragment is acknowledged.
  // Its node states come later, so they are awaited below.
  auto p = ProcessOf(envelope);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->PipelineID.IsZero());
  const storage::ProcessNode w{acc->ActorID("W"), "w"};
  // The core applies the entries on its own thread.
  storage::ProcessState state;
  // Both conditions are tested on one snapshot, and the node is looked up with find because it may
  // have no entry yet. The snapshot lives outside the lambda so that a failure prints the last
  // state seen.
  ASSERT_TRUE(Eventually([&] {
    state = storages_->processes->GetState(ctx, p->ID);
    auto it = state.NodeStates.find(w);
    return state.Status == vesk::Process_Status_RUNNING && it != state.NodeStates.end() &&
           it->second.Status == storage::ProcessNodeActive;
  })) << state.Fmt();
  EXPECT_EQ(state.NodeStates.at(w).Input, storage::ProcessNodeIOStarted);

  // W's output in that process, before and after its job exists.
  const api::UUID output = NewID();
  // This one request is sent twice unchanged, so only the job added in between can explain the
  // different answers.
  vesk::OutputRequest out = OutputOf(Fragments(output, "vesk.result", 1, 10)[0]);
  out.mutable_context()->set_processid(p->ID.ToBytes());
  out.mutable_context()->set_nodeid("w");
  auto ack = W.Output(out);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);
  EXPECT_EQ(ack->reason(), "no job of actor " + acc->ActorID("W").String() + " for node w of process " +
                               p->ID.String());
  EXPECT_FALSE(storages_->envelopes->ReceptionStatus(ctx, output).ok());

  storage::JobState job;
  // Written straight into the storage. The JobID joins the process with actor W and node "w", the
  // same three values that the refusal above names.
  job.Status = vesk::ActorProcessingState::RUNNING;
  job.EnvelopeIDs = {envelope};
  storages_->jobs->NewJob(ctx, storage::JobID{p->ID, w}, job);
  ack = W.Output(out);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ACCEPTED) << ack->reason();
  auto received = storages_->envelopes->ReceptionStatus(ctx, output);
  ASSERT_TRUE(received.ok()) << received.error().message();
  EXPECT_EQ(*received, storage::EnvelopeStorageReceptionComplete);
  // Routed on to the consumer.
  const storage::ProcessNode c{acc->ActorID("C"), "c"};
  // C becomes active only through W's accepted output, as the pipeline runs E -> W -> C.
  ASSERT_TRUE(Eventually([&] {
    state = storages_->processes->GetState(ctx, p->ID);
    auto it = state.NodeStates.find(c);
    return it != state.NodeStates.end() && it->second.Status == storage::ProcessNodeActive;
  })) << state.Fmt();

  // With its job, W closes an output and forwards a stored envelope with an
  // empty last fragment: both accepted, neither stores anything.
  vesk::OutputRequest close;
  *close.mutable_context() = out.context();
  close.set_output("default");
  close.set_close(true);
  ack = W.Output(close);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ACCEPTED) << ack->reason();
  // A close carries no envelope, so the acknowledgement has no ID to give back.
  EXPECT_TRUE(ack->id().empty());
  vesk::OutputRequest last = out;
  // Clear drops the events copied from `out` but leaves the context, so the request still falls
  // under W's job; only the ID and the last flag are set again.
  last.mutable_envelope()->Clear();
  last.mutable_envelope()->set_id(output.ToBytes());
  last.mutable_envelope()->set_last(true);
  ack = W.Output(last);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ACCEPTED) << ack->reason();
  EXPECT_EQ(api::GetIDAsUUID(*ack), output);
  // The same fragment naming an envelope of which nothing was stored is an
  // envelope without events: refused, and nothing is stored for it.
  const api::UUID ended = NewID();
  // Only the ID changes from the accepted request, so the refusal comes from nothing being stored
  // under it.
  last.mutable_envelope()->set_id(ended.ToBytes());
  ack = W.Output(last);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);
  EXPECT_EQ(ack->reason(), "invalid envelope (no events): nothing stored for " + ended.String());
  EXPECT_EQ(api::GetIDAsUUID(*ack), ended);
  EXPECT_FALSE(storages_->envelopes->ReceptionStatus(ctx, ended).ok());
  EXPECT_FALSE(storages_->processes->FindProcessForEnvelope(ctx, {ended}).count(ended));

  // A context naming another node of the process is refused the same way.
  out.mutable_context()->set_nodeid("c");
  // W's job is for node "w", and a job is looked up by actor, node and process together; W
  // therefore has none for "c", although C's node is part of the same process.
  ack = W.Output(out);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ERROR);
  EXPECT_EQ(ack->reason(), "no job of actor " + acc->ActorID("W").String() + " for node c of process " +
                               p->ID.String());
}

}  // namespace
}  // namespace vesk::broker

namespace vesk::broker {
namespace {

// Resends of complete envelopes, many at once from several connections,
// are each refused with the storage's text, and the daemon serves on.
TEST_F(BrokerTest, ManyRefusedResendsAtOnceLeaveTheDaemonServing) {
  // Makes 4 x 3 x 60 = 720 refusals in all, which the count at the end must match exactly.
  constexpr int kConnections = 4, kThreadsEach = 3, kResends = 60;
  std::vector<std::unique_ptr<services::testing::TestAccount>> emitters;
  std::vector<vesk::OutputRequest> sent;
  for (int i = 0; i < kConnections; ++i) {
    // Each connection has its own account, emitter and envelope. Both vectors are filled before
    // the first thread starts and only read afterwards, so the threads use them without a lock.
    emitters.push_back(NewAccount("resender" + std::to_string(i), vesk::Account::ACTOR,
                                  {{"X" + std::to_string(i), vesk::Actor::EMITTER}}));
    ASSERT_TRUE(emitters.back());
    ASSERT_FALSE(emitters.back()->Connect(At()));
    sent.push_back(OutputOf(Fragments(NewID(), "vesk.test", 1, 100)[0]));
    auto ack = emitters.back()->Broker("X" + std::to_string(i)).Output(sent.back());
    // Stored whole; no pipeline of the account takes it.
    ASSERT_TRUE(ack.ok()) << ack.error().message();
    ASSERT_EQ(ack->reason(), "no matching pipeline");
  }
  std::atomic<int> refused{0};
  std::mutex mu;
  std::string unexpected;
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    for (int t = 0; t < kThreadsEach; ++t) {
      // The index is captured by value because the loop goes on changing it; the rest is captured
      // by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, i] {
        auto broker = emitters[i]->Broker("X" + std::to_string(i));
        const std::string text =
            "envelope '" + api::MustUUIDFromBytes(sent[i].envelope().id()).String() + "' is already complete";
        for (int k = 0; k < kResends; ++k) {
          auto ack = broker.Output(sent[i]);
          // The storage's refusal arrives as a failed call with the prefix "SERVER error: ", not
          // as an acknowledgement with status ERROR.
          if (!ack.ok() && ack.error().message() == "SERVER error: " + text) {
            ++refused;
            continue;
          }
          // The pool's own refusal: asked again.
          if (!ack.ok() && ack.error().message().find("SERVERTOOBUSY") != std::string::npos) {
            // Undoes the loop's increment, so a busy answer does not use up one of the 60 resends.
            --k;
            continue;
          }
          // Any other answer ends this thread. Its text is kept for the check after the join, and
          // the count then stays below 720 as well.
          std::lock_guard lk(mu);
          unexpected += (ack.ok() ? "answered " + std::to_string(ack->status()) : ack.error().message()) + "\n";
          return;
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, "") << Log();
  EXPECT_EQ(refused.load(), kConnections * kThreadsEach * kResends);
  // The C++ runtime prints these words when an uncaught exception ends a process.
  EXPECT_EQ(Log().find("terminate called"), std::string::npos) << Log();
  // Still serving.
  auto ack = acc->Broker("E").Output(OutputOf(Fragments(NewID(), "vesk.test", 1, 100)[0]));
  ASSERT_TRUE(ack.ok()) << ack.error().message() << Log();
  // E's account has a pipeline for "vesk.test", so this envelope is accepted where those of the
  // resenders found none.
  EXPECT_EQ(ack->status(), vesk::EnvelopeAck::ACCEPTED) << ack->reason();
}

}  // namespace
}  // namespace vesk::broker
