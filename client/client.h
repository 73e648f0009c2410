#pragma once
// A Client is one program's presence on the bus as one account: the NATS
// connection to veskd over TLS, the bus and control request stubs bound to
// the account's reply inbox, the account's actor list, and, once started,
// its served actors.
//
//   auto c = client::NewClient(output, opts, log);
//   if (auto err = (*c)->Connect()) ...;
//   auto account = (*c)->Control();   // stubs of the current connection
//   (*c)->Close();
//
// The connection, both stub sets and the logger are replaced together (a
// reconnection); readers on other threads take a consistent copy through
// Snapshot() or the accessors below, never the fields.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/api/busrpc/conn.h"
#include "client/api/control/services/client.h"
#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "client/logger/writer.h"
#include "client/options.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::sentry {
class Client;
}  // namespace vesk::sentry

namespace vesk::client {

class Actor;            // a served actor at run time (actor.h)
class EnvelopeReceiver;  // envelope_receiver.h
struct Reception;        // envelope_receiver.h
struct FragmentAck;      // envelope_sender.h
struct SendResult;       // envelope_sender.h
class PersistentStore;  // store.h
struct RunningService;  // a started actor service (services.h)
class ProcessingEndDelivery;  // processing_end.h

// Set by each program before it connects ("vesk-client", "3.5.0"): sent in
// the connection name and as error-report tags. Empty by default.
extern std::string ClientName;
extern std::string ClientVersion;

// "not connected": a bus operation on a client without a connection.
extern const vesk::utils::Error ErrNotConnected;

// What one connection gives: taken together under the client's lock.
struct Connection {
  std::shared_ptr<busrpc::NatsConn> Conn;
  std::shared_ptr<api::Client> API;
  std::shared_ptr<control::Client> Control;
  logger::Logger Log;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Creation and access
  COptions GetOptions() const;
  std::shared_ptr<PersistentStore> GetPersistentStore() const;
  api::UUID ID() const;
  std::string Name() const;
  std::vector<ActorOptions> GetActorOptionsList() const;  // the actor list, in configuration order
  void AddActor(ActorOptions actor);
  std::optional<ActorOptions> GetActorOptions(const api::UUID& id) const;
  std::optional<ActorOptions> GetActorOptionsByName(const std::string& name) const;
  // The runtime actor of a configured actor, made on first use; none when
  // no configured actor matches.
  std::shared_ptr<Actor> GetActor(const api::UUID& id);
  std::shared_ptr<Actor> GetActorByName(const std::string& name);
  // Whether the daemon listed the actor among the account's own when the
  // client last connected (an ACTOR account's); a configured actor of
  // another account is not.
  bool OwnsActor(const api::UUID& id) const;

  // ---- Connection
  // One connection without a disconnection handler (no supervision).
  vesk::utils::Error Connect();
  // Opens the connection and binds everything to it; a second call closes
  // the first connection. on_disconnected runs on the NATS client's thread
  // and must not block.
  vesk::utils::Error connect(std::function<void()> on_disconnected);
  // Closes the connection when there is one and puts the original logger
  // back.
  void Close();
  bool Connected() const;
  vesk::utils::Result<vesk::Account> WhoAmI(const std::string& identifier);
  vesk::utils::Result<std::vector<vesk::Actor>> ClientGetActors();
  vesk::utils::Error UpdateActors();

  // The current connection's pieces; empty pointers while disconnected.
  Connection Snapshot() const;
  std::shared_ptr<busrpc::NatsConn> GetConn() const;
  std::shared_ptr<api::Client> API() const;
  std::shared_ptr<control::Client> Control() const;
  // The client's logger (through the bus log writer while connected).
  logger::Logger Log() const;
  // The logger as NewClient made it.
  const logger::Logger& LogOriginal() const { return logOriginal_; }
  bool Authenticated() const { return authenticated_.load(); }

  // ---- Registration and keys (register.cpp, keys.cpp)
  vesk::utils::Error CreateKey(bool force = false);
  // hosts: comma-separated DNS names and IP addresses.
  vesk::utils::Error CreateCSR(const std::string& hosts, const std::string& organisation,
                               const std::string& common_name, bool force = false);
  vesk::utils::Result<vesk::Registration> Register();

