/*
 * Drives the process Manager and its Process handles through creation, binding to a pipeline,
 * target resolving, replay, post-mortem state and purge. The fixture supplies the storages, a
 * pipeline source that counts its lookups, and ready-made actors; a handle is taken from the
 * manager, changed, and then checked against the stored state or a second handle for the same ID.
 * Two tests swap in a process storage with blinded trigger lookups to force the losing side of a
 * creation race, and the last one uses the pipeline manager instead of the fixture's source.
 * Resolver adds a small graph builder, so that target resolving can be tried one node type at a
 * time. The order of calls matters throughout: a process has to be created first and matched
 * second before its outputs can be resolved.
 */
#include "process/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "process/fixture_test.h"
#include "storage/memory/fragments.h"

namespace vesk::process {
namespace {

using testing::Fixture;
using testing::MakeNode;
using testing::MakePipeline;

// GoogleTest builds a new fixture object for each test. Counts over the whole storage, such as the
// single process expected after a refused replay, depend on starting without processes from other
// tests.
class ProcessManager : public ::testing::Test, public Fixture {
 protected:
  // A complete envelope in the envelope storage, and its ID.
  api::UUID StoreComplete() {
    auto frags = storage::memory::MakeFragments({});
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means success.
    // EXPECT is used because ASSERT macros need a function returning void, and this helper returns
    // a value.
    for (const auto& f : frags) EXPECT_FALSE(envelopes->StoreEnvelope(ctx, f).Err);
    return api::GetIDAsUUID(frags[0]);
  }
  // The process is created but not bound: MatchPipeline is left to the caller, since several tests
  // need the unbound state.
  Process Started(const api::UUID& envelope) {
    auto p = manager.LookupOrCreate(ctx, emitter, "default", envelope);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return *p;
  }
};

TEST_F(ProcessManager, LookupOrCreateGivesOneProcessPerTrigger) {
  const api::UUID env = api::UUIDV4().value();
  auto first = manager.LookupOrCreate(ctx, emitter, "default", env);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The node name stays empty until a pipeline is matched; only the output name is known at
  // creation.
  EXPECT_EQ(first->SourceRef, (storage::NodeOutputRef{"", "default"}));
  EXPECT_FALSE(first->Pipeline);
  EXPECT_TRUE(first->GroupID.IsZero());
  EXPECT_EQ(first->TriggerEmitterID, ID(emitter));
  auto second = manager.LookupOrCreate(ctx, emitter, "default", env);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(manager.GetByTrigger(ctx, emitter, env)->ID, first->ID);
  // A fresh random envelope ID has no process, and the answer is a status value rather than an
  // error.
  EXPECT_EQ(manager.GetEmitterEnvelopeStatus(ctx, emitter, api::UUIDV4().value()), vesk::Process_Status_NOSTATUS);
}

TEST_F(ProcessManager, ConcurrentFirstFragmentsMakeOneProcess) {
  for (int round = 0; round < 20; ++round) {
    const api::UUID env = api::UUIDV4().value();
    constexpr int kCallers = 8;
    std::atomic<int> ready{0};
    std::vector<api::UUID> ids(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        // Start barrier: each thread counts itself in and spins until all 8 have arrived, so that
        // the lookups overlap instead of running one after the other.
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        // The vector is sized beforehand and each thread writes only its own element, so no lock
        // is needed; the join makes the results visible to the main thread.
        ids[i] = manager.LookupOrCreate(ctx, emitter, "default", env).value().ID;
      });
    }
    for (auto& t : threads) t.join();
    // The set collapses equal IDs: eight callers that agree leave exactly one element.
    EXPECT_EQ(std::set<api::UUID>(ids.begin(), ids.end()).size(), 1u) << "round " << round;
  }
  vesk::ProcessFilter all;
  // Counts what was really stored: 20 rounds with one trigger each must leave 20 processes. A
  // surplus record would show here even if the callers had agreed on an ID.
  EXPECT_EQ(processes->Query(ctx, all).size(), 20u);
}

// A process storage whose trigger lookups find nothing, as they do for a
// caller that looked just before another one created the process.
class LateLookups : public storage::memory::ProcessStorage {
 public:
  // Only the lookup by trigger is blinded. Creation and the lookup by ID are inherited, so
  // CreateProcess has to settle who wins, and the stored record can still be read back.
  std::optional<storage::Process> GetProcessByTrigger(const utils::Context&, const vesk::Actor&,
                                                      const api::UUID&) override {
    return std::nullopt;
  }
};

