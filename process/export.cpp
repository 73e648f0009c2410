/*
 * Collects the data of a process and writes it as one JSON object. LoadExportData serves a single
 * process with parallel reads, LoadExportDataFor serves many with shared ones, and both leave an
 * ExportData with the envelope IDs in writing order. ExportJSONStreamWithData writes from that
 * data and reads the envelope contents itself, chunk by chunk, handing the stream to the flush
 * callback in between. Envelopes therefore never have to be in memory as a whole, provided the
 * callback empties the stream.
 */
#include "process/export.h"

#include <exception>
#include <future>
#include <map>
#include <utility>

#include "client/api/enum_text.h"
#include "client/api/json_forms.h"
#include "client/utils/json_stream.h"
#include "client/utils/json_stream_helpers.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/json_display.h"
#include "storage/log_storage.h"

namespace vesk::process {

namespace {

using client::utils::JSONStream;
using client::utils::JSONStreamArray;
using client::utils::JSONStreamObject;

// Decides both whether the post-mortem state is loaded for a single process and whether it is
// written.
bool Ended(vesk::Process_Status s) { return s == vesk::Process_Status_DONE || s == vesk::Process_Status_ERROR; }

// Runs f on a task of its own; storage failures are raised, so they are
// caught there and given back as the task's error.
template <class F>
std::future<utils::Error> Task(F f) {
  // The async policy starts the work at once. A deferred task would run only when get() is called,
  // and the reads would follow one another.
  return std::async(std::launch::async, [f = std::move(f)]() -> utils::Error {
    try {
      return f();
    } catch (...) {
      return utils::ErrorFromException(std::current_exception());
    }
  });
}

}  // namespace

utils::Result<ExportData> LoadExportData(const utils::Context& ctx, const Process& p, storage::JobStorage& jobs,
                                         storage::LogStorage& logs, const ExportRequest& request) {
  ExportData d;
  d.request = request;
  // Declared after d on purpose or not, the order counts: futures from std::async wait in their
  // destructor, so even if this function is left early no task outlives the d it writes to.
  std::vector<std::future<utils::Error>> tasks;
  // Each task writes only its own fields of d; nothing reads them before the join.
  tasks.push_back(Task([&]() -> utils::Error {
    d.state = p.processStorage().GetState(ctx, p.ID);
    d.status = d.state.Status;
    // The post-mortem read depends on the status just loaded, so both stay in one task.
    if (Ended(d.status)) {
      auto pm = p.GetPostMortemState(ctx);
      if (!pm.ok()) return pm.error();
      d.pmState = *pm;
    }
    return {};
  }));
  if (request.exportJobs) {
    tasks.push_back(Task([&]() -> utils::Error {
      d.jobs = jobs.ListJobByProcess(ctx, p.ID);
      return {};
    }));
  }
  if (request.exportLogs) {
    tasks.push_back(Task([&]() -> utils::Error {
      d.logs = logs.GetProcessMessages(ctx, p.ID, request.logLevel);
      return {};
    }));
  }
  // The envelope IDs come from the process log, so it is read for them as well. The writer checks
  // exportProcessLogs itself and leaves the entries out if just the envelopes were asked for.
  if (request.exportProcessLogs || request.exportEnvelope) {
    tasks.push_back(Task([&]() -> utils::Error {
      d.processLogs = p.processStorage().GetProcessLogEntries(ctx, p.ID);
      if (request.exportEnvelope) {
        // The set drops repeats and the vector keeps the order: trigger X followed by emissions of
        // X, Y and X gives X, Y.
        auto add = [&](const api::UUID& id) {
          if (d.envelopeIDset.insert(id).second) d.envelopeIDs.push_back(id);
        };
        add(p.TriggerEnvelopeID);
        for (const auto& e : d.processLogs) {
          if (e.Emission) add(e.Emission->EnvelopeID);
        }
      }
      return {};
    }));
  }
  utils::Error first;
  // Every task is joined, also after a failure. The error kept is the first in the order the tasks
  // were added, which need not be the first in time.
  for (auto& t : tasks) {
    auto err = t.get();
    if (err && !first) first = err;
  }
  if (first) return first;
  d.emitter = p.actorStorage().Get(ctx, p.TriggerEmitterID);
  return d;
}

std::vector<LoadedExport> LoadExportDataFor(const utils::Context& ctx, const Manager& manager,
                                            const std::vector<api::UUID>& ids, storage::JobStorage& jobs,
                                            storage::LogStorage& logs, const ExportRequest& request) {
  std::vector<LoadedExport> out;
  if (ids.empty()) return out;
  std::map<api::UUID, storage::ProcessExportRecord> records;
  for (auto& r : manager.processStorage().GetProcessesForExport(ctx, ids)) {
    // Copied before the move, because r.process.ID must not be read from a record that may already
    // be moved from.
    const api::UUID id = r.process.ID;
    records.emplace(id, std::move(r));
  }
  // The optional reads cover only the processes up to the first unknown one.
  std::vector<api::UUID> known;
  // The result ends at the first unknown process, so data for later ones would be wasted: with A,
  // X, B and X unknown, only A is read.
  for (const auto& id : ids) {
    if (!records.count(id)) break;
    known.push_back(id);
  }
  std::map<api::UUID, std::vector<storage::ProcessLogEntry>> processLogs;
  std::map<api::UUID, std::vector<storage::Job>> jobLists;
  std::map<api::UUID, std::vector<vesk::LogEntry>> messages;
  utils::Error failed;
  if (!known.empty()) {
    try {
      if (request.exportProcessLogs || request.exportEnvelope) {
        processLogs = manager.processStorage().GetProcessLogEntriesOf(ctx, known);
      }
      if (request.exportJobs) jobLists = jobs.ListJobByProcesses(ctx, known);
      if (request.exportLogs) messages = logs.GetProcessesMessages(ctx, known, request.logLevel);
    } catch (...) {
      // Kept instead of raised, so that it is reported in the entry of the first identifier. That
      // one is known, since otherwise none of these reads would have run.
      failed = utils::ErrorFromException(std::current_exception());
    }
  }
  std::map<api::UUID, std::optional<vesk::Actor>> emitters;
  for (const auto& id : ids) {
    LoadedExport e;
    auto found = records.find(id);
    if (found == records.end()) {
      e.err = utils::Error::New("no such process: " + id.String());
      out.push_back(std::move(e));
      break;
    }
    if (failed) {
      e.err = failed;
      out.push_back(std::move(e));
      break;
    }
    auto p = manager.FromRecord(ctx, found->second.process);
    if (!p.ok()) {
      e.err = p.error();
      out.push_back(std::move(e));
      break;
    }
    ExportData& d = e.data;
    d.request = request;
    d.state = std::move(found->second.state);
    d.status = d.state.Status;
    d.pmState = std::move(found->second.pmState);
    // A process without an entry in the map keeps an empty list, which also covers data that was
    // not requested.
    if (auto j = jobLists.find(id); j != jobLists.end()) d.jobs = std::move(j->second);
    if (auto m = messages.find(id); m != messages.end()) d.logs = std::move(m->second);
    if (auto l = processLogs.find(id); l != processLogs.end()) d.processLogs = std::move(l->second);
    if (request.exportEnvelope) {
      auto add = [&](const api::UUID& envelope) {
        if (d.envelopeIDset.insert(envelope).second) d.envelopeIDs.push_back(envelope);
      };
      add(p->TriggerEnvelopeID);
      for (const auto& entry : d.processLogs) {
        if (entry.Emission) add(entry.Emission->EnvelopeID);
      }
    }
    // The map also remembers an emitter the storage did not find, as an empty optional, so
    // processes that share it cause one lookup.
    auto em = emitters.find(p->TriggerEmitterID);
    if (em == emitters.end()) {
      em = emitters.emplace(p->TriggerEmitterID, p->actorStorage().Get(ctx, p->TriggerEmitterID)).first;
    }
    d.emitter = em->second;
    // Moved last, since the trigger identifiers of p are still read above.
    e.p = std::move(*p);
    out.push_back(std::move(e));
  }
  return out;
}

utils::Error ExportJSONStreamWithData(const utils::Context& ctx, const Process& p, JSONStream& s,
                                      storage::EnvelopeStorage& envelopes, const ExportData& d,
                                      const logger::BaseLogger& log, const ExportFlush& flush) {
  // The error of the stream comes first, so the callback is not called with a stream that has
  // already failed.
  auto flushed = [&]() -> utils::Error {
    if (s.Err()) return s.Err();
    return flush ? flush(s) : utils::Error();
  };

  JSONStreamObject o(s);
  o.String("id", p.ID.String());
  if (!p.GroupID.IsZero()) o.String("group_id", p.GroupID.String());
  if (!p.ReplayOf.IsZero()) o.String("replay_of", p.ReplayOf.String());
  o.Time("created_at", p.CreatedAt);
  o.Field("trigger");
  {
    JSONStreamObject trigger(s);
    trigger.Field("emitter");
    JSONStreamObject emitter(s);
    emitter.String("id", p.TriggerEmitterID.String());
    if (d.emitter) emitter.String("name", d.emitter->name());
    // All these writers share the stream s, so the inner object has to be ended before the outer
    // one writes its next field.
    emitter.End();
    trigger.String("envelope", p.TriggerEnvelopeID.String());
    trigger.End();
  }
  if (p.Pipeline) o.Val("pipeline", *p.Pipeline);
  o.String("status", api::String(d.status));
  if (Ended(d.status) && d.pmState) o.Val("postmortem_state", *d.pmState);
  o.Val("state", d.state);
  // A requested list with no elements is written as an empty array, while one not requested has no
  // field at all.
  if (d.request.exportJobs) {
    o.Field("jobs");
    JSONStreamArray a(s);
    for (const auto& j : d.jobs) a.Val(j);
    a.End();
  }
  if (d.request.exportLogs) {
    o.Field("logs");
    JSONStreamArray a(s);
    for (const auto& l : d.logs) a.Val(l);
    a.End();
  }
  if (d.request.exportProcessLogs) {
    o.Field("processlogs");
    JSONStreamArray a(s);
    for (const auto& e : d.processLogs) a.Val(e);
    a.End();
  }
  // Hands over all that came from memory before the envelope reads begin.
  if (auto err = flushed()) return err;

  if (d.request.exportEnvelope) {
    o.Field("envelopes");
    JSONStreamObject envs(s);
    // One budget for all the envelopes of the process, counted in whole chunks.
    int64_t budget = 0;
    const int64_t limit = d.request.envelopeSizeLimit;
    for (const auto& id : d.envelopeIDs) {
      if (ctx.Done()) return ctx.Err();
      const std::string key = id.String();
      // The first chunk of each envelope is read whatever the budget; the limit is tested only for
      // further chunks. With a limit of 1000000 a long first envelope gets four chunks (256000,
      // 512000, 768000, 1024000), and each later one gets just its first.
      auto r = envelopes.ReadEnvelope(ctx, id, storage::EnvelopeReadPos::StartPos(), kExportChunkSize);
      // The key is written only after a successful read, so an envelope that cannot be read leaves
      // no field without a value.
      if (r.Err || !r.Fragment) {
        log.Error().Err(r.Err ? r.Err : utils::Error::New("no fragment")).Str("envelope-id", key).Msg(
            "cannot read envelope");
        continue;
      }
      budget += kExportChunkSize;
      // An envelope that fits in one chunk is written as a plain value, a longer one as an array
      // of fragments.
      if (r.NextPos.Complete) {
        envs.Val(key, *r.Fragment);
        if (auto err = flushed()) return err;
        continue;
      }
      envs.Field(key);
      JSONStreamArray frags(s);
      frags.Val(*r.Fragment);
      // Released before flushing and reading on, so that two fragments are not held at once.
      r.Fragment.reset();
      if (auto err = flushed()) return err;
      storage::EnvelopeReadPos pos = std::move(r.NextPos);
      while (limit == 0 || budget < limit) {
        auto next = envelopes.ReadEnvelope(ctx, id, pos, kExportChunkSize);
        if (next.Err || !next.Fragment) {
          log.Error().Err(next.Err ? next.Err : utils::Error::New("no fragment")).Str("envelope_id", key).Msg(
              "cannot read envelope");
          break;
        }
        budget += kExportChunkSize;
        // The read did not advance, so asking again from the same position would loop without end.
        // The fragments written so far stay in the array.
        if (next.NextPos.Equals(pos)) {
          log.Warn().Str("envelope-id", key).Msg("envelope is not complete");
          break;
        }
        frags.Val(*next.Fragment);
        next.Fragment.reset();
        if (auto err = flushed()) return err;
        // Tested after the write, as the read that completes the envelope still brings its last
        // fragment.
        if (next.NextPos.Complete) break;
        pos = std::move(next.NextPos);
      }
      // Every break above arrives here, so the array is closed also after a failed read or a spent
      // budget.
      frags.End();
    }
    envs.End();
  }
  o.End();
  return flushed();
}

utils::Error ExportJSONStream(const utils::Context& ctx, const Process& p, JSONStream& s,
                              storage::EnvelopeStorage& envelopes, storage::JobStorage& jobs,
                              storage::LogStorage& logs, const logger::BaseLogger& log, const ExportRequest& request,
                              const ExportFlush& flush) {
  auto d = LoadExportData(ctx, p, jobs, logs, request);
  if (!d.ok()) return d.error();
  return ExportJSONStreamWithData(ctx, p, s, envelopes, *d, log, flush);
}

}  // namespace vesk::process
