/*
 * Drives NextState with hand-built process log entries over small pipelines and checks the node
 * states, process status, reason and timestamps it gives back. Builder functions turn short
 * arguments into emission, reception and end entries; the fixture's Apply feeds one in and keeps
 * the returned state as the input of the next step. The order of Apply calls within a test is thus
 * the history of its process. Tests of failures and acknowledgements call NextState directly, to
 * compare the returned state with the one passed in. A table at the end covers CombineIOStatus,
 * which folds the port statuses of a node into one.
 */
#include "process/engine.h"

#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"

namespace vesk::process {
namespace {

using namespace storage;

// Fixed identifiers keep the node state keys and the expected reason texts predictable. kE, kW and
// kC serve as actors; some tests use kE again as the ID of a second envelope, which has to differ
// from kEnv.
const api::UUID kE = api::MustUUIDFromString("00000000-0000-0000-0000-00000000000e");
const api::UUID kW = api::MustUUIDFromString("00000000-0000-0000-0000-00000000000a");
const api::UUID kC = api::MustUUIDFromString("00000000-0000-0000-0000-00000000000c");
const api::UUID kEnv = api::MustUUIDFromString("00000000-0000-0000-0000-0000000000f1");

Node MakeNode(std::string id, NodeType type, std::vector<std::string> in, std::vector<std::string> out) {
  Node n;
  n.ID = std::move(id);
  n.Type = type;
  n.Inputs = std::move(in);
  n.Outputs = std::move(out);
  return n;
}

// A side that names no port means its port "default": "e->j.a" runs from e.default to input a of
// j.
Edge MakeEdge(std::string_view text) { return EdgeFromString(text).value(); }

// e.default -> w.default, w.default -> c.default
Pipeline Linear() {
  Pipeline p;
  // The node types matter to the expectations below: e has no input that could hold it back, w has
  // both sides, and c has no output to wait for.
  p.Graph.Nodes = {MakeNode("e", EmitterNode, {}, {"default"}), MakeNode("w", WorkerNode, {"default"}, {"default"}),
                   MakeNode("c", ConsumerNode, {"default"}, {})};
  p.Graph.Edges = {MakeEdge("e->w"), MakeEdge("w->c")};
  return p;
}

// Seconds are counted from a fixed instant, so T(3) in an expectation equals the timestamp of the
// entry built with t = 3 and differs from the zero time.
utils::Time T(int64_t s) { return utils::Time::FromUnix(1700000000 + s); }

// An envelope handed to an input of the node. With complete set the read reaches the end of the
// envelope and the port becomes done; without it the port is just started.
ProcessLogEntry EmissionTo(const api::UUID& actor, std::string node, std::string input, bool complete, int64_t t) {
  ProcessLogEntry e;
  e.Timestamp = T(t);
  e.Emission = Emission{{}, kEnv, actor, NodeInputRef{std::move(node), std::move(input)}};
  EnvelopeReadPos pos;
  pos.Complete = complete;
  // The position is an optional part of the entry, apart from the emission itself; an emission
  // entry that lacks it is refused, as the "emission without position" case shows.
  e.EmissionPosition = pos;
  return e;
}

// The counterpart of EmissionTo for the output side: the status r says whether the envelope sent
// on that port is still ongoing, done or closed.
ProcessLogEntry ReceptionOn(const api::UUID& actor, std::string node, std::string output, ReceptionStatus r,
                            int64_t t) {
  ProcessLogEntry e;
  e.Timestamp = T(t);
  e.Reception = Reception{{}, kEnv, actor, NodeOutputRef{std::move(node), std::move(output)}};
  e.ReceptionStatus = r;
  return e;
}

// Ends the node for one actor with the result s. SUCCESS is accepted for an active node; RUNNING
// is no result and makes the step fail.
ProcessLogEntry End(const api::UUID& actor, std::string node, vesk::ActorProcessingState_Status s, int64_t t) {
  ProcessLogEntry e;
  e.Timestamp = T(t);
  e.ProcessNodeEnd = storage::ProcessNodeEnd{ProcessNode{actor, std::move(node)}, s};
  return e;
}

// A process before its first entry: no node has a state, which the engine treats as pending.
ProcessState Initial() {
  ProcessState s;
  s.Status = vesk::Process_Status_INITIAL;
  return s;
}

// GoogleTest builds a new fixture for each test, so every test starts from the linear pipeline and
// an empty state. Tests that need another graph replace the nodes and edges before their first
// Apply.
class Engine : public ::testing::Test {
 protected:
  // Applies the entry and insists that it succeeds.
  void Apply(const ProcessLogEntry& entry) {
    auto r = NextState(pipeline, state, entry, log);
    // A failed ASSERT leaves this function but not the calling test: state then keeps its value
    // from before the entry, and the checks that follow run against it.
    ASSERT_FALSE(r.Err) << r.Err.message();
    state = std::move(r.State);
  }
  const ProcessNodeState& Node(const api::UUID& actor, const std::string& id) {
    // States are kept per pair of actor and node, so the same node under another actor is another
    // state. at() throws when the pair has none. The reference points into state, which Apply
    // replaces, so fetch it again after each Apply.
    return state.NodeStates.at(ProcessNode{actor, id});
  }