  // ---- Envelope sending and retrieval (envelope_sender.cpp, envelope_receiver.cpp)
  // One fragment for the actor's output (none: close the output) through
  // the Broker, sent again while the broker is too busy; ctx ends those
  // waits. pctx: none for an emission.
  FragmentAck sendEnvelopeFragment(const vesk::utils::Context& ctx, const vesk::ProcessingContext* pctx,
                                   const std::string& output, std::shared_ptr<const vesk::Envelope> fragment,
                                   const api::UUID& actorID);
  // The acknowledgement's status (NOSTATUS without one) and the failure.
  SendResult SendEnvelopeFragment(const vesk::utils::Context& ctx, const api::UUID& actorID,
                                  const vesk::ProcessingContext* pctx, const std::string& output,
                                  std::shared_ptr<const vesk::Envelope> fragment);
  // A receiver fed by a retrieval task from the start of the envelope;
  // clientKind "actor" or "account", clientID that actor's or account's ID.
  std::shared_ptr<EnvelopeReceiver> RetrieveEnvelope(const vesk::utils::Context& ctx, const std::string& clientKind,
                                                     const std::string& clientID, const api::UUID& envelopeID);
  // The rebuilder of an envelope whose head the caller holds, fed with the
  // rest from position (none: from the start when there is no head) by a
  // retrieval task when the head does not complete it.
  vesk::utils::Result<std::shared_ptr<Reception>> ReceiveEnvelope(const vesk::utils::Context& ctx,
                                                                  const std::string& clientKind,
                                                                  const std::string& clientID,
                                                                  std::shared_ptr<const vesk::Envelope> head,
                                                                  const vesk::EnvelopePosition* position,
                                                                  const api::UUID& envelopeID);
  // ReceiveEnvelope with the head's envelope ID, and a receiver over it; a
  // head that cannot be received gives a receiver in ERROR with that error.
  std::shared_ptr<EnvelopeReceiver> RetrieveEnvelopeFrom(const vesk::utils::Context& ctx,
                                                         const std::string& clientKind, const std::string& clientID,
                                                         std::shared_ptr<const vesk::Envelope> head,
                                                         const vesk::EnvelopePosition* position);

  // The retrievals started by RetrieveEnvelope and ReceiveEnvelope that
  // still run; Shutdown and the destruction end them (their receivers fail
  // with the cancellation) and wait for them.
  size_t RunningTasks() const;
  void StopTasks();

  // ---- Control-API wrappers (control.cpp)
  // Thin calls on the control stubs of the current connection
  // (ErrNotConnected without one); the stub's failures, transport or the
  // daemon's error reply, come back as they are. ErrNotFound,
  // ErrInvalidGraph and ValidationMessagesList are in control.h.

  // Progress of a streamed purge: progression and its maximum, per reply.
  using ProgressFunc = std::function<void(uint32_t progression, uint32_t max_progression)>;

  // What PipelineSave stored; with ErrInvalidGraph when the draft does not
  // validate.
  struct PipelineSaveResult {
    vesk::PipelineInfo info;
    std::string graph;
    std::vector<std::string> validationMessages;
    vesk::utils::Error err;
  };
  // The pipeline after SetStatus; err is a ValidationMessagesList when the
  // graph does not validate.
  struct PipelineSetStatusResult {
    vesk::PipelineInfo info;
    vesk::utils::Error err;
  };
  // Every record that arrived, in order, also those before a failure.
  struct PMProcessQueryResult {
    std::vector<vesk::PMProcess> processes;
    vesk::utils::Error err;
  };
  // The count of the last reply (0 without one).
  struct LogsPurgeResult {
    int64_t count = 0;
    vesk::utils::Error err;
  };

  vesk::utils::Result<std::vector<vesk::Actor>> ActorCreate(const std::vector<vesk::Actor>& actors) const;
  vesk::utils::Error ActorDelete(const std::vector<api::UUID>& ids) const;
  vesk::utils::Result<std::vector<vesk::Actor>> ActorList(const std::vector<vesk::Actor>& filter) const;
  // By ID whenever the text parses as a UUID, else by name.
  vesk::utils::Result<vesk::Actor> ActorFind(const std::string& id_or_name) const;
  vesk::utils::Result<vesk::Actor> ActorAccept(const api::UUID& id) const;
  vesk::utils::Result<vesk::Actor> ActorReject(const api::UUID& id) const;
  vesk::utils::Error EnvelopePurge(const vesk::utils::Context& ctx, const ProgressFunc& progress = {}) const;

  vesk::utils::Result<std::vector<vesk::PipelineInfo>> PipelineQuery(const std::string& name) const;
  PipelineSaveResult PipelineSave(const vesk::PipelineInfo& info, const std::string& graph) const;
  PipelineSetStatusResult PipelineSetStatus(const vesk::PipelineInfo& info) const;
  // The graph's YAML text.
  vesk::utils::Result<std::string> PipelineGet(const vesk::PipelineInfo& info) const;

  vesk::utils::Error ProcessQuery(
      const vesk::utils::Context& ctx, const vesk::ProcessFilter& filter,
      const std::function<void(const google::protobuf::RepeatedPtrField<vesk::Process>&)>& callback) const;
  vesk::utils::Error ProcessControl(const api::UUID& id, vesk::control::ProcessControlRequest_Command command) const;
  // One export text per process.
  vesk::utils::Result<std::vector<std::string>> ProcessExport(const std::vector<api::UUID>& ids) const;
  vesk::utils::Error ProcessPurge(const vesk::utils::Context& ctx, const std::vector<api::UUID>& ids,
                                  const ProgressFunc& progress = {}) const;

  vesk::utils::Result<std::vector<vesk::Account>> AccountList() const;
  // The first account whose signing-request hash or name is the text.
  vesk::utils::Result<vesk::Account> AccountFind(const std::string& hash_or_name) const;
  vesk::utils::Result<vesk::Account> AccountAccept(const api::UUID& id, const vesk::utils::Time& expire) const;
  vesk::utils::Result<vesk::Account> AccountReject(const api::UUID& id) const;
  vesk::utils::Error AccountDelete(const api::UUID& id) const;
  vesk::utils::Result<vesk::Account> AccountRenewAPIKey(const api::UUID& id) const;

