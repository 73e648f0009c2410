#include "services/control/pmprocess_server.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/records.h"
#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "pipeline/pipeline.h"
#include "process/process.h"
#include "storage/process_storage.h"
#include "storage/records.h"
#include "storage/stored_json.h"
#include "utils/time.h"

namespace vesk::control {

namespace {

using Json = nlohmann::ordered_json;

// A raised failure: it reaches the caller as a SERVER error.
utils::Error ServerError(const utils::Error& err) {
  return busrpc::NewRPCError(::busrpc::Error::SERVER, err.message());
}

// Escapes what an HTML page would read as markup, and the two line
// separators that end a script line, as the usual JSON writers do.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PMProcessStateJSON(const storage::ProcessState& state) {
  Json j = Json::object();
  j["Status"] = api::String(state.Status);
  j["StatusChanged"] = state.StatusChanged.FormatRFC3339Nano();
  j["StatusReason"] = state.StatusReason;
  // The stored form of the node states; its keys come in ascending order.
  j["NodeStates"] = Json::parse(storage::ToStoredJSON(state.NodeStates));
  j["NodeStatesChanged"] = state.NodeStatesChanged.FormatRFC3339Nano();
  j["ResponseEnvelopeID"] = state.ResponseEnvelopeID.String();
  j["ResultAcked"] = state.ResultAcked;
  // Outside these characters only appear inside strings, so escaping the
  // whole text is safe; invalid UTF-8 becomes U+FFFD instead of failing.
  return EscapeHTML(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

utils::Error pmprocessServer::Query(const utils::Context& ctx, const PMProcessQueryRequest& request,
                                    const std::function<void(const PMProcessQueryReply&)>& send) {
  std::vector<vesk::PMProcess_Status> statuses{vesk::PMProcess_Status_NEW, vesk::PMProcess_Status_OPENED};
  if (request.includeclosed()) statuses.push_back(vesk::PMProcess_Status_CLOSED);
  auto listed = s_->o.ProcessManager->ListPostMortem(ctx, request.level(), statuses);
  if (!listed.ok()) return ServerError(listed.error());

  PMProcessQueryReply reply;
  for (const auto& p : *listed) {
    auto pm = p.GetPostMortemState(ctx);
    if (!pm.ok()) return ServerError(pm.error());
    const storage::ProcessState state = s_->o.ProcessStorage->GetState(ctx, p.ID);

    vesk::PMProcess* entry = reply.add_pmprocesslist();
    vesk::Process* out = entry->mutable_process();
    out->set_id(p.ID.ToBytes());
    if (!p.TriggerEmitterID.IsZero()) out->set_triggeremitterid(p.TriggerEmitterID.ToBytes());
    if (!p.TriggerEnvelopeID.IsZero()) out->set_triggerenvelopeid(p.TriggerEnvelopeID.ToBytes());
    if (p.Pipeline) out->set_pipelineid(p.Pipeline->ID());
    out->set_status(state.Status);
    out->set_state(PMProcessStateJSON(state));
    entry->set_level(pm->Level);
    entry->set_status(pm->Status);
    entry->set_comment(pm->Comment);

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