TEST_F(ProcessManager, LoserOfTheCreationGetsTheStoredProcess) {
  auto pl = pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
  const api::UUID env = api::UUIDV4().value();
  auto late = std::make_shared<LateLookups>();
  // Shares the fixture's pipelines and actors but uses the blinded storage, so each LookupOrCreate
  // goes on to create.
  Manager late_manager{pipelines, actors, late, log};
  // The first caller creates the process and matches it.
  auto first = late_manager.LookupOrCreate(ctx, emitter, "default", env).value();
  ASSERT_FALSE(first.MatchPipeline(ctx, "default", {"t"}));
  // The second one looked too early and creates too: it gets that process.
  auto second = late_manager.LookupOrCreate(ctx, emitter, "default", env);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->ID, first.ID);
  // The second caller never matched anything itself. A bound pipeline on its handle shows that the
  // handle was loaded from the stored record and not built from the record it tried to create.
  EXPECT_EQ(second->Pipeline, pl);
  EXPECT_EQ(second->SourceRef, (storage::NodeOutputRef{"e", "default"}));
  EXPECT_FALSE(second->CreatedAt.IsZero());
  EXPECT_EQ(second->CreatedAt, late->GetProcess(ctx, first.ID)->CreatedAt);
}

TEST_F(ProcessManager, ConcurrentCreatorsGetHandlesOfTheStoredProcess) {
  auto late = std::make_shared<LateLookups>();
  Manager late_manager{pipelines, actors, late, log};
  for (int round = 0; round < 10; ++round) {
    const api::UUID env = api::UUIDV4().value();
    constexpr int kCallers = 8;
    std::atomic<int> ready{0};
    // An optional per caller lets a failed lookup leave its slot empty, which the main thread then
    // reports after the join.
    std::vector<std::optional<Process>> handles(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        auto p = late_manager.LookupOrCreate(ctx, emitter, "default", env);
        if (p.ok()) handles[i] = std::move(*p);
      });
    }
    for (auto& t : threads) t.join();
    // Has to be an ASSERT: the next line dereferences this handle to find the stored record.
    ASSERT_TRUE(handles[0]) << "round " << round;
    const auto stored = late->GetProcess(ctx, handles[0]->ID);
    ASSERT_TRUE(stored) << "round " << round;
    // Only the creator's handle stands for the record it made (no creation
    // time); every other one is the stored process.
    int made = 0;
    for (const auto& h : handles) {
      ASSERT_TRUE(h) << "round " << round;
      EXPECT_EQ(h->ID, stored->ID) << "round " << round;
      EXPECT_EQ(h->TriggerEnvelopeID, env);
      EXPECT_EQ(h->SourceRef, (storage::NodeOutputRef{"", "default"}));
      if (h->CreatedAt.IsZero()) {
        ++made;
      } else {
        EXPECT_EQ(h->CreatedAt, stored->CreatedAt) << "round " << round;
      }
    }
    // A loser that kept its own record would also have a zero creation time and raise the count to
    // 2 or more.
    EXPECT_EQ(made, 1) << "round " << round << ": handles built from a record that was never stored";
  }
}

TEST_F(ProcessManager, LookupsThatFindNothing) {
  const api::UUID id = api::UUIDV4().value();
  EXPECT_EQ(manager.Get(ctx, id).error().message(), "no such process: " + id.String());
  EXPECT_EQ(manager.GetByTrigger(ctx, emitter, id).error().message(),
            "no process for trigger (" + ID(emitter).String() + ", " + id.String() + ")");
  vesk::Actor bad = emitter;
  // Five bytes cannot be a 16-byte UUID, so the call fails on the emitter's ID.
  bad.set_id("short");
  EXPECT_EQ(manager.LookupOrCreate(ctx, bad, "default", id).error().message(), "Invalid UUID");
  // A stored pipeline ID that the pipeline manager does not know.
  storage::Process rec;
  rec.TriggerEmitterID = ID(emitter);
  rec.TriggerEnvelopeID = id;
  rec.PipelineID = api::UUIDV4().value();
  // Written directly to the storage to plant the dangling pipeline ID. Get resolves the pipeline
  // while it rebuilds the handle, so the whole lookup fails rather than giving an unbound process.
  auto pid = processes->CreateProcess(ctx, rec).value();
  EXPECT_EQ(manager.Get(ctx, pid).error().message(), "no such pipeline: " + rec.PipelineID.String());
}

