// The control-API wrappers of Client: plain arguments in, the part of the
// reply that callers use out, an invalid pipeline and absence as errors.
#include "client/control.h"

#include <optional>

#include "client/client.h"
#include "client/tools/keys.h"

namespace vesk::client {

using vesk::utils::Context;
using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// One service's stub of the connection's set; the caller keeps the set
// alive for the call. None while disconnected.
template <class Stub>
const Stub* stubOf(const std::shared_ptr<control::Client>& ctl, std::optional<Stub> control::Client::*field) {
  // The member pointer picks the service, so one function serves all the wrappers. Two things give
  // null: no set at all, or a set whose optional for this service is empty.
  if (!ctl || !((*ctl).*field)) return nullptr;
  // Points into the optional inside *ctl, so it is valid only as long as the caller holds ctl.
  return &*((*ctl).*field);
}

// Copies the elements, so the vector outlives the reply they came from.
template <class Range>
std::vector<typename Range::value_type> toVector(const Range& r) {
  return std::vector<typename Range::value_type>(r.begin(), r.end());
}

// Whole seconds and the rest of the second travel in separate fields: 1.5 s after the epoch
// becomes seconds 1 and nanos 500000000.
google::protobuf::Timestamp timestampOf(const vesk::utils::Time& t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.Unix());
  ts.set_nanos(t.Nanosecond());
  return ts;
}

// Accept and reject of an actor: one update of its status.
Result<vesk::Actor> setActorStatus(const Client& c, const api::UUID& id, vesk::Actor_Status status) {
  auto ctl = c.Control();
  const auto* s = stubOf(ctl, &control::Client::Actor);
  if (s == nullptr) return ErrNotConnected;
  // Only the id and the new status are filled in; the actor's other fields stay unset in the
  // request.
  control::ActorRequest req;
  auto* a = req.add_actorlist();
  a->set_id(id.ToBytes());
  a->set_status(status);
  auto r = s->Update(req);
  if (!r.ok()) return r.error();
  // A successful call may still carry an empty list, and actorlist(0) needs at least one element.
  if (r->actorlist_size() == 0) return Error::New("no actor in the reply");
  return r->actorlist(0);
}

// Shared by AccountAccept and AccountReject. A null expire leaves the message field unset, which
// the receiver can tell from a time of zero.
Result<vesk::Account> updateAccount(const Client& c, const api::UUID& id, vesk::Account_Status status,
                                    const vesk::utils::Time* expire) {
  auto ctl = c.Control();
  const auto* s = stubOf(ctl, &control::Client::Account);
  if (s == nullptr) return ErrNotConnected;
  control::AccountUpdateRequest req;
  req.mutable_account()->set_id(id.ToBytes());
  req.mutable_account()->set_status(status);
  if (expire != nullptr) *req.mutable_expire() = timestampOf(*expire);
  return s->Update(req);
}

}  // namespace

// ---- Actor

Result<std::vector<vesk::Actor>> Client::ActorCreate(const std::vector<vesk::Actor>& actors) const {
  // The local shared pointer holds the stub set for the whole call, even if the client lets go of
  // its own meanwhile. The other wrappers follow the same order: take the set, look up the stub,
  // return ErrNotConnected if there is none.
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Actor);
  if (s == nullptr) return ErrNotConnected;
  control::ActorRequest req;
  req.mutable_actorlist()->Assign(actors.begin(), actors.end());
  auto r = s->Create(req);
  if (!r.ok()) return r.error();
  return toVector(r->actorlist());
}

Error Client::ActorDelete(const std::vector<api::UUID>& ids) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Actor);
  if (s == nullptr) return ErrNotConnected;
  control::ActorRequest req;
  // Each entry carries an id alone; that is enough to name the actor to delete.
  for (const auto& id : ids) req.add_actorlist()->set_id(id.ToBytes());
  return s->Delete(req).error();
}

// The filter entries are partly filled actors: ActorFind, for one, sends a single entry with just
// the id or just the name set.
Result<std::vector<vesk::Actor>> Client::ActorList(const std::vector<vesk::Actor>& filter) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Actor);
  if (s == nullptr) return ErrNotConnected;
  control::ActorRequest req;
  req.mutable_actorlist()->Assign(filter.begin(), filter.end());
  auto r = s->Query(req);
  if (!r.ok()) return r.error();
  return toVector(r->actorlist());
}

// Looks up one actor by a filter with a single field set, then insists on exactly one result.
Result<vesk::Actor> Client::ActorFind(const std::string& id_or_name) const {
  vesk::Actor filter;
  // A text that reads as a UUID is never taken for a name.
  if (auto id = api::UUIDFromString(id_or_name); id.ok()) {
    filter.set_id(id->ToBytes());
  } else {
    filter.set_name(id_or_name);
  }
  auto list = ActorList({filter});
  if (!list.ok()) return list.error();
  if (list->empty()) return ErrNotFound;
  // Several matches are an error instead of a silent pick of the first, so a caller never goes on
  // to accept or delete the wrong actor by an ambiguous name.
  if (list->size() > 1) return Error::New("received multiple actors for " + id_or_name);
  return list->front();
}

