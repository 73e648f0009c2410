/*
 * Lists the processes on the post-mortem list and edits one entry of it. Query takes processes,
 * states and post-mortem states from a single storage read and streams them as it builds them,
 * while SetStatus goes through the process manager and writes back a whole post-mortem state. Both
 * work on the storages and managers that the Service pointer holds.
 */
#include "services/control/pmprocess_server.h"

#include <vector>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/records.h"
#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "pipeline/pipeline.h"
#include "process/process.h"
#include "services/control/process_server.h"
#include "storage/process_storage.h"
#include "storage/records.h"
#include "storage/stored_json.h"
#include "utils/time.h"

namespace vesk::control {

namespace {

// A raised failure: it reaches the caller as a SERVER error.
utils::Error ServerError(const utils::Error& err) {
  return busrpc::NewRPCError(::busrpc::Error::SERVER, err.message());
}

}  // namespace

utils::Error pmprocessServer::Query(const utils::Context& ctx, const PMProcessQueryRequest& request,
                                    const std::function<void(const PMProcessQueryReply&)>& send) {
  std::vector<vesk::PMProcess_Status> statuses{vesk::PMProcess_Status_NEW, vesk::PMProcess_Status_OPENED};
  if (request.includeclosed()) statuses.push_back(vesk::PMProcess_Status_CLOSED);
  // Each process with its states in one read.
  std::vector<storage::ProcessExportRecord> listed;
  try {
    listed = s_->o.ProcessStorage->QueryPostMortemRecords(ctx, request.level(), statuses);
  } catch (const utils::Exception& e) {
    // The storage reports failure here by throwing, so the exception is turned into a returned
    // error before any reply has been sent.
    return ServerError(e.error());
  }

  PMProcessQueryReply reply;
  for (const auto& r : listed) {
    // Only processes with a state have a post-mortem state.
    if (!r.pmState) continue;
    const storage::Process& p = r.process;
    const storage::ProcessState& state = r.state;
    const storage::PostMortemState* pm = &*r.pmState;

    vesk::PMProcess* entry = reply.add_pmprocesslist();
    vesk::Process* out = entry->mutable_process();
    out->set_id(p.ID.ToBytes());
    // A nil ID leaves its field unset, so the reader sees an absent trigger or pipeline.
    if (!p.TriggerEmitterID.IsZero()) out->set_triggeremitterid(p.TriggerEmitterID.ToBytes());
    if (!p.TriggerEnvelopeID.IsZero()) out->set_triggerenvelopeid(p.TriggerEnvelopeID.ToBytes());
    if (!p.PipelineID.IsZero()) out->set_pipelineid(p.PipelineID.ToBytes());
    out->set_status(state.Status);
    out->set_state(StateJSON(state));
    entry->set_level(pm->Level);
    entry->set_status(pm->Status);
    entry->set_comment(pm->Comment);

    // The test comes after the add, so a reply leaves with 101 entries: 250 matching records go
    // out as 101, 101 and 48.
    if (reply.pmprocesslist_size() > kPMProcessReplyMax) {
      send(reply);
      reply.Clear();
    }
  }
  // The last part goes also when empty: it tells the list is whole.
  send(reply);
  return {};
}

utils::Error pmprocessServer::SetStatus(const utils::Context& ctx, const PMProcessSetStatusRequest& request) {
  auto p = s_->o.ProcessManager->Get(ctx, GetProcessIDAsUUID(request));
  if (!p.ok()) return ServerError(p.error());
  // The write below replaces the level, status, comment and time together, so the level has to be
  // read first to survive.
  auto pm = p->GetPostMortemState(ctx);
  if (!pm.ok()) return pm.error();
  storage::PostMortemState next;
  next.Level = pm->Level;
  next.Status = request.status();
  next.Comment = request.comment();
  next.Changed = utils::Time::Now().UTC();
  return p->SetPostMortemState(ctx, next);
}

}  // namespace vesk::control