TEST_F(ProcessManager, MatchPipelineBindsAndStores) {
  auto pl = pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
  auto p = Started(api::UUIDV4().value());
  ASSERT_FALSE(p.MatchPipeline(ctx, "default", {"t"}));
  EXPECT_EQ(p.Pipeline, pl);
  EXPECT_EQ(p.SourceRef, (storage::NodeOutputRef{"e", "default"}));
  // A second handle is rebuilt from storage, so its pipeline and source show that the binding was
  // recorded and not just set on the first handle.
  auto again = manager.Get(ctx, p.ID).value();
  EXPECT_EQ(again.Pipeline, pl);
  EXPECT_EQ(again.SourceRef, p.SourceRef);
}

TEST_F(ProcessManager, MatchPipelineFailuresSetError) {
  struct Case {
    const char* name;
    bool known_emitter;
    std::string err;
  };
  for (const Case& c : {Case{"unknown emitter", false, "invalid actor"},
                        Case{"no pipeline", true, "no matching pipeline"}}) {
    vesk::Actor who = emitter;
    // A random ID belongs to no actor. LookupOrCreate still succeeds with it; the unknown emitter
    // is noticed only when matching.
    if (!c.known_emitter) who.set_id(api::UUIDV4().value().ToBytes());
    auto p = manager.LookupOrCreate(ctx, who, "default", api::UUIDV4().value()).value();
    auto err = p.MatchPipeline(ctx, "default", {"t"});
    EXPECT_EQ(err.message(), c.err) << c.name;
    // The caller gets the specific error, while the stored reason is the same text in both cases.
    // Code that reads only the stored state cannot tell an unknown emitter from a missing
    // pipeline.
    auto st = processes->GetState(ctx, p.ID);
    EXPECT_EQ(st.Status, vesk::Process_Status_ERROR) << c.name;
    EXPECT_EQ(st.StatusReason, "No matching pipeline") << c.name;
    EXPECT_FALSE(p.Pipeline);
  }
}

TEST_F(ProcessManager, PauseResumeCancel) {
  auto p = Started(api::UUIDV4().value());
  // Pause is accepted on a process that was just created, because the handle does not check the
  // current status.
  ASSERT_FALSE(p.Pause(ctx));
  EXPECT_EQ(p.GetStatus(ctx), vesk::Process_Status_PAUSED);
  ASSERT_FALSE(p.Resume(ctx));
  EXPECT_EQ(p.GetStatus(ctx), vesk::Process_Status_RUNNING);
  ASSERT_FALSE(p.Cancel(ctx, "Canceled by user"));
  auto st = processes->GetState(ctx, p.ID);
  EXPECT_EQ(st.Status, vesk::Process_Status_ERROR);
  // Cancel puts its own prefix before the reason, so a reason that already says "Canceled" shows
  // the word twice.
  EXPECT_EQ(st.StatusReason, "Canceled: Canceled by user");
}

TEST_F(ProcessManager, PostMortemStateOnlyOnEndedProcesses) {
  auto p = Started(api::UUIDV4().value());
  // Sets a definite status, because the refusals below quote it by name.
  ASSERT_FALSE(processes->SetStatus(ctx, p.ID, vesk::Process_Status_RUNNING, ""));
  EXPECT_EQ(p.GetPostMortemState(ctx).error().message(),
            "cannot get postmortem state on a non-ended process. Current status is 'RUNNING'");
  storage::PostMortemState pm;
  pm.Status = vesk::PMProcess_Status_OPENED;
  pm.Comment = "looking";
  EXPECT_EQ(p.SetPostMortemState(ctx, pm).message(),
            "cannot set postmortem state on a non-ended process. Current status is 'RUNNING'");
  // Purge answers the same for a process still running and for an ID that does not exist.
  EXPECT_EQ(manager.Purge(ctx, p.ID).message(), "no terminated process with this id");
  EXPECT_EQ(manager.Purge(ctx, api::UUIDV4().value()).message(), "no terminated process with this id");

  // The handle taken earlier stays usable: it asks the storage for the status on each call, so it
  // sees the change to DONE.
  ASSERT_FALSE(processes->SetStatus(ctx, p.ID, vesk::Process_Status_DONE, ""));
  ASSERT_FALSE(p.SetPostMortemState(ctx, pm));
  EXPECT_EQ(p.GetPostMortemState(ctx)->Comment, "looking");
  ASSERT_FALSE(manager.Purge(ctx, p.ID));
  EXPECT_FALSE(manager.Get(ctx, p.ID).ok());
}