Result<vesk::Actor> Client::ActorAccept(const api::UUID& id) const {
  return setActorStatus(*this, id, vesk::Actor::ENABLED);
}

Result<vesk::Actor> Client::ActorReject(const api::UUID& id) const {
  return setActorStatus(*this, id, vesk::Actor::REJECTED);
}

// ---- Envelope

Error Client::EnvelopePurge(const Context& ctx, const ProgressFunc& progress) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Envelope);
  if (s == nullptr) return ErrNotConnected;
  // The lambda borrows progress by reference, so it must not be called after Purge has returned.
  // An empty progress is allowed and skipped, since calling an empty std::function throws.
  return s->Purge(ctx, [&](const Context&, const control::TaskProgress& p) {
    if (progress) progress(p.progression(), p.maxprogression());
  });
}

// ---- Pipeline

Result<std::vector<vesk::PipelineInfo>> Client::PipelineQuery(const std::string& name) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Pipeline);
  if (s == nullptr) return ErrNotConnected;
  control::PipelineQueryRequest req;
  req.set_name(name);
  auto r = s->Query(req);
  if (!r.ok()) return r.error();
  return toVector(r->pipelinelist());
}

// The result has both data and an error, because a refused graph still comes with something to
// show. Callers must check err even when info and graph are filled.
Client::PipelineSaveResult Client::PipelineSave(const vesk::PipelineInfo& info, const std::string& graph) const {
  PipelineSaveResult out;
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Pipeline);
  if (s == nullptr) {
    out.err = ErrNotConnected;
    return out;
  }
  control::PipelineSaveRequest req;
  *req.mutable_info() = info;
  req.set_graph(graph);
  auto r = s->Save(req);
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  out.info = r->info();
  out.graph = r->graph();
  out.validationMessages = toVector(r->validationmessages());
  // Set last, after the reply's info, graph and messages are copied: with ErrInvalidGraph the
  // caller can still read why. After a failed call those fields stay as they were constructed.
  if (!r->isvalid()) out.err = ErrInvalidGraph;
  return out;
}

// Unlike PipelineSave, the validation messages have no field of their own here: they are packed
// into err.
Client::PipelineSetStatusResult Client::PipelineSetStatus(const vesk::PipelineInfo& info) const {
  PipelineSetStatusResult out;
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Pipeline);
  if (s == nullptr) {
    out.err = ErrNotConnected;
    return out;
  }
  auto r = s->SetStatus(info);
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  out.info = r->info();
  // info is filled in either way, so it can be read next to a validation error.
  if (!r->isvalid()) out.err = NewValidationMessagesList(toVector(r->validationmessages()));
  return out;
}

Result<std::string> Client::PipelineGet(const vesk::PipelineInfo& info) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Pipeline);
  if (s == nullptr) return ErrNotConnected;
  auto r = s->GetGraph(info);
  if (!r.ok()) return r.error();
  // The graph text comes wrapped in a message; only its value is handed out.
  return r->value();
}

// ---- Process

Error Client::ProcessQuery(
    const Context& ctx, const vesk::ProcessFilter& filter,
    const std::function<void(const google::protobuf::RepeatedPtrField<vesk::Process>&)>& callback) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Process);
  if (s == nullptr) return ErrNotConnected;
  control::ProcessQueryRequest req;
  *req.mutable_filter() = filter;
  // The callback may run several times, once for each reply, and gets a reference into that reply:
  // what it wants to keep it must copy. A null callback still runs the query to its end and
  // reports its error.
  return s->Query(ctx, req, [&](const Context&, const control::ProcessQueryReply& r) {
    if (callback) callback(r.processlist());
  });
}

Error Client::ProcessControl(const api::UUID& id, control::ProcessControlRequest_Command command) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Process);
  if (s == nullptr) return ErrNotConnected;
  control::ProcessControlRequest req;
  // Requests that take a bare process or account id use Marshal, whereas the id field inside an
  // Actor or Account is filled with ToBytes. The two are not to be swapped.
  req.set_processid(id.Marshal());
  req.set_command(command);
  return s->Control(req);
}

Result<std::vector<std::string>> Client::ProcessExport(const std::vector<api::UUID>& ids) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Process);
  if (s == nullptr) return ErrNotConnected;
  control::ProcessExportRequest req;
  // The ids are sent in the order given, duplicates included; an empty vector sends an empty list.
  for (const auto& id : ids) req.add_processids(id.Marshal());
  auto r = s->Export(req);
  if (!r.ok()) return r.error();
  return toVector(r->processlist());
}

