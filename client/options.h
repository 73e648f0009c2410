#pragma once
// Client options: the one record every program fills from its
// configuration (flags, environment, file) to build a client, and the
// reading of the configured actors.
//
//   config::Config cfg;            // file read, flags parsed
//   auto saver = client::LoadTLSOptionFiles(cfg, cfg.ConfigFileUsed(), log);
//   auto opts = client::COptionsFromConfig(cfg, vesk::Account::ACTOR, dir, log);
//   opts->TLS.TLSSaver = *saver;
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/busrpc/conn.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "client/tls_options.h"
#include "config/config.h"
#include "utils/error.h"

namespace CLI {
class App;
}  // namespace CLI

namespace vesk::client {

class PersistentStore;

// The service an actor runs: the registered service type (empty: none) and
// its settings as the configuration gives them (a map; quoted scalars are
// marked so they stay texts).
struct ServiceOptions {
  std::string Type;
  config::Value Settings;
};

// A configured actor: the bus record and its service.
struct ActorOptions {
  vesk::Actor Actor;
  ServiceOptions Service;
};

struct COptions {
  api::UUID ID;
  std::string Name;
  vesk::Account_Type Type = vesk::Account_Type_ACTOR;
  // Time-out of every bus and control request; zero keeps the stubs' own.
  std::chrono::nanoseconds NatsTimeout{0};
  bool ForceStart = false;
  bool NoReconnect = false;
  std::vector<ActorOptions> ActorList;
  busrpc::ConnectOptions ConnOptions;
  // Where pending processing ends are recorded: "pstore.db" in the
  // configured directory (the store is opened from this path).
  std::string PersistentStorePath;
  std::shared_ptr<client::PersistentStore> PersistentStore;
  std::string SentryDSN;
  TLSOptions TLS;
};

// Defines the common connection flags on app, each bound to the
// configuration key of its name; the first failure stops the definitions.
vesk::utils::Error DefineAndBindFlags(config::Config& cfg, CLI::App& app);

// Reads every client key of cfg. base_dir is where the persistent store
// lies when "persistent-store" is not set (the configuration file's
// directory).
vesk::utils::Result<COptions> COptionsFromConfig(const config::Config& cfg, vesk::Account_Type type,
                                           const std::string& base_dir, const logger::Logger& log);

// Why the bus would admit a connection of these options but let it do
// nothing an account does: no certificate, password or session token. The
// error says whether the registration is pending (a signing request is
// held) or where the certificate was looked for (where), and the commands
// of program that mend it. Empty when the options can act as the account.
vesk::utils::Error MissingCertificate(const COptions& o, const std::string& where, std::string_view program);

// One actor from the sub-configuration under "actors.<key>".
struct ReadActorResult {
  vesk::Actor Actor;
  std::string ServiceType;
  config::Value Settings;
};
vesk::utils::Result<ReadActorResult> ReadActor(const config::Config& actor_cfg, const std::string& actor_key);

// The DER bytes of the first PEM block of value: inline PEM of this type,
// or the path of a file holding PEM (its block type is not checked).
vesk::utils::Result<std::string> readPEM(std::string_view type, std::string_view value);

}  // namespace vesk::client