  Pipeline pipeline = Linear();
  ProcessState state = Initial();
  logger::BaseLogger log;
};

TEST_F(Engine, SixEntryRunEndsDone) {
  // The first emission moves both levels at once: the node turns active and the process goes from
  // INITIAL to RUNNING, with both change times taken from the entry. A started input is enough for
  // the node to be ready.
  Apply(EmissionTo(kW, "w", "default", false, 1));
  EXPECT_EQ(Node(kW, "w").Status, ProcessNodeActive);
  EXPECT_EQ(Node(kW, "w").Input, ProcessNodeIOStarted);
  EXPECT_TRUE(NodeReady(Node(kW, "w")));
  EXPECT_EQ(state.Status, vesk::Process_Status_RUNNING);
  EXPECT_EQ(state.StatusChanged, T(1));
  EXPECT_EQ(state.NodeStatesChanged, T(1));

  // The emitter declares no inputs, and no ports combine to done, so its finished output completes
  // the node without an end entry.
  Apply(ReceptionOn(kE, "e", "default", ReceptionDone, 2));
  EXPECT_EQ(Node(kE, "e").Status, ProcessNodeDone);
  EXPECT_EQ(Node(kE, "e").Input, ProcessNodeIODone);

  Apply(EmissionTo(kC, "c", "default", false, 3));
  EXPECT_EQ(Node(kC, "c").Status, ProcessNodeActive);

  // A worker differs from the emitter here: a finished output leaves it active until its end entry
  // arrives at T(5).
  Apply(ReceptionOn(kW, "w", "default", ReceptionDone, 4));
  EXPECT_EQ(Node(kW, "w").Status, ProcessNodeActive);
  EXPECT_EQ(Node(kW, "w").Output, ProcessNodeIODone);

  Apply(End(kW, "w", vesk::ActorProcessingState_Status_SUCCESS, 5));
  EXPECT_EQ(Node(kW, "w").Status, ProcessNodeDone);
  // c is still active, so the end of w does not finish the process.
  EXPECT_EQ(state.Status, vesk::Process_Status_RUNNING);

  Apply(End(kC, "c", vesk::ActorProcessingState_Status_SUCCESS, 6));
  EXPECT_EQ(Node(kC, "c").Status, ProcessNodeDone);
  // With e, w and c all done the process is done too, and both change times move on to this last
  // entry.
  EXPECT_EQ(state.Status, vesk::Process_Status_DONE);
  EXPECT_EQ(state.StatusChanged, T(6));
  EXPECT_EQ(state.NodeStatesChanged, T(6));
  EXPECT_EQ(state.StatusReason, "");
  EXPECT_EQ(state.NodeStates.size(), 3u);
}

TEST_F(Engine, SecondCompleteEmissionIsAnError) {
  Apply(EmissionTo(kW, "w", "default", true, 1));
  EXPECT_EQ(Node(kW, "w").Input, ProcessNodeIODone);
  // The port was done after T(1), so another envelope on it is an error. Apply still succeeds: the
  // fault is recorded in the state, from the port to the node to the process, and not returned as
  // Err.
  Apply(EmissionTo(kW, "w", "default", true, 2));
  EXPECT_EQ(Node(kW, "w").InputStatuses.at("default"), ProcessNodeIOError);
  EXPECT_EQ(Node(kW, "w").Status, ProcessNodeError);
  // The node's own error text stays empty; the reason of the process is built from the actor and
  // the node name instead.
  EXPECT_EQ(Node(kW, "w").Error, "");
  EXPECT_EQ(state.Status, vesk::Process_Status_ERROR);
  EXPECT_EQ(state.StatusReason, "The following node is in 'error' state: " + kW.String() + "/w");
  EXPECT_EQ(state.StatusChanged, T(2));
}

// A job called again after its output was cut sends it anew: the output
// port, only started by the cut envelope, is done by the new one, and the
// reader's input, given both, ends with the reader's node. No error.
TEST_F(Engine, AnOutputCutAndSentAgainEndsDone) {
  Apply(EmissionTo(kW, "w", "default", false, 1));
  Apply(ReceptionOn(kE, "e", "default", ReceptionDone, 1));
  Apply(ReceptionOn(kW, "w", "default", ReceptionOngoing, 2));
  Apply(EmissionTo(kC, "c", "default", false, 3));
  // Same port but another envelope and attempt. The output was only started by the entry at T(2),
  // so this one may go on with it; on a done output it would be an error.
  ProcessLogEntry again = ReceptionOn(kW, "w", "default", ReceptionOngoing, 4);
  again.Reception->EnvelopeID = kE;
  again.Reception->Attempt = 1;
  Apply(again);
  // The entry is reused with its timestamp T(4); just the status changes, and that moves the port
  // from started to done.
  again.ReceptionStatus = ReceptionDone;
  Apply(again);
  EXPECT_EQ(Node(kW, "w").Output, ProcessNodeIODone);
  // The input of c was started at T(3) and never completed, so a further emission is accepted. Had
  // the first been complete, this would be the error of SecondCompleteEmissionIsAnError.
  Apply(EmissionTo(kC, "c", "default", false, 5));
  Apply(End(kW, "w", vesk::ActorProcessingState_Status_SUCCESS, 6));
  Apply(End(kC, "c", vesk::ActorProcessingState_Status_SUCCESS, 7));
  EXPECT_EQ(state.Status, vesk::Process_Status_DONE) << state.StatusReason;
}

// The engine does not tell attempts apart: a second envelope on a done
// output fails the node whatever attempt it names. A job called again is
// answered before its output reaches the log.
TEST_F(Engine, SecondOutputOnADoneOutputIsAnError) {
  // Both rounds expect the same outcome: whether the second envelope carries attempt 0 or 1 makes
  // no difference to the engine.
  for (unsigned second : {0u, 1u}) {
    SCOPED_TRACE(second);
    // The fixture lives for the whole test, so the error left by round 0 has to be cleared before
    // round 1.
    state = Initial();
    Apply(EmissionTo(kW, "w", "default", false, 1));
    ProcessLogEntry first = ReceptionOn(kW, "w", "default", ReceptionDone, 2);
    Apply(first);
    EXPECT_EQ(Node(kW, "w").Output, ProcessNodeIODone);
    ProcessLogEntry again = ReceptionOn(kW, "w", "default", ReceptionDone, 3);
    again.Reception->EnvelopeID = kE;
    again.Reception->Attempt = second;
    Apply(again);
    EXPECT_EQ(Node(kW, "w").OutputStatuses.at("default"), ProcessNodeIOError);
    EXPECT_EQ(Node(kW, "w").Status, ProcessNodeError);
    EXPECT_EQ(state.Status, vesk::Process_Status_ERROR);
  }
}

TEST_F(Engine, TwoNodesInError) {
  Apply(EmissionTo(kW, "w", "default", true, 1));
  Apply(EmissionTo(kW, "w", "default", true, 2));
  // A process already in error still takes entries, which is how a second node can fail and join
  // the reason.
  Apply(EmissionTo(kC, "c", "default", true, 3));
  Apply(EmissionTo(kC, "c", "default", true, 4));
  // From two nodes on the text changes to the plural and joins them with a comma. The order is not
  // that of the node names, since w stands before c; w failed first and also has the lower actor
  // ID.
  EXPECT_EQ(state.StatusReason,
            "The following nodes are in 'error' state: " + kW.String() + "/w, " + kC.String() + "/c");
}

TEST_F(Engine, EmitterNodeHasItsInputDone) {
  Apply(ReceptionOn(kE, "e", "default", ReceptionOngoing, 1));
  // No declared inputs combine to done, so the emitter's input side is done as soon as it has a
  // state, while the output alone decides when the node finishes.
  EXPECT_EQ(Node(kE, "e").Input, ProcessNodeIODone);
  EXPECT_EQ(Node(kE, "e").Output, ProcessNodeIOStarted);
  EXPECT_EQ(Node(kE, "e").Status, ProcessNodeActive);
  Apply(ReceptionOn(kE, "e", "default", ReceptionDone, 2));
  EXPECT_EQ(Node(kE, "e").Status, ProcessNodeDone);
  // Done is final: a second done reception errs the port but not the node.
  Apply(ReceptionOn(kE, "e", "default", ReceptionDone, 3));
  EXPECT_EQ(Node(kE, "e").Output, ProcessNodeIOError);
  EXPECT_EQ(Node(kE, "e").Status, ProcessNodeDone);
  // The process looks at the status of the node, not of its ports, so the port error does not turn
  // it to ERROR. It is not DONE either, as w and c have no state yet.
  EXPECT_EQ(state.Status, vesk::Process_Status_RUNNING);
}

TEST_F(Engine, TwoInputsStartOneAfterTheOther) {
  pipeline.Graph.Nodes = {MakeNode("e", EmitterNode, {}, {"default"}),
                          MakeNode("j", WorkerNode, {"a", "b"}, {"default"}),
                          MakeNode("c", ConsumerNode, {"default"}, {})};
  pipeline.Graph.Edges = {MakeEdge("e->j.a"), MakeEdge("e->j.b"), MakeEdge("j->c")};
  Apply(EmissionTo(kW, "j", "a", false, 1));
  // This value means that some but not all of the ports have a status: a is started and b has
  // none. The node is active already but not ready until b starts as well.
  EXPECT_EQ(Node(kW, "j").Input, ProcessNodeIOAllStarted);
  EXPECT_EQ(Node(kW, "j").Status, ProcessNodeActive);
  EXPECT_FALSE(NodeReady(Node(kW, "j")));
  Apply(EmissionTo(kW, "j", "b", false, 2));
  EXPECT_EQ(Node(kW, "j").Input, ProcessNodeIOStarted);
  EXPECT_TRUE(NodeReady(Node(kW, "j")));
}

TEST_F(Engine, EndWithoutOutputClosesDownstream) {
  // e -> w -> w2 -> c: w ends without sending; w2 and c are reached by the
  // closing only, under the nil actor.
  pipeline.Graph.Nodes = {MakeNode("e", EmitterNode, {}, {"default"}),
                          MakeNode("w", WorkerNode, {"default"}, {"default"}),
                          MakeNode("w2", WorkerNode, {"default"}, {"default"}),
                          MakeNode("c", ConsumerNode, {"default"}, {})};
  pipeline.Graph.Edges = {MakeEdge("e->w"), MakeEdge("w->w2"), MakeEdge("w2->c")};
  Apply(ReceptionOn(kE, "e", "default", ReceptionDone, 1));
  Apply(EmissionTo(kW, "w", "default", true, 2));
  // Ending w closes its output, which had no envelope. The closing follows the edges within this
  // same step: it closes w2's input, then w2's output, then c's input.
  Apply(End(kW, "w", vesk::ActorProcessingState_Status_SUCCESS, 3));
  EXPECT_EQ(Node(kW, "w").OutputStatuses.at("default"), ProcessNodeIOClosed);
  EXPECT_EQ(Node(kW, "w").Status, ProcessNodeDone);
  // No actor ever took w2, so its state is filed under the zero UUID. The references taken here
  // stay good because no Apply follows.
  const auto& w2 = Node(api::UUID(), "w2");
  EXPECT_EQ(w2.InputStatuses.at("default"), ProcessNodeIOClosed);
  EXPECT_EQ(w2.OutputStatuses.at("default"), ProcessNodeIOClosed);
  // Closed ports combine to done on both sides.
  EXPECT_EQ(w2.Input, ProcessNodeIODone);
  EXPECT_EQ(w2.Output, ProcessNodeIODone);
  EXPECT_EQ(w2.Status, ProcessNodeDone);
  const auto& c = Node(api::UUID(), "c");
  EXPECT_EQ(c.Input, ProcessNodeIODone);
  // c declares no outputs, and an empty set of ports combines to done.
  EXPECT_EQ(c.Output, ProcessNodeIODone);
  EXPECT_EQ(c.Status, ProcessNodeDone);
  EXPECT_EQ(state.Status, vesk::Process_Status_DONE);
  // The nodes reached by the closing finish in the step of w's end entry, so the process is done
  // at T(3) without entries of their own.
  EXPECT_EQ(state.StatusChanged, T(3));
}

TEST_F(Engine, RequestorInputChangesNothing) {
  pipeline.Graph.Nodes = {MakeNode("r", RequestorNode, {"response"}, {"request"}),
                          MakeNode("w", WorkerNode, {"default"}, {"default"})};
  pipeline.Graph.Edges = {MakeEdge("r.request->w"), MakeEdge("w->r.response")};
  auto before = state;
  Apply(EmissionTo(kE, "r", "response", true, 1));
  // The whole state is compared, so neither a node state nor a change of status or timestamps may
  // come from an emission to a requestor.
  EXPECT_EQ(state, before);
  // Its output does count: done gives done alone.
  Apply(ReceptionOn(kE, "r", "request", ReceptionDone, 2));
  EXPECT_EQ(Node(kE, "r").Status, ProcessNodeDone);
}

TEST_F(Engine, NodeWithoutStateKeepsProcessRunning) {
  Apply(ReceptionOn(kE, "e", "default", ReceptionDone, 1));
  Apply(EmissionTo(kW, "w", "default", false, 2));
  // A finished output of w neither starts nor closes the input of c; c gets a state from an
  // emission of its own or from a closing.
  Apply(ReceptionOn(kW, "w", "default", ReceptionDone, 3));
  Apply(End(kW, "w", vesk::ActorProcessingState_Status_SUCCESS, 4));
  EXPECT_EQ(Node(kW, "w").Status, ProcessNodeDone);
  EXPECT_EQ(state.Status, vesk::Process_Status_RUNNING);  // c has no state
}

TEST_F(Engine, OutsideErrorBecomesDoneKeepingItsReason) {
  Apply(ReceptionOn(kE, "e", "default", ReceptionDone, 1));
  Apply(EmissionTo(kW, "w", "default", false, 2));
  Apply(EmissionTo(kC, "c", "default", false, 3));
  Apply(ReceptionOn(kW, "w", "default", ReceptionDone, 4));
  Apply(End(kW, "w", vesk::ActorProcessingState_Status_SUCCESS, 5));
  // Set by hand, as a cancellation comes from outside the engine and not from a log entry. e and w
  // are done at this point and c is active.
  state.Status = vesk::Process_Status_ERROR;
  state.StatusReason = "Canceled: Canceled by user";
  // The last end entry makes the engine work out the status from the nodes again, which gives DONE
  // over the ERROR. The reason is not cleared along with it.
  Apply(End(kC, "c", vesk::ActorProcessingState_Status_SUCCESS, 6));
  EXPECT_EQ(state.Status, vesk::Process_Status_DONE);
  EXPECT_EQ(state.StatusReason, "Canceled: Canceled by user");
}

TEST_F(Engine, ResultAckOnlySetsTheFlag) {
  ProcessLogEntry ack;
  ack.Timestamp = T(9);
  ack.ResultAck = true;
  // Called directly and not through Apply, so that r1 remains available to compare with the second
  // acknowledgement, which must change nothing.
  auto r1 = NextState(pipeline, state, ack, log);
  ASSERT_FALSE(r1.Err);
  EXPECT_TRUE(r1.State.ResultAcked);
  EXPECT_TRUE(r1.State.NodeStates.empty());
  EXPECT_TRUE(r1.State.NodeStatesChanged.IsZero());
  auto r2 = NextState(pipeline, r1.State, ack, log);
  ASSERT_FALSE(r2.Err);
  EXPECT_EQ(r2.State, r1.State);
  // No pipeline is needed for it.
  EXPECT_FALSE(NextState(nullptr, state, ack, log).Err);
}

TEST_F(Engine, FailuresLeaveTheCallersState) {
  // Makes w active, so that the "end status running" case is refused for its status and not
  // because the node is pending. c gets no state and serves as the pending node.
  Apply(EmissionTo(kW, "w", "default", false, 1));
  const auto before = state;
  struct Case {
    const char* name;
    ProcessLogEntry entry;
    std::string text;
  };
  ProcessLogEntry no_position = EmissionTo(kW, "w", "default", true, 2);
  no_position.EmissionPosition.reset();
  std::vector<Case> cases = {
      {"empty entry", ProcessLogEntry{}, "Invalid log entry"},
      {"unknown node", EmissionTo(kW, "x", "default", true, 2), "no such node: x"},
      {"end of pending node", End(kC, "c", vesk::ActorProcessingState_Status_SUCCESS, 2),
       "Cannot end a processnode that is not in 'active' state. Current state: ProcessNodeStatusPending"},
      {"end status running", End(kW, "w", vesk::ActorProcessingState_Status_RUNNING, 2),
       "Invalid ActorProcessingResultType: RUNNING"},
      {"emission without position", no_position, "emission entry without emission position"},
  };
  for (const auto& c : cases) {
    auto r = NextState(pipeline, state, c.entry, log);
    ASSERT_TRUE(r.Err) << c.name;
    // rfind with position 0 matches at the start only, so this tests a prefix. The newline closing
    // it shows that further lines follow the message.
    EXPECT_EQ(r.Err.message().rfind("error calculating next state: " + c.text + "\n", 0), 0u)
        << c.name << ": " << r.Err.message();
    // Even on failure the result carries a state, and it must equal the one passed in, so a caller
    // may store it without losing anything.
    EXPECT_EQ(r.State, before) << c.name;
  }
  EXPECT_EQ(state, before);
  EXPECT_TRUE(NextState(nullptr, state, EmissionTo(kW, "w", "default", true, 2), log).Err);
}

TEST_F(Engine, FailureDeepInAClosingDropsTheWholeStep) {
  // w's output feeds j, which has two inputs: closing it fails the step,
  // after w's own state was already changed in the working copy.
  pipeline.Graph.Nodes = {MakeNode("e", EmitterNode, {}, {"default"}),
                          MakeNode("w", WorkerNode, {"default"}, {"default"}),
                          MakeNode("j", WorkerNode, {"a", "b"}, {"default"}),
                          MakeNode("c", ConsumerNode, {"default"}, {})};
  pipeline.Graph.Edges = {MakeEdge("e->w"), MakeEdge("w->j.a"), MakeEdge("e->j.b"), MakeEdge("j->c")};
  Apply(EmissionTo(kW, "w", "default", true, 1));
  // Given to the zero actor because the closing looks for j under that one. It thus meets a j
  // whose input b has already started while a is being closed.
  Apply(EmissionTo(api::UUID(), "j", "b", false, 2));
  const auto before = state;
  // w sent nothing, so its end closes its output and passes the closing on to j.a, where the step
  // fails.
  auto r = NextState(pipeline, state, End(kW, "w", vesk::ActorProcessingState_Status_SUCCESS, 3), log);
  ASSERT_TRUE(r.Err);
  const std::string msg = r.Err.message();
  EXPECT_NE(msg.find("Case not handled: Closing input of a multiple inputs processnode\n"), std::string::npos) << msg;
  // The trace names the operations down to the failing one.
  EXPECT_NE(msg.find("HitInput " + api::UUID().String() + "/j input \"a\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("EndProcessNode " + kW.String() + "/w"), std::string::npos) << msg;
  EXPECT_EQ(r.State, before);
}

TEST_F(Engine, CyclicGraphFailsInsteadOfRecursingForever) {
  pipeline.Graph.Nodes = {MakeNode("a", WorkerNode, {"default"}, {"default"}),
                          MakeNode("b", WorkerNode, {"default"}, {"default"})};
  pipeline.Graph.Edges = {MakeEdge("a->b"), MakeEdge("b->a")};
  // Closing a's output closes b's input and output, which leads back to a. The step has to stop
  // with an error there, and none of the states touched on the way may remain.
  auto r = NextState(pipeline, state, ReceptionOn(kW, "a", "default", ReceptionClosed, 1), log);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.State, state);
}

TEST(CombineIOStatus, Table) {
  struct Case {
    std::vector<std::string> names;
    ProcessNodeIOStatusMap m;
    ProcessNodeIOStatus want;
  };
  // An error on a declared port wins even if others are pending. If only some ports have a status
  // the result is ProcessNodeIOAllStarted, whatever that status is. Once all have one, closed
  // counts as done: closed with done gives done, while started with done gives started.
  std::vector<Case> cases = {
      {{}, {}, ProcessNodeIODone},
      {{"a"}, {}, ProcessNodeIOPending},
      {{"a", "b"}, {{"a", ProcessNodeIOStarted}}, ProcessNodeIOAllStarted},
      {{"a", "b"}, {{"a", ProcessNodeIOClosed}}, ProcessNodeIOAllStarted},
      {{"a", "b"}, {{"a", ProcessNodeIOStarted}, {"b", ProcessNodeIODone}}, ProcessNodeIOStarted},
      {{"a", "b"}, {{"a", ProcessNodeIOClosed}, {"b", ProcessNodeIODone}}, ProcessNodeIODone},
      {{"a"}, {{"a", ProcessNodeIOClosed}}, ProcessNodeIODone},
      {{"a", "b"}, {{"b", ProcessNodeIOError}}, ProcessNodeIOError},
      // Undeclared ports are ignored.
      {{"a"}, {{"x", ProcessNodeIOError}}, ProcessNodeIOPending},
  };
  for (const auto& c : cases) {
    auto r = CombineIOStatus(c.names, c.m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  // ProcessNodeIOAllStarted exists only as a combined result. A single port cannot have it, so
  // finding it in the map is an error and not a status to fold.
  auto bad = CombineIOStatus({"a"}, {{"a", ProcessNodeIOAllStarted}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid io status for single io");
}

}  // namespace
}  // namespace vesk::process