TEST_F(ProcessManager, ReplayOfIncompleteTriggerCreatesNothing) {
  auto frags = storage::memory::MakeFragments({.envelope = {}, .event = {}, .fragments = 2});
  // Stores one of the two fragments, which leaves the envelope in the receiving state.
  ASSERT_FALSE(envelopes->StoreEnvelope(ctx, frags[0]).Err);
  auto p = Started(api::GetIDAsUUID(frags[0]));
  auto r = manager.Replay(ctx, p, *envelopes, false);
  EXPECT_EQ(r.Err.message(), "trigger envelope is not complete (state is: EnvelopeStorageReceptionReceiving)");
  EXPECT_FALSE(r.Process);
  // The envelope is checked before a process is created, so only the original remains.
  EXPECT_EQ(processes->Query(ctx, vesk::ProcessFilter()).size(), 1u);
}

TEST_F(ProcessManager, ReplayGroupsAndRoutes) {
  pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
  const api::UUID env = StoreComplete();
  auto first = Started(env);
  ASSERT_FALSE(first.MatchPipeline(ctx, "default", {"test.event"}));
  // Matching has already used the pipeline source, so the count is noted here and compared after
  // the replay.
  const int lookups = pipelines->lookups;

  auto r1 = manager.Replay(ctx, first, *envelopes, false);
  ASSERT_FALSE(r1.Err) << r1.Err.message();
  EXPECT_EQ(pipelines->lookups, lookups);  // the old pipeline is kept
  EXPECT_EQ(r1.Process->GroupID, first.ID);
  EXPECT_EQ(r1.Process->ReplayOf, first.ID);
  EXPECT_EQ(r1.Process->Pipeline, first.Pipeline);

  // Replays a replay. With first process A and replay B, the new process C has group A but replays
  // B: the group stays with the start of the chain, while ReplayOf names the direct predecessor.
  auto r2 = manager.Replay(ctx, *r1.Process, *envelopes, false);
  ASSERT_FALSE(r2.Err) << r2.Err.message();
  EXPECT_EQ(r2.Process->GroupID, first.ID);
  EXPECT_EQ(r2.Process->ReplayOf, r1.Process->ID);
  EXPECT_EQ(r2.Process->TriggerEnvelopeID, env);

  // The replay routed the trigger envelope and received it on the source.
  auto entries = processes->GetProcessLogEntries(ctx, r2.Process->ID);
  // One emission for the single consumer, then the reception of the trigger envelope. The checks
  // below rely on this order.
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].Emission);
  EXPECT_EQ(entries[0].Emission->TargetActor, ID(consumer));
  EXPECT_EQ(entries[0].Emission->TargetInputRef, (storage::NodeInputRef{"c", "default"}));
  ASSERT_TRUE(entries[1].Reception);
  EXPECT_EQ(entries[1].ReceptionStatus, storage::ReceptionDone);
  EXPECT_EQ(entries[1].Reception->SourceActor, ID(emitter));
}

TEST_F(ProcessManager, ReplayOfUnmatchedProcessMatchesAgain) {
  const api::UUID env = StoreComplete();
  auto first = Started(env);
  ASSERT_TRUE(first.MatchPipeline(ctx, "default", {"test.event"}));  // nothing to match yet
  pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
  const int lookups = pipelines->lookups;
  // Passes false for match_again, yet a match is made: the old process has no pipeline to keep.
  // The lookup count therefore rises by one.
  auto r = manager.Replay(ctx, first, *envelopes, false);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(pipelines->lookups, lookups + 1);
  ASSERT_TRUE(r.Process->Pipeline);
  EXPECT_EQ(r.Process->SourceRef, (storage::NodeOutputRef{"e", "default"}));
}

TEST_F(ProcessManager, ReplayThatCannotMatchGivesTheNewProcess) {
  const api::UUID env = StoreComplete();
  auto first = Started(env);
  auto r = manager.Replay(ctx, first, *envelopes, true);
  EXPECT_EQ(r.Err.message(), "no matching pipeline");
  // The new process exists by the time matching fails, so the result carries both the error and
  // the handle, and the stored process can be found in ERROR.
  ASSERT_TRUE(r.Process);
  EXPECT_EQ(processes->GetState(ctx, r.Process->ID).StatusReason, "No matching pipeline");
}

