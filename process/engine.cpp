/*
 * Moves a copy of a process state on by one log entry. NextState builds a StateEngine around the
 * copy, and Step turns the entry into one engine call: an emission hits an input, a reception hits
 * an output, and a node end also closes outputs still pending. HitInput and HitOutput call each
 * other to carry a closing down the graph. Each works on a copy of the node's state and must store
 * it before the closing runs on, because the calls further down read the stored states. A failure
 * at any depth is thrown and turned into an error by NextState.
 */
#include "process/engine.h"

#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "utils/text.h"

namespace vesk::process {

using storage::ProcessNodeIOStatus;
using storage::ProcessNodeStatus;
using namespace storage;  // the enumeration constants

namespace {

constexpr ProcessNodeStatus P = ProcessNodeStatusPending;
constexpr ProcessNodeStatus A = ProcessNodeActive;
constexpr ProcessNodeStatus D = ProcessNodeDone;
constexpr ProcessNodeStatus U = ProcessNodeUnreachable;
constexpr ProcessNodeStatus E = ProcessNodeError;

// Row: combined output status; column: combined input status.
constexpr ProcessNodeStatus kIOStatusMatrix[6][6] = {
    /* pending    */ {P, A, A, U, A, E},
    /* started    */ {A, A, A, E, A, E},
    /* allstarted */ {A, A, A, E, A, E},
    /* closed     */ {E, A, A, U, D, E},
    /* done       */ {E, A, A, E, D, E},
    /* error      */ {E, E, E, E, E, E},
};
// Indexed by the combined output status, in the row order of the table above: done gives a done
// node, closed gives error.
constexpr ProcessNodeStatus kRequestorIOStatusMatrix[6] = {P, A, A, E, D, E};

// Closings run down the graph by recursion; a graph with a cycle (which
// validation refuses) would never end, so the depth is bounded.
constexpr size_t kMaxDepth = 1000;

// Guards the table lookups, which use the status value as an index. The constants must run without
// gaps from pending to error, in the order of the table's rows.
bool Valid(ProcessNodeIOStatus s) { return s >= ProcessNodeIOPending && s <= ProcessNodeIOError; }

bool Final(ProcessNodeStatus s) { return s == ProcessNodeDone || s == ProcessNodeUnreachable || s == ProcessNodeError; }

// A failure of one step, with the engine operations that were running.
struct StepFailure {
  std::string text;
  std::string trace;
};

// Good for one step only: a failure can leave s_ partly changed, so the engine's state must be
// used only when nothing was thrown.
class StateEngine {
 public:
  StateEngine(const Pipeline* pipeline, const ProcessState& state) : pipeline_(pipeline), s_(state) {}

  ProcessState& state() { return s_; }

  // `close` counts only together with `complete`. Emissions pass it as false; only a closing
  // coming down from HitOutput sets it.
  void HitInput(const std::string& input, bool complete, bool close, const utils::Time& t, const ProcessNode& node) {
    Frame f(*this, fmt::format("HitInput {} input {:?}", node.String(), input));
    auto before = s_.Status;
    auto [st, gn] = GetNodeState(node);
    // Inputs of a requestor are not tracked, so such a hit leaves the state and its times as they
    // were.
    if (gn->Type == RequestorNode) return;
    ProcessNodeIOStatus c = Port(st.InputStatuses, input);
    ProcessNodeIOStatus n;
    // A port that is done takes no further hit: the next one turns it to error. Closed is not in
    // this test, so closing a closed port again leaves it closed.
    if (c == ProcessNodeIODone || c == ProcessNodeIOError) {
      n = ProcessNodeIOError;
    } else if (complete) {
      n = close ? ProcessNodeIOClosed : ProcessNodeIODone;
    } else {
      n = ProcessNodeIOStarted;
    }
    UpdatePort(st, /*is_input=*/true, input, n, *gn);
    if (n == ProcessNodeIOClosed && st.InputStatuses.size() > 1) {
      Fail("Case not handled: Closing input of a multiple inputs processnode");
    }
    // Stored before the closing below, since HitOutput loads this node's state afresh.
    s_.NodeStates[node] = st;
    UpdateProcessStatus();
    if (n == ProcessNodeIOClosed) {
      if (!gn->Outputs.empty()) {
        // After these calls the local st is out of date and must not be stored again, or the
        // output statuses just set would be lost.
        for (const auto& out : gn->Outputs) HitOutput(out, ReceptionClosed, t, node);
      } else {
        // With no outputs there is nothing to pass the closing to, so the output side is set to
        // done by hand. With the input closed, which combines to done, the table gives a done
        // node.
        st.Output = ProcessNodeIODone;
        if (!Final(st.Status)) Recompute(st, *gn);
        s_.NodeStates[node] = st;
        UpdateProcessStatus();
      }
    }
    SetTimes(before, t);
  }

