#include "services/broker/service.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/request.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/enum_text.h"
#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "services/broker/checks.h"
#include "services/rpc_handler.h"
#include "process/attempts.h"
#include "process/process.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/errors.h"
#include "storage/job_storage.h"
#include "storage/process_storage.h"

namespace vesk::broker {

using utils::Error;

namespace {

Options WithDefaults(Options o) {
  if (o.PoolSize == 0) o.PoolSize = 5;
  if (o.PoolMaxPending == 0) o.PoolMaxPending = 5;
  if (o.PoolMaxPendingDuration.count() == 0) o.PoolMaxPendingDuration = std::chrono::seconds(1);
  return o;
}

vesk::EnvelopeAck Ack(vesk::EnvelopeAck_ReceptionStatus status, std::string id, std::string reason = {}) {
  vesk::EnvelopeAck a;
  a.set_id(std::move(id));
  a.set_status(status);
  a.set_reason(std::move(reason));
  return a;
}

// Only the actor of a job of (process, node) writes into that process:
// the job's attempt count, none without a job.
std::optional<unsigned> JobAttempt(const utils::Context& ctx, storage::JobStorage& jobs, const api::UUID& processID,
                                   const api::UUID& actorID, const std::string& nodeID) {
  for (const auto& j : jobs.ListJobByProcess(ctx, processID)) {
    if (j.Node.ActorID == actorID && j.Node.NodeID == nodeID) return j.AttemptCount;
  }
  return std::nullopt;
}

// What earlier attempts of the job gave on the output, as other envelopes:
// whether one came whole (this one is then the job run again, its end not
// recorded or its actor dead before it answered), and the ones left cut.
// A second envelope of one attempt is neither: the process fails on it as
// before.
struct EarlierOutputs {
  bool whole = false;
  std::vector<api::UUID> cut;
};
EarlierOutputs GivenByEarlierAttempts(const utils::Context& ctx, const process::Process& p, const api::UUID& actorID,
                                      const storage::NodeOutputRef& source, const api::UUID& envelopeID,
                                      unsigned attempt) {
  EarlierOutputs out;
  if (attempt == 0) return out;  // a first call: nothing earlier
  for (const auto& g :
       process::OutputsGiven(p.processStorage().GetProcessLogEntries(ctx, p.ID), actorID, source)) {
    if (g.Envelope == envelopeID || g.Attempt >= attempt) continue;
    if (g.Done) {
      out.whole = true;
    } else {
      out.cut.push_back(g.Envelope);
    }
  }
  return out;
}

// An envelope that a process already knows (as its trigger or through a
// route) takes fragments only from its own sender: the emitter of the
// process it triggered, or an actor of the process that routes it. Anyone
// else naming it would write into another sender's envelope, or route it
// into a process of their own and so be given it to read. `known` tells
// whether a process knew it; `own` gets the emitter's process of it, read
// on the way.
Error CheckSender(const utils::Context& ctx, storage::ProcessStorage& processes, const vesk::Actor& actor,
                  const process::Process* context, const api::UUID& envelopeID, bool& known,
                  std::optional<storage::Process>& own) {
  known = false;
  if (envelopeID.IsZero()) return {};
  auto owners = processes.FindProcessForEnvelope(ctx, {envelopeID});
  auto owner = owners.find(envelopeID);
  if (owner == owners.end()) return {};
  known = true;
  if (context) {
    if (owner->second == context->ID || context->TriggerEnvelopeID == envelopeID) return {};
  } else if ((own = processes.GetProcessByTrigger(ctx, actor, envelopeID))) {
    return {};
  }
  return Error::New("envelope " + envelopeID.String() + " belongs to another sender");
}

// A store the envelope storage refused (the envelope is complete, a part
// came before its predecessor, ...): answered as a SERVER error with the
// storage's text, as a value. Raised, many of these at once from several
// connections once took the daemon down.
Error Refusal(const Error& err) { return busrpc::NewRPCError(::busrpc::Error::SERVER, err.message()); }

// Whether the process's log holds the envelope's reception as done.
bool ReceivedDone(const utils::Context& ctx, const process::Process& p, const api::UUID& envelopeID) {
  for (const auto& e : p.processStorage().GetProcessLogEntries(ctx, p.ID)) {
    if (e.Reception && e.Reception->EnvelopeID == envelopeID && e.ReceptionStatus == storage::ReceptionDone) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Facts that the earlier fragments of an envelope established and that stay
// true while it comes, by envelope, sender and context: the sender's check
// passed, the job in the context exists, the emitter's process (its
// trigger has no other process until the envelope is whole), the route is
// recorded (a recorded route never changes). The later fragments do not
// look again. Dropped at the envelope's last fragment or a refusal; the
// oldest go first past the bound.
struct Stream {
  bool senderChecked = false;
  bool jobChecked = false;
  bool routeRecorded = false;
  // An output of a job run again that an earlier attempt gave already:
  // answered, not stored.
  bool givenEarlier = false;
  unsigned attempt = 0;
  std::optional<process::Process> emitted;
};

class StreamMemo {
 public:
  static constexpr size_t kMax = 10000;
  Stream Get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = streams_.find(key);
    return it == streams_.end() ? Stream{} : it->second;
  }
  void Put(const std::string& key, Stream s) {
    std::lock_guard l(mu_);
    if (streams_.insert_or_assign(key, std::move(s)).second) order_.push_back(key);
    while (order_.size() > kMax) {
      streams_.erase(order_.front());
      order_.pop_front();
    }
  }
  // A key dropped stays in the order until its turn comes.
  void Drop(const std::string& key) {
    std::lock_guard l(mu_);
    streams_.erase(key);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Stream> streams_;
  std::deque<std::string> order_;
};

namespace {

class Server : public api::BrokerServer {
 public:
  explicit Server(Service* s) : s_(s) {}
  utils::Result<vesk::EnvelopeAck> Output(const utils::Context& ctx, const vesk::OutputRequest& request) override {
    return s_->Output(ctx, request);
  }

 private:
  Service* s_;
};

}  // namespace

Service::Service(const utils::Context& ctx, Options o)
    : BaseService(services::NewBaseService(ctx, "broker", o.Common)),
      Opts(WithDefaults(std::move(o))),
      streams_(std::make_unique<StreamMemo>()) {}

Service::~Service() {
  if (workers) workers->ClosePool(std::chrono::seconds(0));
}

utils::Error Service::Startup() {
  if (Error err = BaseService::Startup()) return err;
  workers = busrpc::NewRPCWorkerPool(Ctx, Opts.PoolSize, Opts.PoolMaxPending,
                                     std::chrono::duration_cast<busrpc::Duration>(Opts.PoolMaxPendingDuration),
                                     Opts.Refusals);
  workers->ShareAmongAccounts(Opts.PoolAccountShare);
  brokerHandler = std::make_shared<api::BrokerHandler>(workers, Conn, std::make_shared<Server>(this));
  return SubscribeAll({HandlerQueueSubscribe(services::AsRPCHandler(brokerHandler), "broker_queue")});
}

utils::Error Service::Shutdown() {
  Error err = BaseService::Shutdown();
  if (workers) workers->ClosePool(std::chrono::seconds(0));
  return err;
}

utils::Result<vesk::EnvelopeAck> Service::Output(const utils::Context& ctx, const vesk::OutputRequest& request) {
  TaskAdd();
  struct Done {
    Service* s;
    ~Done() { s->TaskDone(); }
  } done{this};
  const std::string actorID = busrpc::ServiceParameter(ctx, "actorID");
  bool again = false;
  auto ack = receiveEnvelope(ctx, request, actorID, &again);
  if (!again) return ack;
  return receiveEnvelope(ctx, request, actorID);
}

utils::Result<vesk::EnvelopeAck> Service::receiveEnvelope(const utils::Context& ctx,
                                                          const vesk::OutputRequest& request,
                                                          const std::string& actorIDText, bool* again) {
  auto actorID = api::UUIDFromString(actorIDText);
  if (!actorID.ok()) return actorID.error();

  // 1. The sender.
  auto actor = Opts.ActorStorage->Get(ctx, *actorID);
  if (!actor) return Error::New("Unknown actor: " + actorID->String());

  // 2. Context or emitter. A process ID of a wrong length raises "Invalid UUID".
  const api::UUID contextProcess =
      request.has_context() ? api::GetProcessIDAsUUID(request.context()) : api::UUID();
  const bool hasContext = !contextProcess.IsZero();
  if (!hasContext && actor->kind() != vesk::Actor::EMITTER) {
    return Error::New("Context-less envelope sent by non-emitter " + actor->name());
  }

  // What the earlier fragments of this envelope from this sender
  // established; kept only while it comes on.
  std::string streamKey;
  if (request.has_envelope() && !request.close()) {
    auto eid = api::UUIDFromBytes(request.envelope().id());
    if (eid.ok() && !eid->IsZero()) {
      streamKey = eid->String() + "/" + actorID->String() + "/" + contextProcess.String() + "/" +
                  (hasContext ? request.context().nodeid() : std::string()) + "/" + request.output();
    }
  }
  Stream stream = streamKey.empty() ? Stream{} : streams_->Get(streamKey);
  struct StreamEnd {
    StreamMemo& memo;
    const std::string& key;
    bool keep = false;
    ~StreamEnd() {
      if (!keep && !key.empty()) memo.Drop(key);
    }
  } streamEnd{*streams_, streamKey};

  // 3. The context's process, and the sender's job in it.
  std::optional<process::Process> proc;
  storage::NodeOutputRef source;
  if (hasContext) {
    auto p = Opts.ProcessManager->Get(ctx, contextProcess);
    if (!p.ok()) return Ack(vesk::EnvelopeAck::ERROR, "", p.error().message());
    const std::string& node = request.context().nodeid();
    if (!stream.jobChecked) {
      auto attempt = Opts.JobStorage ? JobAttempt(ctx, *Opts.JobStorage, contextProcess, *actorID, node)
                                     : std::nullopt;
      if (!attempt) {
        return Ack(vesk::EnvelopeAck::ERROR, "",
                   "no job of actor " + actorID->String() + " for node " + node + " of process " +
                       contextProcess.String());
      }
      stream.attempt = *attempt;
    }
    stream.jobChecked = true;
    proc = std::move(p).value();
    source = storage::NodeOutputRef{node, request.output()};
  }

  // 4. Closing an output.
  if (request.close()) {
    if (!proc) return Error::New("cannot close an output without a processing context");
    if (Error err = proc->UpdateReceiveStatus(ctx, api::UUID(), *actorID, source, storage::ReceptionClosed)) {
      return err;
    }
    return Ack(vesk::EnvelopeAck::ACCEPTED, "");
  }

  // 5. A fragment is needed from here on.
  if (!request.has_envelope()) {
    Error err = Error::New("Missing envelope");
    Log.Error().Err(err).Msg("");
    return err;
  }
  const vesk::Envelope& fragment = request.envelope();
  // 6.
  const api::UUID envelopeID = api::GetIDAsUUID(fragment);
  Log.Debug().Str("envelope-id", envelopeID.String()).Msg("Receiving envelope fragment");
  vesk::EnvelopeAck ack = Ack(vesk::EnvelopeAck::NOSTATUS, fragment.id());
  bool known = false;
  // The emitter's process of the envelope, once read or made here.
  std::optional<storage::Process> own;
  std::optional<process::Process> emitted;
  if (stream.senderChecked) {
    known = true;
    emitted = stream.emitted;
  } else if (Error err = CheckSender(ctx, Opts.ProcessManager->processStorage(), *actor, proc ? &*proc : nullptr,
                                     envelopeID, known, own)) {
    return Ack(vesk::EnvelopeAck::ERROR, fragment.id(), err.message());
  }
  stream.senderChecked = true;

  // A job run again after its output was recorded sends that output anew:
  // the process has it, so the re-run is answered as the first run was,
  // and its actor ends the job as it would have.
  std::vector<api::UUID> cutEarlier;
  if (proc && !stream.routeRecorded && !stream.givenEarlier && !envelopeID.IsZero()) {
    EarlierOutputs earlier = GivenByEarlierAttempts(ctx, *proc, *actorID, source, envelopeID, stream.attempt);
    cutEarlier = std::move(earlier.cut);
    if (earlier.whole) {
      stream.givenEarlier = true;
      Log.Info()
          .Str("envelope-id", envelopeID.String())
          .Str("process-id", proc->ID.String())
          .Str("node", source.NodeID)
          .Str("output", source.Output)
          .Msg("Output of a job run again, given by an earlier attempt: answered, not routed");
    }
  }
  if (stream.givenEarlier) {
    ack.set_status(fragment.last() ? vesk::EnvelopeAck::ACCEPTED : vesk::EnvelopeAck::RECEIVING);
    if (!fragment.last() && !streamKey.empty()) {
      streams_->Put(streamKey, std::move(stream));
      streamEnd.keep = true;
    }
    return ack;
  }

  std::vector<std::string> eventTypes;
  bool typesKnown = false;
  std::unique_ptr<storage::PreparedStore> prepared;
  // Set when this fragment finishes an envelope stored whole by an earlier
  // attempt that failed before its reception was recorded.
  utils::Error resumed;
  if (HasContent(fragment)) {
    // 7.1 Nothing is stored with a type outside the alphabet.
    if (auto reason = InvalidEventTypeReason(fragment)) return Ack(vesk::EnvelopeAck::ERROR, fragment.id(), *reason);
    // An emitted envelope new to the bus gets its process before any of it
    // is stored, so that everything stored of it names its sender: after a
    // failure half-way, the sender's resend is then told from anyone else
    // naming the envelope. (Known: the sender's own process, as checked.)
    bool ownProcess = !hasContext && known;
    if (!hasContext && !known) {
      auto status = Opts.EnvelopeStorage->ReceptionStatus(ctx, envelopeID);
      if (!status.ok() && !status.error().Is(storage::ErrNoSuchID)) throw utils::Exception(status.error());
      if (!status.ok()) {
        // No process had it as its trigger at the sender's check.
        auto p = Opts.ProcessManager->CreateForTrigger(ctx, *actor, request.output(), envelopeID);
        if (!p.ok()) {
          throw utils::Exception(
              Error::WithCause("error getting or creating process: " + p.error().message(), p.error()));
        }
        emitted = std::move(p).value();
        ownProcess = true;
      }
    }
    // 7.2 A new envelope whole in this fragment, a job's output or one
    // emitted into the process just made for it, is stored in the
    // transaction that records its reception (step 11) where the process
    // storage can write it so: the envelope and its reception are then
    // committed together, one commit less on the way.
    const process::Process* writer = hasContext ? &*proc : emitted ? &*emitted : nullptr;
    if (again && writer && !known && !stream.routeRecorded && fragment.last() && (!hasContext || proc->Pipeline)) {
      prepared = Opts.EnvelopeStorage->PrepareStore(fragment);
      if (prepared && !writer->processStorage().WritesStore(*prepared, storage::FragmentSteps{})) prepared.reset();
    }
    storage::StoreEnvelopeResult stored =
        prepared ? prepared->Result() : Opts.EnvelopeStorage->StoreEnvelope(ctx, fragment);
    if (stored.Err) {
      if (!ownProcess || !stored.Err.Is(storage::ErrEnvelopeComplete)) return Refusal(stored.Err);
      // Stored whole already. Refused as before unless the sender's process
      // is still going and has not recorded the envelope: the attempt that
      // stored it failed after that. The resend's last fragment then makes
      // the steps that attempt missed; the earlier ones are only answered.
      auto p = Opts.ProcessManager->GetByTrigger(ctx, *actor, envelopeID);
      if (!p.ok()) return Refusal(stored.Err);
      const vesk::Process_Status status = p->GetStatus(ctx);
      if (status == vesk::Process_Status_DONE || status == vesk::Process_Status_ERROR ||
          ReceivedDone(ctx, *p, envelopeID)) {
        return Refusal(stored.Err);
      }
      auto types = Opts.EnvelopeStorage->GetEventTypes(ctx, envelopeID);
      if (!types) return Refusal(stored.Err);
      Log.Info().Str("envelope-id", envelopeID.String()).Msg("Resuming an envelope stored by an earlier attempt");
      if (!fragment.last()) {
        ack.set_status(vesk::EnvelopeAck::RECEIVING);
        return ack;
      }
      stored.State.ID = envelopeID;
      stored.State.TypesKnown = true;
      stored.State.Status = storage::EnvelopeStorageReceptionComplete;
      for (auto& type : *types) {
        storage::EventState event;
        event.Type = std::move(type);
        stored.State.Events.push_back(std::move(event));
      }
      resumed = stored.Err;
    }
    const storage::EnvelopeState& state = stored.State;
    Log.Debug()
        .Str("envelope-id", envelopeID.String())
        .Str("status", storage::String(state.Status))
        .Msg("Stored envelope");
    switch (state.Status) {
      case storage::EnvelopeStorageReceptionReceiving:
        ack.set_status(vesk::EnvelopeAck::RECEIVING);
        break;
      case storage::EnvelopeStorageReceptionComplete:
        ack.set_status(vesk::EnvelopeAck::ACCEPTED);
        break;
      default:
        ack.set_status(vesk::EnvelopeAck::ERROR);
    }
    if (state.TypesKnown) {
      typesKnown = true;
      for (const auto& ev : state.Events) eventTypes.push_back(ev.Type);
    }
    if (ack.status() == vesk::EnvelopeAck::ERROR) {
      if (proc) {
        if (Error err = proc->UpdateReceiveStatus(ctx, envelopeID, *actorID, source, storage::ReceptionError)) {
          return err;
        }
      }
      ack.set_reason(state.Error());
      return ack;
    }
  } else {
    // 8. The empty last fragment of an output whose fragments all went.
    if (!proc) {
      return Ack(vesk::EnvelopeAck::ERROR, fragment.id(), "invalid envelope (missing or invalid context)");
    }
    if (envelopeID.IsZero()) throw utils::Exception("Closing is not done here, should have done already");
    // It ends fragments stored before, or forwards a stored envelope. With
    // nothing stored it is an envelope without events, which no reader can
    // ever complete: accepted, it would be routed on and fail (or be lost
    // as a response) far from its sender.
    if (auto stored = Opts.EnvelopeStorage->ReceptionStatus(ctx, envelopeID);
        !stored.ok() && stored.error().Is(storage::ErrNoSuchID)) {
      return Ack(vesk::EnvelopeAck::ERROR, fragment.id(), "invalid envelope (no events): nothing stored for " +
                                                              envelopeID.String());
    }
    ack.set_status(vesk::EnvelopeAck::ACCEPTED);
    typesKnown = true;
  }

  // A store prepared for a reception that is not recorded is written on
  // its own, as every other store: a refusal of it is the answer.
  auto storeAlone = [&]() -> std::optional<utils::Result<vesk::EnvelopeAck>> {
    if (!prepared) return std::nullopt;
    prepared.reset();
    storage::StoreEnvelopeResult alone = Opts.EnvelopeStorage->StoreEnvelope(ctx, fragment);
    if (alone.Err) return Refusal(alone.Err);
    return std::nullopt;
  };

  std::optional<storage::FragmentSteps::Binding> bind;
  // 9. An emitted envelope's process: the one read or made above, else
  // found or made now.
  if (!hasContext) {
    utils::Result<process::Process> p = emitted ? utils::Result<process::Process>(std::move(*emitted))
                                        : own   ? Opts.ProcessManager->FromRecord(ctx, *own)
                                                : Opts.ProcessManager->LookupOrCreate(ctx, *actor, request.output(),
                                                                                      envelopeID);
    if (!p.ok()) throw utils::Exception(Error::WithCause("error getting or creating process: " + p.error().message(), p.error()));
    proc = std::move(p).value();
    if (proc->Pipeline) source = proc->SourceRef;
    // 10. Matched once the event types are known; the binding is recorded
    // with the route and the reception.
    if (!proc->Pipeline && typesKnown) {
      if (Error err = proc->MatchPipeline(ctx, request.output(), eventTypes, false)) {
        if (auto refused = storeAlone()) return *refused;
        return Ack(vesk::EnvelopeAck::ERROR, fragment.id(), err.message());
      }
      auto pid = proc->Pipeline->GetIDAsUUID();
      if (!pid.ok()) throw utils::Exception(pid.error());
      bind = storage::FragmentSteps::Binding{*pid, proc->SourceRef};
      source = proc->SourceRef;
    }
  }

  // 11. Binding, route and reception, written together. The route is read
  // or recorded at the first fragment that gets here; it never changes
  // once recorded, so the later fragments of the envelope do not look
  // again.
  if (proc->Pipeline) {
    storage::FragmentSteps steps;
    steps.Bind = bind;
    steps.Route = !stream.routeRecorded;
    // Unknown to every process at the check: nothing recorded its route.
    steps.RouteNew = steps.Route && !known && !envelopeID.IsZero();
    steps.Received = storage::Reception{proc->ID, envelopeID, *actorID, source, stream.attempt};
    steps.Status = ack.status() == vesk::EnvelopeAck::ACCEPTED ? storage::ReceptionDone : storage::ReceptionOngoing;
    // An emitted envelope is received once: a resend may finish it while
    // the attempt that stored it is still on its way here.
    steps.Once = !hasContext && steps.Status == storage::ReceptionDone;
    steps.Store = prepared.get();
    auto recorded = proc->processStorage().RecordFragment(ctx, steps, [&] { return proc->ResolveTargets(ctx, source); });
    if (!recorded.ok() && prepared && !prepared->Written && recorded.error().Is(storage::ErrEnvelopeComplete)) {
      // Stored meanwhile by another attempt: nothing of this one is.
      *again = true;
      return ack;
    }
    prepared.reset();
    if (!recorded.ok()) throw utils::Exception("Error getting routes: " + recorded.error().message());
    stream.routeRecorded = true;
    if (!*recorded && resumed) return Refusal(resumed);
    // The re-run's envelope is routed: the ones earlier attempts left cut
    // never get their rest. Stalled now, their readers give them up for
    // this one (read from the same route) rather than wait for the stall.
    for (const auto& cut : cutEarlier) {
      try {
        Opts.EnvelopeStorage->CheckStalled(ctx, cut, std::chrono::nanoseconds(0));
        Log.Info()
            .Str("envelope-id", cut.String())
            .Str("process-id", proc->ID.String())
            .Str("node", source.NodeID)
            .Str("output", source.Output)
            .Str("by", envelopeID.String())
            .Msg("Output cut by an earlier attempt of a job run again, given up for the new one");
      } catch (...) {
        // It stalls in its own time all the same.
        Log.Warn().Err(utils::ErrorFromException(std::current_exception())).Str("envelope-id", cut.String())
            .Msg("could not give up an output cut by an earlier attempt");
      }
    }
  }
  if (auto refused = storeAlone()) return *refused;
  if (ack.status() == vesk::EnvelopeAck::RECEIVING && !streamKey.empty()) {
    if (!hasContext) stream.emitted = proc;
    streams_->Put(streamKey, std::move(stream));
    streamEnd.keep = true;
  }
  return ack;
}

}  // namespace vesk::broker
