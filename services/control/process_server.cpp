/*
 * Answers the operator's requests on processes: listings, counts, status changes, replay and
 * purge. The two listings turn stored rows into protobuf entries and pass each through a batcher,
 * which sends a reply before an entry would cross the byte budget. Purge runs a pipeline of
 * threads joined by two channels, and only the calling thread reports progress. A counted task is
 * held for the length of the listings, Control and Purge.
 */
#include "services/control/process_server.h"

#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/records.h"
#include "client/api/enum_text.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "pipeline/pipeline.h"
#include "process/process.h"
#include "services/control/chan.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/process_storage.h"
#include "storage/stored_json.h"

namespace vesk::control {

namespace {

// A protobuf Timestamp keeps whole seconds apart from the nanoseconds within the second, so the
// time is split the same way.
void SetTime(google::protobuf::Timestamp* ts, const utils::Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

// Takes the fields one by one because its callers hold different types: Query has a
// storage::Process with a pipeline ID, while Replay has a process::Process with a pipeline object.
vesk::Process Record(const api::UUID& id, const utils::Time& created, const api::UUID& group,
                     const api::UUID& replay_of, const api::UUID& emitter, const api::UUID& envelope,
                     const api::UUID& pipeline, const storage::ProcessState& state) {
  vesk::Process r;
  r.set_id(id.ToBytes());
  r.set_triggeremitterid(emitter.ToBytes());
  r.set_triggerenvelopeid(envelope.ToBytes());
  SetTime(r.mutable_createdat(), created);
  r.set_pipelineid(pipeline.ToBytes());
  r.set_groupid(group.ToBytes());
  r.set_replayof(replay_of.ToBytes());
  r.set_status(state.Status);
  // The status travels twice, as the enumeration and inside the JSON text. Both come from the same
  // state and so agree.
  r.set_state(StateJSON(state));
  return r;
}

vesk::Process Record(const storage::Process& p, const storage::ProcessState& state) {
  return Record(p.ID, p.CreatedAt, p.GroupID, p.ReplayOf, p.TriggerEmitterID, p.TriggerEnvelopeID, p.PipelineID,
                state);
}

// Gathers the entries of a streamed list into replies within the budget;
// an entry that alone exceeds it travels alone.
template <class Reply, class Entry>
class batcher {
 public:
  using List = google::protobuf::RepeatedPtrField<Entry>;
  // The batcher keeps references, so reply, list and send must outlive it. The list must be the
  // repeated field of that same reply, because sending uses the reply while emptying touches only
  // the list.
  batcher(Reply& reply, List* list, const std::function<void(const Reply&)>& send)
      : reply_(reply), list_(list), send_(send) {}

  // Sends the batch so far when the entry would cross the budget.
  void Before(const Entry& e) {
    // The caller must add the entry right after this call, since its cost is counted here and not
    // at the add.
    const size_t cost = EntryCost(e.ByteSizeLong());
    // A non-empty list is required before sending, so an entry of 600000 bytes first pushes out
    // what was gathered, then enters an empty list; the next entry finds the budget exceeded and
    // sends it alone.
    if (list_->size() > 0 && used_ + cost > kReplyBudget) {
      send_(reply_);
      list_->Clear();  // keeps the entries' storage for the next batch
      used_ = 0;
    }
    used_ += cost;
  }
  // Must be called once after the loop, or the entries since the last send are lost. An empty list
  // sends nothing.
  void Last() {
    if (list_->size() > 0) send_(reply_);
  }

 private:
  Reply& reply_;
  List* list_;
  const std::function<void(const Reply&)>& send_;
  size_t used_ = 0;
};

// Go's encoder escapes these inside strings; readers of the state text
// get the same bytes as before.
void EscapeHTML(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The two code points U+2028 and U+2029 take three UTF-8 bytes each; the loop's own step
      // covers the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  s.swap(out);
}

// One purge batch: what it removed, or its failure (returned or raised).
struct res {
  // When the removal works but the purge of the jobs fails, both err and ids are filled, so a
  // reader must look at err and raised before using ids.
  utils::Error err;
  std::exception_ptr raised;
  std::vector<api::UUID> ids;
};

}  // namespace

size_t EntryCost(size_t n) {
  // A varint holds seven bits a byte: 127 needs one byte and costs 129 in all, 128 needs two and
  // costs 131. The final 1 is the tag, one byte for field numbers up to 15.
  size_t varint = 1;
  for (size_t v = n; v >= 0x80; v >>= 7) ++varint;
  return n + varint + 1;
}

std::string StateJSON(const storage::ProcessState& st) {
  std::string out = storage::ToStateJSON(st);
  EscapeHTML(out);
  return out;
}

utils::Error processServer::Query(const utils::Context& ctx, const ProcessQueryRequest& request,
                                  const std::function<void(const ProcessQueryReply&)>& send) {
  auto task = s_->countTask();
  storage::ProcessStorage& storage = *s_->o.ProcessStorage;
  // The whole list of processes is in memory before the first reply; only the states are read in
  // steps.
  const std::vector<storage::Process> processes = storage.Query(ctx, request.filter());
  // A list cut short must not look whole to a caller still listening.
  if (ctx.Done()) return ctx.Err();
  if (processes.empty()) return {};
  ProcessQueryReply reply;
  auto* list = reply.mutable_processlist();
  list->Reserve(256);
  batcher<ProcessQueryReply, vesk::Process> batch(reply, list, send);
  // The states are read for a group of processes at a time, not one by one.
  constexpr size_t kStateGroup = 1000;
  // With 2500 processes the groups are 0 to 999, 1000 to 1999 and 2000 to 2499.
  for (size_t from = 0; from < processes.size(); from += kStateGroup) {
    const size_t to = std::min(processes.size(), from + kStateGroup);
    std::vector<api::UUID> ids;
    ids.reserve(to - from);
    for (size_t i = from; i < to; ++i) ids.push_back(processes[i].ID);
    // Looking states up by ID makes the order of the rows irrelevant and shows which processes
    // have none.
    std::map<api::UUID, storage::ProcessState> states;
    for (auto& r : storage.GetProcessesForExport(ctx, ids)) states.emplace(r.process.ID, std::move(r.state));
    for (size_t i = from; i < to; ++i) {
      const storage::Process& p = processes[i];
      storage::ProcessState state;
      // Gone meanwhile: no state, as GetState would say.
      state.Status = vesk::Process_Status_INITIAL;
      if (auto it = states.find(p.ID); it != states.end()) state = std::move(it->second);
      vesk::Process record = Record(p, state);
      if (ctx.Done()) return ctx.Err();
      // May call send, during which the request can end; the context is therefore checked again
      // before the entry is added.
      batch.Before(record);
      if (ctx.Done()) return ctx.Err();
      *list->Add() = std::move(record);
    }
  }
  batch.Last();
  return {};
}

utils::Error processServer::QuerySummary(const utils::Context& ctx, const ProcessQueryRequest& request,
                                         const std::function<void(const ProcessSummary&)>& send) {
  auto task = s_->countTask();
  auto summary = s_->o.ProcessStorage->QuerySummary(ctx, request.filter());
  if (!summary.ok()) return summary.error();
  if (summary->empty()) return {};
  ProcessSummary reply;
  auto* list = reply.mutable_entries();
  list->Reserve(static_cast<int>(summary->size()));
  batcher<ProcessSummary, ProcessSummary::Entry> batch(reply, list, send);
  for (const auto& s : *summary) {
    ProcessSummary::Entry e;
    e.set_pipelineid(s.PipelineID.ToBytes());
    e.set_emitterid(s.EmitterID.ToBytes());
    e.set_status(s.Status);
    e.set_resultacked(s.ResultAcked);
    e.set_count(s.Count);
    // The entry is measured before it is moved into the list, as a moved-from message no longer
    // has its size.
    batch.Before(e);
    *list->Add() = std::move(e);
  }
  batch.Last();
  return {};
}

utils::Error processServer::Control(const utils::Context& ctx, const ProcessControlRequest& request) {
  auto task = s_->countTask();
  const api::UUID id = GetProcessIDAsUUID(request);
  // An unknown process is refused here, before any status is written.
  auto p = s_->o.ProcessManager->Get(ctx, id);
  if (!p.ok()) return p.error();
  storage::ProcessStorage& storage = *s_->o.ProcessStorage;
  switch (request.command()) {
    // Whether the change is allowed is left to the storage: a RESUME of a failed process comes
    // back as an invalid state transition from ERROR to RUNNING.
    case ProcessControlRequest::PAUSE: return storage.SetStatus(ctx, id, vesk::Process::PAUSED, "");
    case ProcessControlRequest::RESUME: return storage.SetStatus(ctx, id, vesk::Process::RUNNING, "");
    case ProcessControlRequest::CANCEL:
      // The storage lets ERROR be set again (a failure may be recorded
      // twice); a user's cancel must not rewrite a failure already there.
      if (storage.GetState(ctx, id).Status == vesk::Process::ERROR) {
        return utils::Error::New("invalid state transition: ERROR -> ERROR");
      }
      return storage.SetStatus(ctx, id, vesk::Process::ERROR, "Canceled: " + std::string(kCanceledByUser));
    default: {
      // The name is empty for a number the enumeration lacks, and the number stands in: 99 gives
      // "invalid command: 99". REPLAY and NONE have names but no case, so they end here too.
      std::string name = ProcessControlRequest::Command_Name(request.command());
      if (name.empty()) name = std::to_string(static_cast<int>(request.command()));
      return utils::Error::New("invalid command: " + name);
    }
  }
}

utils::Result<ProcessExportReply> processServer::Export(const utils::Context&, const ProcessExportRequest&) {
  return utils::Error::New("'Process.Export' is no longer available. Please use 'Process.ExportStream'");
}

utils::Result<vesk::Process> processServer::Replay(const utils::Context& ctx, const ProcessReplayRequest& request) {
  // A request without a process gives the nil ID, which then goes through the same lookup as any
  // other.
  const api::UUID id = request.has_process() ? api::GetIDAsUUID(request.process()) : api::UUID();
  const process::Manager& manager = *s_->o.ProcessManager;
  auto old = manager.Get(ctx, id);
  if (!old.ok()) return utils::Error::WithCause("could not get process: " + old.error().message(), old.error());
  process::ReplayResult r = manager.Replay(ctx, *old, *s_->o.EnvelopeStorage, request.match());
  if (r.Err) return utils::Error::WithCause("could not replay process: " + r.Err.message(), r.Err);
  const process::Process& p = *r.Process;
  // Stays nil for a process without a pipeline; otherwise the ID has to be asked of the pipeline
  // object, which can fail.
  api::UUID pipeline;
  if (p.Pipeline) {
    auto pid = p.Pipeline->GetIDAsUUID();
    if (!pid.ok()) return pid.error();
    pipeline = *pid;
  }
  // The state is read from the storage after the replay, so the record shows what is stored for
  // the new process.
  return Record(p.ID, p.CreatedAt, p.GroupID, p.ReplayOf, p.TriggerEmitterID, p.TriggerEnvelopeID, pipeline,
                s_->o.ProcessStorage->GetState(ctx, p.ID));
}

// One feeder cuts the IDs into batches, the workers remove them, and this thread reads the results
// and calls send, so send needs no locking.
utils::Error processServer::Purge(const utils::Context& ctx, const ProcessPurgeRequest& request,
                                  const std::function<void(const TaskProgress&)>& send) {
  auto task = s_->countTask();
  if (request.processids_size() == 0) {
    send(TaskProgress());
    return {};
  }
  // All IDs are converted before a thread starts, so a malformed one ends the request with nothing
  // removed.
  const api::UUIDSlice ids = GetProcessIDsAsUUIDSlice(request);
  const size_t n = ids.size();
  const size_t batch_size = static_cast<size_t>(s_->o.PurgeBatchSize);
  // For 450 IDs, batches of 200 and a limit of 4 this gives 2 workers. There is at least one, as
  // the last worker closes the results. PurgeBatchSize must be above zero: it divides here and is
  // the feeder's step.
  const size_t workers =
      n < batch_size ? 1 : std::min(n / batch_size, static_cast<size_t>(std::max(1, s_->o.MaxPurgeJobs)));
  storage::ProcessStorage& processes = *s_->o.ProcessStorage;
  storage::JobStorage& jobs = *s_->o.JobStorage;

  // The feeder has a context of its own so that a failed batch can stop it.
  auto [feed_ctx, stop_feeder] = utils::Context::WithCancel(ctx);
  chan<std::vector<api::UUID>> batches(0);
  chan<res> results(workers);
  std::vector<std::thread> tasks;
  // Set to the full count before a worker starts, so that one finishing early cannot close the
  // results while others are still to come.
  std::atomic<size_t> running{workers};

  tasks.emplace_back([&, feed_ctx = feed_ctx] {
    for (size_t at = 0; at < n; at += batch_size) {
      const size_t end = std::min(n, at + batch_size);
      if (!batches.Send(std::vector<api::UUID>(ids.begin() + at, ids.begin() + end), feed_ctx)) break;
    }
    // Closing lets the workers' receive loops end; it is done after an early break too.
    batches.Close();
  });
  for (size_t w = 0; w < workers; ++w) {
    tasks.emplace_back([&] {
      while (auto batch = batches.Recv(ctx)) {
        res r;
        try {
          auto removed = processes.PurgeProcess(ctx, *batch);
          if (!removed.ok()) {
            r.err = removed.error();
          } else {
            r.ids = std::move(*removed);
            // Jobs go only for the processes that were really removed, so a process the storage
            // kept also keeps its jobs.
            r.err = jobs.Purge(ctx, r.ids);
          }
        } catch (...) {
          // An exception leaving a thread's function would terminate the program, so it is carried
          // to the calling thread and rethrown there.
          r.raised = std::current_exception();
        }
        if (!results.Send(std::move(r), ctx)) break;
      }
      // The last worker to end is the closer's cue.
      if (--running == 0) results.Close();
    });
  }
  // Every way out ends the feeder and the workers first.
  struct joiner {
    std::vector<std::thread>& tasks;
    chan<res>& results;
    utils::Context::CancelFunc& stop;
    // The order matters: the feeder is stopped, the results are drained until the last worker
    // closes them, and then the threads are joined. Joining first could wait forever on a worker
    // that is still trying to send its result. The object is declared last, so it is destroyed
    // while the channels and threads still exist.
    ~joiner() {
      stop();
      while (results.Recv()) {
      }
      for (auto& t : tasks) t.join();
    }
  } join{tasks, results, stop_feeder};

  uint32_t progression = 0;
  while (auto r = results.Recv(ctx)) {
    if (r->err || r->raised) {
      // The joiner stops the feeder and discards what follows.
      if (r->raised) std::rethrow_exception(r->raised);
      // The storages give only database failures here: a server's fault.
      if (busrpc::AsRPCError(r->err)) return r->err;
      return busrpc::NewRPCError(::busrpc::Error::SERVER, r->err.message());
    }
    // Counts removed processes, not requested ones, so a purge of 450 IDs with 150 still running
    // ends at 300 of 450.
    progression += static_cast<uint32_t>(r->ids.size());
    TaskProgress progress;
    progress.set_progression(progression);
    progress.set_maxprogression(static_cast<uint32_t>(n));
    send(progress);
  }
  // The loop also ends when the context does, and this check tells a purge cut short from a
  // complete one.
  if (ctx.Done()) return ctx.Err();
  return {};
}

}  // namespace vesk::control