  void HitOutput(const std::string& output, ReceptionStatus r, const utils::Time& t, const ProcessNode& node) {
    Frame f(*this, fmt::format("HitOutput {} output {:?}", node.String(), output));
    auto before = s_.Status;
    auto [st, gn] = GetNodeState(node);
    ProcessNodeIOStatus c = Port(st.OutputStatuses, output);
    ProcessNodeIOStatus n;
    if (c == ProcessNodeIODone || c == ProcessNodeIOError) {
      n = ProcessNodeIOError;
    } else if (r == ReceptionDone) {
      n = ProcessNodeIODone;
    } else if (r == ReceptionClosed) {
      n = ProcessNodeIOClosed;
    } else {
      n = ProcessNodeIOStarted;
    }
    UpdatePort(st, /*is_input=*/false, output, n, *gn);
    s_.NodeStates[node] = st;
    UpdateProcessStatus();
    if (n == ProcessNodeIOClosed) {
      // One output may feed several inputs; each edge that starts at it passes the closing on.
      std::vector<NodeInputRef> dests;
      for (const auto& e : pipeline_->Graph.Edges) {
        if (e.From.NodeID == node.NodeID && e.From.Output == output) dests.push_back(e.To);
      }
      // An edge names only a node, so the state of a node reached by closing is kept under a
      // default-constructed actor ID.
      for (const auto& d : dests) HitInput(d.Input, true, true, t, ProcessNode{api::UUID(), d.NodeID});
    }
    SetTimes(before, t);
  }

  void EndProcessNode(vesk::ActorProcessingState_Status status, const utils::Time& t, const ProcessNode& node) {
    Frame f(*this, fmt::format("EndProcessNode {}", node.String()));
    auto before = s_.Status;
    auto [st, gn] = GetNodeState(node);
    // Only an active node may end, so a second end for the same node fails the step instead of
    // overwriting its result.
    if (st.Status != ProcessNodeActive) {
      Fail("Cannot end a processnode that is not in 'active' state. Current state: " + storage::String(st.Status));
    }
    if (status == vesk::ActorProcessingState_Status_SUCCESS) {
      st.Status = ProcessNodeDone;
    } else if (status == vesk::ActorProcessingState_Status_ERROR) {
      st.Status = ProcessNodeError;
    } else {
      Fail(fmt::format("Invalid ActorProcessingResultType: {}", api::String(status)));
    }
    // The final status must be stored before outputs are closed: HitOutput reloads it, and
    // UpdatePort then leaves it alone.
    s_.NodeStates[node] = st;
    UpdateProcessStatus();
    s_.NodeStatesChanged = t;
    // Only outputs nothing was received from are closed, after an error end as after a success. If
    // one output is started and another pending, only the second is closed; the first still waits
    // for its reception.
    for (const auto& out : gn->Outputs) {
      const auto& cur = s_.NodeStates[node];
      if (Port(cur.OutputStatuses, out) == ProcessNodeIOPending) HitOutput(out, ReceptionClosed, t, node);
    }
    if (s_.Status != before) s_.StatusChanged = t;
  }

  // The trace, innermost operation first, is made into text before the throw, because unwinding
  // pops the frames.
  [[noreturn]] void Fail(std::string text) const {
    std::vector<std::string> lines;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) lines.push_back("  in " + *it);
    throw StepFailure{std::move(text), utils::Join(lines, "\n")};
  }

  const Pipeline* pipeline() const { return pipeline_; }