// Tests describe only the destination node; the ID, the input and the edges are filled in here.
// Resolve may be called repeatedly in one test: each call adds a pipeline and starts a new
// process, and the expected results depend on the match choosing the pipeline just added.
class Resolver : public ProcessManager {
 protected:
  // A process bound to a pipeline whose source "src" feeds node `dest`.
  storage::ComputedTargets Resolve(storage::Node dest, std::string input = "default", int edges = 1) {
    storage::Graph g;
    g.Nodes = {MakeNode("src", storage::EmitterNode, {}, {"default"})};
    dest.ID = "dest";
    dest.Inputs = {input};
    g.Nodes.push_back(dest);
    // With 0 there is no destination, and with 2 the same edge is added twice; both are failures
    // the resolver has to report.
    for (int i = 0; i < edges; ++i) g.Edges.push_back(storage::EdgeFromString("src->dest." + input).value());
    pipelines->Add(MakePipeline(g), "src");
    auto p = Started(api::UUIDV4().value());
    EXPECT_FALSE(p.MatchPipeline(ctx, "default", {"t"}));
    // Calls the resolver itself rather than GetTargets, so no emissions are recorded.
    return p.ResolveTargets(ctx, storage::NodeOutputRef{"src", "default"});
  }
  // Keeps the order of the targets, which the worker test compares.
  static std::vector<api::UUID> Actors(const storage::ComputedTargets& c) {
    std::vector<api::UUID> out;
    for (const auto& t : c.Targets) out.push_back(api::GetActorIDAsUUID(t));
    return out;
  }
};

TEST_F(Resolver, ConsumerByRoleBroadcast) {
  std::vector<api::UUID> sinks;
  for (const char* n : {"s1", "s2", "s3"}) sinks.push_back(ID(AddActor(n, vesk::Actor_Kind_CONSUMER, {"sink"})));
  AddActor("w-sink", vesk::Actor_Kind_WORKER, {"sink"});  // not a consumer
  auto node = MakeNode("", storage::ConsumerNode, {}, {});
  node.Roles = {"sink"};
  node.RoleBroadcast = true;
  auto c = Resolve(node);
  ASSERT_FALSE(c.Err) << c.Err.message();
  auto got = Actors(c);
  // Compared as sets because the order of a role broadcast is not fixed here. The count below
  // catches a duplicate target, which the sets would hide.
  EXPECT_EQ(std::set<api::UUID>(sinks.begin(), sinks.end()), std::set<api::UUID>(got.begin(), got.end()));
  ASSERT_EQ(c.Targets.size(), 3u);
  EXPECT_EQ(c.Targets[0].nodeid(), "dest");
  EXPECT_EQ(c.Targets[0].input(), "default");
  EXPECT_FALSE(c.IsResponse);
}

TEST_F(Resolver, WorkerActorIDsBeforeActors) {
  auto node = MakeNode("", storage::WorkerNode, {}, {"default"});
  // A consumer's ID on a worker node: the entry is taken as given, without a check of the actor's
  // kind. IDs come first in the result, then the names from Actors.
  node.ActorIDs = {ID(consumer)};
  node.Actors = {"wk"};
  auto c = Resolve(node);
  ASSERT_FALSE(c.Err) << c.Err.message();
  EXPECT_EQ(Actors(c), (std::vector<api::UUID>{ID(consumer), ID(worker)}));
  // An entry of Actors that reads as a UUID names the actor by ID.
  node.ActorIDs.clear();
  node.Actors = {ID(consumer).String()};
  EXPECT_EQ(Actors(Resolve(node)), (std::vector<api::UUID>{ID(consumer)}));
}

TEST_F(Resolver, RequestorResponseGoesToTheTriggerEmitter) {
  auto c = Resolve(MakeNode("", storage::RequestorNode, {}, {"request"}), "response");
  ASSERT_FALSE(c.Err) << c.Err.message();
  // The node names no actor. The destination comes from the process, as the emitter of its
  // trigger.
  EXPECT_EQ(Actors(c), std::vector<api::UUID>{ID(emitter)});
  EXPECT_TRUE(c.IsResponse);
  auto w = MakeNode("", storage::WorkerNode, {}, {});
  w.Actors = {"wk"};
  // The same input name on a worker is an ordinary delivery, so the name "response" alone does not
  // make a response; the node type counts too.
  auto cw = Resolve(w, "response");
  ASSERT_FALSE(cw.Err);
  EXPECT_FALSE(cw.IsResponse);
}