  PMProcessQueryResult PMProcessQuery(const vesk::utils::Context& ctx, vesk::LogLevel level, bool include_closed,
                                      const std::vector<api::UUID>& ids, bool return_logs) const;
  vesk::utils::Error PMProcessSetStatus(const api::UUID& id, vesk::PMProcess_Status status,
                                        const std::string& comment) const;
  LogsPurgeResult LogsPurge(const vesk::utils::Context& ctx, const vesk::utils::Time& before) const;

  // ---- Start-up and supervision (startup.cpp)
  // Makes the services of the configured actors (all before any starts),
  // then starts them in configuration order; at the first failure stops
  // those started and returns it.
  vesk::utils::Error StartServices();
  // Stops the running services in start order; gives the last failure.
  vesk::utils::Error StopServices();
  // Connects, starts the services, the processing-end retry worker and the
  // connection supervisor. With ForceStart a failed first connection is
  // retried by the supervisor. restart_services: start the services again
  // after each reconnection.
  vesk::utils::Error Startup(bool restart_services);
  // Stops the supervisor (which stops the services and closes the
  // connection) and the retry worker; returns at once without a started
  // client.
  void Shutdown();
  // Done once the client has stopped: by Shutdown, or by a disconnection
  // under NoReconnect.
  vesk::utils::Context Done() const;
  // Whether Startup put a supervisor in charge of the connection; without
  // one nobody reconnects a lost connection but the client's user.
  bool Supervised() const;

  // ---- Processing-end delivery (processing_end.cpp)
  // Sends a job end as it is, for ends relayed for others.
  vesk::utils::Error RawProcessingEnd(const api::UUID& actor, const vesk::ProcessingContext& ctx,
                                      vesk::ActorProcessingState_Status status,
                                      const std::vector<vesk::LogMessage>& messages);
  // Persists (with persist), sends, retries later on a connection failure;
  // gives whether the end was a retryable failure, and the failure.
  std::pair<bool, vesk::utils::Error> tryProcessingEnd(const vesk::ProcessingContext& ctx,
                                                       vesk::ActorProcessingState_Status status,
                                                       const std::vector<vesk::LogMessage>& messages, bool persist,
                                                       const api::UUID& actor);
  std::shared_ptr<ProcessingEndDelivery> processingEndDelivery();

 private:
  friend vesk::utils::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<logger::Writer> log_output,
                                                                 COptions options, logger::Logger log);
  Client() = default;

  // ---- Client and connection (client.cpp)
  std::shared_ptr<Actor> getActorFromOptions(const ActorOptions& actor);
  // Binds both stub sets to conn with the inbox "_INBOX.<inbox_id>.in.".
  void bindStubs(const std::shared_ptr<busrpc::NatsConn>& conn, const std::string& inbox_id);
  // Makes the runtime actor of a configured actor. Defined with the actor
  // runtime (actor_factory.cpp); null when there is none to make.
  std::shared_ptr<Actor> newActor(const ActorOptions& actor);

  mutable std::mutex mu_;  // options_, the connection's pieces, actors_
  COptions options_;
  std::shared_ptr<busrpc::NatsConn> conn_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<control::Client> control_;
  std::atomic<bool> authenticated_{false};
  logger::Logger log_;
  std::shared_ptr<logger::Writer> logOutput_;
  logger::Logger logOriginal_;
  std::map<api::UUID, std::shared_ptr<Actor>> actors_;
  std::set<api::UUID> ownActors_;  // the daemon's list, by UpdateActors
  std::shared_ptr<vesk::sentry::Client> sentryClient_;

  // ---- Start-up and supervision state (startup.cpp)
  struct Supervision;
  std::mutex servicesMu_;  // running_
  std::vector<std::shared_ptr<RunningService>> running_;
  mutable std::mutex startMu_;  // the members below
  vesk::utils::Context doneCtx_;
  vesk::utils::Context::CancelFunc doneCancel_;
  // Declared after what its thread uses, so that it is destroyed first.
  std::shared_ptr<Supervision> supervision_;
  void supervise(Supervision& sup);

  // ---- Threads the library's calls start (envelope_receiver.cpp)
  struct Tasks;
  // Runs fn on a thread of the client with a context that ends with ctx and
  // with StopTasks, which waits for it.
  void startTask(const vesk::utils::Context& ctx, std::function<void(const vesk::utils::Context&)> fn);
  std::shared_ptr<Tasks> tasks_;

  // ---- Processing-end delivery state (processing_end.cpp)
  std::once_flag processingEndOnce_;
  std::shared_ptr<ProcessingEndDelivery> processingEnd_;
};

// Refuses options with neither account ID nor name ("Account ID and name
// both missing"); opens "pstore.db" in the working directory when the
// options carry no store.
vesk::utils::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<logger::Writer> log_output, COptions options,
                                                       logger::Logger log);

}  // namespace vesk::client