 private:
  // Keeps one line of the trace for as long as an operation runs, and bounds the recursion. Each
  // node a closing passes takes two frames, one for its input and one for its output, so the limit
  // of 1000 is reached after about 500 nodes in a row.
  struct Frame {
    Frame(StateEngine& e, std::string what) : e_(e) {
      e_.frames_.push_back(std::move(what));
      if (e_.frames_.size() > kMaxDepth) e_.Fail("closing runs too deep: the pipeline graph has a cycle");
    }
    ~Frame() { e_.frames_.pop_back(); }
    StateEngine& e_;
  };

  static ProcessNodeIOStatus Port(const ProcessNodeIOStatusMap& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? ProcessNodeIOPending : it->second;
  }

  // Returns a copy, so changes count only once the caller stores them; a node seen for the first
  // time starts from a default state. A node without inputs gets its input side set to done. Left
  // pending, it would turn to error when its outputs are done, as row done, column pending says.
  std::pair<ProcessNodeState, const Node*> GetNodeState(const ProcessNode& node) {
    if (pipeline_ == nullptr) Fail("the process has no pipeline");
    const Node* gn = nullptr;
    for (const auto& n : pipeline_->Graph.Nodes) {
      if (n.ID == node.NodeID) {
        gn = &n;
        break;
      }
    }
    if (gn == nullptr) Fail("no such node: " + node.NodeID);
    ProcessNodeState st;
    if (auto it = s_.NodeStates.find(node); it != s_.NodeStates.end()) st = it->second;
    // The maps are never absent here; an empty one stands for an absent one.
    if (st.InputStatuses.empty() && gn->Inputs.empty()) st.Input = ProcessNodeIODone;
    return {std::move(st), gn};
  }

  ProcessNodeIOStatus Combine(const std::vector<std::string>& names, const ProcessNodeIOStatusMap& m) const {
    auto r = CombineIOStatus(names, m);
    if (!r.ok()) Fail(r.error().message());
    return *r;
  }

  void UpdatePort(ProcessNodeState& st, bool is_input, const std::string& port, ProcessNodeIOStatus status,
                  const Node& gn) {
    if (is_input) {
      st.InputStatuses[port] = status;
      st.Input = Combine(gn.Inputs, st.InputStatuses);
    } else {
      st.OutputStatuses[port] = status;
      st.Output = Combine(gn.Outputs, st.OutputStatuses);
    }
    // A final status outlives later port changes. A node ended with success while its input is
    // only started would otherwise go back to active once its outputs are done (row done, column
    // started). The port statuses are still recorded.
    if (Final(st.Status)) return;
    Recompute(st, gn);
  }

  void Recompute(ProcessNodeState& st, const Node& gn) const {
    if (!Valid(st.Input) || !Valid(st.Output)) Fail("Invalid io status for single io");
    st.Status = gn.Type == RequestorNode ? RequestorIOStatusMatrix(st.Output) : IOStatusMatrix(st.Output, st.Input);
    // Sets the text only when the pair itself is the error, such as output done with input
    // pending. An error that comes from a port leaves the text as it is.
    if (st.Status == ProcessNodeError && st.Output != ProcessNodeIOError && st.Input != ProcessNodeIOError) {
      st.Error = "Invalid input/output state combination";
    }
  }

  // Recomputes the process status from all node states. A node in error outweighs everything else,
  // and the reason lists each one.
  void UpdateProcessStatus() {
    std::set<std::string> present;
    std::vector<std::string> in_error;
    bool all_ended = true;
    for (const auto& [pn, st] : s_.NodeStates) {
      present.insert(pn.NodeID);
      if (st.Status == ProcessNodeError) in_error.push_back(pn.String());
      if (st.Status != ProcessNodeDone && st.Status != ProcessNodeUnreachable) all_ended = false;
    }
    if (!in_error.empty()) {
      s_.Status = vesk::Process_Status_ERROR;
      s_.StatusReason = (in_error.size() == 1 ? "The following node is in 'error' state: "
                                              : "The following nodes are in 'error' state: ") +
                        utils::Join(in_error, ", ");
      return;
    }
    if (s_.Status == vesk::Process_Status_INITIAL) s_.Status = vesk::Process_Status_RUNNING;
    // Done needs a state for each node of the graph, under whatever actor, besides all states
    // being done or unreachable. In a graph of two nodes with only one reached and done, the
    // process stays running.
    for (const auto& n : pipeline_->Graph.Nodes) {
      if (!present.count(n.ID)) return;
    }
    if (all_ended) s_.Status = vesk::Process_Status_DONE;
  }