TEST_F(Resolver, Failures) {
  const api::UUID unknown = api::UUIDV4().value();
  auto consumer_node = [](std::vector<std::string> roles, bool broadcast, std::vector<std::string> actors) {
    auto n = MakeNode("", storage::ConsumerNode, {}, {});
    n.Roles = std::move(roles);
    n.RoleBroadcast = broadcast;
    n.Actors = std::move(actors);
    return n;
  };
  auto worker_node = [](std::vector<api::UUID> ids, std::vector<std::string> actors, std::vector<std::string> roles) {
    auto n = MakeNode("", storage::WorkerNode, {}, {});
    n.ActorIDs = std::move(ids);
    n.Actors = std::move(actors);
    n.Roles = std::move(roles);
    return n;
  };
  struct Case {
    const char* name;
    storage::Node node;
    int edges;
    std::string err;
  };
  // Several rows mix a valid entry with a bad one: {"cs", "nobody"} fails on the second name
  // although the first resolves, and a worker with a known actor is still refused once it has
  // roles.
  std::vector<Case> cases = {
      {"roles and actors", consumer_node({"sink"}, true, {"cs"}), 1,
       "consumer dest node has both roles and actors defined"},
      {"role without broadcast", consumer_node({"sink"}, false, {}), 1, "not implemented"},
      {"two roles", consumer_node({"a", "b"}, true, {}), 1, "not implemented"},
      {"consumer with nothing", consumer_node({}, false, {}), 1, "not implemented"},
      {"unknown consumer name", consumer_node({}, false, {"cs", "nobody"}), 1, "no such actor: nobody"},
      {"worker with roles", worker_node({}, {"wk"}, {"r"}), 1, "Worker graph nodes supports only Actors, not roles"},
      {"unknown worker ID", worker_node({unknown}, {"wk"}, {}), 1, "no such actor: " + unknown.String()},
      {"unknown UUID entry", worker_node({}, {unknown.String()}, {}), 1, "no such actor: " + unknown.String()},
      {"worker with nobody", worker_node({}, {}, {}), 1, "no target actor found"},
      {"emitter destination", MakeNode("", storage::EmitterNode, {}, {}), 1, "no target actor found"},
      {"role broadcast without actors", consumer_node({"nobody-has-it"}, true, {}), 1, "no target actor found"},
      {"two edges", worker_node({}, {"wk"}, {}), 2, "found more than one destination"},
      {"no edge", worker_node({}, {"wk"}, {}), 0, "found no destination"},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.node, "default", c.edges);
    EXPECT_EQ(r.Err.message(), c.err) << c.name;
    // A failure gives no targets at all, not even those resolved before the bad entry.
    EXPECT_TRUE(r.Targets.empty()) << c.name;
  }
}

TEST_F(Resolver, MissingTargetNodeAndUnboundProcess) {
  storage::Graph g;
  g.Nodes = {MakeNode("src", storage::EmitterNode, {}, {"default"})};
  g.Edges = {storage::EdgeFromString("src->ghost").value()};
  pipelines->Add(MakePipeline(g), "src");
  auto p = Started(api::UUIDV4().value());
  // Asked before MatchPipeline: without a pipeline there is no graph to follow, so the call fails.
  auto unbound = p.GetTargets(ctx, {"src", "default"}, api::UUIDV4().value(), false);
  EXPECT_EQ(unbound.error().message(), "pipeline-less process");
  ASSERT_FALSE(p.MatchPipeline(ctx, "default", {"t"}));
  auto r = p.GetTargets(ctx, {"src", "default"}, api::UUIDV4().value(), false);
  EXPECT_EQ(r.error().message(), "cannot find the target node: no such node: ghost");
  // Neither failed call may leave an emission, since recorded targets would be given back on a
  // later call.
  EXPECT_TRUE(processes->GetProcessLogEntries(ctx, p.ID).empty());
}

