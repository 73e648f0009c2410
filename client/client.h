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
class PersistentStore;  // store.h
struct RunningService;  // a started actor service (services.h)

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

  // ---- Control-API wrappers (control.cpp)

  // ---- Start-up and supervision (startup.cpp)

  // ---- Processing-end delivery (processing_end.cpp)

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
  std::shared_ptr<vesk::sentry::Client> sentryClient_;

  // ---- Start-up and supervision state (startup.cpp)

  // ---- Processing-end delivery state (processing_end.cpp)
};

// Refuses options with neither account ID nor name ("Account ID and name
// both missing"); opens "pstore.db" in the working directory when the
// options carry no store.
vesk::utils::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<logger::Writer> log_output, COptions options,
                                                       logger::Logger log);

}  // namespace vesk::client