  void SetTimes(vesk::Process_Status before, const utils::Time& t) {
    s_.NodeStatesChanged = t;
    if (s_.Status != before) s_.StatusChanged = t;
  }

  const Pipeline* pipeline_;
  ProcessState s_;
  std::vector<std::string> frames_;
};

// The first part present decides, in this order. An emission moves the target's input and a
// reception the source's output, so the two ends of an envelope advance by separate entries.
void Step(StateEngine& e, const ProcessLogEntry& entry) {
  const auto& t = entry.Timestamp;
  if (entry.Emission) {
    if (!entry.EmissionPosition) e.Fail("emission entry without emission position");
    const auto& em = *entry.Emission;
    e.HitInput(em.TargetInputRef.Input, entry.EmissionPosition->Complete, false, t,
               ProcessNode{em.TargetActor, em.TargetInputRef.NodeID});
  } else if (entry.Reception) {
    const auto& rc = *entry.Reception;
    e.HitOutput(rc.SourceOutputRef.Output, entry.ReceptionStatus, t,
                ProcessNode{rc.SourceActor, rc.SourceOutputRef.NodeID});
  } else if (entry.ProcessNodeEnd) {
    e.EndProcessNode(entry.ProcessNodeEnd->Status, t, entry.ProcessNodeEnd->Node);
  } else if (entry.ResultAck) {
    e.state().ResultAcked = true;
  } else {
    e.Fail("Invalid log entry");
  }
}

}  // namespace

ProcessNodeStatus IOStatusMatrix(ProcessNodeIOStatus output, ProcessNodeIOStatus input) {
  if (!Valid(output) || !Valid(input)) return ProcessNodeError;
  return kIOStatusMatrix[output][input];
}

ProcessNodeStatus RequestorIOStatusMatrix(ProcessNodeIOStatus output) {
  if (!Valid(output)) return ProcessNodeError;
  return kRequestorIOStatusMatrix[output];
}

// Closed counts as done, so the result is never closed. Names decide what is looked at: a status
// in the map under an unlisted name is ignored.
utils::Result<ProcessNodeIOStatus> CombineIOStatus(const std::vector<std::string>& names,
                                                   const ProcessNodeIOStatusMap& statuses) {
  bool any_error = false, all_ended = true, any_pending = false, any_begun = false;
  for (const auto& name : names) {
    auto it = statuses.find(name);
    ProcessNodeIOStatus s = it == statuses.end() ? ProcessNodeIOPending : it->second;
    switch (s) {
      case ProcessNodeIOPending:
        any_pending = true;
        all_ended = false;
        break;
      case ProcessNodeIOStarted:
        any_begun = true;
        all_ended = false;
        break;
      case ProcessNodeIOClosed:
      case ProcessNodeIODone:
        any_begun = true;
        break;
      case ProcessNodeIOError:
        any_error = true;
        all_ended = false;
        break;
      default:
        return utils::Error::New("Invalid io status for single io");
    }
  }
  // The order of the tests matters. An error wins over all. No names at all gives done. Done with
  // started gives started, as nothing is pending; done with pending gives allstarted, which here
  // means that some ports have begun and others have not.
  if (any_error) return ProcessNodeIOError;
  if (all_ended) return ProcessNodeIODone;
  if (!any_pending) return ProcessNodeIOStarted;
  if (any_begun) return ProcessNodeIOAllStarted;
  return ProcessNodeIOPending;
}

// The engine works on its own copy, so `state` is still intact for the failure return. All
// exceptions end here as an error value; only a StepFailure brings a trace, and for others that
// part stays empty.
NextStateResult NextState(const Pipeline* pipeline, const ProcessState& state, const ProcessLogEntry& entry,
                          const logger::BaseLogger& /*log*/) {
  StateEngine e(pipeline, state);
  std::string text, trace;
  try {
    Step(e, entry);
    return {std::move(e.state()), {}};
  } catch (const StepFailure& f) {
    text = f.text;
    trace = f.trace;
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unknown failure";
  }
  return {state, utils::Error::New(fmt::format("error calculating next state: {}\n{}", text, trace))};
}

}  // namespace vesk::process