TEST_F(ProcessManager, GetTargetsRecordsOnceUnlessAskedNot) {
  pipelines->Add(MakePipeline(EmitterToConsumer()), "e");
  auto p = Started(api::UUIDV4().value());
  ASSERT_FALSE(p.MatchPipeline(ctx, "default", {"t"}));
  const api::UUID env = api::UUIDV4().value();
  // With no_record set the targets are resolved and returned, but the process log stays empty.
  ASSERT_TRUE(p.GetTargets(ctx, p.SourceRef, env, true).ok());
  EXPECT_TRUE(processes->GetProcessLogEntries(ctx, p.ID).empty());
  ASSERT_TRUE(p.GetTargets(ctx, p.SourceRef, env, false).ok());
  ASSERT_TRUE(p.GetTargets(ctx, p.SourceRef, env, false).ok());
  // The second recording call finds the targets stored by the first and gives those back, so the
  // single target has one emission rather than two.
  EXPECT_EQ(processes->GetProcessLogEntries(ctx, p.ID).size(), 1u);

  ASSERT_FALSE(p.UpdateReceiveStatus(ctx, env, ID(emitter), p.SourceRef, storage::ReceptionOngoing));
  p.ActorProcessingEnd(ctx, ID(consumer), "c", vesk::ActorProcessingState_Status_SUCCESS, log);
  auto entries = processes->GetProcessLogEntries(ctx, p.ID);
  // Three entries in the order of the calls: the emission, the reception and the node end.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].ReceptionStatus, storage::ReceptionOngoing);
  ASSERT_TRUE(entries[2].ProcessNodeEnd);
  EXPECT_EQ(entries[2].ProcessNodeEnd->Node, (storage::ProcessNode{ID(consumer), "c"}));
}

TEST_F(ProcessManager, ListPostMortemLoadsEach) {
  auto a = Started(api::UUIDV4().value());
  auto b = Started(api::UUIDV4().value());
  for (const auto& p : {a, b}) {
    ASSERT_FALSE(processes->SetStatus(ctx, p.ID, vesk::Process_Status_ERROR, "x"));
    storage::PostMortemState pm;
    pm.Level = vesk::LogLevel::ERROR;
    pm.Status = vesk::PMProcess_Status_NEW;
    processes->SetPostMortemState(ctx, p.ID, pm);
  }
  auto list = manager.ListPostMortem(ctx, vesk::LogLevel::ERROR, {vesk::PMProcess_Status_NEW});
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Collected in a set because the order of the list is not relied on.
  std::set<api::UUID> ids;
  for (const auto& p : *list) ids.insert(p.ID);
  EXPECT_EQ(ids, (std::set<api::UUID>{a.ID, b.ID}));
  // The unknown third ID is left out instead of failing the call; the result names the processes
  // really purged, here 2 of 3.
  auto purged = manager.PurgeMany(ctx, {a.ID, b.ID, api::UUIDV4().value()});
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(purged->size(), 2u);
}

TEST_F(ProcessManager, WithThePipelineManager) {
  auto stored = std::make_shared<storage::memory::PipelineStorage>();
  storage::Graph g = EmitterToConsumer();
  // Restricts the source node to one event type, so matching depends on the event as well as the
  // emitter: "other.event" is refused below and "test.event" accepted.
  g.Nodes[0].SourceMatch = storage::SourceMatch{{"test.event"}, false, storage::MatchPriorityNone};
  auto pl = MakePipeline(g);
  // Cleared before saving; the ID that Save returns is the one the bound process must show.
  pl.Info->clear_id();
  const api::UUID pid = stored->Save(ctx, pl).value();
  // This constructor wraps the pipeline manager in a PipelineSource, so the same process code runs
  // on stored pipelines.
  Manager real(std::make_shared<pipeline::Manager>(stored, actors), actors, processes, log);

  auto p = real.LookupOrCreate(ctx, emitter, "default", api::UUIDV4().value()).value();
  EXPECT_TRUE(p.MatchPipeline(ctx, "default", {"other.event"}));
  auto q = real.LookupOrCreate(ctx, emitter, "default", api::UUIDV4().value()).value();
  ASSERT_FALSE(q.MatchPipeline(ctx, "default", {"test.event"}));
  EXPECT_EQ(q.Pipeline->GetIDAsUUID().value(), pid);
  auto targets = q.GetTargets(ctx, q.SourceRef, q.TriggerEnvelopeID, false);
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ(api::GetActorIDAsUUID((*targets)[0]), ID(consumer));
  auto again = real.Get(ctx, q.ID).value();
  EXPECT_EQ(again.Pipeline->GetIDAsUUID().value(), pid);
}

}  // namespace
}  // namespace vesk::process