Error Client::ProcessPurge(const Context& ctx, const std::vector<api::UUID>& ids, const ProgressFunc& progress) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Process);
  if (s == nullptr) return ErrNotConnected;
  control::ProcessPurgeRequest req;
  for (const auto& id : ids) req.add_processids(id.Marshal());
  // Same progress handling as in EnvelopePurge: the callback is borrowed for the call and may be
  // empty.
  return s->Purge(ctx, req, [&](const Context&, const control::TaskProgress& p) {
    if (progress) progress(p.progression(), p.maxprogression());
  });
}

// ---- Account

Result<std::vector<vesk::Account>> Client::AccountList() const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Account);
  if (s == nullptr) return ErrNotConnected;
  // The request carries no filter, so any narrowing is done on this side, as in AccountFind.
  auto r = s->List(control::AccountListRequest());
  if (!r.ok()) return r.error();
  return toVector(r->accountlist());
}

// Fetches the whole list and searches it here. The first account in the list that matches by name
// or by the hash of its CSR wins, so unlike ActorFind a second match goes unnoticed.
Result<vesk::Account> Client::AccountFind(const std::string& hash_or_name) const {
  auto list = AccountList();
  if (!list.ok()) return list.error();
  for (const auto& a : *list) {
    // The name is compared first, which spares computing the hash for an account found by name.
    if (a.name() == hash_or_name) return a;
    // An account without a pending request has no hash: it is no match
    // for an empty text.
    const std::string hash = tools::GetCSRHash(a.csr(), true);
    if (!hash.empty() && hash == hash_or_name) return a;
  }
  return ErrNotFound;
}

Result<vesk::Account> Client::AccountAccept(const api::UUID& id, const vesk::utils::Time& expire) const {
  // The address of expire is only used during the call, so borrowing the caller's reference is
  // enough.
  return updateAccount(*this, id, vesk::Account::ENABLED, &expire);
}

Result<vesk::Account> Client::AccountReject(const api::UUID& id) const {
  // A rejected account becomes DISABLED, where a rejected actor becomes REJECTED. No expiry is
  // sent.
  return updateAccount(*this, id, vesk::Account::DISABLED, nullptr);
}

Error Client::AccountDelete(const api::UUID& id) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Account);
  if (s == nullptr) return ErrNotConnected;
  control::AccountIDRequest req;
  req.set_accountid(id.Marshal());
  return s->Delete(req);
}

Result<vesk::Account> Client::AccountRenewAPIKey(const api::UUID& id) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Account);
  if (s == nullptr) return ErrNotConnected;
  control::AccountIDRequest req;
  req.set_accountid(id.Marshal());
  // The account in the reply is returned as it came; the caller reads the renewed key from it.
  return s->RenewAPIKey(req);
}

// ---- Post-mortem

Client::PMProcessQueryResult Client::PMProcessQuery(const Context& ctx, vesk::LogLevel level, bool include_closed,
                                                    const std::vector<api::UUID>& ids, bool return_logs) const {
  PMProcessQueryResult out;
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::PMProcess);
  if (s == nullptr) {
    out.err = ErrNotConnected;
    return out;
  }
  control::PMProcessQueryRequest req;
  req.set_level(level);
  req.set_includeclosed(include_closed);
  for (const auto& id : ids) req.add_processids(id.Marshal());
  req.set_returnlogs(return_logs);
  // Replies arrive in parts while the call runs, and err is set when it ends. After a failure
  // midway, processes still holds what came before it, so a list that is not empty does not mean
  // success.
  out.err = s->Query(ctx, req, [&](const Context&, const control::PMProcessQueryReply& r) {
    // Appends: replies of 2 and 3 entries leave 5, in order of arrival.
    out.processes.insert(out.processes.end(), r.pmprocesslist().begin(), r.pmprocesslist().end());
  });
  return out;
}

Error Client::PMProcessSetStatus(const api::UUID& id, vesk::PMProcess_Status status,
                                 const std::string& comment) const {
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::PMProcess);
  if (s == nullptr) return ErrNotConnected;
  control::PMProcessSetStatusRequest req;
  // The status and the comment go in one request, and an empty comment is sent as such.
  req.set_processid(id.Marshal());
  req.set_status(status);
  req.set_comment(comment);
  return s->SetStatus(req);
}

// ---- Logs

Client::LogsPurgeResult Client::LogsPurge(const Context& ctx, const vesk::utils::Time& before) const {
  LogsPurgeResult out;
  auto ctl = Control();
  const auto* s = stubOf(ctl, &control::Client::Logs);
  if (s == nullptr) {
    out.err = ErrNotConnected;
    return out;
  }
  control::LogsPurgeRequest req;
  *req.mutable_before() = timestampOf(before);
  // Each reply overwrites the count, it is not added up: replies of 100 and then 250 leave 250. If
  // the call fails midway, count keeps the last value received, next to the error.
  out.err = s->Purge(ctx, req, [&](const Context&, const control::LogsPurgeReply& r) { out.count = r.count(); });
  return out;
}

}  // namespace vesk::client
